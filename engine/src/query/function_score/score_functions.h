#pragma once

// Evaluation of function_score's functions for one document: each function's
// value, their combination by the score mode and the merge with the inner
// score by the boost mode. Function values and combinations are 32-bit;
// field values and their modifiers are computed in 64 bits and narrowed.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "columnar/column_reader.h"
#include "core/ids.h"
#include "query/function_score/column_values.h"
#include "query/parser/score_function.h"

namespace kest::query::function_score {

// One function ready for a segment: flat, so that a document costs a switch
// and, for a field, one array read.
struct SegmentFunction {
  enum class Kind : uint8_t { Weight, FieldValueFactor, RandomScore };
  Kind kind = Kind::Weight;
  // A Weight function's value; the multiplier of any other function's.
  float weight = 1.0f;
  FactorModifier modifier = FactorModifier::None;
  float factor = 1.0f;
  double missing = 1.0;
  uint32_t seed_mix = 0;               // the seed's two halves XORed
  std::span<const double> values;      // the segment's decoded column values; may be empty
  // Read per document past the decoded values; null without a column.
  const columnar::ColumnReader* column = nullptr;
};

// The function for a segment, reading a field from its decoded values or,
// when it has none, from its column (null: every document is missing).
SegmentFunction segment_function(const ScoreFunction& function, std::span<const double> values,
                                 const columnar::ColumnReader* column = nullptr);

// The field value after the modifier, times the factor, narrowed.
float field_value_factor(double value, FactorModifier modifier, float factor);

// A value in [0, 1) from the seed and the segment-local document: the
// MurmurHash3 finalizer of both, its low 24 bits scaled by 2^-24.
float random_score(uint32_t seed_mix, DocId doc);

inline float function_value(const SegmentFunction& f, DocId doc) {
  switch (f.kind) {
    case SegmentFunction::Kind::Weight: return f.weight;
    case SegmentFunction::Kind::FieldValueFactor: {
      double v = f.missing;
      if (doc < f.values.size()) {
        v = f.values[doc];
      } else if (f.column != nullptr) {
        v = column_value_at(*f.column, doc, f.missing);
      }
      return field_value_factor(v, f.modifier, f.factor) * f.weight;
    }
    case SegmentFunction::Kind::RandomScore: return random_score(f.seed_mix, doc) * f.weight;
  }
  return 0.0f;
}

// The combined value of the functions for a document (1 without functions).
float combine(std::span<const SegmentFunction> functions, ScoreMode mode, DocId doc);

// The final score from the inner score q and the combined value f.
float merge(float q, float f, BoostMode mode);

// The search failure for a final score that is NaN or infinite:
// "function_score: functions returned an invalid score [Infinity]; a score
// must be finite", the value written as NaN, Infinity or -Infinity.
std::string invalid_score_message(float score);

}  // namespace kest::query::function_score
