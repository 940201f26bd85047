/*
 * Turns each parsed score function into a flat per-segment form and evaluates it for one document:
 * a field value through its modifier and factor, or a seeded hash for random scores. It then
 * combines the values by the score mode and merges the result with the inner score by the boost
 * mode. segment_function runs once per segment when the scorer is built; combine and merge run for
 * every scored document, and invalid_score_message words the failure when the merged score is not
 * finite.
 */
#include "query/function_score/score_functions.h"

#include <cmath>
#include <limits>
#include <type_traits>
#include <variant>

#include "query/parser/overloaded.h"

namespace kest::query::function_score {

SegmentFunction segment_function(const ScoreFunction& function, std::span<const double> values,
                                 const columnar::ColumnReader* column) {
  SegmentFunction out;
  std::visit(detail::Overloaded{
                 [&](const ScoreFunction::Weight& w) {
                   out.kind = SegmentFunction::Kind::Weight;
                   out.weight = w.weight;
                 },
                 [&](const ScoreFunction::FieldValueFactor& f) {
                   out.kind = SegmentFunction::Kind::FieldValueFactor;
                   out.modifier = f.modifier;
                   out.factor = f.factor;
                   out.missing = f.missing;
                   out.values = values;
                   out.column = column;
                   // Here the function's weight is a multiplier applied in function_value, while a
                   // Weight function's own weight is its value.
                   out.weight = function.weight;
                 },
                 [&](const ScoreFunction::RandomScore& r) {
                   out.kind = SegmentFunction::Kind::RandomScore;
                   out.weight = function.weight;
                   // The 64-bit seed is folded into 32 bits; for example, high half 1 and low half
                   // 2 give 3.
                   out.seed_mix = static_cast<uint32_t>(r.seed) ^ static_cast<uint32_t>(r.seed >> 32);
                 },
             },
             function.function);
  return out;
}

float field_value_factor(double v, FactorModifier modifier, float factor) {
  double m = v;
  switch (modifier) {
    case FactorModifier::None: break;
    case FactorModifier::Log1p: m = std::log10(v + 1.0); break;
    case FactorModifier::Log2p: m = std::log10(v + 2.0); break;
    case FactorModifier::Ln1p: m = std::log(v + 1.0); break;
    case FactorModifier::Ln2p: m = std::log(v + 2.0); break;
    case FactorModifier::Sqrt: m = std::sqrt(v); break;
    case FactorModifier::Square: m = v * v; break;
    case FactorModifier::Reciprocal:
      // The smallest normal double keeps 0 and negative values finite.
      m = 1.0 / std::fmax(v, std::numeric_limits<double>::min());
      break;
  }
  // The product is taken in double and only then narrowed to float.
  return static_cast<float>(m * static_cast<double>(factor));
}

float random_score(uint32_t seed_mix, DocId doc) {
  uint32_t h = seed_mix ^ doc;
  h ^= h >> 16;
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  h *= 0xC2B2AE35u;
  h ^= h >> 16;
  // Twenty-four bits fit a float's significand exactly, so the result is exact and at most 1 -
  // 2^-24.
  return static_cast<float>(h & 0xFFFFFFu) * 0x1p-24f;
}

float combine(std::span<const SegmentFunction> functions, ScoreMode mode, DocId doc) {
  // A value of 1 leaves the inner score unchanged under the Multiply boost mode.
  if (functions.empty()) return 1.0f;
  // One value: 1 times it, -0 plus it, it over 1 and the first are all the
  // value itself; only max and min turn a NaN into an infinity.
  if (functions.size() == 1 && mode != ScoreMode::Max && mode != ScoreMode::Min) {
    return function_value(functions.front(), doc);
  }
  switch (mode) {
    case ScoreMode::Multiply: {
      float f = 1.0f;
      for (const SegmentFunction& fn : functions) f *= function_value(fn, doc);
      return f;
    }
    case ScoreMode::Sum:
    case ScoreMode::Avg: {
      float f = -0.0f;
      for (const SegmentFunction& fn : functions) f += function_value(fn, doc);
      // Avg divides the sum by the function count, so values 2 and 4 give 3.
      return mode == ScoreMode::Sum ? f : f / static_cast<float>(functions.size());
    }
    case ScoreMode::First: return function_value(functions.front(), doc);
    case ScoreMode::Max: {
      float f = -std::numeric_limits<float>::infinity();
      // fmax and fmin return the other operand when one is NaN, so a NaN value is dropped whenever
      // another function gives a number.
      for (const SegmentFunction& fn : functions) f = std::fmax(f, function_value(fn, doc));
      return f;
    }
    case ScoreMode::Min: {
      float f = std::numeric_limits<float>::infinity();
      for (const SegmentFunction& fn : functions) f = std::fmin(f, function_value(fn, doc));
      return f;
    }
  }
  // Reached only for a mode value outside the enumerators.
  return 1.0f;
}

float merge(float q, float f, BoostMode mode) {
  switch (mode) {
    case BoostMode::Multiply: return q * f;
    case BoostMode::Replace: return f;
    case BoostMode::Sum: return q + f;
    // The two scores 2 and 4 give 3.
    case BoostMode::Avg: return (q + f) * 0.5f;
    case BoostMode::Max: return std::fmax(q, f);
    case BoostMode::Min: return std::fmin(q, f);
  }
  return q * f;
}

std::string invalid_score_message(float score) {
  const char* text = "NaN";
  if (std::isinf(score)) text = score > 0 ? "Infinity" : "-Infinity";
  return std::string("function_score: functions returned an invalid score [") + text +
         "]; a score must be finite";
}

}  // namespace kest::query::function_score
