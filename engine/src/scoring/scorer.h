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
#include <string>

#include "core/check.h"
#include "core/ids.h"

namespace kest::scoring {

class TermPostings;
struct Bm25Weight;
struct UniformBm25;

// A term scorer's walk and scoring, for bulk scorers that read the postings
// themselves: the score of (doc, tf) is uniform->score(tf) when uniform is
// set, else weight->score(tf, norm byte of doc), exactly as the scorer's own.
// postings is null for a scorer that is no term scorer.
struct TermAccess {
  TermPostings* postings = nullptr;
  const Bm25Weight* weight = nullptr;
  std::span<const uint8_t> norms;
  const UniformBm25* uniform = nullptr;
};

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
// cost a scan of the column to list.
//
// The order contract, which every caller keeps and every check may rely
// on: the documents asked about (by matches, keep_matching and
// keep_matching_with alike, one call after another) rise strictly; a
// document is never asked about twice, nor after a larger one. A check that
// walks a list (a terms union moved to each document in turn) can only
// answer forward, and one asked behind where it stands would answer no for
// a match. will_check is a hint, not a test: it may name documents beyond
// some still to be asked about. The public calls hand the documents to the
// tests each kind of check implements (test, keep, keep_with), so a debug
// build holds every kind to the contract in one place: a caller that breaks
// it throws InternalError where it does, not a lost match far from it.
class DocCheck {
 public:
  DocCheck() = default;
  virtual ~DocCheck() = default;
  DocCheck(const DocCheck&) = delete;
  DocCheck& operator=(const DocCheck&) = delete;

  bool matches(DocId doc) {
    note_asked(doc, doc);
    return test(doc);
  }
  // Keeps, in order, the documents of docs (ascending) that match, and
  // answers how many. Testing a batch lets a column's reads overlap instead
  // of waiting on one document's value before asking for the next.
  size_t keep_matching(std::span<DocId> docs) {
    if (docs.empty()) return 0;
    note_asked(docs);
    return keep(docs);
  }
  // keep_matching with a value carried along with each document: values[k]
  // ends as the value of the k-th document kept (a term frequency, so that
  // the caller need not find it back). REQUIRES: values.size() >=
  // docs.size().
  size_t keep_matching_with(std::span<DocId> docs, std::span<uint32_t> values) {
    if (docs.empty()) return 0;
    note_asked(docs);
    return keep_with(docs, values);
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

 protected:
  // The tests themselves, asked only in the order of the contract.
  virtual bool test(DocId doc) = 0;
  virtual size_t keep(std::span<DocId> docs) {
    size_t k = 0;
    for (const DocId d : docs) {
      docs[k] = d;
      k += static_cast<size_t>(test(d));
    }
    return k;
  }
  virtual size_t keep_with(std::span<DocId> docs, std::span<uint32_t> values) {
    size_t k = 0;
    for (size_t i = 0; i < docs.size(); ++i) {
      const DocId d = docs[i];
      const uint32_t v = values[i];
      docs[k] = d;
      values[k] = v;
      k += static_cast<size_t>(test(d));
    }
    return k;
  }

 private:
  // Holds the contract in a debug build (the test builds); nothing in an
  // optimised build.
  void note_asked(std::span<const DocId> docs) {
#ifndef NDEBUG
    note_asked(docs.front(), docs.back());
    for (size_t i = 1; i < docs.size(); ++i) {
      KEST_CHECK_MSG(docs[i - 1] < docs[i], "a document check's batch does not rise");
    }
#else
    (void)docs;
#endif
  }
  void note_asked(DocId first, DocId last) {
#ifndef NDEBUG
    KEST_CHECK_MSG(first >= next_allowed_,
                   "a document check asked about " + std::to_string(first) +
                       " after one at or past it");
    next_allowed_ = uint64_t{last} + 1;
#else
    (void)first;
    (void)last;
#endif
  }

  // The least document that may be asked about next (debug builds only);
  // kept in every build so that the layout does not depend on it.
  uint64_t next_allowed_ = 0;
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
  // Whether set_min_competitive_score can change what the scorer does: a
  // combining scorer works out no minimum of its own for a sub-scorer that
  // ignores it (a term's postings skip nothing on one).
  virtual bool acts_on_minimum() const { return false; }
  // Whether every score the scorer produces is at least 0 (-0.0 included).
  // A combining scorer that passes each sub-scorer a minimum of its own may
  // then lose a sub-scorer's score on a document it knows to fall short:
  // the rest of the document's score is no more than the whole. False when
  // the scorer cannot tell.
  virtual bool scores_non_negative() const { return false; }
  // Whether the scorer, told a minimum, passed over a document it might
  // otherwise have produced: a search counting the documents produced then
  // holds a lower bound of the matches, else their exact number. Set where
  // the skip is decided, never per document produced; a scorer that cannot
  // tell whether what it passed over matched answers true.
  virtual bool skipped() const { return false; }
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
  // The postings and scoring of a term scorer, for a bulk scorer that walks
  // them itself; no postings for any other scorer (a wrapper's scores are
  // not the term's).
  virtual TermAccess term_access() { return {}; }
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
