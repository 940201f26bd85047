#pragma once

// The window scorers of the engine (query.h, WindowScorer):
//   - TermWindowScorer: one term's postings (scoring::TermLead) scored window
//     by window; the lead of a bool query whose excluded clauses are marked
//     per window;
//   - WordsWindow: a constant-score document set given as 64-bit words,
//     every document of a segment or those of one nested level: match_all's
//     bulk path and window scorer, and the feed of nested joins.
// Both count every document of a window they admit, whether offered or not.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "core/ids.h"
#include "core/result.h"
#include "query/query.h"
#include "scoring/term_window.h"

namespace kest::segment {
class NestedPaths;
}  // namespace kest::segment

namespace kest::query {

namespace term {
struct TermStatistics;
}  // namespace term

// The window mask of the window [start, start + 2048): live word
// start / 64 + i (0 past the words; all ones without live words), less
// excluded word i.
void window_mask(std::optional<std::span<const uint64_t>> live,
                 const scoring::WindowWords* excluded, DocId start, scoring::WindowWords& out);

// The lead of a term in one segment. In filter context every document scores
// given (1.0 when absent); with scores, the scoring of the term scorers:
// uniform when every document of the segment shares one length (constant when
// moreover no document holds the term twice), else per-document norms.
// postings none: IndexCorrupted, as for the term scorer.
Result<scoring::TermLead> make_term_lead(std::optional<std::span<const uint8_t>> postings,
                                        std::optional<std::span<const uint8_t>> norms,
                                        const term::TermStatistics& stats, Scoring scoring,
                                        std::optional<float> given);

// Whether the collector refuses `score` now and for good: it keeps nothing,
// or it is full and the score is not above its threshold (a NaN top reads as
// -infinity, which any number passes). Later documents of a constant-score
// set then cannot enter either, as they lose ties.
bool refuses(const scoring::TopDocsCollector& collector, float score);

// The documents of one word's set bits (document base + bit), each scoring
// `score`, offered in order while the collector takes them; once it refuses
// (saturated set, or already set on entry) they are only counted. Answers how
// many documents the bits hold.
uint64_t offer_constant_bits(uint64_t bits, DocId base, float score, ScoreSink sink,
                             bool& saturated);

class TermWindowScorer final : public WindowScorer {
 public:
  explicit TermWindowScorer(scoring::TermLead lead) : lead_(std::move(lead)) {}

  // Scores the lead's documents in [start, end) that are live and not
  // excluded; answers how many there were. With live words or an excluded
  // window, [start, end) is one aligned window.
  uint64_t score_window(ScoreSink sink, std::optional<std::span<const uint64_t>> live,
                        const scoring::WindowWords* excluded, DocId start, DocId end) override;
  DocId next_doc() const override { return lead_.doc(); }

 private:
  scoring::TermLead lead_;
};

class WordsWindow final : public WindowScorer {
 public:
  // Every document below doc_count (paths null), or the documents of one
  // nested level of paths. Every document scores score.
  WordsWindow(std::shared_ptr<const segment::NestedPaths> paths, uint16_t level, uint32_t doc_count,
              float score);

  // Offers the set's documents of [start, end) that are live and not
  // excluded while they can enter the collector, then only counts them:
  // every document scores alike and comes in order, so once one is refused
  // every later one would be. Answers the number of such documents. Without
  // an excluded window any range may be given.
  uint64_t score_window(ScoreSink sink, std::optional<std::span<const uint64_t>> live,
                        const scoring::WindowWords* excluded, DocId start, DocId end) override;
  bool supports_join() const override { return true; }
  uint64_t join_window(NestedJoinState& join, const scoring::WindowWords* excluded, DocId start,
                       DocId end) override;
  DocId next_doc() const override;

 private:
  // The set's word w: all ones without a level, 0 past the level's words.
  uint64_t set_word(size_t w) const noexcept {
    if (!has_level_) return ~uint64_t{0};
    return w < level_words_.size() ? level_words_[w] : 0;
  }

  const std::shared_ptr<const segment::NestedPaths> paths_;  // keeps level_words_ alive
  const bool has_level_;
  const std::span<const uint64_t> level_words_;
  const uint32_t doc_count_;
  const float score_;
  DocId cursor_ = 0;
};

}  // namespace kest::query
