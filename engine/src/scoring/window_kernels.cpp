#include "scoring/window_kernels.h"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <span>

#include "core/popcount.h"
#include "core/prefetch.h"
#include "scoring/score_order.h"
#include "scoring/term_scorers.h"

namespace kest::scoring {
namespace {

using Parts = WindowState::Parts;
constexpr size_t kPartSize = WindowState::kPartSize;
constexpr uint32_t kTableTf = WindowState::kTableTf;

// The term kernels sum every clause (sum all) once the essential clauses'
// postings are at least 1 / kSumAllRatio of the non-essential ones', and
// those hold kSumAllPostings a clause in the window.
constexpr uint64_t kSumAllRatio = 4;
constexpr uint64_t kSumAllPostings = 64;

// A non-essential term is read whole at the candidates (every entry of its
// window decoded once, with a bit test each) while its entries there are at
// most this many a candidate still alive, else moved to each candidate
// (which decodes the entries before it in its block, then scores it). Up to
// 16 entries a candidate, a list's blocks of 128 nearly all hold a
// candidate (each misses all of them with odds under e^-8): the moves
// decode about every entry anyway, and pay a move and a score on top. Past
// that, as for a stopword beside the few candidates of middling words, the
// moves pass over the blocks without a candidate undecoded. (16 took fewer
// instructions than 32 on the questions of real text that reach here.)
constexpr uint64_t kEntriesPerCandidate = 16;

// The dense kernel reads a window whole only while its non-essential
// entries are at most this many a candidate (reads_whole says why).
constexpr uint64_t kDenseEntriesPerCandidate = 8;

// The slot of the lowest bit of word w's bits.
KEST_ALWAYS_INLINE size_t slot_of(size_t w, uint64_t bits) {
  return w * 64 + static_cast<size_t>(std::countr_zero(bits));
}

// A term's matches in [base, end) into window bits, with their frequencies
// in the order of the matches. Out of line: inside a kernel the loop's state
// did not fit the registers and was reloaded from the stack on every entry.
// On a cache line: a third of a few frequent terms' time is spent here, and
// a change elsewhere in the module that moved it 32 bytes made those
// questions 4% slower; on a line they are 2% faster than before that move.
// The frequencies are stored one after another, not at their slots: stored
// at its slot, nearly every match of a frequent term wrote a cache line of
// the clause's 8 KB row that had left the first-level cache (some 80,000
// write misses a query of five frequent words); in order they fill lines
// one after another. A slot's frequency is found again by its rank.
KEST_LINE_ALIGNED KEST_NOINLINE void read_window(TermPostings& postings, DocId base, DocId end,
                                                 uint64_t* words, uint32_t* tf) {
  // At most 2048 entries: the documents rise strictly within the window.
  uint32_t* next = tf;
  // base captured by value: a store to tf could otherwise alias it.
  postings.visit_window(base, end, [words, &next, base](DocId d, uint32_t f) KEST_INLINE_LAMBDA {
    const uint32_t bit = d - base;
    words[bit >> 6] |= uint64_t{1} << (bit & 63);
    *next++ = f;
  });
}

// Hands visit(slot, score) each of the term's matches in [base, end),
// with its score computed by the term scorer's own arithmetic only when
// wanted(slot) holds, and leaves the term after end. rows, when not null,
// holds the scores of tf 1 to row_tf at each norm byte (a row of 256 per
// tf), computed by that arithmetic: a load in place of a division for the
// frequencies most postings have.
template <typename Wanted, typename Visit>
KEST_ALWAYS_INLINE void visit_term(const TermAccess& a, DocId base, DocId end,
                                   const Wanted& wanted, const Visit& visit,
                                   const float* rows = nullptr, uint32_t row_tf = 0) {
  if (a.uniform != nullptr) {
    const UniformBm25& u = *a.uniform;
    a.postings->visit_window(base, end, [&](DocId d, uint32_t f) KEST_INLINE_LAMBDA {
      const uint32_t p = d - base;
      if (wanted(p)) visit(p, u.score(f));
    });
    return;
  }
  const Bm25Weight& w = *a.weight;
  const uint8_t* norms = a.norms.data();
  const size_t count = a.norms.size();
  if (rows != nullptr) {
    a.postings->visit_window(base, end, [&](DocId d, uint32_t f) KEST_INLINE_LAMBDA {
      const uint32_t p = d - base;
      if (!wanted(p)) return;
      const uint8_t norm = d < count ? norms[d] : uint8_t{0};
      visit(p, f - 1 < row_tf ? rows[(f - 1) * 256 + norm] : w.score(f, norm));
    });
    return;
  }
  a.postings->visit_window(base, end, [&](DocId d, uint32_t f) KEST_INLINE_LAMBDA {
    const uint32_t p = d - base;
    if (wanted(p)) visit(p, w.score(f, d < count ? norms[d] : uint8_t{0}));
  });
}

constexpr auto kEveryMatch = [](uint32_t) KEST_INLINE_LAMBDA { return true; };

// The term's score at its current document.
KEST_ALWAYS_INLINE float term_score(const TermAccess& a) {
  const TermPostings& t = *a.postings;
  if (a.uniform != nullptr) return a.uniform->score(t.tf());
  const DocId d = t.doc();
  return a.weight->score(t.tf(), d < a.norms.size() ? a.norms[d] : uint8_t{0});
}

// ---- count and passed ----------------------------------------------------

// The union of every clause in the window, counted (k = 0).
uint64_t count_window(WindowState& s, const Window& w, Threshold&) {
  WindowWords any{};
  for (size_t i = 0; i < s.size(); ++i) {
    if (s.docs[i] >= w.end) continue;
    s.scorers[i]->score_window(w.base, w.end, any, nullptr);
    s.docs[i] = s.scorers[i]->doc_id();
  }
  WindowWords mask;
  for (size_t x = 0; x < kWindowWords; ++x) mask[x] = w.live_word(x);
  return bits::count_and(any, mask.data());
}

// A window no document of which can reach h: its documents go unread (the
// threshold tells of them as the window closes).
uint64_t pass_window(WindowState&, const Window&, Threshold&) { return 0; }

// ---- narrow disjunctions ---------------------------------------------------

// The essential clauses drained into their buffers: the live documents of
// their union.
WindowWords drain_essential(WindowState& s, const Window& w) {
  WindowWords any{};
  for (size_t i = w.non_essential; i < s.size(); ++i) {
    if (s.docs[i] >= w.end) continue;
    s.scorers[i]->score_window(w.base, w.end, s.words[i], &s.scores[i * kWindowSize]);
    s.docs[i] = s.scorers[i]->doc_id();
    for (size_t x = 0; x < kWindowWords; ++x) any[x] |= s.words[i][x];
  }
  for (size_t x = 0; x < kWindowWords; ++x) any[x] &= w.live_word(x);
  return any;
}

void clear_essential(WindowState& s, const Window& w) {
  for (size_t i = w.non_essential; i < s.size(); ++i) s.words[i].fill(0);
}

// sum followed by the essential clauses' scores at slot p.
KEST_ALWAYS_INLINE float essential_sum(WindowState& s, size_t k, ScoreSum sum, size_t p) {
  s.steps += s.size() - k;
  for (size_t i = k; i < s.size(); ++i) sum.add(i, s.essential_score(i, p));
  return sum.value();
}

// h = 0 when the window starts: every clause is essential and every match
// is offered; h may rise as the collector fills.
uint64_t all_essential(WindowState& s, const Window& w, Threshold& t) {
  const WindowWords any = drain_essential(s, w);
  uint64_t count = 0;
  for (size_t x = 0; x < kWindowWords; ++x) {
    for (uint64_t bits = any[x]; bits != 0; bits &= bits - 1) {
      const size_t p = slot_of(x, bits);
      count += t.offer(w.base + static_cast<DocId>(p), essential_sum(s, 0, ScoreSum(), p));
    }
  }
  clear_essential(s, w);
  return count;
}

// Whether the dense kernel reads the window: every clause's entries read
// whole, rather than the candidates kernel checking the essential clauses'
// candidates against the non-essential ones. Reading an entry costs a few
// nanoseconds, checking a candidate (its bounds, an advance into a block,
// the compaction) several times that; but the candidates kernel reads a
// non-essential term whole itself where its entries are few next to the
// candidates still alive at its turn (reads_clause_whole), after the block
// bounds and the clauses above it have left candidates out, which the dense
// kernel cannot do. So the dense kernel takes only windows whose
// non-essential entries are at most kDenseEntriesPerCandidate (8) a
// candidate: at 32, the stopwords of a question of middling words
// ("instance of the following class") were read whole where a few
// candidates were left to check, 1.45x the time (twice the instructions).
bool reads_whole(const WindowState& s, const Window& w) {
  uint64_t entries = 0;
  uint64_t candidates = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s.docs[i] >= w.end) continue;
    (i < w.non_essential ? entries : candidates) += s.expected_entries(i, w.end - w.base);
  }
  return entries <= kDenseEntriesPerCandidate * candidates;
}

// The minimal sets of clauses whose window bounds, summed in the score's
// order, reach h: a document matched by no such set cannot reach h, its
// score being at most that sum over the clauses matching it.
void minimal_sets(WindowState& s, const Window& w, const Threshold& t) {
  const size_t n = s.size();
  for (size_t i = 0; i < n; ++i) {
    s.window_bound[i] =
        std::min(contribution(s.scorers[i]->max_score_within(w.base, w.end)), s.max[i]);
  }
  s.minimal.clear();
  const uint32_t sets = uint32_t{1} << n;
  s.reaches.assign(sets, 0);
  s.set_bound.resize(sets);
  s.set_bound[0] = 0.0f;
  for (uint32_t set = 1; set < sets; ++set) {
    // The set less its last clause, summed before it, then that clause:
    // each set's bound in the order, one addition a set.
    const size_t top = static_cast<size_t>(std::bit_width(set)) - 1;
    ScoreSum bound = ScoreSum::after(s.set_bound[set & ~(uint32_t{1} << top)], top);
    bound.add(top, s.window_bound[top]);
    s.set_bound[set] = bound.value();
    if (!t.reaches(bound.value())) continue;
    s.reaches[set] = 1;
    bool minimal = true;
    for (uint32_t rest = set; rest != 0 && minimal; rest &= rest - 1) {
      if (s.reaches[set & ~(rest & -rest)]) minimal = false;
    }
    if (minimal) s.minimal.push_back(set);
  }
}

// A dense window's document at slot p, scored from its clauses' frequencies.
KEST_ALWAYS_INLINE float dense_score(const WindowState& s, DocId d, size_t p) {
  ScoreSum sum;
  for (size_t i = 0; i < s.size(); ++i) {
    const uint64_t word = s.words[i][p >> 6];
    const uint64_t below = word & ((uint64_t{1} << (p & 63)) - 1);
    if (((word >> (p & 63)) & 1) == 0) continue;
    const TermAccess& a = s.terms[i];
    const uint32_t f = s.tf[i * kWindowSize + s.rank[i * kWindowWords + (p >> 6)] +
                            bits::count_word(below)];
    if (a.uniform != nullptr) {
      sum.add(i, a.uniform->score(f));
      continue;
    }
    const uint8_t norm = d < a.norms.size() ? a.norms[d] : uint8_t{0};
    sum.add(i, f - 1 < kTableTf ? s.score_table[(i * kTableTf + f - 1) * 256 + norm]
                                : a.weight->score(f, norm));
  }
  return sum.value();
}

// Every clause's matches read with their frequencies; a document is scored
// only once it holds every clause of a set reaching h.
uint64_t dense(WindowState& s, const Window& w, Threshold& t) {
  const size_t n = s.size();
  // The candidates' norm bytes are scored last, in slot order but sparse,
  // which the hardware does not fetch ahead: the window's 2 KB of them are
  // asked for now, to arrive while the clauses are read.
  const uint8_t* fetched = nullptr;
  for (size_t i = 0; i < n; ++i) {
    const std::span<const uint8_t> norms = s.terms[i].norms;
    if (s.terms[i].uniform != nullptr || norms.data() == fetched || w.base >= norms.size()) continue;
    fetched = norms.data();
    const size_t stop = std::min<size_t>(w.end, norms.size());
    for (size_t d = w.base & ~size_t{63}; d < stop; d += 64) core::prefetch(fetched + d);
  }
  WindowWords any{};
  for (size_t i = 0; i < n; ++i) {
    if (s.docs[i] >= w.end) continue;
    uint64_t* words = s.words[i].data();
    read_window(*s.terms[i].postings, w.base, w.end, words, &s.tf[i * kWindowSize]);
    bits::prefix_counts(s.words[i], &s.rank[i * kWindowWords]);
    s.docs[i] = s.terms[i].postings->doc();
    if (i >= w.non_essential) {
      for (size_t x = 0; x < kWindowWords; ++x) any[x] |= words[x];
    }
  }
  for (size_t x = 0; x < kWindowWords; ++x) any[x] &= w.live_word(x);
  minimal_sets(s, w, t);
  WindowWords pass{};
  for (uint32_t set : s.minimal) pass_set(s.words, set, any, pass);
  // Live matches left out: those of the non-essential clauses alone, and
  // the candidates no set passes. One is enough to note the skip, and a
  // dense window nearly always has one in its first words.
  t.keep_words(pass, [&](size_t x) {
    uint64_t tail = 0;
    for (size_t i = 0; i < w.non_essential; ++i) tail |= s.words[i][x];
    return (tail & w.live_word(x)) | any[x];
  });
  uint64_t count = 0;
  for (size_t x = 0; x < kWindowWords; ++x) {
    for (uint64_t bits = pass[x]; bits != 0; bits &= bits - 1) {
      const size_t p = slot_of(x, bits);
      const DocId d = w.base + static_cast<DocId>(p);
      count += t.offer(d, dense_score(s, d, p));
    }
  }
  for (size_t i = 0; i < n; ++i) s.words[i].fill(0);
  return count;
}

// The candidates kernel's first cut: the essential matches whose bound, the
// non-essential clauses' window bounds followed by their own scores,
// reaches h, into s.slot. Answers how many.
size_t pick_candidates(WindowState& s, const Window& w, Threshold& t, const WindowWords& any) {
  const size_t k = w.non_essential;
  size_t c = 0;
  for (size_t x = 0; x < kWindowWords; ++x) {
    for (uint64_t bits = any[x]; bits != 0; bits &= bits - 1) {
      const size_t p = slot_of(x, bits);
      if (!t.admits(essential_sum(s, k, ScoreSum::after(s.prefix[k], k), p))) continue;
      s.slot[c++] = static_cast<uint16_t>(p);
    }
  }
  return c;
}

// The non-essential clauses' bounds per candidate, from the scoring block
// holding it rather than the whole window; nothing from a clause standing
// past the candidate. Row j of s.folded: the first j of them summed from 0.
void fold_block_bounds(WindowState& s, const Window& w, size_t c) {
  const size_t k = w.non_essential;
  s.steps += k * c;
  for (size_t i = 0; i < k; ++i) {
    float* b = &s.folded[(i + 1) * kWindowSize];
    const float* before = &s.folded[i * kWindowSize];
    Scorer& scorer = *s.scorers[i];
    DocId block_end = 0;  // exclusive end of the block the bound was read for
    float bound = 0.0f;
    for (size_t a = 0; a < c; ++a) {
      const DocId d = w.base + s.slot[a];
      float add = 0.0f;
      if (s.docs[i] <= d) {
        if (d >= block_end) {
          const DocId last = scorer.block_end_at(d);
          block_end = last >= w.end - 1 ? w.end : last + 1;
          bound = std::min(contribution(scorer.max_score_within(d, block_end)), s.max[i]);
        }
        add = bound;
      }
      ScoreSum sum = ScoreSum::after(i == 0 ? 0.0f : before[a], i);
      sum.add(i, add);
      b[a] = sum.value();
    }
  }
}

// Whether non-essential term j is read whole at the alive candidates rather
// than moved to each, by its own entries in the window against them
// (kEntriesPerCandidate).
bool reads_clause_whole(const WindowState& s, const Window& w, size_t j, size_t alive) {
  const TermAccess& a = s.terms[j];
  if (a.postings == nullptr || (a.weight == nullptr && a.uniform == nullptr)) return false;
  return s.expected_entries(j, w.end - w.base) <= kEntriesPerCandidate * alive;
}

// Non-essential term j's scores at the alive candidates into sj (0 where it
// does not match), its window's entries read whole; row j of s.scores holds
// them by slot meanwhile. Answers the candidates it matched.
uint64_t read_clause_whole(WindowState& s, const Window& w, size_t j, size_t alive, float* sj) {
  WindowWords wanted{};
  float* by_slot = &s.scores[j * kWindowSize];
  for (size_t a = 0; a < alive; ++a) {
    const size_t p = s.slot[a];
    wanted[p >> 6] |= uint64_t{1} << (p & 63);
    by_slot[p] = 0.0f;
  }
  const float* rows = s.score_table.empty() || s.terms[j].weight == nullptr
                          ? nullptr
                          : &s.score_table[j * kTableTf * 256];
  uint64_t hits = 0;
  visit_term(
      s.terms[j], w.base, w.end,
      [&wanted](uint32_t p) KEST_INLINE_LAMBDA { return bit_at(wanted, p); },
      [by_slot, &hits](uint32_t p, float score) KEST_INLINE_LAMBDA {
        by_slot[p] = score;
        ++hits;
      },
      rows, kTableTf);
  s.docs[j] = s.terms[j].postings->doc();
  s.steps += s.expected_entries(j, w.end - w.base) + alive;
  for (size_t a = 0; a < alive; ++a) sj[a] = by_slot[s.slot[a]];
  return hits;
}

// Non-essential clause j scores the alive candidates; those whose bound,
// the clauses from j on replaced by their scores, stays below h are left
// out. Answers how many are left.
size_t check_clause(WindowState& s, const Window& w, Threshold& t, size_t j, size_t alive) {
  const size_t k = w.non_essential;
  float* sj = &s.known[j * kWindowSize];
  if (s.docs[j] < w.end) {
    const uint64_t before = s.entries_left(j);
    uint64_t hits = 0;
    if (reads_clause_whole(s, w, j, alive)) {
      ++s.taken[static_cast<size_t>(Choice::WindowClauseWhole)];
      hits = read_clause_whole(s, w, j, alive, sj);
    } else {
      ++s.taken[static_cast<size_t>(Choice::WindowClauseChecked)];
      for (size_t a = 0; a < alive; ++a) s.targets[a] = w.base + s.slot[a];
      s.scorers[j]->score_docs(std::span<const DocId>(s.targets.data(), alive), sj);
      s.docs[j] = s.scorers[j]->doc_id();
      hits = alive - static_cast<size_t>(std::count(sj, sj + alive, 0.0f));
    }
    s.note_passed(t, j, before, hits, w.end);
  } else {
    std::fill(sj, sj + alive, 0.0f);
  }
  size_t kept = 0;
  s.steps += 2 * alive * (k - j + 1);
  for (size_t a = 0; a < alive; ++a) {
    ScoreSum sum = ScoreSum::after(j == 0 ? 0.0f : s.folded[j * kWindowSize + a], j);
    for (size_t i = j; i < k; ++i) sum.add(i, s.known[i * kWindowSize + a]);
    if (!t.admits(essential_sum(s, k, sum, s.slot[a]))) continue;
    for (size_t i = 1; i <= j; ++i) s.folded[i * kWindowSize + kept] = s.folded[i * kWindowSize + a];
    for (size_t i = j; i < k; ++i) s.known[i * kWindowSize + kept] = s.known[i * kWindowSize + a];
    s.slot[kept++] = s.slot[a];
  }
  return kept;
}

// The essential clauses' candidates checked against the non-essential ones
// in bulk: block bounds first, then each non-essential clause from the
// highest bound down.
uint64_t candidates(WindowState& s, const Window& w, Threshold& t) {
  const size_t k = w.non_essential;
  const WindowWords any = drain_essential(s, w);
  const size_t c = pick_candidates(s, w, t, any);
  fold_block_bounds(s, w, c);
  // Candidates whose bound reaches h, compacted in place; their positions
  // in folded move with them.
  size_t alive = 0;
  for (size_t a = 0; a < c; ++a) {
    const ScoreSum folded = ScoreSum::after(k == 0 ? 0.0f : s.folded[k * kWindowSize + a], k);
    if (!t.admits(essential_sum(s, k, folded, s.slot[a]))) continue;
    for (size_t j = 1; j <= k; ++j) s.folded[j * kWindowSize + alive] = s.folded[j * kWindowSize + a];
    s.slot[alive++] = s.slot[a];
  }
  // Clauses left unread once no candidate is alive pass their window over,
  // told as the window closes.
  for (size_t j = k; j-- > 0 && alive > 0;) alive = check_clause(s, w, t, j, alive);
  // With every clause known the bound is the score.
  uint64_t count = 0;
  for (size_t a = 0; a < alive; ++a) {
    ScoreSum sum;
    for (size_t i = 0; i < k; ++i) sum.add(i, s.known[i * kWindowSize + a]);
    count += t.offer(w.base + s.slot[a], essential_sum(s, k, sum, s.slot[a]));
  }
  clear_essential(s, w);
  return count;
}

// ---- wide disjunctions -----------------------------------------------------

// Appends the clause's matches in the window to s.entries as (slot, score),
// in ascending slot, ORs them into any and leaves the clause after end.
void drain_clause(WindowState& s, size_t clause, const Window& w, WindowWords& any) {
  s.scorers[clause]->score_window(w.base, w.end, s.clause_words, s.clause_scores.data());
  s.docs[clause] = s.scorers[clause]->doc_id();
  const size_t before = s.entries.size();
  for (size_t x = 0; x < kWindowWords; ++x) {
    uint64_t bits = s.clause_words[x];
    if (bits == 0) continue;
    s.clause_words[x] = 0;
    any[x] |= bits;
    for (; bits != 0; bits &= bits - 1) {
      const size_t p = slot_of(x, bits);
      s.entries.push_back({static_cast<uint16_t>(p), s.clause_scores[p]});
    }
  }
  s.steps += kWindowWords + (s.entries.size() - before);
}

// Appends the non-essential clause's matches among the candidates to
// s.entries; moves it only with advance. Each turn moves the clause past
// one of its postings or past a candidate, so the walk costs no more than
// the fewer of the two.
void walk_clause(WindowState& s, size_t clause, const Window& w, const WindowWords& candidates) {
  Scorer& scorer = *s.scorers[clause];
  DocId d = s.docs[clause];
  size_t from = d < w.base ? 0 : d - w.base;
  while (from < w.end - w.base) {
    size_t x = from / 64;
    uint64_t bits = candidates[x] & (~uint64_t{0} << (from % 64));
    while (bits == 0 && ++x < kWindowWords) bits = candidates[x];
    s.steps += x - from / 64 + 1;
    if (bits == 0) break;
    const size_t p = slot_of(x, bits);
    const DocId c = w.base + static_cast<DocId>(p);
    if (d < c) d = scorer.advance(c);
    if (d == c) {
      s.entries.push_back({static_cast<uint16_t>(p), scorer.score()});
      from = p + 1;
    } else {
      if (d >= w.end) break;
      from = d - w.base;
    }
  }
  s.docs[clause] = d;
}

// Sorts s.entries by slot into start / scores, keeping the order of
// clauses within each slot.
void bucket_entries(WindowState& s, std::vector<uint32_t>& start, std::vector<float>& scores) {
  start.assign(kWindowSize + 1, 0);
  for (const SlotScore& e : s.entries) ++start[e.slot + 1];
  for (size_t p = 0; p < kWindowSize; ++p) start[p + 1] += start[p];
  scores.resize(s.entries.size());
  // Counting sort, stable: entries came clause by clause, so each bucket
  // keeps the clauses' order, which is the order scores are added in.
  for (const SlotScore& e : s.entries) scores[start[e.slot]++] = e.score;
  for (size_t p = kWindowSize; p > 0; --p) start[p] = start[p - 1];
  start[0] = 0;
  s.steps += 2 * s.entries.size() + kWindowSize / 64;
  s.entries.clear();
}

// sum followed by bucket p's scores, those of clauses [first, last).
KEST_ALWAYS_INLINE float add_bucket(WindowState& s, ScoreSum sum, size_t first, size_t last,
                                    const std::vector<uint32_t>& starts,
                                    const std::vector<float>& scores, size_t p) {
  const uint32_t from = starts[p];
  const uint32_t to = starts[p + 1];
  s.steps += to - from;
  sum.add_run(first, last, scores.data() + from, scores.data() + to);
  return sum.value();
}

// The essential clauses drained and bucketed: the live documents of their
// union.
WindowWords drain_wide(WindowState& s, const Window& w) {
  WindowWords any{};
  s.steps += s.size() - w.non_essential;
  for (size_t i = w.non_essential; i < s.size(); ++i) {
    if (s.docs[i] < w.end) drain_clause(s, i, w, any);
  }
  for (size_t x = 0; x < kWindowWords; ++x) any[x] &= w.live_word(x);
  bucket_entries(s, s.essential_start, s.essential_scores);
  return any;
}

uint64_t wide_all_essential(WindowState& s, const Window& w, Threshold& t) {
  const WindowWords any = drain_wide(s, w);
  uint64_t count = 0;
  for (size_t x = 0; x < kWindowWords; ++x) {
    for (uint64_t bits = any[x]; bits != 0; bits &= bits - 1) {
      const size_t p = slot_of(x, bits);
      const float score =
          add_bucket(s, ScoreSum(), 0, s.size(), s.essential_start, s.essential_scores, p);
      count += t.offer(w.base + static_cast<DocId>(p), score);
    }
  }
  return count;
}

// Candidates whose bound, the non-essential clauses' window bounds followed
// by their own essential scores, reaches h; each non-essential clause
// walked to them; each scored from 0, the non-essential scores then the
// essential ones, each in clause order.
uint64_t wide(WindowState& s, const Window& w, Threshold& t) {
  const size_t n = s.size();
  const size_t k = w.non_essential;
  const WindowWords any = drain_wide(s, w);
  WindowWords candidates{};
  for (size_t x = 0; x < kWindowWords; ++x) {
    for (uint64_t bits = any[x]; bits != 0; bits &= bits - 1) {
      const size_t p = slot_of(x, bits);
      const ScoreSum bound = ScoreSum::after(s.prefix[k], k);
      if (!t.admits(add_bucket(s, bound, k, n, s.essential_start, s.essential_scores, p))) {
        continue;
      }
      candidates[x] |= uint64_t{1} << (p % 64);
    }
  }
  s.steps += k;
  for (size_t i = 0; i < k; ++i) {
    if (s.docs[i] >= w.end) continue;
    const uint64_t before = s.entries_left(i);
    const size_t entries = s.entries.size();
    walk_clause(s, i, w, candidates);
    s.note_passed(t, i, before, s.entries.size() - entries, w.end);
  }
  bucket_entries(s, s.tail_start, s.tail_scores);
  uint64_t count = 0;
  for (size_t x = 0; x < kWindowWords; ++x) {
    for (uint64_t bits = candidates[x]; bits != 0; bits &= bits - 1) {
      const size_t p = slot_of(x, bits);
      const float tail = add_bucket(s, ScoreSum(), 0, k, s.tail_start, s.tail_scores, p);
      const float score =
          add_bucket(s, ScoreSum::after(tail, k), k, n, s.essential_start, s.essential_scores, p);
      count += t.offer(w.base + static_cast<DocId>(p), score);
    }
  }
  return count;
}

// ---- term sums ----------------------------------------------------------

// The parts whose bound total reaches h, as runs of parts. A part left out
// whose bound is above 0 holds some clause's block: its postings there go
// unproduced, which the threshold is told of.
void keep_parts_reaching(Parts& parts, const Window& w, Threshold& t) {
  parts.run_count = 0;
  parts.docs = 0;
  for (size_t q = 0; q < parts.count; ++q) {
    if (!t.admits(parts.total[q], parts.total[q] > 0.0f)) continue;
    const DocId lo = w.base + static_cast<DocId>(q * kPartSize);
    parts.docs += std::min<uint64_t>(w.end, uint64_t{lo} + kPartSize) - lo;
    if (parts.run_count > 0 && parts.runs[parts.run_count - 1].second == q) {
      ++parts.runs[parts.run_count - 1].second;
    } else {
      parts.runs[parts.run_count++] = {static_cast<uint32_t>(q), static_cast<uint32_t>(q + 1)};
    }
  }
}

// The window's parts of kPartSize documents, bounded from the clauses'
// blocks rather than the window: a part where even every clause's bound,
// summed in the score's order, stays below h is left alone (its postings
// go unread, told to the threshold), and in the others the non-essential
// clauses add their bounds over the part alone, which leaves fewer
// candidates. Past kMaxPartClauses clauses every part takes the window's
// bounds.
void bound_parts(WindowState& s, const Window& w, Threshold& t) {
  const size_t n = s.size();
  const size_t k = w.non_essential;
  Parts& parts = s.parts;
  parts.count = (w.end - w.base + kPartSize - 1) / kPartSize;
  parts.from.fill(0.0f);
  parts.total.fill(0.0f);
  if (n <= WindowState::kMaxPartClauses) {
    float* part = s.part_bound.data();
    for (size_t i = 0; i < n; ++i) {
      s.part_bounds(i, w.base, w.end, parts.count, &part[i * WindowState::kWindowParts]);
    }
    s.steps += n * parts.count;
    for (size_t q = 0; q < parts.count; ++q) {
      ScoreSum total;
      for (size_t i = 0; i < n; ++i) {
        if (i == k) parts.from[q] = total.value();
        total.add(i, part[i * WindowState::kWindowParts + q]);
      }
      parts.total[q] = total.value();
      if (k == n) parts.from[q] = total.value();
    }
  } else {
    parts.from.fill(s.prefix[k]);
    parts.total.fill(std::numeric_limits<float>::infinity());
  }
  keep_parts_reaching(parts, w, t);
}

// Past kMaxPartClauses clauses of sparse terms, a window holds a posting or
// two of each, and each term's walk is visited once a window, its state and
// entries long gone from the first caches by then: waiting for them was a
// third of a flat bool of a thousand middling words. The loop over the
// essential clauses asks for the state and the next entries of the clause
// kAhead on, the entries where the clause's last visit left it
// (WindowState::entry_at): read from its state they would wait for it. A
// clause with nothing in the window is not read: its lines are not asked
// for (a thousand rare words beside a term hold a few a window).
constexpr size_t kAhead = 12;

KEST_ALWAYS_INLINE void prefetch_clause(const WindowState& s, size_t i, DocId end) {
  if (i + kAhead >= s.size() || s.docs[i + kAhead] >= end) return;
  const TermAccess& a = s.terms[i + kAhead];
  a.postings->prefetch_state();
  if (a.weight != nullptr) core::prefetch(a.weight);
  core::prefetch(s.entry_at[i + kAhead]);
}

// The window's norm bytes of the last clause's field (a flat bool's terms
// share one), which the essential terms' entries read at scattered
// documents: 32 lines asked for at once.
void prefetch_norms(const WindowState& s, const Window& w) {
  const std::span<const uint8_t> norms = s.terms.back().norms;
  if (s.terms.back().uniform != nullptr || w.base >= norms.size()) return;
  const size_t stop = std::min<size_t>(w.end, norms.size());
  for (size_t d = w.base; d < stop; d += 64) core::prefetch(norms.data() + d);
}

// Whether summing every clause's postings costs less than picking
// candidates: the essential clauses' postings in the parts kept are many
// next to the others', so that picking would leave few documents out.
bool sums_all(const WindowState& s, const Window& w) {
  // The non-essential clauses first: when their postings are too few the
  // essential ones, most clauses of a wide disjunction, go unvisited.
  uint64_t others = 0;
  for (size_t i = 0; i < w.non_essential; ++i) {
    if (s.docs[i] < w.end) others += s.expected_entries(i, s.parts.docs);
  }
  if (others < kSumAllPostings * w.non_essential) return false;
  uint64_t essential = 0;
  for (size_t i = w.non_essential; i < s.size(); ++i) {
    if (s.docs[i] < w.end) essential += s.expected_entries(i, s.parts.docs);
  }
  return kSumAllRatio * essential >= others;
}

// Hands add(slot, score) each of clause i's postings in the parts kept, in
// document order, and leaves the clause on its first document past them.
template <typename Add>
KEST_ALWAYS_INLINE void visit_parts(WindowState& s, const Window& w, size_t i, const Add& add) {
  const Parts& parts = s.parts;
  const float* rows = s.score_rows(i);
  const uint64_t before = s.steps;
  for (size_t r = 0; r < parts.run_count && s.docs[i] < w.end; ++r) {
    const auto [lo, hi] = parts.range(r, w);
    if (s.docs[i] >= hi) continue;
    const size_t shift = lo - w.base;
    uint64_t visited = 0;
    visit_term(
        s.terms[i], lo, hi, kEveryMatch,
        [&add, shift, &visited](uint32_t p, float score) KEST_INLINE_LAMBDA {
          add(p + shift, score);
          ++visited;
        },
        rows, kTableTf);
    s.steps += visited;
    s.docs[i] = s.terms[i].postings->doc();
  }
  s.steps += before == s.steps ? 1 : 0;
}

// The live documents of the parts kept whose sums (the scores, bit for bit)
// reach h, compared 64 at a time and offered. A document no clause matches
// sums to 0; a live one left out with a sum above 0 is a match passed over.
uint64_t offer_sums(WindowState& s, const Window& w, Threshold& t, const float* sums) {
  const Parts& parts = s.parts;
  uint64_t count = 0;
  for (size_t r = 0; r < parts.run_count; ++r) {
    const auto [lo, hi] = parts.range(r, w);
    for (size_t x = (lo - w.base) / 64; x * 64 < hi - w.base; ++x) {
      const float* b = sums + x * 64;
      // Runs end on a part's end, a whole word, or the window's.
      const uint64_t alive = w.live_word(x) & w.in_window(x);
      s.steps += 1;
      const uint64_t kept = t.keep(b, alive, [b] { return lanes_above_zero(b); });
      for (uint64_t bits = kept; bits != 0; bits &= bits - 1) {
        const size_t p = slot_of(x, bits);
        // h may have risen since the word was compared.
        count += t.offer(w.base + static_cast<DocId>(p), sums[p]);
      }
    }
  }
  return count;
}

// Every clause's postings in the parts kept summed per document, clause
// after clause in the score's order: the sums are the scores, bit for bit.
// A document no clause matches keeps 0, below h.
uint64_t sum_all(WindowState& s, const Window& w, Threshold& t) {
  const Parts& parts = s.parts;
  ScoreRow sum(s.sum.data());
  for (size_t r = 0; r < parts.run_count; ++r) {
    const auto [lo, hi] = parts.range(r, w);
    sum.reset(lo - w.base, hi - w.base, 0.0f, 0);
  }
  for (size_t i = 0; i < s.size(); ++i) {
    const ScoreRow::Pass pass = sum.clause(i);
    visit_parts(s, w, i, [pass](size_t p, float score) KEST_INLINE_LAMBDA { pass.add(p, score); });
  }
  return offer_sums(s, w, t, sum.data());
}

// The essential clauses' matches in the parts kept, in clause order for the
// score, into s.entries, and each document's bound into s.bound: the
// non-essential clauses' bounds over its part followed by its essential
// scores, added in the score's order. A document no essential clause
// matches keeps the non-essential bounds alone, below h by the split.
// Answers the words of 64 documents that some essential match fell in: a
// window of rare clauses holds few, and only those are compared.
uint32_t read_essential_terms(WindowState& s, const Window& w) {
  const Parts& parts = s.parts;
  const size_t k = w.non_essential;
  s.entries.clear();
  ScoreRow bound(s.bound.data());
  for (size_t r = 0; r < parts.run_count; ++r) {
    for (uint32_t q = parts.runs[r].first; q < parts.runs[r].second; ++q) {
      bound.reset_n<kPartSize>(q * kPartSize, parts.from[q], k);
    }
  }
  uint32_t touched = 0;
  static_assert(kWindowWords <= 32);
  const bool wide = s.size() > WindowState::kMaxPartClauses;
  if (wide) prefetch_norms(s, w);
  for (size_t i = k; i < s.size(); ++i) {
    if (wide) prefetch_clause(s, i, w.end);
    const size_t before = s.entries.size();
    const float* rows = s.score_rows(i);
    const ScoreRow::Pass pass = bound.clause(i);
    for (size_t r = 0; r < parts.run_count && s.docs[i] < w.end; ++r) {
      const auto [lo, hi] = parts.range(r, w);
      if (s.docs[i] >= hi) continue;
      const uint16_t shift = static_cast<uint16_t>(lo - w.base);
      visit_term(
          s.terms[i], lo, hi, kEveryMatch,
          [&, pass, shift](uint32_t p, float score) KEST_INLINE_LAMBDA {
            const uint16_t slot = static_cast<uint16_t>(p + shift);
            pass.add(slot, score);
            touched |= uint32_t{1} << (slot >> 6);
            s.entries.push_back({slot, score});
          },
          rows, kTableTf);
      s.docs[i] = s.terms[i].postings->doc();
      if (wide) s.entry_at[i] = s.terms[i].postings->next_entry();
    }
    s.steps += s.entries.size() - before + 1;
  }
  return touched;
}

// The words of the window that hold an essential match, from s.entries:
// each clause's entries come in ascending slot, so a word's bits gather in
// a register until the slot moves past it.
WindowWords essential_matches(const WindowState& s) {
  WindowWords matched{};
  size_t word = 0;
  uint64_t bits = 0;
  for (const SlotScore& e : s.entries) {
    const size_t x = e.slot >> 6;
    if (x != word) {
      matched[word] |= bits;
      word = x;
      bits = 0;
    }
    bits |= uint64_t{1} << (e.slot & 63);
  }
  matched[word] |= bits;
  return matched;
}

// The live essential matches whose bound reaches h: the candidates, their
// sums started at 0; the others are left out. Answers how many.
size_t pick_term_candidates(WindowState& s, const Window& w, Threshold& t, uint32_t touched,
                            WindowWords& candidates) {
  const WindowWords matched = essential_matches(s);
  size_t alive = 0;
  ScoreRow sum(s.sum.data());
  for (uint32_t words = touched; words != 0; words &= words - 1) {
    const size_t x = static_cast<size_t>(std::countr_zero(words));
    const uint64_t kept = t.keep(s.bound.data() + x * 64, matched[x] & w.live_word(x));
    candidates[x] = kept;
    alive += static_cast<size_t>(std::popcount(kept));
    for (uint64_t bits = kept; bits != 0; bits &= bits - 1) sum.clear_slot(slot_of(x, bits));
  }
  s.steps += kWindowWords;
  return alive;
}

// A non-essential term's scores handed to add(slot, score) at the
// candidates, its window's entries read whole (a bit test per entry, a
// score per candidate it holds). Answers the candidates it matched.
template <typename Add>
uint64_t add_read_whole(WindowState& s, const Window& w, size_t i, const WindowWords& candidates,
                        const Add& add) {
  const Parts& parts = s.parts;
  const float* rows = s.score_rows(i);
  uint64_t hits = 0;
  for (size_t r = 0; r < parts.run_count && s.docs[i] < w.end; ++r) {
    const auto [lo, hi] = parts.range(r, w);
    if (s.docs[i] >= hi) continue;
    const uint32_t shift = lo - w.base;
    visit_term(
        s.terms[i], lo, hi,
        [&candidates, shift](uint32_t p) KEST_INLINE_LAMBDA { return bit_at(candidates, p + shift); },
        [&add, shift, &hits](uint32_t p, float score) KEST_INLINE_LAMBDA {
          add(p + shift, score);
          ++hits;
        },
        rows, kTableTf);
    s.docs[i] = s.terms[i].postings->doc();
  }
  return hits;
}

// A non-essential term's scores handed to add(slot, score) at the
// candidates, moved to them: each turn moves the clause past one of its
// postings or past a candidate, so the walk costs no more than the fewer
// of the two, and skips the blocks between them. Answers the candidates it
// matched.
template <typename Add>
uint64_t add_walked(WindowState& s, const Window& w, size_t i, const WindowWords& candidates,
                    const Add& add) {
  const TermAccess& a = s.terms[i];
  TermPostings& postings = *a.postings;
  uint64_t hits = 0;
  DocId d = s.docs[i];
  size_t at = d < w.base ? 0 : d - w.base;
  while (at < w.end - w.base) {
    size_t x = at / 64;
    uint64_t bits = candidates[x] & (~uint64_t{0} << (at % 64));
    while (bits == 0 && ++x < kWindowWords) bits = candidates[x];
    s.steps += x - at / 64 + 1;
    if (bits == 0) break;
    const size_t p = slot_of(x, bits);
    const DocId target = w.base + static_cast<DocId>(p);
    d = postings.advance_near(target);
    if (d == target) {
      add(static_cast<uint32_t>(p), term_score(a));
      ++hits;
      at = p + 1;
    } else {
      if (d >= w.end) break;
      at = d - w.base;
    }
  }
  s.docs[i] = d;
  return hits;
}

// Hands add(slot, score) a non-essential term's matches at the candidates,
// its window's entries read whole or, when they are many next to the
// candidates, walked to them. Answers the candidates it matched.
template <typename Add>
uint64_t clause_at_candidates(WindowState& s, const Window& w, size_t i,
                              const WindowWords& candidates, size_t alive, const Add& add) {
  const uint64_t expected = s.expected_entries(i, s.parts.docs);
  if (expected <= kEntriesPerCandidate * alive) {
    ++s.taken[static_cast<size_t>(Choice::MaxScoreTermsWhole)];
    s.steps += expected + 1;
    return add_read_whole(s, w, i, candidates, add);
  }
  ++s.taken[static_cast<size_t>(Choice::MaxScoreTermsWalked)];
  return add_walked(s, w, i, candidates, add);
}

// The non-essential clauses added at the candidates in ascending order, each
// read whole or walked to them. Past kMaxPartClauses clauses, where no part
// bounds are kept for pruning between clauses.
void add_ascending(WindowState& s, const Window& w, Threshold& t, const WindowWords& candidates,
                   size_t alive, ScoreRow& sum) {
  for (size_t i = 0; i < w.non_essential; ++i) {
    const ScoreRow::Pass pass = sum.clause(i);
    const auto add = [pass](uint32_t p, float score) KEST_INLINE_LAMBDA { pass.add(p, score); };
    if (s.docs[i] >= w.end) continue;
    const uint64_t before = s.entries_left(i);
    const uint64_t hits = clause_at_candidates(s, w, i, candidates, alive, add);
    s.note_passed(t, i, before, hits, w.end);
  }
}

// Leaves out the candidates (the first alive of s.slot, marked in
// candidates) whose bound(p), a SumBound, cannot reach h, keeping the rest
// in order. Each one left out is a live match, told to the threshold; the
// choice is counted once for the pass.
template <typename Bound>
KEST_ALWAYS_INLINE size_t leave_out_below(WindowState& s, Threshold& t, Choice choice,
                                          WindowWords& candidates, size_t alive,
                                          const Bound& bound) {
  size_t kept = 0;
  s.steps += alive;
  for (size_t a = 0; a < alive; ++a) {
    const size_t p = s.slot[a];
    if (!t.admits(bound(p))) {
      candidates[p >> 6] &= ~(uint64_t{1} << (p & 63));
      continue;
    }
    s.slot[kept++] = static_cast<uint16_t>(p);
  }
  if (kept < alive) ++s.taken[static_cast<size_t>(choice)];
  return kept;
}

// The non-essential clauses read from the highest bound down, each into its
// row of s.known at the candidates left, read whole or walked to them; after
// each, the candidates whose bound (their scores known so far, the clauses
// still unread at their bounds over the document's part) falls below h are
// left out. The highest clauses add the most: after the first one or two few
// candidates are left, and the lower clauses, whose entries are the most,
// are walked to those few instead of read whole. The bound is added in
// another order than the score: a SumBound. Keeps the candidates left in s.slot (ascending)
// and in candidates, and which clauses were read in s.read_rows; answers how
// many are left.
size_t read_from_top(WindowState& s, const Window& w, Threshold& t, WindowWords& candidates,
                     size_t alive) {
  const size_t k = w.non_essential;
  constexpr size_t kParts = WindowState::kWindowParts;
  float* partial = s.partial.data();
  size_t c = 0;
  for (size_t x = 0; x < kWindowWords; ++x) {
    for (uint64_t bits = candidates[x]; bits != 0; bits &= bits - 1) {
      const size_t p = slot_of(x, bits);
      s.slot[c++] = static_cast<uint16_t>(p);
      partial[p] = 0.0f;
    }
  }
  for (const SlotScore& e : s.entries) {
    if (bit_at(candidates, e.slot)) partial[e.slot] += e.score;
  }
  // below[j * kParts + q]: the bounds over part q of the clauses under j.
  std::array<float, (WindowState::kMaxPartClauses + 1) * kParts> below;
  for (size_t q = 0; q < kParts; ++q) below[q] = 0.0f;
  for (size_t j = 0; j < k; ++j) {
    for (size_t q = 0; q < kParts; ++q) {
      below[(j + 1) * kParts + q] = below[j * kParts + q] + s.part_bound[j * kParts + q];
    }
  }
  s.steps += s.entries.size() + k;
  std::fill(s.read_rows.begin(), s.read_rows.begin() + static_cast<std::ptrdiff_t>(k), 0);
  // The clauses below next are unread.
  size_t next = k;
  while (next > 0 && alive > 0) {
    const size_t j = --next;
    if (s.docs[j] >= w.end) continue;
    float* row = &s.known[j * kWindowSize];
    for (size_t a = 0; a < alive; ++a) row[s.slot[a]] = 0.0f;
    s.read_rows[j] = 1;
    const auto add = [row, partial](uint32_t p, float score) KEST_INLINE_LAMBDA {
      row[p] = score;
      partial[p] += score;
    };
    const uint64_t before = s.entries_left(j);
    const uint64_t hits = clause_at_candidates(s, w, j, candidates, alive, add);
    s.note_passed(t, j, before, hits, w.end);
    if (j == 0) break;
    alive = leave_out_below(s, t, Choice::MaxScoreTermsPruned, candidates, alive,
                            [&](size_t p) KEST_INLINE_LAMBDA {
                              return SumBound(partial[p]) + below[j * kParts + p / kPartSize];
                            });
  }
  // The clauses under the last one read, once no candidate is left, pass
  // their window over unread, told as the window closes.
  return alive;
}

// The essential matches picked, the non-essential clauses' scores at the
// candidates known (read_from_top, or added in order past kMaxPartClauses
// clauses), then every candidate scored from 0 in the order of every other
// kernel: the non-essential scores in ascending order, the essential ones
// in theirs. A clause whose entries in the window are many next to the
// candidates is read whole; a sparse one is walked to them.
uint64_t term_candidates(WindowState& s, const Window& w, Threshold& t) {
  const size_t k = w.non_essential;
  const uint32_t touched = read_essential_terms(s, w);
  WindowWords candidates{};
  size_t alive = pick_term_candidates(s, w, t, touched, candidates);
  // With no candidate the non-essential clauses' entries in the window go
  // unread, told as the window closes.
  if (alive == 0) return 0;
  ScoreRow sum(s.sum.data());
  if (s.size() <= WindowState::kMaxPartClauses) {
    alive = read_from_top(s, w, t, candidates, alive);
    if (alive == 0) return 0;
    for (size_t i = 0; i < k; ++i) {
      if (s.read_rows[i] == 0) continue;
      const ScoreRow::Pass pass = sum.clause(i);
      const float* row = &s.known[i * kWindowSize];
      for (size_t a = 0; a < alive; ++a) pass.add(s.slot[a], row[s.slot[a]]);
    }
    s.steps += k * alive;
  } else {
    add_ascending(s, w, t, candidates, alive, sum);
  }
  s.steps += s.entries.size();
  // The essential matches that are no candidate were left out when picked.
  const ScoreRow::Pass essential = sum.clauses(k, s.size());
  for (const SlotScore& e : s.entries) {
    if (bit_at(candidates, e.slot)) essential.add(e.slot, e.score);
  }
  uint64_t count = 0;
  for (size_t x = 0; x < kWindowWords; ++x) {
    for (uint64_t bits = candidates[x]; bits != 0; bits &= bits - 1) {
      const size_t p = slot_of(x, bits);
      count += t.offer(w.base + static_cast<DocId>(p), sum[p]);
    }
  }
  return count;
}

// ---- a group of terms ------------------------------------------------------

// The window's matches: a document held by an outer clause, or by at least
// the group's minimum of its clauses (k = 0).
uint64_t group_count(WindowState& s, const Window& w, Threshold&) {
  const ClauseGroup& g = s.group;
  uint16_t* count = s.group_count.data();
  std::fill(count, count + kWindowSize, uint16_t{0});
  WindowWords any{};
  for (size_t i = 0; i < s.size(); ++i) {
    if (s.docs[i] >= w.end) continue;
    TermPostings& postings = *s.terms[i].postings;
    uint64_t visited = 0;
    if (g.holds(i)) {
      const uint16_t copies = static_cast<uint16_t>(g.copies_of(i));
      postings.visit_window(w.base, w.end, [&](DocId d, uint32_t) KEST_INLINE_LAMBDA {
        count[d - w.base] += copies;
        ++visited;
      });
    } else {
      postings.visit_window(w.base, w.end, [&](DocId d, uint32_t) KEST_INLINE_LAMBDA {
        const uint32_t p = d - w.base;
        any[p >> 6] |= uint64_t{1} << (p & 63);
        ++visited;
      });
    }
    s.docs[i] = postings.doc();
    s.steps += visited + 1;
  }
  if (!g.empty()) {
    for (size_t p = 0; p < w.end - w.base; ++p) {
      if (count[p] >= g.minimum) any[p >> 6] |= uint64_t{1} << (p & 63);
    }
    s.steps += kWindowWords;
  }
  WindowWords mask;
  for (size_t x = 0; x < kWindowWords; ++x) mask[x] = w.live_word(x);
  return bits::count_and(any, mask.data());
}

// The window's parts bounded from the clauses' blocks, as bound_parts does,
// the group's bounds added as its score is (GroupedSum) and counted only
// where the group's clauses with a block in the part reach its minimum. A
// part whose bound stays below h is left alone; each part keeps its
// non-essential clauses' bounds for the candidates' bounds.
void bound_group_parts(WindowState& s, const Window& w, Threshold& t) {
  const size_t n = s.size();
  const ClauseGroup& g = s.group;
  Parts& parts = s.parts;
  parts.count = (w.end - w.base + kPartSize - 1) / kPartSize;
  float* part = s.part_bound.data();
  for (size_t i = 0; i < n; ++i) {
    s.part_bounds(i, w.base, w.end, parts.count, &part[i * WindowState::kWindowParts]);
  }
  s.steps += n * parts.count;
  for (size_t q = 0; q < parts.count; ++q) {
    GroupedSum total(g);
    float outer = 0.0f;
    float group = 0.0f;
    uint16_t may = 0;
    for (size_t i = 0; i < n; ++i) {
      const float b = part[i * WindowState::kWindowParts + q];
      // A term scoring above 0 has no posting where its bound is 0.
      if (!(b > 0.0f)) continue;
      total.add(i, b);
      if (s.passive[i] == 0) continue;
      if (g.holds(i)) {
        const uint32_t copies = g.copies_of(i);
        for (uint32_t c = 0; c < copies; ++c) group += b;
        may = static_cast<uint16_t>(may + copies);
      } else {
        outer += b;
      }
    }
    parts.total[q] = total.value();
    s.part_outer[q] = outer;
    s.part_group[q] = group;
    s.part_may[q] = may;
  }
  keep_parts_reaching(parts, w, t);
}

// The whole window as one run of parts, not bounded one by one: each part
// takes the passive clauses' window bounds (none while h = 0, every clause
// being essential).
void whole_group_parts(WindowState& s, const Window& w) {
  Parts& parts = s.parts;
  parts.count = (w.end - w.base + kPartSize - 1) / kPartSize;
  parts.run_count = 1;
  parts.runs[0] = {0, static_cast<uint32_t>(parts.count)};
  parts.docs = w.end - w.base;
  s.part_outer.fill(s.passive_bounds.outer);
  s.part_group.fill(s.passive_bounds.group);
  s.part_may.fill(s.passive_bounds.may);
}

// The essential clauses' matches with their scores, clause after clause,
// into s.entries (clause i's end at s.entry_end[i]); per slot the outer
// clauses' scores summed into s.bound and the group's into s.group_sum
// with their count, in any order: these make a bound only. Answers the
// slots any essential clause holds.
WindowWords read_group_essential(WindowState& s, const Window& w) {
  const ClauseGroup& g = s.group;
  std::fill(s.bound.begin(), s.bound.end(), 0.0f);
  std::fill(s.group_sum.begin(), s.group_sum.end(), 0.0f);
  std::fill(s.group_count.begin(), s.group_count.end(), uint16_t{0});
  s.entries.clear();
  WindowWords any{};
  for (size_t i = 0; i < s.size(); ++i) {
    if (s.passive[i] != 0) continue;
    const size_t before = s.entries.size();
    s.entry_start[i] = static_cast<uint32_t>(before);
    if (s.docs[i] < w.end) {
      const ScoreRow::Pass row =
          g.holds(i) ? ScoreRow(s.group_sum.data()).clause(i) : ScoreRow(s.bound.data()).clause(i);
      const uint32_t copies = g.holds(i) ? g.copies_of(i) : 1;
      const uint16_t add = g.holds(i) ? static_cast<uint16_t>(copies) : 0;
      uint16_t* count = s.group_count.data();
      const float* rows = s.score_rows(i);
      const Parts& parts = s.parts;
      for (size_t r = 0; r < parts.run_count && s.docs[i] < w.end; ++r) {
        const auto [lo, hi] = parts.range(r, w);
        if (s.docs[i] >= hi) continue;
        const uint32_t shift = lo - w.base;
        visit_term(
            s.terms[i], lo, hi, kEveryMatch,
            [&, shift](uint32_t at, float score) KEST_INLINE_LAMBDA {
              const uint32_t p = at + shift;
              row.add_copies(p, score, copies);
              count[p] += add;
              any[p >> 6] |= uint64_t{1} << (p & 63);
              s.entries.push_back({static_cast<uint16_t>(p), score});
            },
            rows, kTableTf);
        s.docs[i] = s.terms[i].postings->doc();
      }
    }
    s.entry_end[i] = static_cast<uint32_t>(s.entries.size());
    s.steps += s.entries.size() - before + 1;
  }
  return any;
}

// The live essential matches whose bound may reach h: the non-essential
// clauses at their bounds over the document's part, the group's share only
// where its clauses that may hold the document (its essential matches and
// every non-essential group clause with a block in the part) reach the
// minimum. The bound is added in another order than the score: a
// SumBound. Answers how many.
size_t pick_group_candidates(WindowState& s, const Window& w, Threshold& t,
                             const WindowWords& any, WindowWords& candidates) {
  const ClauseGroup& g = s.group;
  size_t alive = 0;
  for (size_t x = 0; x < kWindowWords; ++x) {
    const uint64_t kept = t.keep_each(any[x] & w.live_word(x), [&](int j) KEST_INLINE_LAMBDA {
      const size_t p = x * 64 + static_cast<size_t>(j);
      const size_t q = p / kPartSize;
      SumBound bound = SumBound(s.part_outer[q]) + s.bound[p];
      if (uint64_t{s.group_count[p]} + s.part_may[q] >= g.minimum) {
        bound = bound + (s.part_group[q] + s.group_sum[p]);
      }
      return bound;
    });
    candidates[x] = kept;
    alive += static_cast<size_t>(std::popcount(kept));
  }
  s.steps += kWindowWords + s.entries.size();
  return alive;
}

// The passive clauses read from the highest window bound down, as
// read_from_top reads a disjunction's: each into its row of s.known at the
// candidates left (0 where it does not match), its scores added to the
// candidates' bounds (s.bound, s.group_sum and s.group_count, in any order);
// after each, the candidates whose bound falls below h are left out: the
// scores known so far, the clauses still unread at their bounds over the
// document's part, the group's share only where its clauses known to hold
// the document and those unread with a block in the part reach the minimum.
// The passive clauses are the first window.non_essential of s.by_bound.
// Marks the clauses read in s.read_rows; answers how many candidates are
// left, in candidates.
size_t read_group_from_top(WindowState& s, const Window& w, Threshold& t,
                           WindowWords& candidates, size_t alive) {
  const ClauseGroup& g = s.group;
  const size_t k = w.non_essential;
  constexpr size_t kParts = WindowState::kWindowParts;
  KEST_CHECK(s.keeps_rows());
  size_t c = 0;
  for (size_t x = 0; x < kWindowWords; ++x) {
    for (uint64_t bits = candidates[x]; bits != 0; bits &= bits - 1) {
      s.slot[c++] = static_cast<uint16_t>(slot_of(x, bits));
    }
  }
  // Row r of each: the bounds over part q of the passive clauses under r
  // in by_bound, the outer ones' and the group's apart, and how many of the
  // group's have a block there.
  std::array<float, (WindowState::kMaxPartClauses + 1) * kParts> outer_below;
  std::array<float, (WindowState::kMaxPartClauses + 1) * kParts> group_below;
  std::array<uint16_t, (WindowState::kMaxPartClauses + 1) * kParts> may_below;
  for (size_t q = 0; q < kParts; ++q) {
    outer_below[q] = group_below[q] = 0.0f;
    may_below[q] = 0;
  }
  for (size_t r = 0; r < k; ++r) {
    const size_t i = s.by_bound[r];
    const bool in_group = g.holds(i);
    const uint32_t copies = in_group ? g.copies_of(i) : 0;
    for (size_t q = 0; q < kParts; ++q) {
      const float b = s.part_bound[i * kParts + q];
      const bool block = b > 0.0f;
      float group = group_below[r * kParts + q];
      for (uint32_t n = 0; n < copies && block; ++n) group += b;
      outer_below[(r + 1) * kParts + q] =
          outer_below[r * kParts + q] + (in_group || !block ? 0.0f : b);
      group_below[(r + 1) * kParts + q] = group;
      may_below[(r + 1) * kParts + q] =
          static_cast<uint16_t>(may_below[r * kParts + q] + (block ? copies : 0));
    }
  }
  s.steps += k + alive;
  float* bound = s.bound.data();
  float* group = s.group_sum.data();
  uint16_t* count = s.group_count.data();
  std::fill(s.read_rows.begin(), s.read_rows.end(), 0);
  size_t next = k;  // the passive clauses under next in by_bound are unread
  while (next > 0 && alive > 0) {
    const size_t r = --next;
    const size_t j = s.by_bound[r];
    if (s.docs[j] >= w.end) continue;
    float* row = &s.known[j * kWindowSize];
    for (size_t a = 0; a < alive; ++a) row[s.slot[a]] = 0.0f;
    s.read_rows[j] = 1;
    const bool in_group = g.holds(j);
    const uint32_t copies = in_group ? g.copies_of(j) : 0;
    const auto add = [=](uint32_t p, float score) KEST_INLINE_LAMBDA {
      row[p] = score;
      if (!in_group) {
        bound[p] += score;
        return;
      }
      for (uint32_t n = 0; n < copies; ++n) group[p] += score;
      count[p] = static_cast<uint16_t>(count[p] + copies);
    };
    const uint64_t before = s.entries_left(j);
    const uint64_t hits = clause_at_candidates(s, w, j, candidates, alive, add);
    s.note_passed(t, j, before, hits, w.end);
    if (r == 0) break;
    alive = leave_out_below(s, t, Choice::WindowGroupPruned, candidates, alive,
                            [&](size_t p) KEST_INLINE_LAMBDA {
                              const size_t q = r * kParts + p / kPartSize;
                              SumBound b = SumBound(bound[p]) + outer_below[q];
                              if (uint64_t{count[p]} + may_below[q] >= g.minimum) {
                                b = b + (group[p] + group_below[q]);
                              }
                              return b;
                            });
  }
  // The clauses under the last one read, once no candidate is left, pass
  // their window over unread, told as the window closes.
  return alive;
}

// The candidates scored in full, clause after clause in the score's order:
// the outer clauses into s.sum, the group's into s.group_sum from 0 with
// their count, joined at the group's place where the count reaches the
// minimum; the essential clauses' scores from s.entries, the passive ones'
// from their rows of s.known (read_group_from_top) or, without rows, each
// read at the candidates in its turn. Then offered where they match.
template <bool kRows>
uint64_t score_group_candidates(WindowState& s, const Window& w, Threshold& t,
                                const WindowWords& candidates) {
  const ClauseGroup& g = s.group;
  ScoreRow sum(s.sum.data());
  ScoreRow group(s.group_sum.data());
  uint16_t* count = s.group_count.data();
  size_t alive = 0;
  for (size_t x = 0; x < kWindowWords; ++x) {
    for (uint64_t bits = candidates[x]; bits != 0; bits &= bits - 1) {
      const size_t p = slot_of(x, bits);
      s.slot[alive++] = static_cast<uint16_t>(p);
      sum.clear_slot(p);
      group.clear_slot(p);
      count[p] = 0;
    }
  }
  WindowWords outer_hit{};
  for (size_t i = 0; i < s.size(); ++i) {
    const bool in_group = g.holds(i);
    const ScoreRow::Pass pass = in_group ? group.clause(i) : sum.clause(i);
    const uint32_t copies = in_group ? g.copies_of(i) : 1;
    const auto add = [&](uint32_t p, float score) KEST_INLINE_LAMBDA {
      pass.add_copies(p, score, copies);
      if (in_group) {
        count[p] = static_cast<uint16_t>(count[p] + copies);
      } else {
        outer_hit[p >> 6] |= uint64_t{1} << (p & 63);
      }
    };
    if (s.passive[i] != 0 && !kRows) {
      if (s.docs[i] < w.end) {
        const uint64_t before = s.entries_left(i);
        const uint64_t hits = clause_at_candidates(s, w, i, candidates, alive, add);
        s.note_passed(t, i, before, hits, w.end);
      }
    } else if (s.passive[i] != 0) {
      // A term scoring above 0 matches where its score is above 0; a
      // clause left unread holds none of the candidates.
      if (s.read_rows[i] != 0) {
        const float* row = &s.known[i * kWindowSize];
        for (size_t a = 0; a < alive; ++a) {
          if (row[s.slot[a]] > 0.0f) add(s.slot[a], row[s.slot[a]]);
        }
      }
      s.steps += alive;
    } else {
      for (uint32_t e = s.entry_start[i]; e < s.entry_end[i]; ++e) {
        const SlotScore entry = s.entries[e];
        if (bit_at(candidates, entry.slot)) add(entry.slot, entry.score);
      }
    }
    if (in_group && i + 1 == g.last) {
      // The group joins the outer sum as one clause, where it matches.
      const ScoreRow::Pass joined = sum.clause(g.first);
      for (size_t a = 0; a < alive; ++a) {
        const size_t p = s.slot[a];
        if (count[p] >= g.minimum) joined.add(p, group[p]);
      }
    }
  }
  s.steps += s.entries.size() + s.size() + alive;
  uint64_t offered = 0;
  for (size_t a = 0; a < alive; ++a) {
    const size_t p = s.slot[a];
    const bool matched = bit_at(outer_hit, p) || count[p] >= g.minimum;
    if (matched) offered += t.offer(w.base + static_cast<DocId>(p), sum[p]);
  }
  return offered;
}

// The essential clauses' matches picked, the passive clauses read at the
// candidates from the highest bound down, leaving out those that cannot
// reach h, then the candidates left scored in the score's order.
uint64_t group_terms(WindowState& s, const Window& w, Threshold& t) {
  const WindowWords any = read_group_essential(s, w);
  WindowWords candidates{};
  size_t alive = pick_group_candidates(s, w, t, any, candidates);
  // With no candidate the passive clauses' entries in the window go unread,
  // told as the window closes.
  if (alive == 0) return 0;
  alive = read_group_from_top(s, w, t, candidates, alive);
  return alive == 0 ? 0 : score_group_candidates<true>(s, w, t, candidates);
}

// group_terms past kMaxPartClauses clauses, where no row is kept per
// clause: the candidates are scored in the score's order with each
// passive clause read at them in its turn (as a flat disjunction of as
// many terms adds its non-essential clauses), none left out between them.
uint64_t group_wide(WindowState& s, const Window& w, Threshold& t) {
  const WindowWords any = read_group_essential(s, w);
  WindowWords candidates{};
  // With no candidate the passive clauses' entries in the window go unread,
  // told as the window closes.
  if (pick_group_candidates(s, w, t, any, candidates) == 0) return 0;
  return score_group_candidates<false>(s, w, t, candidates);
}

// Whether summing every clause's postings in the parts kept costs less than
// picking candidates, as sums_all asks of a disjunction of terms: the
// essential clauses' postings are many next to the passive ones'.
bool group_sums_all(const WindowState& s, const Window& w) {
  uint64_t essential = 0;
  uint64_t others = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s.docs[i] >= w.end) continue;
    (s.passive[i] != 0 ? others : essential) += s.expected_entries(i, s.parts.docs);
  }
  return kSumAllRatio * essential >= others && others >= kSumAllPostings * w.non_essential;
}

// Every clause's postings in the parts kept summed per document in the
// score's order, as sum_all does, the group's clauses into their own sum
// with a count, joined at the group's place where the count reaches the
// minimum: the sums are the scores, bit for bit. A document that neither
// an outer clause nor enough of the group's holds keeps 0, below h.
uint64_t group_sum_all(WindowState& s, const Window& w, Threshold& t) {
  const ClauseGroup& g = s.group;
  const Parts& parts = s.parts;
  ScoreRow sum(s.sum.data());
  ScoreRow group(s.group_sum.data());
  uint16_t* count = s.group_count.data();
  for (size_t r = 0; r < parts.run_count; ++r) {
    const auto [lo, hi] = parts.range(r, w);
    sum.reset(lo - w.base, hi - w.base, 0.0f, 0);
    group.reset(lo - w.base, hi - w.base, 0.0f, 0);
    std::fill(count + (lo - w.base), count + (hi - w.base), uint16_t{0});
  }
  for (size_t i = 0; i < s.size(); ++i) {
    const bool in_group = g.holds(i);
    const ScoreRow::Pass pass = in_group ? group.clause(i) : sum.clause(i);
    const uint32_t copies = in_group ? g.copies_of(i) : 1;
    const uint16_t add = in_group ? static_cast<uint16_t>(copies) : 0;
    // The loop of each posting specialised for the common clauses: an outer
    // one adds its score alone, a group's one listed once counts one.
    if (!in_group) {
      visit_parts(s, w, i,
                  [pass](size_t p, float score) KEST_INLINE_LAMBDA { pass.add(p, score); });
    } else if (copies == 1) {
      visit_parts(s, w, i, [pass, count](size_t p, float score) KEST_INLINE_LAMBDA {
        pass.add(p, score);
        ++count[p];
      });
    } else {
      visit_parts(s, w, i, [pass, count, add, copies](size_t p, float score) KEST_INLINE_LAMBDA {
        pass.add_copies(p, score, copies);
        count[p] = static_cast<uint16_t>(count[p] + add);
      });
    }
    if (in_group && i + 1 == g.last) {
      // The group joins the outer sum as one clause, where it matches;
      // adding 0 elsewhere leaves a sum from 0 as it was.
      const ScoreRow::Pass joined = sum.clause(g.first);
      for (size_t r = 0; r < parts.run_count; ++r) {
        const auto [lo, hi] = parts.range(r, w);
        for (size_t p = lo - w.base; p < hi - w.base; ++p) {
          joined.add(p, count[p] >= g.minimum ? group[p] : 0.0f);
        }
      }
      s.steps += parts.docs / 64;
    }
  }
  return offer_sums(s, w, t, sum.data());
}

// ---- a sparse group, read whole ----------------------------------------------

// One posting of a clause, read whole.
struct ClauseEntry {
  DocId doc;
  uint32_t clause;
  float score;
};

// The entries sorted by document, stably: least significant digit first,
// kDigitBits a pass, as many passes as the documents' bits need.
void sort_by_doc(std::vector<ClauseEntry>& entries, uint32_t doc_count) {
  constexpr uint32_t kDigitBits = 11;
  constexpr size_t kBuckets = size_t{1} << kDigitBits;
  std::vector<ClauseEntry> other(entries.size());
  std::vector<uint32_t> start(kBuckets + 1);
  for (uint32_t shift = 0; shift < 32 && (uint64_t{doc_count} - 1) >> shift != 0;
       shift += kDigitBits) {
    std::fill(start.begin(), start.end(), 0u);
    for (const ClauseEntry& e : entries) ++start[((e.doc >> shift) & (kBuckets - 1)) + 1];
    for (size_t b = 0; b < kBuckets; ++b) start[b + 1] += start[b];
    for (const ClauseEntry& e : entries) other[start[(e.doc >> shift) & (kBuckets - 1)]++] = e;
    entries.swap(other);
  }
}

}  // namespace

uint64_t score_group_sorted(WindowState& s, TopDocsCollector& collector, SegmentId segment,
                            uint32_t doc_count, const deletion::LiveDocs* live) {
  KEST_CHECK(s.grouped);
  const ClauseGroup& g = s.group;
  uint64_t postings = 0;
  for (size_t i = 0; i < s.size(); ++i) postings += s.entries_left(i);
  std::vector<ClauseEntry> entries;
  // The lists' counts as stored, trusted no further than the segment's
  // documents for the reservation: the entries themselves lie below
  // doc_count, rising in each list.
  entries.reserve(std::min<uint64_t>(postings, doc_count));
  for (size_t i = 0; i < s.size(); ++i) {
    if (s.docs[i] >= doc_count) continue;
    const uint32_t clause = static_cast<uint32_t>(i);
    visit_term(s.terms[i], 0, doc_count, kEveryMatch,
               [&entries, clause](uint32_t d, float score) KEST_INLINE_LAMBDA {
                 entries.push_back({d, clause, score});
               });
    s.docs[i] = s.terms[i].postings->doc();
  }
  sort_by_doc(entries, doc_count);
  uint64_t count = 0;
  for (size_t e = 0; e < entries.size();) {
    const DocId doc = entries[e].doc;
    GroupedSum sum(g);
    uint64_t held = 0;
    bool outer = false;
    for (; e < entries.size() && entries[e].doc == doc; ++e) {
      const size_t i = entries[e].clause;
      sum.add(i, entries[e].score);
      if (g.holds(i)) {
        held += g.copies_of(i);
      } else {
        outer = true;
      }
    }
    if (!outer && held < g.minimum) continue;
    if (live != nullptr && !live->is_live(doc)) continue;
    collector.offer(doc, segment, sum.value());
    ++count;
  }
  return count;
}

namespace {

// ---- the table -------------------------------------------------------------

struct KernelRow {
  Kernel kernel;
  Choice choice;
  uint64_t (*run)(WindowState&, const Window&, Threshold&);
};

// In the order of Kernel.
constexpr KernelRow kKernels[kKernelCount] = {
    {Kernel::Count, Choice::WindowCount, &count_window},
    {Kernel::Passed, Choice::WindowPassed, &pass_window},
    {Kernel::SumAll, Choice::MaxScoreTermsSummed, &sum_all},
    {Kernel::TermCandidates, Choice::WindowTermCandidates, &term_candidates},
    {Kernel::WideAllEssential, Choice::WindowWideAllEssential, &wide_all_essential},
    {Kernel::Wide, Choice::WindowWide, &wide},
    {Kernel::AllEssential, Choice::WindowAllEssential, &all_essential},
    {Kernel::Dense, Choice::WindowDense, &dense},
    {Kernel::Candidates, Choice::WindowCandidates, &candidates},
    {Kernel::GroupCount, Choice::WindowGroupCount, &group_count},
    {Kernel::GroupTerms, Choice::WindowGroupTerms, &group_terms},
    {Kernel::GroupSumAll, Choice::WindowGroupSumAll, &group_sum_all},
    {Kernel::GroupWide, Choice::WindowGroupWide, &group_wide},
};

constexpr bool rows_in_order() {
  for (size_t i = 0; i < kKernelCount; ++i) {
    if (static_cast<size_t>(kKernels[i].kernel) != i) return false;
  }
  return true;
}
static_assert(rows_in_order());

// The kernel, tried in the order of the table's comment in the header.
Kernel pick(WindowState& s, const Window& w, Threshold& t, const WindowShape& shape) {
  if (s.grouped) {
    if (shape.count_only) return Kernel::GroupCount;
    if (!shape.competitive || !shape.essential_here) return Kernel::Passed;
    const Kernel terms = s.keeps_rows() ? Kernel::GroupTerms : Kernel::GroupWide;
    if (!t.pruning()) {
      whole_group_parts(s, w);
      return terms;
    }
    if (s.keeps_rows()) {
      bound_group_parts(s, w, t);
      if (s.parts.run_count == 0 || s.parts.docs < w.end - w.base) {
        ++s.taken[static_cast<size_t>(Choice::MaxScorePartsSkipped)];
      }
      if (s.parts.run_count == 0) return Kernel::Passed;
    } else {
      whole_group_parts(s, w);
    }
    return group_sums_all(s, w) ? Kernel::GroupSumAll : terms;
  }
  if (shape.count_only) return Kernel::Count;
  if (!shape.competitive || !shape.essential_here) return Kernel::Passed;
  if (t.pruning() && s.term_sums()) {
    bound_parts(s, w, t);
    const Parts& parts = s.parts;
    if (parts.run_count == 0 || parts.docs < w.end - w.base) {
      ++s.taken[static_cast<size_t>(Choice::MaxScorePartsSkipped)];
    }
    if (parts.run_count == 0) return Kernel::Passed;
    return sums_all(s, w) ? Kernel::SumAll : Kernel::TermCandidates;
  }
  if (!s.narrow()) return t.pruning() ? Kernel::Wide : Kernel::WideAllEssential;
  if (!t.pruning()) return Kernel::AllEssential;
  if (s.all_terms && s.size() <= WindowState::kMaxSubsetClauses && reads_whole(s, w)) {
    return Kernel::Dense;
  }
  return Kernel::Candidates;
}

}  // namespace

// One pass over the words for a set of up to four clauses: loops of fixed
// length, in vector lanes, that keep the words they combine in registers
// rather than storing each clause's step.
void pass_set(std::span<const WindowWords> words, uint32_t set, const WindowWords& any,
              WindowWords& pass) {
  KEST_CHECK(set != 0 && std::bit_width(set) <= std::min(words.size(), WindowState::kMaxSubsetClauses));
  std::array<const uint64_t*, WindowState::kMaxSubsetClauses> c{};
  size_t k = 0;
  for (uint32_t rest = set; rest != 0; rest &= rest - 1) {
    c[k++] = words[static_cast<size_t>(std::countr_zero(rest))].data();
  }
  const uint64_t* a = c[0];
  const uint64_t* b = c[1];
  const uint64_t* d = c[2];
  const uint64_t* e = c[3];
  switch (k) {
    case 1:
      for (size_t x = 0; x < kWindowWords; ++x) pass[x] |= any[x] & a[x];
      return;
    case 2:
      for (size_t x = 0; x < kWindowWords; ++x) pass[x] |= any[x] & a[x] & b[x];
      return;
    case 3:
      for (size_t x = 0; x < kWindowWords; ++x) pass[x] |= any[x] & a[x] & b[x] & d[x];
      return;
    default:
      break;
  }
  WindowWords all;
  for (size_t x = 0; x < kWindowWords; ++x) all[x] = any[x] & a[x] & b[x] & d[x] & e[x];
  for (size_t j = 4; j < k; ++j) {
    for (size_t x = 0; x < kWindowWords; ++x) all[x] &= c[j][x];
  }
  for (size_t x = 0; x < kWindowWords; ++x) pass[x] |= all[x];
}

Kernel KernelTable::choose(WindowState& state, const Window& window, Threshold& threshold,
                           const WindowShape& shape) {
  const Kernel kernel = pick(state, window, threshold, shape);
  ++state.taken[static_cast<size_t>(kKernels[static_cast<size_t>(kernel)].choice)];
  return kernel;
}

uint64_t KernelTable::run(Kernel kernel, WindowState& state, const Window& window,
                          Threshold& threshold) {
  return kKernels[static_cast<size_t>(kernel)].run(state, window, threshold);
}

Choice KernelTable::choice_of(Kernel kernel) noexcept {
  return kKernels[static_cast<size_t>(kernel)].choice;
}

}  // namespace kest::scoring
