#pragma once

// The three stages of an aggregation: a parsed expression is bound once per
// search into an AggregatorFactory; the factory makes one Aggregator per
// segment, which the search pass feeds with the segment's matching live
// documents and finishes into an AggregationResult; the factory then merges
// the per-segment results into the final one.
//
// How collectors are fed (they may rely on it): collect_range only for a
// whole segment (0, document count) when every document matches and none is
// deleted; collect_live with the segment's live words when every document
// matches and some are deleted; collect for each matching live document, in
// ascending order, otherwise.
//
// Errors: a damaged column or dictionary met while collecting is kept by the
// collector and returned by finish (a wrong count must never pass for a
// right one); create_collector fails for damage it meets when opening.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "agg/result.h"
#include "core/ids.h"
#include "core/result.h"
#include "segment/segment_reader.h"

namespace kest::agg {

class SubAggregator;

class Aggregator {
 public:
  Aggregator() = default;
  virtual ~Aggregator() = default;
  Aggregator(const Aggregator&) = delete;
  Aggregator& operator=(const Aggregator&) = delete;

  // A matching, live document.
  virtual void collect(DocId doc) = 0;
  // Matching live documents in ascending order, handed over in runs so that
  // the pass makes one virtual call per run. Default: collect for each.
  virtual void collect_docs(std::span<const DocId> docs);
  // Every document of [first, end). Default: collect for each.
  virtual void collect_range(DocId first, DocId end);
  // Every live document: bit b of word k stands for document 64k + b.
  // Default: collect for each set bit in ascending order.
  virtual void collect_live(std::span<const uint64_t> words);
  // The segment's result, or the first error met while collecting.
  virtual Result<AggregationResult> finish() = 0;
};

class AggregatorFactory {
 public:
  AggregatorFactory() = default;
  virtual ~AggregatorFactory() = default;
  AggregatorFactory(const AggregatorFactory&) = delete;
  AggregatorFactory& operator=(const AggregatorFactory&) = delete;

  // A collector for one segment. Called from several threads at once.
  virtual Result<std::unique_ptr<Aggregator>> create_collector(
      const segment::SegmentReader& segment) const = 0;
  // The final result of the per-segment results, in store order.
  virtual Result<AggregationResult> merge_results(
      std::vector<AggregationResult> results) const = 0;
  // The collector of this aggregation under every parent bucket of one
  // segment; self is the shared handle of this factory. Default: one
  // ordinary collector per parent bucket.
  virtual std::unique_ptr<SubAggregator> create_sub_collector(
      std::shared_ptr<const AggregatorFactory> self, const segment::SegmentReader& segment) const;
  // Called once, right after binding, on a factory bound under a bucket
  // aggregation: such a factory may get one collector per parent bucket, so
  // it must not choose per-collector structures sized for a whole segment.
  virtual void mark_sub_aggregation() {}
};

// Base of final collectors: runs of documents reach Derived::collect without
// a virtual call per document.
template <typename Derived>
class DocwiseAggregator : public Aggregator {
 public:
  void collect_docs(std::span<const DocId> docs) final {
    Derived& self = static_cast<Derived&>(*this);
    for (DocId d : docs) self.collect(d);
  }
};

// Calls f(doc) for every set bit of words, in ascending order.
template <typename F>
void for_each_live(std::span<const uint64_t> words, F&& f) {
  for (size_t k = 0; k < words.size(); ++k) {
    uint64_t w = words[k];
    while (w != 0) {
      const int b = __builtin_ctzll(w);
      f(static_cast<DocId>(k * 64 + static_cast<size_t>(b)));
      w &= w - 1;
    }
  }
}

// Whether document d is set in live words (beyond the words: not live).
inline bool live_bit(std::span<const uint64_t> words, DocId d) noexcept {
  const size_t k = d / 64;
  return k < words.size() && ((words[k] >> (d % 64)) & 1u) != 0;
}

}  // namespace kest::agg
