#pragma once

// The document iterator with scores that every query executes through.
//
// A scorer stands on its first match (or is exhausted) as soon as it is built,
// only moves forward, and stays at kNoMoreDocs once exhausted. Scores and score
// bounds are 32-bit floats; kNoBound is the bound that tells nothing.
//
// Virtual calls here cost one per document, so hot loops (term scoring, window
// bulk scoring) work on concrete types or on whole 2048-document windows; the
// per-document interface serves the scorer loop of a search and the combining
// scorers, whose per-document work dwarfs the call.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "core/check.h"
#include "core/ids.h"

namespace kest::scoring {

// A score bound that tells nothing: the largest finite 32-bit float.
inline constexpr float kNoBound = std::numeric_limits<float>::max();

// Windows are 2048 consecutive documents held as 32 words of 64 bits; document
// d of a window based at b is bit (d - b) % 64 of word (d - b) / 64.
inline constexpr uint32_t kWindowSize = 2048;
inline constexpr size_t kWindowWords = kWindowSize / 64;
using WindowWords = std::array<uint64_t, kWindowWords>;

// The first document after the window based at base; 0xFFFFFFFF when
// base + 2048 does not fit in 32 bits, so the last window ends at kNoMoreDocs.
constexpr DocId window_end(DocId base) noexcept {
  return base >= kNoMoreDocs - kWindowSize + 1 ? kNoMoreDocs : base + kWindowSize;
}

// A per-document test of a required clause, run by a conjunction in place of
// iterating the clause: the clause is checked only on the documents the
// other clauses agree on. For clauses that answer one document cheaply
// (a doc-value column's value against a range) and whose own matches would
// cost a scan of the column to list. Documents are tested in ascending
// order.
class DocCheck {
 public:
  DocCheck() = default;
  virtual ~DocCheck() = default;
  DocCheck(const DocCheck&) = delete;
  DocCheck& operator=(const DocCheck&) = delete;

  virtual bool matches(DocId doc) = 0;
  // Keeps, in order, the documents of docs (ascending) that match, and
  // answers how many. Testing a batch lets a column's reads overlap instead
  // of waiting on one document's value before asking for the next.
  virtual size_t keep_matching(std::span<DocId> docs) {
    size_t k = 0;
    for (const DocId d : docs) {
      docs[k] = d;
      k += static_cast<size_t>(matches(d));
    }
    return k;
  }
  // A hint that the documents (ascending) will be asked about soon: a check
  // reading per-document data asks for it ahead, so that the reads overlap
  // whatever the caller does meanwhile.
  virtual void will_check(std::span<const DocId> docs) { (void)docs; }
  // Whether a test reads per-document data lying far apart (a column's
  // value: a line of its own per candidate), costing about a random read;
  // false when it reads data small enough to stay cached (a bitmap) or
  // nothing. A caller with other tests to make of the same documents puts
  // the far reads after the cheaper ones that drop more.
  virtual bool reads_far() const { return true; }
  // keep_matching with a value carried along with each document: values[k]
  // ends as the value of the k-th document kept (a term frequency, so that
  // the caller need not find it back). REQUIRES: values.size() >=
  // docs.size().
  virtual size_t keep_matching_with(std::span<DocId> docs, std::span<uint32_t> values) {
    size_t k = 0;
    for (size_t i = 0; i < docs.size(); ++i) {
      const DocId d = docs[i];
      const uint32_t v = values[i];
      docs[k] = d;
      values[k] = v;
      k += static_cast<size_t>(matches(d));
    }
    return k;
  }
};

class Scorer {
 public:
  Scorer() = default;
  virtual ~Scorer() = default;
  Scorer(const Scorer&) = delete;
  Scorer& operator=(const Scorer&) = delete;

  // The current document; kNoMoreDocs once exhausted.
  virtual DocId doc_id() const = 0;
  // Moves to the next match and answers it (kNoMoreDocs at the end, and on
  // every call after that).
  virtual DocId next() = 0;
  // Moves to the first match at or after target and answers it. A scorer
  // already at or past target does not move.
  virtual DocId advance(DocId target) = 0;
  // The current document's score. REQUIRES: doc_id() != kNoMoreDocs.
  virtual float score() = 0;

  // An upper bound of every score the scorer can produce.
  virtual float max_score() { return kNoBound; }
  // An upper bound of the scores of documents in [from, to).
  virtual float max_score_within(DocId from, DocId to) {
    (void)from;
    (void)to;
    return max_score();
  }
  // The last document up to which max_score_within(target, ...) stays valid:
  // the end of the scoring block holding target; kNoMoreDocs when none.
  virtual DocId block_end_at(DocId target) {
    (void)target;
    return kNoMoreDocs;
  }
  // Documents scoring below min are of no further interest; a scorer may skip
  // those whose bound is below min (one that may score exactly min is still
  // produced). Only the highest value given counts.
  virtual void set_min_competitive_score(float min) { (void)min; }
  // ORs into words every match in [base, window_end(base)) and leaves the
  // scorer on its first document at or after the window end (or exhausted).
  // A scorer already past base marks nothing below its current document.
  virtual void fill_window(DocId base, std::span<uint64_t, kWindowWords> words);
  // Like fill_window over [base, end), and stores each match's score at
  // scores[d - base] (when scores is not null). base need not be aligned.
  // The window bulk scorer drains its essential clauses through this: one
  // call per window instead of three per document. REQUIRES: base <= end,
  // end - base <= 2048.
  virtual void score_window(DocId base, DocId end, std::span<uint64_t, kWindowWords> words,
                            float* scores);
  // For each document of docs, which rise strictly: scores[i] is the score
  // of docs[i] when the scorer matches it, else 0. Leaves the scorer on its
  // first match at or after the last document (or exhausted). The window
  // bulk scorer checks its candidates against a clause through this: one
  // call per clause and window instead of two per candidate.
  virtual void score_docs(std::span<const DocId> docs, float* scores);
  // Writes the current document and those following it, up to out.size(),
  // without moving, and answers how many; 0 when the scorer cannot look
  // ahead (or is exhausted). A conjunction uses it to test a batch of its
  // leader's documents against its checks at once.
  virtual size_t peek_docs(std::span<DocId> out) {
    (void)out;
    return 0;
  }
  // A hint that the scorer may be asked to score these coming documents
  // (ascending): a scorer reading per-document data can ask for it ahead.
  virtual void will_score(std::span<const DocId> docs) { (void)docs; }
};

inline void Scorer::fill_window(DocId base, std::span<uint64_t, kWindowWords> words) {
  score_window(base, window_end(base), words, nullptr);
}

inline void Scorer::score_window(DocId base, DocId end, std::span<uint64_t, kWindowWords> words,
                                 float* scores) {
  for (DocId d = advance(base); d < end; d = next()) {
    const uint32_t bit = d - base;
    words[bit / 64] |= uint64_t{1} << (bit % 64);
    if (scores != nullptr) scores[bit] = score();
  }
}

inline void Scorer::score_docs(std::span<const DocId> docs, float* scores) {
  for (size_t i = 0; i < docs.size(); ++i) {
    const DocId target = docs[i];
    DocId d = doc_id();
    if (d < target) d = advance(target);
    scores[i] = d == target ? score() : 0.0f;
  }
}

}  // namespace kest::scoring
