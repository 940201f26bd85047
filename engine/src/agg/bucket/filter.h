#pragma once

// The filter and filters aggregations. Each query runs once per segment, to
// exhaustion, into a match set of one bit per document; collecting a
// document is then a bit test, and a whole segment or live set offered at
// once is a popcount. filter keeps one bucket with sub-aggregations fed
// directly; filters keeps one count per named query and no
// sub-aggregations.
//
// Under a bucket parent a factory is asked for one collector per parent
// bucket of a segment; they all read the one match set of that segment,
// which the factory keeps while any of them lives.
//
// A query that fails on a segment (damage met by its supplier or scorer)
// fails the collector's creation, and so the search: an empty match set
// would pass for a true count of 0.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "agg/aggregator.h"
#include "agg/bucket/budget.h"
#include "agg/bucket/filter_bucket.h"
#include "agg/sub_agg.h"
#include "core/result.h"
#include "query/query.h"
#include "segment/segment_reader.h"

namespace kest::agg::bucket {

// The documents of one segment that match one query.
class MatchSet {
 public:
  // Walks the query's scorer over the segment window by window. Errors:
  // the query's supplier and scorer.
  static Result<std::shared_ptr<const MatchSet>> build(const query::BoundQuery& query,
                                                       const segment::SegmentReader& segment);

  bool contains(DocId d) const noexcept {
    return d < docs_ && ((words_[d / 64] >> (d % 64)) & 1u) != 0;
  }
  // Bit d % 64 of word d / 64 for document d; no bit at or past doc_count.
  std::span<const uint64_t> words() const noexcept { return words_; }
  uint32_t doc_count() const noexcept { return docs_; }
  // The matches among [first, end). REQUIRES: first <= end.
  uint64_t count_range(DocId first, DocId end) const noexcept;
  // The matches among the documents set in live (past the segment: none).
  uint64_t count_live(std::span<const uint64_t> live) const noexcept;
  // Calls f(d) for each match in [first, end), ascending.
  template <typename F>
  void for_each_in(DocId first, DocId end, F&& f) const;

 private:
  std::vector<uint64_t> words_;
  uint32_t docs_ = 0;
};

// One query's match sets, built at most once per segment while a collector
// of that segment holds them. Safe to use from several threads at once.
class SharedMatchSets {
 public:
  explicit SharedMatchSets(std::unique_ptr<query::BoundQuery> query)
      : query_(std::move(query)) {}

  // The segment's set, built now unless a live collector holds it. Errors:
  // MatchSet::build's.
  Result<std::shared_ptr<const MatchSet>> get(const segment::SegmentReader& segment) const;

 private:
  const std::unique_ptr<query::BoundQuery> query_;
  mutable std::mutex mu_;
  // Segments are those of the one search the factory serves; an entry
  // whose set has expired is rebuilt on demand and pruned on insertion.
  mutable std::vector<std::pair<const segment::SegmentReader*, std::weak_ptr<const MatchSet>>>
      sets_;
};

class FilterAggFactory final : public AggregatorFactory {
 public:
  FilterAggFactory(std::unique_ptr<query::BoundQuery> query, SubFactories subs,
                   std::shared_ptr<BucketBudget> budget)
      : sets_(std::move(query)), subs_(std::move(subs)), budget_(std::move(budget)) {}

  // Errors: the query on this segment, a child's creation.
  Result<std::unique_ptr<Aggregator>> create_collector(
      const segment::SegmentReader& segment) const override;
  // One bucket "filter". Errors: a sub-aggregation's merge, the budget.
  Result<AggregationResult> merge_results(std::vector<AggregationResult> results) const override;

 private:
  SharedMatchSets sets_;
  const SubFactories subs_;
  const std::shared_ptr<BucketBudget> budget_;
};

class FiltersAggFactory final : public AggregatorFactory {
 public:
  // queries: the named queries in request order.
  FiltersAggFactory(std::vector<std::pair<std::string, std::unique_ptr<query::BoundQuery>>> queries,
                    std::shared_ptr<BucketBudget> budget);

  // Errors: a query on this segment.
  Result<std::unique_ptr<Aggregator>> create_collector(
      const segment::SegmentReader& segment) const override;
  // One bucket per name in request order, counts summed by position.
  // Errors: the budget.
  Result<AggregationResult> merge_results(std::vector<AggregationResult> results) const override;

 private:
  std::vector<std::string> names_;
  std::vector<std::unique_ptr<SharedMatchSets>> sets_;
  const std::shared_ptr<BucketBudget> budget_;
};

template <typename F>
void MatchSet::for_each_in(DocId first, DocId end, F&& f) const {
  if (end > docs_) end = docs_;
  if (first >= end) return;
  size_t k = first / 64;
  const size_t last = (size_t{end} - 1) / 64;
  uint64_t w = words_[k] & (~uint64_t{0} << (first % 64));
  for (;;) {
    if (k == last && end % 64 != 0) w &= (uint64_t{1} << (end % 64)) - 1;
    while (w != 0) {
      f(static_cast<DocId>(k * 64 + static_cast<size_t>(__builtin_ctzll(w))));
      w &= w - 1;
    }
    if (++k > last) return;
    w = words_[k];
  }
}

}  // namespace kest::agg::bucket
