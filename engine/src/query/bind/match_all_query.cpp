/*
 * Implements match_all binding and its per-segment scorers. At bind time the segments' document
 * counts are summed for the shape's cost. Per segment, an unscoped query walks every document
 * number below the segment's count (MatchAllScorer, or a WordsWindow for whole windows). A
 * nested-scoped query walks the bits of its level in the segment's nested-paths table
 * (BitsScorer). Both scorers mark whole 64-bit words when filling a window and then move their
 * current document past the window.
 */
#include "query/bind/match_all_query.h"

#include <algorithm>
#include <bit>
#include <utility>

#include "deletion/live_docs.h"
#include "query/bind_context.h"
#include "query/window_scorers.h"
#include "search/searcher.h"
#include "segment/nested_paths.h"
#include "segment/segment_reader.h"

namespace kest::query {
namespace {

// Sets bits [lo, hi) of the window, whole words where it can.
void set_bits(std::span<uint64_t, scoring::kWindowWords> words, uint32_t lo, uint32_t hi) {
  // Example: lo 60, hi 130 sets bits 60..63 of word 0, then all of word 1, then bits 0..1 of word
  // 2.
  while (lo < hi) {
    const uint32_t word = lo / 64;
    const uint32_t bit = lo % 64;
    const uint32_t n = std::min(hi - lo, 64 - bit);
    // A full word is spelled out because shifting a 64-bit one by 64 is undefined.
    const uint64_t mask = n == 64 ? ~uint64_t{0} : ((uint64_t{1} << n) - 1) << bit;
    words[word] |= mask;
    lo += n;
  }
}

}  // namespace

Result<std::unique_ptr<BoundQuery>> MatchAllQuery::bind(BindContext& context, Scoring scoring) const {
  (void)scoring;
  uint32_t total = 0;
  // Sums in 32 bits, so a snapshot of more documents wraps around.
  for (const search::StoreSegment& s : context.searcher().store().segments()) total += s.doc_count;
  return std::unique_ptr<BoundQuery>(
      std::make_unique<BoundMatchAllQuery>(context.nested_scope(), total));
}

Result<std::unique_ptr<ScorerSupplier>> BoundMatchAllQuery::scorer_supplier(
    const segment::SegmentReader& segment) const {
  return match_all_supplier(scope_, segment.doc_count(), segment.nested_paths());
}

Result<std::optional<uint64_t>> BoundMatchAllQuery::bulk_score(
    const segment::SegmentReader& segment, scoring::TopDocsCollector& collector,
    SegmentId segment_id) const {
  using Out = std::optional<uint64_t>;
  // The nested scope declines bulk scoring with an empty optional; the caller then uses the other
  // paths.
  if (scope_) return Out();
  std::optional<std::span<const uint64_t>> live;
  // Live words are passed only when the segment has deletions, so an unchanged segment scores
  // every document.
  if (const deletion::LiveDocs* l = segment.live_docs()) live = l->words();
  WordsWindow window(nullptr, 0, segment.doc_count(), 1.0f);
  return Out(window.score_window(ScoreSink{collector, segment_id}, live, nullptr, 0,
                                 segment.doc_count()));
}

Result<std::unique_ptr<WindowScorer>> BoundMatchAllQuery::window_scorer(
    const segment::SegmentReader& segment, std::optional<float> constant_score) const {
  const float score = constant_score.value_or(1.0f);
  if (!scope_) {
    return std::unique_ptr<WindowScorer>(
        std::make_unique<WordsWindow>(nullptr, 0, segment.doc_count(), score));
  }
  const std::shared_ptr<const segment::NestedPaths>& paths = segment.nested_paths();
  // A segment without a nested-paths table, or one that does not know the scope's level, gets no
  // window scorer and so contributes no matches.
  if (paths == nullptr) return std::unique_ptr<WindowScorer>();
  const std::optional<uint16_t> level = paths->level_of_field(*scope_);
  if (!level) return std::unique_ptr<WindowScorer>();
  return std::unique_ptr<WindowScorer>(
      std::make_unique<WordsWindow>(paths, *level, segment.doc_count(), score));
}

std::unique_ptr<ScorerSupplier> match_all_supplier(
    std::optional<FieldId> scope, uint32_t doc_count,
    const std::shared_ptr<const segment::NestedPaths>& nested_paths) {
  if (!scope) {
    // A null supplier tells the caller that nothing in this segment can match: no documents, no
    // table, no level, or an empty level.
    if (doc_count == 0) return nullptr;
    return std::make_unique<MatchAllScorerSupplier>(doc_count);
  }
  if (nested_paths == nullptr) return nullptr;
  const std::optional<uint16_t> level = nested_paths->level_of_field(*scope);
  if (!level) return nullptr;
  uint64_t count = 0;
  // The popcount of the level's words is the exact number of matches, used as the supplier's cost.
  for (uint64_t w : nested_paths->level_docs(*level))
    count += static_cast<uint64_t>(std::popcount(w));
  if (count == 0) return nullptr;
  return std::make_unique<BitsScorerSupplier>(nested_paths, *level, count);
}

void MatchAllScorer::fill_window(DocId base, std::span<uint64_t, scoring::kWindowWords> words) {
  const DocId end = scoring::window_end(base);
  const DocId from = std::max(doc_, base);
  const DocId to = std::min<DocId>(end, doc_count_);
  if (from < to) set_bits(words, from - base, to - base);
  // The current document moves to the window's end even when the window held no matches; past
  // doc_count_, doc_id reads kNoMoreDocs.
  doc_ = std::max(doc_, end);
}

BitsScorer::BitsScorer(std::shared_ptr<const segment::NestedPaths> paths, uint16_t level)
    : paths_(std::move(paths)), words_(paths_->level_docs(level)) {
  doc_ = first_at_or_after(0);
}

DocId BitsScorer::first_at_or_after(uint64_t from) const {
  uint64_t word = from / 64;
  if (word >= words_.size()) return kNoMoreDocs;
  // Clears the bits below from in its first word; later words are taken whole.
  uint64_t bits = words_[word] & (~uint64_t{0} << (from % 64));
  while (bits == 0) {
    if (++word >= words_.size()) return kNoMoreDocs;
    bits = words_[word];
  }
  return static_cast<DocId>(word * 64 + static_cast<uint64_t>(std::countr_zero(bits)));
}

DocId BitsScorer::next() {
  // Once exhausted, the scorer stays at kNoMoreDocs.
  if (doc_ != kNoMoreDocs) doc_ = first_at_or_after(uint64_t{doc_} + 1);
  return doc_;
}

DocId BitsScorer::advance(DocId target) {
  if (doc_ < target) doc_ = first_at_or_after(target);
  return doc_;
}

void BitsScorer::fill_window(DocId base, std::span<uint64_t, scoring::kWindowWords> words) {
  const DocId end = scoring::window_end(base);
  if (doc_ < end) {
    // Word i of the window holds documents base + 64 i onwards; a base that is
    // not a multiple of 64 straddles two words of the level's set.
    const uint64_t from = std::max<uint64_t>(doc_, base);
    // Example: base 100 gives first_word 1 and shift 36, so window word i joins the top 28 bits of
    // level word 1+i with the low 36 of word 2+i, which covers documents 100+64i to 163+64i.
    const uint64_t first_word = base / 64;
    const uint32_t shift = base % 64;
    for (size_t i = 0; i < scoring::kWindowWords; ++i) {
      const uint64_t w = first_word + i;
      if (w >= words_.size()) break;
      uint64_t bits = words_[w] >> shift;
      if (shift != 0 && w + 1 < words_.size()) bits |= words_[w + 1] << (64 - shift);
      // Documents below the current one are not matches any more.
      const uint64_t window_doc = uint64_t{base} + 64 * i;
      if (from > window_doc)
        bits &= from - window_doc >= 64 ? 0 : ~uint64_t{0} << (from - window_doc);
      words[i] |= bits;
    }
    // The scan resumes at the window's end, so marked matches are not returned again.
    doc_ = first_at_or_after(end);
  }
}

}  // namespace kest::query
