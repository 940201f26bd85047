#include "scoring/window_state.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "scoring/block_bounds.h"
#include "scoring/score_order.h"

namespace kest::scoring {
namespace {

// The largest length term of a field's cache, kept for the cache last asked
// about: a disjunction's terms mostly share their field's.
struct LongestLength {
  const float* cache = nullptr;
  float k = 0.0f;

  float of(const float* c) {
    if (c != cache) {
      cache = c;
      k = *std::max_element(c, c + 256);
    }
    return k;
  }
};

// Whether every match of the term scores above 0. A score of tf 1 at the
// largest length term is the least of its scores in exact arithmetic
// (f / (K + f) rises with f and falls with K); rounded, each of the
// formula's three operations moves a normal result by at most 2^-24 of it,
// so with that least score at or above the least normal float every score
// lies above 0. A weight of 0 or below fails, and so does one so small
// that a long document's score rounds to 0.
bool scores_above_zero(const TermAccess& a, LongestLength& longest) {
  if (a.uniform != nullptr) return a.uniform->score(1) >= std::numeric_limits<float>::min();
  if (a.weight == nullptr || !(a.weight->weight > 0.0f)) return false;
  const float least = bm25_score(a.weight->weight, 1.0f, longest.of(a.weight->cache));
  return least >= std::numeric_limits<float>::min();
}

// The live clauses as (max_score, index) in WAND's order: stable, a clause
// moving ahead only on a strictly smaller bound, so a NaN bound never moves.
std::vector<std::pair<float, size_t>> wand_order(
    const std::vector<std::unique_ptr<Scorer>>& clauses) {
  std::vector<std::pair<float, size_t>> order;
  for (size_t i = 0; i < clauses.size(); ++i) {
    if (clauses[i]->doc_id() != kNoMoreDocs) order.emplace_back(clauses[i]->max_score(), i);
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return order;
}

void take_clause(WindowState& s, std::unique_ptr<Scorer> clause, float bound,
                 LongestLength& longest) {
  s.scorers.push_back(std::move(clause));
  s.docs.push_back(s.scorers.back()->doc_id());
  s.max.push_back(contribution(bound));
  const TermAccess access = s.scorers.back()->term_access();
  s.all_terms = s.all_terms && access.postings != nullptr;
  s.positive_terms = s.positive_terms && s.all_terms && scores_above_zero(access, longest);
  s.terms.push_back(access);
}

// Whether two term clauses match the same documents with the same scores:
// one list walked from the same place, under equal weights and norms.
bool equal_terms(const TermAccess& a, const TermAccess& b) {
  if (a.postings == nullptr || b.postings == nullptr || !a.postings->same_place(*b.postings) ||
      a.norms.data() != b.norms.data() || a.norms.size() != b.norms.size()) {
    return false;
  }
  if ((a.uniform == nullptr) != (b.uniform == nullptr)) return false;
  if (a.uniform != nullptr) {
    return a.uniform->table == b.uniform->table && a.uniform->weight == b.uniform->weight &&
           a.uniform->k == b.uniform->k;
  }
  return a.weight != nullptr && b.weight != nullptr && a.weight->weight == b.weight->weight &&
         a.weight->cache == b.weight->cache;
}

}  // namespace

WindowState::WindowState(std::vector<std::unique_ptr<Scorer>> clauses) {
  all_terms = true;
  positive_terms = true;
  LongestLength longest;
  for (const auto& [b, index] : wand_order(clauses)) {
    take_clause(*this, std::move(clauses[index]), b, longest);
  }
  make_buffers();
}

bool WindowState::takes_group(const std::vector<std::unique_ptr<Scorer>>& clauses,
                              const std::vector<std::unique_ptr<Scorer>>& group,
                              uint64_t minimum) {
  if (minimum < 2 || clauses.size() + group.size() > kMaxGroupedClauses) return false;
  LongestLength longest;
  for (const auto* list : {&clauses, &group}) {
    for (const std::unique_ptr<Scorer>& c : *list) {
      if (c->doc_id() == kNoMoreDocs) continue;
      const TermAccess access = c->term_access();
      if (access.postings == nullptr || !scores_above_zero(access, longest)) return false;
    }
  }
  return true;
}

WindowState::WindowState(std::vector<std::unique_ptr<Scorer>> clauses, TermGroup g) {
  // The group's clauses in the bool's own order, and its bound as the
  // bool's scorer gives it: their bounds added from 0 in that order.
  const std::vector<std::pair<float, size_t>> inner = wand_order(g.clauses);
  float group_bound = 0.0f;
  for (const auto& [b, index] : inner) group_bound += contribution(b);
  // The disjunction's clauses as given, the group at its place (index
  // g.position of the list holding it) and dropped when none of its clauses
  // is left, in WAND's order.
  const size_t given = clauses.size() + 1;
  std::vector<std::pair<float, size_t>> order;
  for (size_t j = 0; j < given; ++j) {
    if (j == g.position) {
      if (!inner.empty()) order.emplace_back(group_bound, j);
      continue;
    }
    const size_t c = j < g.position ? j : j - 1;
    if (clauses[c]->doc_id() != kNoMoreDocs) order.emplace_back(clauses[c]->max_score(), j);
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  all_terms = true;
  positive_terms = true;
  grouped = true;
  group.minimum = g.minimum;
  LongestLength longest;
  for (const auto& [b, j] : order) {
    if (j != g.position) {
      take_clause(*this, std::move(clauses[j < g.position ? j : j - 1]), b, longest);
      continue;
    }
    group.first = scorers.size();
    float last_bound = 0.0f;
    for (const auto& [inner_bound, index] : inner) {
      // A clause equal to the one before it in the order is read as a copy
      // of it.
      if (scorers.size() > group.first && inner_bound == last_bound &&
          equal_terms(terms.back(), g.clauses[index]->term_access())) {
        ++group.copies.back();
        continue;
      }
      take_clause(*this, std::move(g.clauses[index]), inner_bound, longest);
      group.copies.push_back(1);
      last_bound = inner_bound;
    }
    group.last = scorers.size();
  }
  if (inner.empty()) group.first = group.last = scorers.size();
  KEST_CHECK(all_terms && positive_terms);
  make_buffers();
}

void WindowState::make_buffers() {
  const size_t n = scorers.size();
  prefix.assign(n + 1, 0.0f);
  if (grouped) {
    bound.assign(kWindowSize, 0.0f);
    sum.assign(kWindowSize, 0.0f);
    group_sum.assign(kWindowSize, 0.0f);
    group_count.assign(kWindowSize, 0);
    entry_start.assign(n, 0);
    entry_end.assign(n, 0);
    passive.assign(n, 0);
    window_bound.assign(n, 0.0f);
    slot.assign(kWindowSize, 0);
    if (keeps_rows()) {
      rows_at.assign(n, kNoRows);
      part_bound.assign(n * kWindowParts, 0.0f);
      block_at.assign(n, 0);
      known.assign(n * kWindowSize, 0.0f);
      read_rows.assign(n, 0);
    }
  }
  if (term_sums()) {
    bound.assign(kWindowSize, 0.0f);
    sum.assign(kWindowSize, 0.0f);
    if (n <= kMaxPartClauses) {
      part_bound.assign(n * kWindowParts, 0.0f);
      block_at.assign(n, 0);
      rows_at.assign(n, kNoRows);
      partial.assign(kWindowSize, 0.0f);
      read_rows.assign(n, 0);
      // A narrow disjunction sizes these below for its own kernels.
      if (!narrow()) {
        known.assign(n * kWindowSize, 0.0f);
        slot.assign(kWindowSize, 0);
      }
    } else {
      entry_at.resize(n);
      for (size_t i = 0; i < n; ++i) entry_at[i] = terms[i].postings->next_entry();
    }
  }
  if (!narrow()) {
    // The per-clause buffers below would take 32 KB a clause.
    clause_scores.assign(kWindowSize, 0.0f);
    return;
  }
  if (all_terms && n <= kMaxSubsetClauses) {
    // The weight's own arithmetic per (tf, norm byte), so that a table score
    // has the bits of a computed one.
    score_table.resize(n * kTableTf * 256);
    for (size_t i = 0; i < n; ++i) {
      if (terms[i].weight == nullptr) continue;
      for (uint32_t f = 1; f <= kTableTf; ++f) {
        for (uint32_t norm = 0; norm < 256; ++norm) {
          score_table[(i * kTableTf + f - 1) * 256 + norm] =
              terms[i].weight->score(f, static_cast<uint8_t>(norm));
        }
      }
    }
  }
  scores.assign(n * kWindowSize, 0.0f);
  known.assign(n * kWindowSize, 0.0f);
  tf.assign(n * kWindowSize, 0);
  rank.assign(n * kWindowWords, 0);
  window_bound.assign(n, 0.0f);
  folded.assign((n + 1) * kWindowSize, 0.0f);
  slot.assign(kWindowSize, 0);
  targets.assign(kWindowSize, 0);
  words.assign(n, WindowWords{});
}

uint64_t WindowState::entries_left(size_t clause) const noexcept {
  const TermPostings* t = terms[clause].postings;
  if (t == nullptr || t->doc() == kNoMoreDocs) return 0;
  return uint64_t{t->remaining()} + 1;
}

uint64_t WindowState::expected_entries(size_t clause, uint64_t docs_in) const noexcept {
  const uint64_t left = uint64_t{doc_count} - docs[clause];
  return (uint64_t{terms[clause].postings->remaining()} + 1) * docs_in /
         std::max<uint64_t>(left, 1);
}

void WindowState::note_passed(Threshold& threshold, size_t clause, uint64_t before,
                              uint64_t hits, DocId end) {
  // Once a skip is noted there is nothing more to tell.
  if (threshold.skipped()) return;
  // Another clause's entries cannot be counted: it may have passed over any.
  if (terms[clause].postings == nullptr) return threshold.passed_over_uncounted();
  TermPostings& postings = *terms[clause].postings;
  // The entries moved over, and the one it stands on when below end (the
  // next window would pass it over), against those that were candidates.
  const uint64_t seen = before - entries_left(clause) + (docs[clause] < end ? 1 : 0);
  if (seen > hits) return threshold.passed_over(seen, hits);
  if (docs[clause] >= end) return;
  // It stands on the last candidate it gave: what follows it in the window
  // was no candidate's, and is told as the window closes.
  docs[clause] = postings.next();
}

const float* WindowState::score_rows(size_t clause) {
  const TermAccess& a = terms[clause];
  if (a.weight == nullptr || rows_at.empty()) return nullptr;
  uint32_t& at = rows_at[clause];
  if (at == kNoRows) {
    if (a.postings->remaining() < kRowsPostings) return nullptr;
    at = static_cast<uint32_t>(score_table.size());
    score_table.resize(score_table.size() + kTableTf * 256);
    for (uint32_t f = 1; f <= kTableTf; ++f) {
      for (uint32_t norm = 0; norm < 256; ++norm) {
        score_table[at + (f - 1) * 256 + norm] = a.weight->score(f, static_cast<uint8_t>(norm));
      }
    }
  }
  return &score_table[at];
}

void WindowState::part_bounds(size_t clause, DocId base, DocId end, size_t count,
                              float* out) {
  std::fill(out, out + count, 0.0f);
  const DocId from = std::max(base, docs[clause]);
  if (from >= end) return;
  const std::optional<BlockBounds>& bounds = terms[clause].postings->bounds();
  const float whole = max[clause];
  if (!bounds.has_value()) {
    std::fill(out + (from - base) / kPartSize, out + count, whole);
    return;
  }
  const BlockBounds& b = *bounds;
  if (b.one_block()) {
    if (b.last_doc() < from) return;
    const float one = std::min(contribution(b.block_bound(0)), whole);
    const DocId stop = std::min(b.last_doc(), end - 1);
    std::fill(out + (from - base) / kPartSize, out + (stop - base) / kPartSize + 1, one);
    return;
  }
  // The clause's blocks from the one holding from, walked forward: the
  // documents it stands on only rise, so its block only moves on.
  const uint32_t blocks = b.block_count();
  uint32_t g = block_at[clause];
  while (g < blocks && b.block_last_doc(g) < from) ++g;
  block_at[clause] = g;
  for (; g < blocks; ++g) {
    const DocId start = g == 0 ? from : std::max(from, b.block_last_doc(g - 1) + 1);
    if (start >= end) break;
    const DocId last = b.block_last_doc(g);
    const DocId stop = std::min(last, end - 1);
    const float block = std::min(contribution(b.block_bound(g)), whole);
    for (size_t q = (start - base) / kPartSize; q <= (stop - base) / kPartSize; ++q) {
      out[q] = std::max(out[q], block);
    }
    if (last >= end - 1) break;
  }
}

}  // namespace kest::scoring
