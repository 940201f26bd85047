#include "agg/bucket/filter.h"

#include <algorithm>
#include <bit>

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

class FiltersCollector final : public Aggregator {
 public:
  FiltersCollector(const std::vector<std::string>& names,
                   std::vector<std::shared_ptr<const MatchSet>> sets)
      : names_(names), sets_(std::move(sets)), counts_(sets_.size(), 0) {}

  void collect(DocId d) override {
    for (size_t j = 0; j < sets_.size(); ++j) counts_[j] += sets_[j]->contains(d) ? 1u : 0u;
  }
  // One set at a time: each is read front to back once per run.
  void collect_docs(std::span<const DocId> docs) override {
    for (size_t j = 0; j < sets_.size(); ++j) {
      const MatchSet& set = *sets_[j];
      uint64_t c = 0;
      for (DocId d : docs) c += set.contains(d) ? 1u : 0u;
      counts_[j] += c;
    }
  }
  void collect_range(DocId first, DocId end) override {
    for (size_t j = 0; j < sets_.size(); ++j) counts_[j] += sets_[j]->count_range(first, end);
  }
  void collect_live(std::span<const uint64_t> live) override {
    for (size_t j = 0; j < sets_.size(); ++j) counts_[j] += sets_[j]->count_live(live);
  }
  Result<AggregationResult> finish() override { return named_buckets(names_, counts_); }

 private:
  // The factory's, which outlives every collector it makes.
  const std::vector<std::string>& names_;
  const std::vector<std::shared_ptr<const MatchSet>> sets_;
  std::vector<uint64_t> counts_;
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
    std::shared_ptr<BucketBudget> budget)
    : budget_(std::move(budget)) {
  names_.reserve(queries.size());
  sets_.reserve(queries.size());
  for (auto& [name, query] : queries) {
    names_.push_back(std::move(name));
    sets_.push_back(std::make_unique<SharedMatchSets>(std::move(query)));
  }
}

Result<std::unique_ptr<Aggregator>> FiltersAggFactory::create_collector(
    const segment::SegmentReader& segment) const {
  std::vector<std::shared_ptr<const MatchSet>> sets;
  sets.reserve(sets_.size());
  for (const auto& s : sets_) {
    KEST_ASSIGN_OR_RETURN(std::shared_ptr<const MatchSet> set, s->get(segment));
    sets.push_back(std::move(set));
  }
  return std::unique_ptr<Aggregator>(std::make_unique<FiltersCollector>(names_, std::move(sets)));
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
