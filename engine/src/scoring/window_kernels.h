#pragma once

// The kernels that score one window of a disjunction, and the one table that
// chooses a window's kernel and counts the choice.
//
// Per window the clauses, in ascending order of max_score, split by their
// window bounds into non-essential ones (the leading clauses whose bounds add
// up to less than the threshold h) and essential ones: a document matched
// only by non-essential clauses cannot reach h, so candidates come from the
// essential clauses alone. The kernels, in the order the table tries them:
//   - count: k = 0, nothing is scored; the window's union is counted;
//   - passed: even every clause's bound stays below h, or no essential
//     clause has a document in the window; nothing is read;
//   - the term kernels, once h > 0 and every clause is a term, too many for
//     the dense kernel: the window is bounded in parts from the clauses'
//     blocks and parts that cannot reach h are left alone;
//       (a window no part of which can is passed, as above);
//       - sum all: the essential clauses' postings are many next to the
//         others': every clause's postings summed per document;
//       - term candidates: the essential matches read with their scores,
//         the documents whose bound reaches h kept, and each non-essential
//         clause adds its scores there, read whole or walked to them;
//   - wide (past kMaxNarrowClauses clauses), all essential while h = 0: each
//     window's matches kept as (slot, score) lists bucketed by slot, each
//     non-essential clause walked over the candidates that may still reach
//     h, so that the work is the postings read plus a few passes over the
//     window per clause, never clauses times candidates;
//   - all essential: h = 0, every clause drained and every match offered;
//   - dense: at most kMaxSubsetClauses terms whose non-essential entries in
//     the window are few next to the candidates: every clause's entries read
//     into window bits and frequencies; the sets of clauses whose bounds
//     reach h are enumerated, word-wide bit operations keep the documents
//     that hold every clause of one such set, and only those are scored;
//   - candidates: each candidate's bound takes the block bounds of the
//     non-essential clauses at it; the survivors are scored by the
//     non-essential clauses from the highest bound down, each moved to the
//     candidates (Scorer::score_docs) or, a term whose entries in the window
//     are few next to the candidates still alive, read whole at them,
//     dropping a candidate as soon as its bound, the clauses known so far
//     replaced by their scores, falls below h.
//
// A disjunction holding a group of terms (a nested should-only bool with
// minimum_should_match m >= 2, read as its terms: ClauseGroup) runs only
// the group kernels, beside passed:
//   - group count: k = 0; the window's matches counted, a document of the
//     group's terms alone counting where m of them hold it;
//   - group sum all: the essential clauses' postings in the parts kept are
//     many next to the passive ones': every clause's postings summed per
//     document in the score's order, the group's apart with their count and
//     joined at its place where the count reaches m; then compared with h a
//     word at a time;
//   - group terms: the essential clauses' matches read with their scores,
//     and each document bounded by the non-essential clauses' window bounds
//     and its essential scores, the group's part only where the group's
//     clauses that may hold it reach m; at the documents whose bound
//     reaches h the non-essential clauses are read from the highest bound
//     down, read whole or walked to them, and after each the documents
//     whose bound (the scores known, the unread clauses' bounds, the
//     group's part only where its count may still reach m) falls below h
//     are left out; the rest are scored in full and offered where they
//     match;
//   - group wide: group terms past kMaxPartClauses clauses, where the
//     parts are not bounded one by one and no row is kept per clause: the
//     passive clauses are a prefix of the score's order, as a flat
//     disjunction's are, and the candidates picked are scored in that
//     order, each passive clause read whole or walked to them in its turn.
//
// Every kernel adds scores through scoring/score_order.h, in the one order,
// and leaves documents out through the threshold (scoring/window_threshold.h),
// which tells the collector of each match left out.

#include <array>
#include <cstdint>
#include <span>

#include "scoring/choices.h"
#include "scoring/window_state.h"
#include "scoring/window_threshold.h"

namespace kest::scoring {

enum class Kernel : uint8_t {
  Count,
  Passed,
  SumAll,
  TermCandidates,
  WideAllEssential,
  Wide,
  AllEssential,
  Dense,
  Candidates,
  GroupCount,
  GroupTerms,
  GroupSumAll,
  GroupWide,
};
inline constexpr size_t kKernelCount = 13;

// What the window loop knows of a window before a kernel is chosen.
struct WindowShape {
  bool count_only = false;   // k = 0
  bool competitive = true;   // the clauses' bounds summed reach h
  bool essential_here = true;  // an essential clause has a document in the window
};

// The table of kernels: the one place a window's kernel is chosen. Each
// choice is counted in the state's taken counts (with the choices a kernel
// makes inside a window), which the window loop hands to the process's
// choice counts once.
struct KernelTable {
  // The kernel for the window, counted. A term kernel's window is bounded in
  // parts here, which may leave parts out.
  static Kernel choose(WindowState& state, const Window& window, Threshold& threshold,
                       const WindowShape& shape);
  // Runs the kernel over the window: the documents offered.
  static uint64_t run(Kernel kernel, WindowState& state, const Window& window,
                      Threshold& threshold);
  // The choice each kernel counts as.
  static Choice choice_of(Kernel kernel) noexcept;
};

// A disjunction holding a group too sparse for windows (a posting per
// several documents of the segment in all, as the segment's plan finds):
// every clause's postings read whole, in the score's order, into entries
// sorted by document (stably, so that a document's entries keep that
// order), and each document's score added from them as the group kernels
// add it; every live match is offered to the collector and counted. The
// entries number the clauses' postings, which the plan's density bar keeps
// to a fraction of the segment's documents. REQUIRES: state.grouped.
uint64_t score_group_sorted(WindowState& state, TopDocsCollector& collector, SegmentId segment,
                            uint32_t doc_count, const deletion::LiveDocs* live);

// The dense kernel's test of a set of clauses: pass gains the documents of
// any that every clause of set matches (bit i of set for clause i, whose
// window bits are words[i]). REQUIRES: set is not empty and names at most
// WindowState::kMaxSubsetClauses clauses of words.
void pass_set(std::span<const WindowWords> words, uint32_t set, const WindowWords& any,
              WindowWords& pass);

}  // namespace kest::scoring
