#include "agg/bucket/filter.h"

#include <algorithm>
#include <bit>
#include <optional>
#include <string>

#include "core/check.h"
#include "core/popcount.h"
#include "scoring/scorer.h"

namespace kest::agg::bucket {

namespace {

// One bucket per name, in order, keyed by the name.
AggregationResult named_buckets(const std::vector<std::string>& names,
                                std::span<const uint64_t> counts) {
  BucketResult out;
  out.buckets.reserve(names.size());
  for (size_t j = 0; j < names.size(); ++j) {
    Bucket b;
    b.key = names[j];
    b.doc_count = counts[j];
    out.buckets.push_back(std::move(b));
  }
  return AggregationResult{std::move(out)};
}

// Where a collector stands with its match sets for the segment.
enum class SetState : uint8_t { Holding, Built, Failed };

// Documents offered one by one before any match set is built; more than
// the limit (see kFewDocsShare) make the collector build its sets.
class HeldDocs {
 public:
  explicit HeldDocs(uint32_t segment_docs)
      : limit_(std::max<size_t>(segment_docs / kFewDocsShare, kMinFewDocs)) {}
  // Holds docs; true once more are held than the limit.
  bool hold(std::span<const DocId> docs) {
    docs_.insert(docs_.end(), docs.begin(), docs.end());
    return docs_.size() > limit_;
  }
  std::span<const DocId> docs() const noexcept { return docs_; }
  void release() { docs_ = std::vector<DocId>(); }

 private:
  const size_t limit_;
  std::vector<DocId> docs_;
};

// What the filter and filters collectors share: under a bucket parent the
// match sets are built (and shared) when the collector is made. At the top
// level they wait: while few documents have been offered one by one they
// are only held, and at finish the queries test just them; once more
// arrive, or a whole segment or live set is offered, the sets are built and
// the held documents go through them. A query error met on the way is kept
// for finish. Derived provides build_sets(), which builds and keeps its
// sets (Errors: a query's), and count(docs), which counts through them.
template <typename Derived>
class WaitingCollector : public Aggregator {
 public:
  explicit WaitingCollector(const segment::SegmentReader& segment)
      : segment_(segment), held_(segment.doc_count()) {}

  // Builds the sets and counts the held documents. Errors: a query's.
  Result<void> build() {
    KEST_TRY(self().build_sets());
    state_ = SetState::Built;
    self().count(held_.docs());
    held_.release();
    return ok();
  }

  void collect(DocId d) final { collect_docs(std::span<const DocId>(&d, 1)); }
  void collect_docs(std::span<const DocId> docs) final {
    if (state_ == SetState::Holding) {
      if (held_.hold(docs)) build_or_keep_error();
      return;
    }
    if (state_ == SetState::Built) self().count(docs);
  }

 protected:
  // Whether the sets are there, building them when still holding.
  bool ready() {
    if (state_ == SetState::Holding) build_or_keep_error();
    return state_ == SetState::Built;
  }
  // The documents still held for the queries to test (none once the sets
  // are built). Errors: the one kept.
  Result<std::span<const DocId>> unbuilt() {
    if (state_ == SetState::Failed) return std::move(*error_);
    return state_ == SetState::Holding ? held_.docs() : std::span<const DocId>();
  }

  const segment::SegmentReader& segment_;  // the segment task's

 private:
  Derived& self() { return static_cast<Derived&>(*this); }
  void build_or_keep_error() {
    if (Result<void> built = build(); !built) {
      error_ = built.error();
      state_ = SetState::Failed;
      held_.release();
    }
  }

  HeldDocs held_;
  SetState state_ = SetState::Holding;
  std::optional<KestError> error_;
};

class FilterCollector final : public WaitingCollector<FilterCollector> {
 public:
  FilterCollector(const SharedMatchSets& source, const segment::SegmentReader& segment,
                  ChildCollectors children)
      : WaitingCollector(segment), source_(source), children_(std::move(children)) {}

  Result<void> build_sets() {
    KEST_ASSIGN_OR_RETURN(matches_, source_.get(segment_));
    return ok();
  }
  void count(std::span<const DocId> docs) {
    for (DocId d : docs) {
      if (!matches_->contains(d)) continue;
      ++count_;
      children_.add(d);
    }
  }

  void collect_range(DocId first, DocId end) override {
    if (!ready()) return;
    if (children_.empty()) {
      count_ += matches_->count_range(first, end);
      return;
    }
    matches_->for_each_in(first, end, [&](DocId d) {
      ++count_;
      children_.add(d);
    });
  }
  void collect_live(std::span<const uint64_t> live) override {
    if (!ready()) return;
    if (children_.empty()) {
      count_ += matches_->count_live(live);
      return;
    }
    const std::span<const uint64_t> words = matches_->words();
    const size_t n = std::min(words.size(), live.size());
    for (size_t k = 0; k < n; ++k) {
      for (uint64_t w = words[k] & live[k]; w != 0; w &= w - 1) {
        ++count_;
        children_.add(static_cast<DocId>(k * 64 + static_cast<size_t>(std::countr_zero(w))));
      }
    }
  }
  Result<AggregationResult> finish() override {
    KEST_ASSIGN_OR_RETURN(std::span<const DocId> held, unbuilt());
    KEST_ASSIGN_OR_RETURN(std::vector<DocId> hits, matches_among(source_.query(), segment_, held));
    for (DocId d : hits) children_.add(d);
    count_ += hits.size();
    return finish_single_bucket("filter", count_, children_);
  }

 private:
  const SharedMatchSets& source_;  // the factory's
  ChildCollectors children_;
  std::shared_ptr<const MatchSet> matches_;
  uint64_t count_ = 0;
};

// filters: one set and one count per named query, no sub-aggregations.
class FiltersCollector final : public WaitingCollector<FiltersCollector> {
 public:
  FiltersCollector(const std::vector<std::string>& names,
                   const std::vector<std::unique_ptr<SharedMatchSets>>& sources,
                   const segment::SegmentReader& segment)
      : WaitingCollector(segment), names_(names), sources_(sources), counts_(sources.size(), 0) {}

  Result<void> build_sets() {
    sets_.reserve(sources_.size());
    for (const auto& source : sources_) {
      KEST_ASSIGN_OR_RETURN(std::shared_ptr<const MatchSet> set, source->get(segment_));
      sets_.push_back(std::move(set));
    }
    return ok();
  }
  // One set at a time: each is read front to back once per run.
  void count(std::span<const DocId> docs) {
    for (size_t j = 0; j < sets_.size(); ++j) {
      const MatchSet& set = *sets_[j];
      uint64_t c = 0;
      for (DocId d : docs) c += set.contains(d) ? 1u : 0u;
      counts_[j] += c;
    }
  }

  void collect_range(DocId first, DocId end) override {
    if (!ready()) return;
    for (size_t j = 0; j < sets_.size(); ++j) counts_[j] += sets_[j]->count_range(first, end);
  }
  void collect_live(std::span<const uint64_t> live) override {
    if (!ready()) return;
    for (size_t j = 0; j < sets_.size(); ++j) counts_[j] += sets_[j]->count_live(live);
  }
  Result<AggregationResult> finish() override {
    KEST_ASSIGN_OR_RETURN(std::span<const DocId> held, unbuilt());
    if (!held.empty()) {
      for (size_t j = 0; j < sources_.size(); ++j) {
        KEST_ASSIGN_OR_RETURN(std::vector<DocId> hits,
                              matches_among(sources_[j]->query(), segment_, held));
        counts_[j] += hits.size();
      }
    }
    return named_buckets(names_, counts_);
  }

 private:
  // The factory's, which outlive the collector.
  const std::vector<std::string>& names_;
  const std::vector<std::unique_ptr<SharedMatchSets>>& sources_;
  std::vector<std::shared_ptr<const MatchSet>> sets_;
  std::vector<uint64_t> counts_;
};

}  // namespace

Result<std::shared_ptr<const MatchSet>> MatchSet::build(const query::BoundQuery& query,
                                                       const segment::SegmentReader& segment) {
  std::shared_ptr<MatchSet> out(new MatchSet());
  const uint32_t docs = segment.doc_count();
  out->docs_ = docs;
  // Whole windows, so that the scorer fills them in place.
  const size_t windows = (size_t{docs} + scoring::kWindowSize - 1) / scoring::kWindowSize;
  out->words_.assign(windows * scoring::kWindowWords, 0);
  KEST_ASSIGN_OR_RETURN(std::unique_ptr<query::ScorerSupplier> supplier,
                        query.scorer_supplier(segment));
  if (supplier) {
    KEST_ASSIGN_OR_RETURN(std::unique_ptr<scoring::Scorer> scorer, std::move(*supplier).scorer());
    if (scorer) {
      for (DocId d = scorer->doc_id(); d < docs; d = scorer->doc_id()) {
        const DocId base = d - d % scoring::kWindowSize;
        scorer->fill_window(base, std::span<uint64_t, scoring::kWindowWords>(
                                      out->words_.data() + base / 64, scoring::kWindowWords));
        KEST_CHECK_MSG(scorer->doc_id() >= scoring::window_end(base),
                       "fill_window left its window");
      }
    }
  }
  out->words_.resize((size_t{docs} + 63) / 64);
  if (docs % 64 != 0) out->words_.back() &= (uint64_t{1} << (docs % 64)) - 1;
  return std::shared_ptr<const MatchSet>(std::move(out));
}

Result<std::vector<DocId>> matches_among(const query::BoundQuery& query,
                                         const segment::SegmentReader& segment,
                                         std::span<const DocId> docs) {
  std::vector<DocId> out;
  if (docs.empty()) return out;
  KEST_ASSIGN_OR_RETURN(std::unique_ptr<query::ScorerSupplier> supplier,
                        query.scorer_supplier(segment));
  if (!supplier) return out;
  if (supplier->checks_docs()) {
    if (std::unique_ptr<scoring::DocCheck> check = supplier->doc_check(docs.size())) {
      for (DocId d : docs) {
        if (check->matches(d)) out.push_back(d);
      }
      return out;
    }
  }
  KEST_ASSIGN_OR_RETURN(std::unique_ptr<scoring::Scorer> scorer, std::move(*supplier).scorer());
  if (!scorer) return out;
  for (DocId d : docs) {
    DocId at = scorer->doc_id();
    if (at < d) at = scorer->advance(d);
    if (at == kNoMoreDocs) break;
    if (at == d) out.push_back(d);
  }
  return out;
}

uint64_t MatchSet::count_range(DocId first, DocId end) const noexcept {
  if (end > docs_) end = docs_;
  if (first >= end) return 0;
  const size_t k0 = first / 64;
  const size_t k1 = (size_t{end} - 1) / 64;
  const uint64_t low = ~uint64_t{0} << (first % 64);
  const uint64_t high = end % 64 == 0 ? ~uint64_t{0} : (uint64_t{1} << (end % 64)) - 1;
  if (k0 == k1) return static_cast<uint64_t>(std::popcount(words_[k0] & low & high));
  return static_cast<uint64_t>(std::popcount(words_[k0] & low)) +
         bits::count(std::span<const uint64_t>(words_).subspan(k0 + 1, k1 - k0 - 1)) +
         static_cast<uint64_t>(std::popcount(words_[k1] & high));
}

uint64_t MatchSet::count_live(std::span<const uint64_t> live) const noexcept {
  const size_t n = std::min(words_.size(), live.size());
  return bits::count_and(std::span<const uint64_t>(words_.data(), n), live.data());
}

Result<std::shared_ptr<const MatchSet>> SharedMatchSets::get(
    const segment::SegmentReader& segment) const {
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [seg, set] : sets_) {
      if (seg != &segment) continue;
      if (std::shared_ptr<const MatchSet> held = set.lock()) return held;
      break;
    }
  }
  // Built outside the lock: other segments' collectors need not wait.
  KEST_ASSIGN_OR_RETURN(std::shared_ptr<const MatchSet> built, MatchSet::build(*query_, segment));
  std::lock_guard<std::mutex> lock(mu_);
  std::erase_if(sets_, [&](const auto& e) { return e.first == &segment || e.second.expired(); });
  sets_.emplace_back(&segment, built);
  return built;
}

Result<std::unique_ptr<Aggregator>> FilterAggFactory::create_collector(
    const segment::SegmentReader& segment) const {
  KEST_ASSIGN_OR_RETURN(ChildCollectors children, ChildCollectors::open(subs_, segment));
  auto collector = std::make_unique<FilterCollector>(sets_, segment, std::move(children));
  if (sub_) KEST_TRY(collector->build());
  return std::unique_ptr<Aggregator>(std::move(collector));
}

Result<AggregationResult> FilterAggFactory::merge_results(
    std::vector<AggregationResult> results) const {
  return merge_single_bucket("filter", subs_, std::move(results), *budget_, "filter");
}

FiltersAggFactory::FiltersAggFactory(
    std::vector<std::pair<std::string, std::unique_ptr<query::BoundQuery>>> queries,
    std::shared_ptr<BucketBudget> budget, uint64_t max_set_bytes)
    : budget_(std::move(budget)), max_set_bytes_(max_set_bytes) {
  names_.reserve(queries.size());
  sets_.reserve(queries.size());
  for (auto& [name, query] : queries) {
    names_.push_back(std::move(name));
    sets_.push_back(std::make_unique<SharedMatchSets>(std::move(query)));
  }
}

Result<std::unique_ptr<Aggregator>> FiltersAggFactory::create_collector(
    const segment::SegmentReader& segment) const {
  const uint64_t bytes = uint64_t{sets_.size()} * ((uint64_t{segment.doc_count()} + 63) / 64) * 8;
  if (bytes > max_set_bytes_) {
    return KestError::invalid_query(
        "filters: " + std::to_string(sets_.size()) + " named filters need " +
        std::to_string(bytes) + " bytes of match sets over a segment of " +
        std::to_string(segment.doc_count()) + " documents, more than the limit of " +
        std::to_string(max_set_bytes_) + "; use fewer filters");
  }
  auto collector = std::make_unique<FiltersCollector>(names_, sets_, segment);
  if (sub_) KEST_TRY(collector->build());
  return std::unique_ptr<Aggregator>(std::move(collector));
}

Result<AggregationResult> FiltersAggFactory::merge_results(
    std::vector<AggregationResult> results) const {
  std::vector<uint64_t> counts(names_.size(), 0);
  for (const AggregationResult& r : results) {
    const BucketResult* buckets = std::get_if<BucketResult>(&r.result);
    if (buckets == nullptr) continue;
    // Every segment's buckets come in the factory's order.
    const size_t n = std::min(counts.size(), buckets->buckets.size());
    for (size_t j = 0; j < n; ++j) counts[j] += buckets->buckets[j].doc_count;
  }
  KEST_TRY(budget_->charge(names_.size(), "filters"));
  return named_buckets(names_, counts);
}

}  // namespace kest::agg::bucket
