#pragma once

// The range query: the documents whose doc-value column holds a value within
// up to four bounds (gte, gt, lte, lt). Ranges are always answered from the
// column. Binding coerces the bounds to the field's kind once and reduces
// them to one target: an inclusive integer interval (integer, long,
// token_count, date, ip and boolean fields; real bounds round inwards, a date
// stands for its whole period), separate real bounds (float and double
// fields, and any field of an index without mapping), or no match. Per
// segment the column is scanned into the list of matching documents, each
// scoring 1.0.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "query/column_scan.h"
#include "query/parser/scoring_expression.h"
#include "query/query.h"

namespace kest::search {
class Searcher;
}  // namespace kest::search

namespace kest::query {

namespace range {

struct RangeTarget {
  // lo <= v <= hi, both inclusive; lo <= hi.
  struct I64Interval {
    int64_t lo = 0;
    int64_t hi = 0;
    bool operator==(const I64Interval&) const = default;
  };
  struct NoMatch {
    bool operator==(const NoMatch&) const = default;
  };
  std::variant<I64Interval, column_scan::RealBounds, NoMatch> value;
  bool operator==(const RangeTarget&) const = default;
};

// The target of the clause's bounds on its field, or InvalidQuery (messages
// start with "range query on [{field}]: "). An unmapped field matches
// nothing; without any mapping the bounds are real bounds of a "number".
// Bounds convert in the order gte, gt, lte, lt, the first failure deciding;
// disabled doc values are reported only once every bound has converted.
Result<RangeTarget> resolve_range(const search::Searcher& searcher,
                                  const ScoringExpression::Range& clause);

}  // namespace range

class RangeQuery final : public Query {
 public:
  // Borrows the clause, which must outlive every call of bind.
  explicit RangeQuery(const ScoringExpression::Range& clause) : clause_(clause) {}

  // A BoundRangeQuery, or the errors of resolve_range. The scoring mode is
  // ignored: every match scores 1.0.
  Result<std::unique_ptr<BoundQuery>> bind(BindContext& context, Scoring scoring) const override;

 private:
  const ScoringExpression::Range& clause_;
};

class BoundRangeQuery final : public BoundQuery {
 public:
  BoundRangeQuery(range::RangeTarget target, std::string field)
      : target_(std::move(target)), field_(std::move(field)) {}

  // None when the segment lacks the field or its column, or nothing matches.
  // IndexCorrupted when the column fails its checks.
  Result<std::unique_ptr<ScorerSupplier>> scorer_supplier(
      const segment::SegmentReader& segment) const override;

  const range::RangeTarget& target() const noexcept { return target_; }

 private:
  const range::RangeTarget target_;
  const std::string field_;
};

}  // namespace kest::query
