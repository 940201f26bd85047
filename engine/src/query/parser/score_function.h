#pragma once

// The score functions of a function_score clause and its two combination
// modes, as the parser leaves them for binding.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kest::query {

// Code order is fixed; the JSON names are the lower-case words.
enum class FactorModifier : uint8_t { None, Log1p, Log2p, Ln1p, Ln2p, Sqrt, Square, Reciprocal };
enum class ScoreMode : uint8_t { Multiply, Sum, Avg, First, Max, Min };
enum class BoostMode : uint8_t { Multiply, Replace, Sum, Avg, Max, Min };

std::string_view name(FactorModifier modifier);
std::string_view name(ScoreMode mode);
std::string_view name(BoostMode mode);
// Exact, case-sensitive match of the JSON name; nothing for any other text.
std::optional<FactorModifier> factor_modifier_from_name(std::string_view text);
std::optional<ScoreMode> score_mode_from_name(std::string_view text);
std::optional<BoostMode> boost_mode_from_name(std::string_view text);

struct ScoreFunction {
  struct Weight {
    float weight = 1.0f;
  };
  struct FieldValueFactor {
    std::string field;  // full dotted name
    double missing = 1.0;
    float factor = 1.0f;
    FactorModifier modifier = FactorModifier::None;
  };
  struct RandomScore {
    uint64_t seed = 0;
  };

  // Alternatives in their fixed tag order.
  std::variant<Weight, FieldValueFactor, RandomScore> function;
  // Multiplies the value of a field_value_factor or random_score function:
  // the "weight" written beside it in a "functions" element. A Weight
  // function carries its value in its own field and ignores this one.
  float weight = 1.0f;

  // e.g. field_value_factor(field: "likes", factor: 1.2, modifier: log1p, missing: 1); a
  // weight other than 1 beside the function adds ", weight: 2" before the closing parenthesis.
  std::string display() const;
};

}  // namespace kest::query
