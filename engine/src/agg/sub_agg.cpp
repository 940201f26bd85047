/*
 * Runs sub-aggregations under a parent's buckets within one segment. SubAggBatch buffers
 * (document, bucket) pairs; each flush gives a bucket a sub-ordinal the first time it is flushed,
 * then feeds every sub-collector, ordered ones with the whole buffer and per-document ordinals,
 * the others with per-bucket runs of documents. finish_bucket flushes first so buffered documents
 * count, then asks each collector for that bucket's result. PerBucketSubAgg keeps one ordinary
 * collector per ordinal, created on first use, and merge_sub_aggs_by_name merges gathered partials
 * with each name's factory in the order of subs.
 */
#include "agg/sub_agg.h"

#include "core/check.h"

namespace kest::agg {

void PerBucketSubAgg::collect_batch(const segment::SegmentReader& segment, uint32_t ordinal,
                                    std::span<const DocId> docs) {
  // Ordinals may arrive in any order; both vectors grow together so errors_[ordinal] always pairs
  // with children_[ordinal].
  if (children_.size() <= ordinal) {
    children_.resize(size_t{ordinal} + 1);
    errors_.resize(size_t{ordinal} + 1);
  }
  std::unique_ptr<Aggregator>& child = children_[ordinal];
  if (!child) {
    // A creation that failed once is not retried; its error waits for finish_bucket.
    if (errors_[ordinal]) return;
    Result<std::unique_ptr<Aggregator>> made = factory_->create_collector(segment);
    if (!made) {
      errors_[ordinal] = made.error();
      return;
    }
    child = std::move(*made);
  }
  child->collect_docs(docs);
}

Result<AggregationResult> PerBucketSubAgg::finish_bucket(const segment::SegmentReader& segment,
                                                         uint32_t ordinal) {
  // The error is moved out and cleared, so it is returned once.
  if (ordinal < errors_.size() && errors_[ordinal]) {
    KestError e = std::move(*errors_[ordinal]);
    errors_[ordinal].reset();
    return e;
  }
  std::unique_ptr<Aggregator> child;
  // Moving the collector out leaves its slot empty, releasing it once finished.
  if (ordinal < children_.size()) child = std::move(children_[ordinal]);
  // A bucket that never received documents still finishes a fresh collector, which yields the
  // sub-aggregation's empty result.
  if (!child) {
    KEST_ASSIGN_OR_RETURN(child, factory_->create_collector(segment));
  }
  return child->finish();
}

namespace {

class FailedSubAgg final : public SubAggregator {
 public:
  explicit FailedSubAgg(KestError error) : error_(std::move(error)) {}
  // Collects nothing; every bucket finishes with the stored error.
  void collect_batch(const segment::SegmentReader&, uint32_t, std::span<const DocId>) override {}
  Result<AggregationResult> finish_bucket(const segment::SegmentReader&, uint32_t) override {
    return error_;
  }

 private:
  KestError error_;
};

}  // namespace

std::unique_ptr<SubAggregator> failed_sub_collector(KestError error) {
  return std::make_unique<FailedSubAgg>(std::move(error));
}

std::unique_ptr<SubAggregator> per_bucket_sub_collector(
    std::shared_ptr<const AggregatorFactory> factory) {
  return std::make_unique<PerBucketSubAgg>(std::move(factory));
}

SubAggBatch::SubAggBatch(const SubFactories& subs, const segment::SegmentReader& segment,
                         size_t buckets)
    : segment_(segment), ordinals_(buckets, kNoSubOrdinal) {
  names_.reserve(subs.size());
  collectors_.reserve(subs.size());
  for (const auto& [name, factory] : subs) {
    names_.push_back(name);
    collectors_.push_back(factory->create_sub_collector(factory, segment));
    // Per-bucket runs are built in flush only when at least one collector does not take ordered
    // input.
    any_grouped_ = any_grouped_ || !collectors_.back()->takes_ordered();
  }
  // The buffers are sized once to the flush capacity; buffered_ counts the used prefix.
  docs_.resize(kSubAggFlushDocs);
  buckets_.resize(kSubAggFlushDocs);
}

size_t SubAggBatch::add_bucket() {
  // A bucket added later starts without an ordinal, like those made in the constructor.
  ordinals_.push_back(kNoSubOrdinal);
  return ordinals_.size() - 1;
}

void SubAggBatch::flush() {
  if (buffered_ == 0) return;
  const std::span<const DocId> docs(docs_.data(), buffered_);
  const std::span<const uint32_t> buckets(buckets_.data(), buffered_);
  buffer_ordinals_.resize(buffered_);
  for (size_t i = 0; i < buffered_; ++i) {
    uint32_t& ordinal = ordinals_[buckets[i]];
    // Ordinals are handed out consecutively in first-flush order, e.g. if bucket 5 is met before
    // bucket 2, bucket 5 gets the smaller ordinal.
    if (ordinal == kNoSubOrdinal) ordinal = next_ordinal_++;
    buffer_ordinals_[i] = ordinal;
  }
  if (any_grouped_) {
    // Runs per bucket, in the order buckets were first met in this buffer.
    if (runs_.size() < ordinals_.size()) runs_.resize(ordinals_.size());
    for (size_t i = 0; i < buffered_; ++i) {
      std::vector<DocId>& run = runs_[buckets[i]];
      if (run.empty()) touched_.push_back(buckets[i]);
      run.push_back(docs[i]);
    }
  }
  for (auto& collector : collectors_) {
    if (collector->takes_ordered()) {
      collector->collect_ordered(segment_, docs, buffer_ordinals_);
    } else {
      for (size_t b : touched_) collector->collect_batch(segment_, ordinals_[b], runs_[b]);
    }
  }
  // Runs are cleared but keep their capacity, and touched_ is reset so the next flush starts with
  // no runs.
  for (size_t b : touched_) runs_[b].clear();
  touched_.clear();
  buffered_ = 0;
}

Result<std::vector<std::pair<std::string, AggregationResult>>> SubAggBatch::finish_bucket(
    size_t b) {
  KEST_CHECK(b < ordinals_.size());
  flush();
  std::vector<std::pair<std::string, AggregationResult>> out;
  out.reserve(collectors_.size());
  // A bucket never flushed gets an ordinal no other bucket holds, so its
  // sub-results are the empty ones.
  if (ordinals_[b] == kNoSubOrdinal) ordinals_[b] = next_ordinal_++;
  for (size_t i = 0; i < collectors_.size(); ++i) {
    // The first failing collector ends the call, and the results gathered before it are dropped.
    KEST_ASSIGN_OR_RETURN(AggregationResult r, collectors_[i]->finish_bucket(segment_, ordinals_[b]));
    out.emplace_back(names_[i], std::move(r));
  }
  return out;
}

Result<std::vector<std::pair<std::string, AggregationResult>>> merge_sub_aggs_by_name(
    const SubFactories& subs, std::map<std::string, std::vector<AggregationResult>> gathered) {
  std::vector<std::pair<std::string, AggregationResult>> out;
  out.reserve(subs.size());
  for (const auto& [name, factory] : subs) {
    auto it = gathered.find(name);
    // A name with no gathered partials is left out of the output.
    if (it == gathered.end()) continue;
    KEST_ASSIGN_OR_RETURN(AggregationResult merged, factory->merge_results(std::move(it->second)));
    gathered.erase(it);
    out.emplace_back(name, std::move(merged));
  }
  return out;
}

}  // namespace kest::agg
