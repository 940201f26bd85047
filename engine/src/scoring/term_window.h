#pragma once

// One term's postings scored straight into a top-k collector, window by
// window or over a whole segment, without the Scorer interface: the term
// query's exhaustive bulk path and the lead of a bool query whose must_not
// clauses are marked per 2048-document window.
//
// Every admitted posting is counted; a score is offered only when it beats
// the collector's threshold, which lives in a register and is refreshed from
// the value offer answers. The loop is instantiated per scoring mode, mask
// kind and list layout, so the per-posting work tests none of them:
//   - constant: every document scores the same (filter context, or a term
//     whose documents all hold it once and share one length);
//   - uniform: one length for every document, scores from the tf table;
//   - norms: the document's norm byte through the weight's cache, the same
//     arithmetic as Bm25Scorer;
//   - counting (k = 0): nothing can be collected, so nothing is scored.
// Masks: none; a window of 32 words (live documents and exclusions); or the
// segment's live words read in place over the whole segment.

#include <cstdint>
#include <optional>
#include <span>

#include "core/ids.h"
#include "inverted/postings_cursor.h"
#include "scoring/bm25_weight.h"
#include "scoring/scorer.h"

namespace kest::scoring {

class TopDocsCollector;

// The window mask that admits every document.
inline constexpr WindowWords kFullWindow = [] {
  WindowWords w{};
  w.fill(~uint64_t{0});
  return w;
}();

// How a lead scores its documents.
struct LeadScoring {
  enum class Mode : uint8_t { Constant, Uniform, Norms };
  Mode mode = Mode::Constant;
  float constant = 1.0f;            // Constant
  UniformBm25 uniform;              // Uniform
  Bm25Weight weight;                // Norms
  std::span<const uint8_t> norms;   // Norms: one byte per document, 0 beyond

  static LeadScoring of_constant(float score) {
    LeadScoring s;
    s.constant = score;
    return s;
  }
};

class TermLead {
 public:
  // Stands on the cursor's first entry (or is exhausted).
  TermLead(inverted::postings::PostingCursor cursor, LeadScoring scoring) noexcept;

  // The current document, not yet scored; kNoMoreDocs once exhausted.
  DocId doc() const noexcept { return doc_; }
  // Entries left after the current one.
  uint32_t remaining() const noexcept { return cursor_.remaining(); }
  bool corrupted() const noexcept { return cursor_.corrupted(); }
  const LeadScoring& scoring() const noexcept { return scoring_; }

  // Scores the lead's documents in [base, end) that the mask admits and
  // answers how many it admitted. Without a mask every document below end is
  // admitted and the range may span the segment. With one, bit d - base of
  // mask admits d and the range is one window: base a multiple of 2048 and
  // end - base at most 2048 (checked). Leaves the lead on its
  // first document at or past end.
  uint64_t score_window(TopDocsCollector& collector, SegmentId segment, const WindowWords* mask,
                        DocId base, DocId end);

  // Scores every document below end whose bit is set in live (words indexed
  // from document 0; the caller guarantees that they cover [doc(), end)).
  uint64_t score_live(TopDocsCollector& collector, SegmentId segment,
                      std::span<const uint64_t> live, DocId end);

 private:
  template <bool kMasked>
  uint64_t run(TopDocsCollector& collector, SegmentId segment, const uint64_t* mask, DocId base,
               DocId end);

  inverted::postings::PostingCursor cursor_;
  LeadScoring scoring_;
  DocId doc_ = kNoMoreDocs;
  uint32_t tf_ = 0;
};

}  // namespace kest::scoring
