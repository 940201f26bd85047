/*
 * Maps the score-function enums to and from their JSON names and prints a ScoreFunction. Both
 * directions share one name table per enum, indexed by enumerator code.
 */
#include "query/parser/score_function.h"

#include <array>

#include "core/json.h"
#include "query/parser/numbers.h"
#include "query/parser/overloaded.h"

namespace kest::query {

namespace {

// Indexed by the enumerators' codes.
constexpr std::array<std::string_view, 8> kModifierNames = {
    "none", "log1p", "log2p", "ln1p", "ln2p", "sqrt", "square", "reciprocal"};
constexpr std::array<std::string_view, 6> kScoreModeNames = {"multiply", "sum", "avg",
                                                             "first",    "max", "min"};
constexpr std::array<std::string_view, 6> kBoostModeNames = {"multiply", "replace", "sum",
                                                             "avg",      "max",     "min"};

// The index of the first equal name becomes the enumerator, so each table's order must match its
// enum's codes; "sqrt", at index 5, gives FactorModifier::Sqrt.
template <typename E, size_t N>
std::optional<E> from_name(const std::array<std::string_view, N>& names, std::string_view text) {
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace

std::string_view name(FactorModifier modifier) {
  return kModifierNames[static_cast<size_t>(modifier)];
}
std::string_view name(ScoreMode mode) { return kScoreModeNames[static_cast<size_t>(mode)]; }
std::string_view name(BoostMode mode) { return kBoostModeNames[static_cast<size_t>(mode)]; }

std::optional<FactorModifier> factor_modifier_from_name(std::string_view text) {
  return from_name<FactorModifier>(kModifierNames, text);
}
std::optional<ScoreMode> score_mode_from_name(std::string_view text) {
  return from_name<ScoreMode>(kScoreModeNames, text);
}
std::optional<BoostMode> boost_mode_from_name(std::string_view text) {
  return from_name<BoostMode>(kBoostModeNames, text);
}

std::string ScoreFunction::display() const {
  std::string out = std::visit(
      detail::Overloaded{
          [](const Weight& f) { return "weight(" + plain_decimal(f.weight) + ")"; },
          [](const FieldValueFactor& f) {
            std::string text = "field_value_factor(field: ";
            // The field is appended as a JSON string, in quotes.
            json::write_string(f.field, text);
            text += ", factor: " + plain_decimal(f.factor);
            text += ", modifier: ";
            text += name(f.modifier);
            // missing is a double and prints with double digits, unlike the float factor.
            text += ", missing: " + plain_decimal(f.missing) + ")";
            return text;
          },
          [](const RandomScore& f) {
            return "random_score(seed: " + std::to_string(f.seed) + ")";
          },
      },
      function);
  // Every alternative's text ends in ')', so the weight goes just before it: random_score(seed: 7)
  // with weight 2 becomes random_score(seed: 7, weight: 2). A Weight function already shows its
  // own value.
  if (weight != 1.0f && !std::holds_alternative<Weight>(function)) {
    out.insert(out.size() - 1, ", weight: " + plain_decimal(weight));
  }
  return out;
}

}  // namespace kest::query
