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

class FilterCollector final : public Aggregator {
 public:
  FilterCollector(std::shared_ptr<const MatchSet> matches, ChildCollectors children)
      : matches_(std::move(matches)), children_(std::move(children)) {}

  void collect(DocId d) override {
    if (!matches_->contains(d)) return;
    ++count_;
    children_.add(d);
  }
  void collect_docs(std::span<const DocId> docs) override {
    for (DocId d : docs) collect(d);
  }
  void collect_range(DocId first, DocId end) override {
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
    return finish_single_bucket("filter", count_, children_);
  }

 private:
  const std::shared_ptr<const MatchSet> matches_;
  ChildCollectors children_;
  uint64_t count_ = 0;
};

// Counts every named query among the offered documents. Under a bucket
// parent the match sets are built (and shared) when the collector is made.
// At the top level they wait: while few documents have been offered one by
// one, those documents are only held, and at finish each query tests just
// them; once more arrive, or a whole segment or live set is offered, the
// sets are built and the held documents counted through them.
class FiltersCollector final : public Aggregator {
 public:
  FiltersCollector(const std::vector<std::string>& names,
                   const std::vector<std::unique_ptr<SharedMatchSets>>& sources,
                   const segment::SegmentReader& segment)
      : names_(names),
        sources_(sources),
        segment_(segment),
        counts_(sources.size(), 0),
        hold_limit_(std::max<size_t>(segment.doc_count() / kFewDocsShare, kMinFewDocs)) {}

  // Builds the sets and counts the held documents. Errors: a query's.
  Result<void> build() {
    sets_.reserve(sources_.size());
    for (const auto& source : sources_) {
      KEST_ASSIGN_OR_RETURN(std::shared_ptr<const MatchSet> set, source->get(segment_));
      sets_.push_back(std::move(set));
    }
    built_ = true;
    count(held_);
    held_ = std::vector<DocId>();
    return ok();
  }

  void collect(DocId d) override { collect_docs(std::span<const DocId>(&d, 1)); }
  void collect_docs(std::span<const DocId> docs) override {
    if (!built_) {
      held_.insert(held_.end(), docs.begin(), docs.end());
      if (held_.size() > hold_limit_) build_or_keep_error();
      return;
    }
    count(docs);
  }
  void collect_range(DocId first, DocId end) override {
    if (!built_) build_or_keep_error();
    for (size_t j = 0; j < sets_.size(); ++j) counts_[j] += sets_[j]->count_range(first, end);
  }
  void collect_live(std::span<const uint64_t> live) override {
    if (!built_) build_or_keep_error();
    for (size_t j = 0; j < sets_.size(); ++j) counts_[j] += sets_[j]->count_live(live);
  }
  Result<AggregationResult> finish() override {
    if (error_) return std::move(*error_);
    if (!built_) {
      for (size_t j = 0; j < sources_.size(); ++j) {
        KEST_ASSIGN_OR_RETURN(uint64_t n,
                              count_matches_among(sources_[j]->query(), segment_, held_));
        counts_[j] += n;
      }
    }
    return named_buckets(names_, counts_);
  }

 private:
  // One set at a time: each is read front to back once per run. Does
  // nothing once a build failed (no set is kept then).
  void count(std::span<const DocId> docs) {
    if (sets_.size() != counts_.size()) return;
    for (size_t j = 0; j < sets_.size(); ++j) {
      const MatchSet& set = *sets_[j];
      uint64_t c = 0;
      for (DocId d : docs) c += set.contains(d) ? 1u : 0u;
      counts_[j] += c;
    }
  }
  void build_or_keep_error() {
    Result<void> built = build();
    if (built) return;
    error_ = built.error();
    sets_.clear();
    built_ = true;
  }

  // The factory's and the segment task's, which outlive the collector.
  const std::vector<std::string>& names_;
  const std::vector<std::unique_ptr<SharedMatchSets>>& sources_;
  const segment::SegmentReader& segment_;
  std::vector<std::shared_ptr<const MatchSet>> sets_;
  std::vector<uint64_t> counts_;
  const size_t hold_limit_;
  std::vector<DocId> held_;
  bool built_ = false;
  std::optional<KestError> error_;
};

}  // namespace

Result<std::shared_ptr<const MatchSet>> MatchSet::build(const query::BoundQuery& query,
                                                       const segment::SegmentReader& segment) {
  std::shared_ptr<MatchSet> out(new MatchSet());
  const uint32_t docs = segment.doc_count();
  out->docs_ = docs;
  // Whole windows, so that the scorer fills them in place.
  const size_t windows = (size_t{docs} + kWindowSize - 1) / kWindowSize;
  out->words_.assign(windows * kWindowWords, 0);
  KEST_ASSIGN_OR_RETURN(std::unique_ptr<query::ScorerSupplier> supplier,
                        query.scorer_supplier(segment));
  if (supplier) {
    KEST_ASSIGN_OR_RETURN(std::unique_ptr<Scorer> scorer, std::move(*supplier).scorer());
    if (scorer) {
      for (DocId d = scorer->doc_id(); d < docs; d = scorer->doc_id()) {
        const DocId base = d - d % kWindowSize;
        scorer->fill_window(
            base, std::span<uint64_t, kWindowWords>(out->words_.data() + base / 64, kWindowWords));
        KEST_CHECK_MSG(scorer->doc_id() >= window_end(base), "fill_window left its window");
      }
    }
  }
  out->words_.resize((size_t{docs} + 63) / 64);
  if (docs % 64 != 0) out->words_.back() &= (uint64_t{1} << (docs % 64)) - 1;
  return std::shared_ptr<const MatchSet>(std::move(out));
}

Result<uint64_t> count_matches_among(const query::BoundQuery& query,
                                     const segment::SegmentReader& segment,
                                     std::span<const DocId> docs) {
  if (docs.empty()) return uint64_t{0};
  KEST_ASSIGN_OR_RETURN(std::unique_ptr<query::ScorerSupplier> supplier,
                        query.scorer_supplier(segment));
  if (!supplier) return uint64_t{0};
  uint64_t n = 0;
  if (supplier->checks_docs()) {
    if (std::unique_ptr<DocCheck> check = supplier->doc_check(docs.size())) {
      for (DocId d : docs) n += check->matches(d) ? 1u : 0u;
      return n;
    }
  }
  KEST_ASSIGN_OR_RETURN(std::unique_ptr<Scorer> scorer, std::move(*supplier).scorer());
  if (!scorer) return uint64_t{0};
  for (DocId d : docs) {
    DocId at = scorer->doc_id();
    if (at < d) at = scorer->advance(d);
    if (at == kNoMoreDocs) break;
    if (at != d) continue;
    TwoPhaseView* view = scorer->two_phase();
    if (view == nullptr || view->matches()) ++n;
  }
  return n;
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
  KEST_ASSIGN_OR_RETURN(std::shared_ptr<const MatchSet> matches, sets_.get(segment));
  KEST_ASSIGN_OR_RETURN(ChildCollectors children, ChildCollectors::open(subs_, segment));
  return std::unique_ptr<Aggregator>(
      std::make_unique<FilterCollector>(std::move(matches), std::move(children)));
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
