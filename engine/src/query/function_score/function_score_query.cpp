/*
 * Binds function_score by binding the inner query and wrapping it. For each segment it resolves
 * every field_value_factor to a decoded array or an open column, then builds the segment functions
 * over them. The supplier wraps the inner scorer in a FunctionScoreScorer that owns those
 * functions and the shared fault record. The readers and columns are placed before any function is
 * built, because the functions hold spans and pointers into them.
 */
#include "query/function_score/function_score_query.h"

#include <optional>
#include <utility>
#include <variant>

#include "query/function_score/column_values.h"

namespace kest::query {

namespace {

class FunctionScoreScorerSupplier final : public ForwardingScorerSupplier {
 public:
  FunctionScoreScorerSupplier(std::unique_ptr<ScorerSupplier> inner, SegmentFunctions functions,
                              std::shared_ptr<ScoreFaults> faults)
      : ForwardingScorerSupplier(std::move(inner)),
        functions_(std::move(functions)),
        faults_(std::move(faults)) {}

 private:
  // Rvalue-qualified: functions_ and faults_ are moved into the one scorer, leaving the supplier
  // spent.
  Result<std::unique_ptr<scoring::Scorer>> wrap_scorer(std::unique_ptr<scoring::Scorer> inner) &&
      override {
    return std::unique_ptr<scoring::Scorer>(
        std::make_unique<FunctionScoreScorer>(std::move(inner), std::move(functions_),
                                              std::move(faults_)));
  }

  SegmentFunctions functions_;
  std::shared_ptr<ScoreFaults> faults_;
};

}  // namespace

Result<std::unique_ptr<BoundQuery>> FunctionScoreQuery::bind(BindContext& context,
                                                             Scoring scoring) const {
  // The inner query is bound with the same scoring; its error returns before any wrapper exists.
  KEST_ASSIGN_OR_RETURN(std::unique_ptr<BoundQuery> inner, inner_->bind(context, scoring));
  return std::unique_ptr<BoundQuery>(
      std::make_unique<BoundFunctionScoreQuery>(std::move(inner), functions_,
                                                context.score_faults()));
}

Result<std::unique_ptr<ScorerSupplier>> BoundFunctionScoreQuery::wrap_supplier(
    std::unique_ptr<ScorerSupplier> inner, const segment::SegmentReader& segment) const {
  const std::vector<ScoreFunction>& functions = functions_.functions;
  SegmentFunctions out;
  out.score_mode = functions_.score_mode;
  out.boost_mode = functions_.boost_mode;
  // The arrays and columns are placed first: the functions point into them,
  // and moving the outer vectors keeps every element where it is.
  const uint64_t matches = inner->cost();
  // These map each function's index to its slot in out.columns or out.readers; they stay empty for
  // other function kinds.
  std::vector<std::optional<size_t>> column_of(functions.size());
  std::vector<std::optional<size_t>> reader_of(functions.size());
  out.readers.reserve(functions.size());
  for (size_t i = 0; i < functions.size(); ++i) {
    const auto* f = std::get_if<ScoreFunction::FieldValueFactor>(&functions[i].function);
    if (f == nullptr) continue;
    KEST_ASSIGN_OR_RETURN(std::optional<function_score::ColumnSource> source,
                          function_score::field_values(segment, f->field, f->missing, matches));
    // A field absent from the segment leaves both slots empty, so its function gets an empty span
    // and no column.
    if (!source) continue;
    if (source->column) {
      reader_of[i] = out.readers.size();
      out.readers.push_back(std::move(*source->column));
    } else {
      column_of[i] = out.columns.size();
      out.columns.push_back(std::move(source->values));
    }
  }
  out.functions.reserve(functions.size());
  for (size_t i = 0; i < functions.size(); ++i) {
    std::span<const double> values;
    if (column_of[i]) values = out.columns[*column_of[i]];
    const columnar::ColumnReader* column = reader_of[i] ? &out.readers[*reader_of[i]] : nullptr;
    // Each function gets at most one source: a decoded span or a column pointer, never both.
    out.functions.push_back(function_score::segment_function(functions[i], values, column));
  }
  // faults_ goes to every segment's supplier, so the scorers of all segments report into the
  // record taken from the bind context.
  return std::unique_ptr<ScorerSupplier>(
      std::make_unique<FunctionScoreScorerSupplier>(std::move(inner), std::move(out), faults_));
}

}  // namespace kest::query
