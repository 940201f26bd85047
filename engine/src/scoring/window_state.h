#pragma once

// What a disjunction's window kernels share: the clauses (in ascending order
// of max_score), where each stands, their bounds, and the buffers a window is
// read into, made once per segment and reused window after window; and the
// window at hand. Each kernel (scoring/window_kernels.h) reads one window of
// the clauses through this state.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "core/ids.h"
#include "deletion/live_docs.h"
#include "scoring/choices.h"
#include "scoring/score_order.h"
#include "scoring/scorer.h"
#include "scoring/term_scorers.h"
#include "scoring/window_threshold.h"

namespace kest::scoring {

// One window of documents [base, end); base is a multiple of 64 so that
// live words line up. Its first non_essential clauses are non-essential: the
// bounds of those clauses over the window, summed in the score's order, stay
// below h.
struct Window {
  DocId base = 0;
  DocId end = 0;
  size_t non_essential = 0;
  const deletion::LiveDocs* live = nullptr;

  // The live bits of the window's word w (documents base + 64 w on); 0 past
  // the live words.
  uint64_t live_word(size_t w) const noexcept {
    if (live == nullptr) return ~uint64_t{0};
    const std::span<const uint64_t> words = live->words();
    const size_t at = base / 64 + w;
    return at < words.size() ? words[at] : 0;
  }
  bool is_live(size_t slot) const noexcept { return ((live_word(slot / 64) >> (slot % 64)) & 1) != 0; }
  // The bits of word w that hold documents of the window.
  uint64_t in_window(size_t w) const noexcept {
    const size_t size = end - base;
    if ((w + 1) * 64 <= size) return ~uint64_t{0};
    return w * 64 >= size ? 0 : (uint64_t{1} << (size % 64)) - 1;
  }
};

inline bool bit_at(const WindowWords& words, size_t p) {
  return ((words[p >> 6] >> (p & 63)) & 1) != 0;
}

// A term clause's match read into a window: its slot and its score.
struct SlotScore {
  uint16_t slot;
  float score;
};

// A should-only bool of term clauses with minimum_should_match of 2 or
// more, nested as one clause of a disjunction: its clauses, the least
// number of them a match holds, and its place among the disjunction's
// clauses as given (ties of bound keep that place).
struct TermGroup {
  std::vector<std::unique_ptr<Scorer>> clauses;
  uint64_t minimum = 0;
  size_t position = 0;
};

struct WindowState {
  // The sets of clauses that the dense kernel enumerates grow as 2^n.
  static constexpr size_t kMaxSubsetClauses = 8;
  // The term kernels bound the window's documents in parts of this many,
  // from the clauses' blocks: a block of a frequent term's list spans a few
  // hundred documents.
  static constexpr uint32_t kPartSize = 256;
  static constexpr size_t kWindowParts = kWindowSize / kPartSize;
  // Bounding parts costs a pass over each clause's blocks per window, which
  // past this many clauses outweighs what it spares; so do score rows, and
  // so does keeping each clause's scores at the candidates in a row of its
  // own (8 KB a clause a window, 8 MB at a thousand clauses) to read the
  // clauses from the highest bound down. Past it no buffer is kept per
  // clause and window.
  static constexpr size_t kMaxPartClauses = 64;
  // Above this many clauses the disjunction is scored as a wide one. The
  // narrow kernels keep buffers of some 32 KB a clause and work per clause
  // and candidate (a candidate's bound folded clause by clause, and summed
  // again after each clause read), clauses times candidates; the wide ones
  // cost the postings read plus a few passes over the window a clause.
  static constexpr size_t kMaxNarrowClauses = 16;
  // Frequencies up to this are scored from a table per clause and norm byte
  // instead of dividing.
  static constexpr uint32_t kTableTf = 4;
  // Where a term clause's score rows start in score_table; kNoRows before
  // they are made. Computing them costs about what scoring this many
  // postings does.
  static constexpr uint32_t kNoRows = UINT32_MAX;
  static constexpr uint32_t kRowsPostings = 1024;

  // The term kernels' window in parts of kPartSize documents: the
  // non-essential clauses' bounds over each part (from) and every clause's
  // (total), summed in the score's order; the runs of parts that may reach h
  // as [first part, end part), and the documents they hold.
  struct Parts {
    size_t count = 0;
    std::array<float, kWindowParts> from{};
    std::array<float, kWindowParts> total{};
    std::array<std::pair<uint32_t, uint32_t>, kWindowParts> runs{};
    size_t run_count = 0;
    uint64_t docs = 0;
    // Run r's documents, [lo, hi).
    std::pair<DocId, DocId> range(size_t r, const Window& w) const noexcept {
      const DocId lo = w.base + static_cast<DocId>(runs[r].first * kPartSize);
      const DocId hi = static_cast<DocId>(
          std::min<uint64_t>(w.end, uint64_t{w.base} + runs[r].second * kPartSize));
      return {lo, hi};
    }
  };

  // A document's count of the group's clauses (copies included) is kept in
  // 16 bits: a group is read as its terms up to this many clauses in all.
  static constexpr size_t kMaxGroupedClauses = UINT16_MAX;

  // Exhausted scorers are dropped; the others are ordered by max_score.
  explicit WindowState(std::vector<std::unique_ptr<Scorer>> clauses);
  // The clauses with a group among them, at the place its bound gives it
  // (ClauseGroup); its clauses stand in a run of the state's clauses.
  // REQUIRES: takes_group(clauses, group.clauses, group.minimum).
  WindowState(std::vector<std::unique_ptr<Scorer>> clauses, TermGroup group);
  // Whether a group can be read by the group kernel beside these clauses:
  // every clause a term whose every match scores above 0 (its bounds then
  // never fall below a score it bounds, whatever the order they are added
  // in), a minimum of 2 or more, and not too many clauses.
  static bool takes_group(const std::vector<std::unique_ptr<Scorer>>& clauses,
                          const std::vector<std::unique_ptr<Scorer>>& group, uint64_t minimum);

  // The buffers the kernels read windows into, once the clauses are placed.
  void make_buffers();

  size_t size() const noexcept { return scorers.size(); }
  // Whether the window's parts are bounded per clause and the clauses' rows
  // (score rows, scores at the candidates) kept: up to kMaxPartClauses.
  bool keeps_rows() const noexcept { return scorers.size() <= kMaxPartClauses; }
  bool narrow() const noexcept { return scorers.size() <= kMaxNarrowClauses; }
  // Every clause is a term whose every match scores above 0, and there are
  // too many for the dense kernel. The term kernels tell a match from a
  // document no clause holds by its sum above 0, and a part of a window
  // holding a clause's block by its bound above 0: a term scoring 0 or
  // below (a weight rounded to 0 under a tiny boost, a negative one) would
  // have its matches left out untold, and a total said exact short of them.
  bool term_sums() const noexcept {
    return all_terms && positive_terms && scorers.size() > kMaxSubsetClauses;
  }

  // A term clause's entries not yet passed: its current one and those after
  // it; 0 for a clause that is no term.
  uint64_t entries_left(size_t clause) const noexcept;
  // A term clause's entries expected in docs documents, were they spread
  // evenly over the documents left.
  uint64_t expected_entries(size_t clause, uint64_t docs) const noexcept;
  // Leaves out (through threshold) what a non-essential clause, moved over a
  // window's candidates from entries_left == before, passed over: an entry
  // other than the hits it gave them, or one it holds below end that the
  // next window would pass over; a clause standing on its last hit is moved
  // past it, so that the window's close tells of what follows it. A clause
  // that is no term is assumed to have.
  void note_passed(Threshold& threshold, size_t clause, uint64_t before, uint64_t hits,
                   DocId end);
  // The rows of a term clause's scores by tf and norm byte in score_table,
  // made on first use; null for a clause without norms or with too few
  // postings left to repay them, and past kMaxPartClauses clauses, whose
  // rows would outgrow the caches and each serve a few postings a window.
  const float* score_rows(size_t clause);
  // The bound of a term clause over each part of kPartSize documents of
  // [base, end) (parts of them), from the blocks of its list that overlap
  // the part and lie at or past its current document (count of them): 0
  // where none does.
  void part_bounds(size_t clause, DocId base, DocId end, size_t count, float* out);
  // An essential clause's score at slot p of the narrow buffers; 0 when it
  // does not match there. Scores are left behind from earlier windows: the
  // bit tells whether the slot holds one. Adding the 0 of an absent clause
  // changes no sum, as a sum from 0 is never -0.
  float essential_score(size_t clause, size_t p) const noexcept {
    return bit_at(words[clause], p) ? scores[clause * kWindowSize + p] : 0.0f;
  }

  std::vector<std::unique_ptr<Scorer>> scorers;  // ascending max_score
  // A nested group's run of clauses, when grouped (then every clause is a
  // term and only the group kernels read the windows).
  bool grouped = false;
  ClauseGroup group;
  std::vector<TermAccess> terms;                 // a term clause's walk, else empty
  bool all_terms = false;
  bool positive_terms = false;  // every term clause's matches score above 0
  uint32_t doc_count = 0;
  std::vector<DocId> docs;   // each clause's current document
  std::vector<float> max;    // each clause's bound, as a contribution
  // prefix[i]: the window bounds of the first i clauses added from 0.
  std::vector<float> prefix;
  // Narrow disjunctions: per clause, 2048 scores (valid where its word bit
  // is set) and its window's bits.
  std::vector<float> scores;
  std::vector<WindowWords> words;
  // Per candidate of the candidates kernel (2048 slots per row): its slot
  // in the window, its document, each non-essential clause's score on it
  // (row j for clause j), and the block bounds of the first j non-essential
  // clauses added from 0 (row j).
  std::vector<uint16_t> slot;
  std::vector<DocId> targets;
  std::vector<float> known;
  std::vector<float> folded;
  // The dense kernel: each clause's frequencies in the order of its
  // matches (up to 2048 per clause) and, per word of its window bits, the
  // matches in the words before (so a slot's frequency is found by its
  // rank among the set bits), every clause's window bound, each set of
  // clauses' bound summed in the order, whether it reaches h, and the
  // minimal sets that do.
  std::vector<uint32_t> tf;
  std::vector<uint16_t> rank;
  // Row (clause, tf - 1): the clause's score of that tf at each norm byte
  // (the term sums kernels: a clause's rows from rows_at on, made as
  // needed).
  std::vector<float> score_table;
  std::vector<float> window_bound;
  std::vector<float> set_bound;
  std::vector<uint8_t> reaches;
  std::vector<uint32_t> minimal;
  // Wide disjunctions: one clause's window, drained; the matches of the
  // window's clauses in clause order, then bucketed by slot (the essential
  // and the non-essential clauses apart). The term kernels keep their
  // essential matches in entries too.
  WindowWords clause_words{};
  std::vector<float> clause_scores;
  std::vector<SlotScore> entries;
  std::vector<uint32_t> essential_start;
  std::vector<float> essential_scores;
  std::vector<uint32_t> tail_start;
  std::vector<float> tail_scores;
  // The term kernels: per slot of the window, the bound that picks the
  // candidates and the score summed so far; each clause's bound over each
  // part of the window (kWindowParts a clause), the block of its list it
  // stood in last, and where its score rows start.
  std::vector<float> bound;
  std::vector<float> sum;
  std::vector<float> part_bound;
  std::vector<uint32_t> block_at;
  std::vector<uint32_t> rows_at;
  Parts parts;
  // The term candidates kernel, up to kMaxPartClauses clauses: per slot the
  // scores known so far added in any order (a bound only), each
  // non-essential clause's scores by slot in its row of known, and whether
  // the window read it.
  std::vector<float> partial;
  std::vector<uint8_t> read_rows;
  // Past kMaxPartClauses clauses: where each term's walk stood after it was
  // last read as an essential clause, its next entries asked for from here
  // before it is read again.
  std::vector<const uint8_t*> entry_at;
  // The group kernels: per slot, the group's sum and how many of its
  // clauses match; where each essential clause's entries end in entries.
  std::vector<float> group_sum;
  std::vector<uint16_t> group_count;
  std::vector<uint32_t> entry_start;
  std::vector<uint32_t> entry_end;
  // Where the clauses hold a group, the window's non-essential clauses are
  // those flagged passive (any set of them, not a prefix of the order);
  // by_bound orders the clauses by window bound to choose them.
  std::vector<uint8_t> passive;
  std::vector<uint32_t> by_bound;
  // Per part of the window: the non-essential clauses' bounds over it, the
  // outer ones' and the group's summed apart, and how many of the group's
  // have a block there.
  std::array<float, kWindowParts> part_outer{};
  std::array<float, kWindowParts> part_group{};
  std::array<uint16_t, kWindowParts> part_may{};
  // The same over the whole window, from the passive clauses' window bounds
  // (summed in any order): what every part takes where parts are not
  // bounded one by one.
  struct PassiveBounds {
    float outer = 0.0f;
    float group = 0.0f;
    uint16_t may = 0;
  };
  PassiveBounds passive_bounds;
  // The choices taken, kernels and what they chose inside a window, to be
  // counted once when the segment is done.
  std::array<uint64_t, kChoiceCount> taken{};
  // The work done so far, in clause visits: each look at a clause's
  // document, bound or window entries, per clause and per candidate.
  uint64_t steps = 0;
};

}  // namespace kest::scoring
