#pragma once

// A query whose matches and scores per segment are given by the test, for
// driving the scheduler and the plain search without the real leaf queries:
// its scorer skips documents below the minimum it is told (as pruning
// scorers do), its bulk path counts every live match, and any segment can
// be made to fail.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "scoring/scorer.h"
#include "deletion/live_docs.h"
#include "query/query.h"
#include "scoring/top_docs_collector.h"
#include "segment/segment_reader.h"

namespace kest::exec::testing {

struct Posting {
  DocId doc = 0;
  float score = 0.0f;
};

struct FakeSpec {
  // Segment id to its matches, ascending by document.
  std::map<uint64_t, std::vector<Posting>> lists;
  // The bound query's cost.
  std::optional<uint64_t> cost;
  // Supplier cost per segment id; the list length otherwise.
  std::map<uint64_t, uint64_t> costs;
  // Segment ids whose supplier, or whose scorer, fails.
  std::vector<uint64_t> failing_suppliers;
  std::vector<uint64_t> failing_scorers;
  // Score segments through bulk_score.
  bool bulk = false;
  // Suppliers score their segment in bulk too (ScorerSupplier::bulk_score).
  bool supplier_bulk = false;
};

// Offers the list's live documents to the collector; answers how many.
inline uint64_t offer_live(const std::vector<Posting>& list, const segment::SegmentReader& segment,
                           scoring::TopDocsCollector& collector, SegmentId segment_id) {
  const deletion::LiveDocs* live = segment.live_docs();
  uint64_t count = 0;
  for (const Posting& p : list) {
    if (live != nullptr && !live->is_live(p.doc)) continue;
    collector.offer(p.doc, segment_id, p.score);
    ++count;
  }
  return count;
}

inline KestError fake_failure(uint64_t segment) {
  return KestError::corrupted("fake failure in segment " + std::to_string(segment));
}

class PruningListScorer final : public scoring::Scorer {
 public:
  explicit PruningListScorer(const std::vector<Posting>& list) : list_(list) {}
  DocId doc_id() const override { return pos_ < list_.size() ? list_[pos_].doc : kNoMoreDocs; }
  DocId next() override {
    ++pos_;
    skip();
    return doc_id();
  }
  DocId advance(DocId target) override {
    while (pos_ < list_.size() && list_[pos_].doc < target) ++pos_;
    skip();
    return doc_id();
  }
  float score() override { return list_[pos_].score; }
  void set_min_competitive_score(float min) override { min_ = std::max(min_, min); }
  bool acts_on_minimum() const override { return true; }
  bool skipped() const override { return skipped_; }

 private:
  // Documents scoring below the minimum are never yielded, and say so.
  void skip() {
    while (pos_ < list_.size() && list_[pos_].score < min_) {
      ++pos_;
      skipped_ = true;
    }
  }
  const std::vector<Posting>& list_;
  size_t pos_ = 0;
  float min_ = 0.0f;
  bool skipped_ = false;
};

class FakeSupplier final : public query::ScorerSupplier {
 public:
  FakeSupplier(const std::vector<Posting>& list, uint64_t cost, bool fails, uint64_t segment,
               bool bulk)
      : list_(list), cost_(cost), fails_(fails), segment_(segment), bulk_(bulk) {}
  uint64_t cost() const override { return cost_; }
  Result<std::unique_ptr<scoring::Scorer>> scorer() && override {
    if (fails_) return fake_failure(segment_);
    return std::unique_ptr<scoring::Scorer>(std::make_unique<PruningListScorer>(list_));
  }
  Result<std::optional<uint64_t>> bulk_score(const segment::SegmentReader& segment,
                                             scoring::TopDocsCollector& collector,
                                             SegmentId segment_id) override {
    if (!bulk_) return std::optional<uint64_t>();
    return std::optional<uint64_t>(offer_live(list_, segment, collector, segment_id));
  }

 private:
  const std::vector<Posting>& list_;
  uint64_t cost_;
  bool fails_;
  uint64_t segment_;
  bool bulk_;
};

class FakeBoundQuery final : public query::BoundQuery {
 public:
  explicit FakeBoundQuery(const FakeSpec& spec) : spec_(spec) {}

  Result<std::unique_ptr<query::ScorerSupplier>> scorer_supplier(
      const segment::SegmentReader& segment) const override {
    const uint64_t id = segment.segment_id().value;
    if (contains(spec_.failing_suppliers, id)) return fake_failure(id);
    const auto it = spec_.lists.find(id);
    if (it == spec_.lists.end()) return std::unique_ptr<query::ScorerSupplier>();
    const auto cost = spec_.costs.find(id);
    return std::unique_ptr<query::ScorerSupplier>(std::make_unique<FakeSupplier>(
        it->second, cost == spec_.costs.end() ? it->second.size() : cost->second,
        contains(spec_.failing_scorers, id), id, spec_.supplier_bulk));
  }
  query::QueryShape shape() const override {
    query::QueryShape out;
    out.cost = spec_.cost;
    return out;
  }
  Result<std::optional<uint64_t>> bulk_score(const segment::SegmentReader& segment,
                                             scoring::TopDocsCollector& collector,
                                             SegmentId segment_id) const override {
    bulk_calls.fetch_add(1, std::memory_order_relaxed);
    if (!spec_.bulk) return std::optional<uint64_t>();
    if (contains(spec_.failing_suppliers, segment_id.value)) return fake_failure(segment_id.value);
    const auto it = spec_.lists.find(segment_id.value);
    if (it == spec_.lists.end()) return std::optional<uint64_t>(uint64_t{0});
    return std::optional<uint64_t>(offer_live(it->second, segment, collector, segment_id));
  }

  // Calls of bulk_score so far.
  mutable std::atomic<uint64_t> bulk_calls{0};

 private:
  static bool contains(const std::vector<uint64_t>& ids, uint64_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }
  const FakeSpec& spec_;
};

class FakeQuery final : public query::Query {
 public:
  explicit FakeQuery(const FakeSpec& spec) : spec_(spec) {}
  Result<std::unique_ptr<query::BoundQuery>> bind(query::BindContext&,
                                                  query::Scoring) const override {
    return std::unique_ptr<query::BoundQuery>(std::make_unique<FakeBoundQuery>(spec_));
  }

 private:
  const FakeSpec& spec_;
};

}  // namespace kest::exec::testing
