#pragma once

// Sub-aggregations under bucket aggregations. A parent collector records each
// document it counts in a bucket into a SubAggBatch; the batch hands the
// documents to every sub-aggregation's SubAggregator either in runs per
// bucket or, to a sub-aggregator that takes them so, in one run in recording
// order with each document's bucket beside it (one pass over the sub-aggregation's
// column for all buckets at once). Either way a sub-aggregation sees a few
// calls per flush instead of one per document. Buckets are known to
// sub-aggregators by small dense ordinals, given in the order buckets are
// first flushed.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "agg/aggregator.h"
#include "core/check.h"

namespace kest::agg {

// Bound sub-aggregations in request order; every sub-collector made for a
// segment holds a handle of its factory.
using SubFactories = std::vector<std::pair<std::string, std::shared_ptr<const AggregatorFactory>>>;

// A parent bucket's ordinal before its first flush.
inline constexpr uint32_t kNoSubOrdinal = UINT32_MAX;
// Buffered documents that make a batch flush at once.
inline constexpr uint64_t kSubAggFlushDocs = 2048;

// The collector of one sub-aggregation under every parent bucket of one
// segment; used on one thread.
class SubAggregator {
 public:
  SubAggregator() = default;
  virtual ~SubAggregator() = default;
  SubAggregator(const SubAggregator&) = delete;
  SubAggregator& operator=(const SubAggregator&) = delete;

  virtual void collect_batch(const segment::SegmentReader& segment, uint32_t ordinal,
                             std::span<const DocId> docs) = 0;
  // Whether the batch should call collect_ordered instead of collect_batch.
  virtual bool takes_ordered() const noexcept { return false; }
  // Documents in recording order, which ascends as the parent's documents
  // do (a document counted in several buckets repeats, once per bucket);
  // ordinals[i] the bucket of docs[i].
  // Called only when takes_ordered(). REQUIRES: equal sizes.
  virtual void collect_ordered(const segment::SegmentReader& segment,
                               std::span<const DocId> docs, std::span<const uint32_t> ordinals) {
    (void)segment;
    (void)docs;
    (void)ordinals;
  }
  // The bucket's result; an ordinal that received nothing gives the
  // aggregation's empty result. Errors: damage met while collecting.
  virtual Result<AggregationResult> finish_bucket(const segment::SegmentReader& segment,
                                                  uint32_t ordinal) = 0;
};

// The general sub-collector: one ordinary collector per parent bucket,
// created on the bucket's first batch.
class PerBucketSubAgg final : public SubAggregator {
 public:
  explicit PerBucketSubAgg(std::shared_ptr<const AggregatorFactory> factory)
      : factory_(std::move(factory)) {}

  // The first call for a bucket creates its collector; an error doing so is
  // kept and returned by that bucket's finish_bucket.
  void collect_batch(const segment::SegmentReader& segment, uint32_t ordinal,
                     std::span<const DocId> docs) override;
  Result<AggregationResult> finish_bucket(const segment::SegmentReader& segment,
                                          uint32_t ordinal) override;

 private:
  std::shared_ptr<const AggregatorFactory> factory_;
  std::vector<std::unique_ptr<Aggregator>> children_;
  std::vector<std::optional<KestError>> errors_;
};

// A sub-collector for a segment where the aggregation's column could not be
// opened: every bucket's finish reports the error.
std::unique_ptr<SubAggregator> failed_sub_collector(KestError error);

// The sub-collector a factory offers by default.
std::unique_ptr<SubAggregator> per_bucket_sub_collector(
    std::shared_ptr<const AggregatorFactory> factory);

// One parent collector's document buffer for one segment.
class SubAggBatch {
 public:
  // One sub-collector per sub-aggregation (create_sub_collector, in order)
  // and `buckets` empty buckets.
  SubAggBatch(const SubFactories& subs, const segment::SegmentReader& segment, size_t buckets);

  // A new bucket; its index is the previous bucket count.
  size_t add_bucket();
  size_t bucket_count() const noexcept { return ordinals_.size(); }
  // Records doc in bucket b; flushes once kSubAggFlushDocs are buffered.
  // REQUIRES: b < bucket_count(). Inline: parents call it per document.
  void record(size_t b, DocId doc) {
    KEST_CHECK(b < ordinals_.size());
    docs_[buffered_] = doc;
    buckets_[buffered_] = static_cast<uint32_t>(b);
    if (++buffered_ == kSubAggFlushDocs) flush();
  }
  // Hands every buffered document over: ordinals are given to buckets
  // flushed for the first time, in first-receipt order.
  void flush();
  // Flushes, then the named sub-results of bucket b in declared order.
  // Errors: a sub-collector's. REQUIRES: b < bucket_count().
  Result<std::vector<std::pair<std::string, AggregationResult>>> finish_bucket(size_t b);

  uint32_t ordinal(size_t b) const { return ordinals_[b]; }

 private:
  const segment::SegmentReader& segment_;
  std::vector<std::string> names_;
  std::vector<std::unique_ptr<SubAggregator>> collectors_;
  bool any_grouped_ = false;  // some collector takes runs per bucket
  // The buffer in recording order: documents and their buckets, the first
  // buffered_ entries of kSubAggFlushDocs.
  std::vector<DocId> docs_;
  std::vector<uint32_t> buckets_;
  size_t buffered_ = 0;
  // Per flush: the buffer's ordinals, and its runs per bucket.
  std::vector<uint32_t> buffer_ordinals_;
  std::vector<std::vector<DocId>> runs_;
  std::vector<size_t> touched_;
  std::vector<uint32_t> ordinals_;  // per bucket
  uint32_t next_ordinal_ = 0;
};

// The merged sub-results of one merged bucket: each declared name's gathered
// list merged by its factory, in declared order; names with no list are left
// out, undeclared names dropped. Errors: the first merge's.
Result<std::vector<std::pair<std::string, AggregationResult>>> merge_sub_aggs_by_name(
    const SubFactories& subs, std::map<std::string, std::vector<AggregationResult>> gathered);

}  // namespace kest::agg
