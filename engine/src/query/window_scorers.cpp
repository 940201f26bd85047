/*
 * Scores two kinds of window scorers into a collector, one window of documents at a time, after
 * masking out documents that are not live or are excluded. A term's lead gets a mask built by
 * window_mask, and make_term_lead picks its scoring mode from the norms and the list's largest tf.
 * WordsWindow walks a set given as 64-bit words: either all ones, or one nested level's words cut
 * at doc_count. It offers documents through offer_constant_bits, which uses refuses to stop
 * offering once the collector cannot take the shared score and only counts from then on. Each
 * window moves cursor_ forward, and next_doc reads it.
 */
#include "query/window_scorers.h"

#include <algorithm>
#include <bit>
#include <utility>

#include "core/check.h"
#include "inverted/postings_cursor.h"
#include "inverted/postings_format.h"
#include "query/nested_join.h"
#include "query/term_scoring.h"
#include "scoring/top_docs_collector.h"
#include "segment/nested_paths.h"

namespace kest::query {

using scoring::LeadScoring;

// The negated comparison makes a tie count as refused, so once the collector is full an equal
// score from a later document cannot enter.
bool refuses(const scoring::TopDocsCollector& collector, float score) {
  return collector.k() == 0 ||
         (collector.full() && !(score > collector.min_competitive_score()));
}

uint64_t offer_constant_bits(uint64_t bits, DocId base, float score, ScoreSink sink,
                             bool& saturated) {
  // Once saturated, a whole word is only counted: popcount gives its documents without offering
  // any.
  if (saturated) return static_cast<uint64_t>(std::popcount(bits));
  uint64_t count = 0;
  while (bits != 0) {
    // Takes the lowest set bit first, so documents are offered in ascending order; bits &= bits -
    // 1 then clears that bit.
    const DocId d = base + static_cast<DocId>(std::countr_zero(bits));
    bits &= bits - 1;
    sink.collector.offer(d, sink.segment, score);
    ++count;
    // After one refusal no later document of this set can enter. For bits 0b1011 refused at the
    // first offer, the answer is 1 + popcount(0b1010) = 3.
    if (refuses(sink.collector, score)) {
      saturated = true;
      return count + static_cast<uint64_t>(std::popcount(bits));
    }
  }
  return count;
}

void window_mask(std::optional<std::span<const uint64_t>> live,
                 const scoring::WindowWords* excluded, DocId start, scoring::WindowWords& out) {
  // Assumes an aligned window: start 4096 reads live words 64 through 95.
  const size_t first = start / 64;
  for (size_t i = 0; i < scoring::kWindowWords; ++i) {
    uint64_t word = ~uint64_t{0};
    // Live words past the end of the array read as 0, so those documents count as deleted.
    if (live) word = first + i < live->size() ? (*live)[first + i] : 0;
    if (excluded != nullptr) word &= ~(*excluded)[i];
    out[i] = word;
  }
}

Result<scoring::TermLead> make_term_lead(std::optional<std::span<const uint8_t>> postings,
                                        std::optional<std::span<const uint8_t>> norms,
                                        const term::TermStatistics& stats, Scoring scoring,
                                        std::optional<float> given) {
  // A term that points at missing postings is reported as corruption, not treated as no matches.
  if (!postings) {
    return KestError::corrupted("term dictionary points at postings the segment does not hold");
  }
  const auto cursor = inverted::postings::PostingCursor::open(*postings);
  if (scoring == Scoring::Filter) {
    return scoring::TermLead(cursor, LeadScoring::of_constant(given.value_or(1.0f)));
  }
  LeadScoring s;
  const scoring::Bm25Weight weight =
      scoring::Bm25Weight::build(term::term_weight(stats), stats.avg_length);
  // When every document shares one length, scores come from a table indexed by tf. If largest_tf
  // fails, the code falls to the Uniform branch and keeps the table.
  if (const std::optional<uint32_t> length = term::uniform_length(norms)) {
    s.uniform = scoring::UniformBm25::build(weight.weight, stats.avg_length, *length);
    // A list whose largest tf is unknown (damaged) keeps the table.
    const Result<uint32_t> largest = inverted::postings::largest_tf(*postings);
    // A largest tf of at most 1 means every posting has tf 1, so the first table entry is every
    // score.
    if (largest && *largest <= 1) {
      s.mode = LeadScoring::Mode::Constant;
      s.constant = s.uniform.table[0];
    } else {
      s.mode = LeadScoring::Mode::Uniform;
    }
  } else {
    s.mode = LeadScoring::Mode::Norms;
    s.weight = weight;
    s.norms = norms.value_or(std::span<const uint8_t>());
  }
  return scoring::TermLead(cursor, std::move(s));
}

uint64_t TermWindowScorer::score_window(ScoreSink sink,
                                        std::optional<std::span<const uint64_t>> live,
                                        const scoring::WindowWords* excluded, DocId start,
                                        DocId end) {
  // With no mask to apply, the lead reads [start, end) directly, and that range need not be one
  // window.
  if (!live && excluded == nullptr) {
    return lead_.score_window(sink.collector, sink.segment, nullptr, start, end);
  }
  scoring::WindowWords mask;
  window_mask(live, excluded, start, mask);
  return lead_.score_window(sink.collector, sink.segment, &mask, start, end);
}

// level_words_ reads paths_ after paths_ has taken the pointer; this works because paths_ is
// declared, and so initialized, first.
WordsWindow::WordsWindow(std::shared_ptr<const segment::NestedPaths> paths, uint16_t level,
                         uint32_t doc_count, float score)
    : paths_(std::move(paths)),
      has_level_(paths_ != nullptr),
      level_words_(paths_ ? paths_->level_docs(level) : std::span<const uint64_t>()),
      doc_count_(doc_count),
      score_(score) {}

uint64_t WordsWindow::score_window(ScoreSink sink, std::optional<std::span<const uint64_t>> live,
                                   const scoring::WindowWords* excluded, DocId start, DocId end) {
  // The requested end is kept so the cursor passes the whole range even when it is cut at
  // doc_count.
  const DocId given_end = end;
  end = std::min<DocId>(end, doc_count_);
  uint64_t count = 0;
  if (start < end) {
    // Saturated: nothing more can enter, so the rest is only counted.
    bool saturated = refuses(sink.collector, score_);
    const size_t first = start / 64;
    // For start 2048 and end 3000: words 32 to 46, and the last keeps its low 3000 % 64 = 56 bits.
    const size_t last = (end - 1) / 64;
    for (size_t w = first; w <= last; ++w) {
      uint64_t bits = set_word(w);
      if (live) bits &= w < live->size() ? (*live)[w] : 0;
      if (w == last && end % 64 != 0) bits &= (uint64_t{1} << (end % 64)) - 1;
      // The excluded window is indexed from the range's first word, not by absolute word.
      if (excluded != nullptr) bits &= ~(*excluded)[w - first];
      count += offer_constant_bits(bits, static_cast<DocId>(w * 64), score_, sink, saturated);
    }
  }
  // max keeps the cursor from moving back when an earlier range is given.
  cursor_ = std::max(cursor_, given_end);
  return count;
}

uint64_t WordsWindow::join_window(NestedJoinState& join, const scoring::WindowWords* excluded,
                                  DocId start, DocId end) {
  // Works like score_window, but it has no live mask and no saturation: every document in the set
  // goes to the join.
  const DocId given_end = end;
  end = std::min<DocId>(end, doc_count_);
  uint64_t count = 0;
  if (start < end) {
    const size_t first = start / 64;
    const size_t last = (end - 1) / 64;
    for (size_t w = first; w <= last; ++w) {
      uint64_t bits = set_word(w);
      if (w == last && end % 64 != 0) bits &= (uint64_t{1} << (end % 64)) - 1;
      if (excluded != nullptr) bits &= ~(*excluded)[w - first];
      for (; bits != 0; bits &= bits - 1) {
        join.add(static_cast<DocId>(w * 64) + static_cast<DocId>(std::countr_zero(bits)),
                        score_);
        ++count;
      }
    }
  }
  cursor_ = std::max(cursor_, given_end);
  return count;
}

DocId WordsWindow::next_doc() const {
  // Without a level every document below doc_count belongs to the set, so the cursor itself is the
  // next document.
  if (cursor_ >= doc_count_) return kNoMoreDocs;
  if (!has_level_) return cursor_;
  for (size_t w = cursor_ / 64; w < level_words_.size(); ++w) {
    uint64_t bits = level_words_[w];
    // Clears the bits below the cursor in its own word only; later words are read whole.
    if (w == cursor_ / 64) bits &= ~uint64_t{0} << (cursor_ % 64);
    if (bits != 0) {
      const uint64_t d = w * 64 + static_cast<uint64_t>(std::countr_zero(bits));
      // A level bit at or past doc_count ends the set.
      return d < doc_count_ ? static_cast<DocId>(d) : kNoMoreDocs;
    }
  }
  return kNoMoreDocs;
}

}  // namespace kest::query
