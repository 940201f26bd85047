/*
 * Builds an automaton that decides whether a text lies within max_edits (at most two) edits of a
 * query, where an edit inserts, deletes or substitutes a character or swaps two adjacent ones. A
 * state holds bit sets of query positions relative to base, one eight-bit lane per edit count and
 * kind, packed into one 64-bit word. step_char advances these sets with bit operations, and for
 * small queries build_table also enumerates every reachable state over the query's character
 * classes into a transition table that step_whole reads. step_bytes feeds UTF-8 bytes one at a
 * time, holding a partly decoded character in the state, and accepts_lanes tests whether the
 * query's end was reached.
 */
#include "query/multi_term/levenshtein_automaton.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <unordered_map>
#include <utility>

#include "core/check.h"

namespace kest::query::multi_term {
namespace {

constexpr uint32_t kLaneBits = 8;
constexpr uint32_t kLaneMask = (1u << kLaneBits) - 1;
// Three edit counts (0 to 2), each with a plain lane and a lane of half-done swaps; lane_index
// puts the plain lanes at 0, 2, 4 and the swap lanes at 1, 3, 5.
constexpr uint32_t kLanes = 6;

uint32_t lane_index(uint32_t edits, bool transposing) { return 2 * edits + (transposing ? 1 : 0); }

void unpack(uint64_t packed, uint32_t (&lanes)[kLanes]) {
  for (uint32_t l = 0; l < kLanes; ++l) {
    lanes[l] = static_cast<uint32_t>(packed >> (l * kLaneBits)) & kLaneMask;
  }
}

// Shifts the lanes so that the smallest position becomes bit 0 and packs
// them; a state without positions is the dead state.
LevenshteinAutomaton::State pack(const uint32_t (&lanes)[kLanes], uint32_t base) {
  uint32_t all = 0;
  for (const uint32_t l : lanes) all |= l;
  LevenshteinAutomaton::State out;
  if (all == 0) return out;
  // Example: lanes holding 0b100 and 0b1100 at base 3 give shift 2, so the state is stored at base
  // 5 with lanes 0b1 and 0b11.
  const auto shift = static_cast<uint32_t>(std::countr_zero(all));
  out.base = base + shift;
  for (uint32_t l = 0; l < kLanes; ++l) {
    const uint32_t lane = lanes[l] >> shift;
    // With at most two edits the positions of one state lie within six of
    // each other.
    KEST_CHECK(lane <= kLaneMask);
    out.lanes |= uint64_t{lane} << (l * kLaneBits);
  }
  return out;
}

}  // namespace

LevenshteinAutomaton::LevenshteinAutomaton(std::string_view text, uint32_t max_edits)
    : max_edits_(max_edits) {
  KEST_CHECK(max_edits <= 2);
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(std::min<size_t>(text.size(), INT32_MAX));
  for (int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    // U8_NEXT yields a negative code point for an ill-formed sequence, which is kept as U+FFFD, so
    // it still counts as one query character.
    query_.push_back(c < 0 ? char32_t{0xFFFD} : static_cast<char32_t>(c));
  }
  // The start is query position 0 with no edits; close then adds the positions reached by deleting
  // leading query characters.
  uint32_t lanes[kLanes] = {1, 0, 0, 0, 0, 0};
  close(lanes, 0);
  entry_ = pack(lanes, 0);
  build_table();
}

uint32_t LevenshteinAutomaton::class_of(char32_t c) const noexcept {
  const auto it = std::lower_bound(chars_.begin(), chars_.end(), c);
  // Class 0 is any character absent from the query; the query's distinct characters take classes 1
  // onward in sorted order, found by binary search.
  return it != chars_.end() && *it == c ? static_cast<uint32_t>(it - chars_.begin()) + 1 : 0;
}

void LevenshteinAutomaton::build_table() {
  // Past any size limit the method returns with rows_ still empty, and step_whole then computes
  // every step with step_char instead.
  if (query_.size() > kMaxFuzzyTableChars) return;
  chars_ = query_;
  std::sort(chars_.begin(), chars_.end());
  chars_.erase(std::unique(chars_.begin(), chars_.end()), chars_.end());
  class_count_ = static_cast<uint32_t>(chars_.size()) + 1;
  // A character no query character equals stands for class 0.
  constexpr char32_t kOther = 0xFFFFFFFF;
  std::vector<char32_t> representative = {kOther};
  representative.insert(representative.end(), chars_.begin(), chars_.end());
  // States at a character boundary are their lanes and base.
  const auto key = [](const State& s) {
    // States with equal lanes and base act alike on every input, so they share a row; pending and
    // partial are zero at a character boundary.
    return std::pair<uint64_t, uint32_t>(s.lanes, s.base);
  };
  struct KeyHash {
    size_t operator()(const std::pair<uint64_t, uint32_t>& k) const noexcept {
      return std::hash<uint64_t>()(k.first * 0x9E3779B97F4A7C15ull ^ k.second);
    }
  };
  std::unordered_map<std::pair<uint64_t, uint32_t>, uint32_t, KeyHash> ids;
  std::vector<State> rows = {entry_};
  ids.emplace(key(entry_), 0);
  std::vector<uint32_t> next;
  // Breadth first: each state first reached by a class representative is appended and later
  // expanded, so the loop ends once no new state appears.
  for (uint32_t row = 0; row < rows.size(); ++row) {
    if ((size_t{row} + 1) * class_count_ > kMaxFuzzyTableCells) return;
    for (uint32_t c = 0; c < class_count_; ++c) {
      const State to = step_char(rows[row], representative[c]);
      const auto [at, added] = ids.emplace(key(to), static_cast<uint32_t>(rows.size()));
      if (added) {
        if (rows.size() >= kMaxFuzzyTableStates) return;
        rows.push_back(to);
      }
      // next is row-major: the target of row r under class c sits at r * class_count_ + c.
      next.push_back(at->second);
    }
  }
  accepting_.resize(rows.size());
  for (uint32_t row = 0; row < rows.size(); ++row) {
    // Ids are stamped only now, so entry_ and every table state carry the row that step_whole
    // indexes by.
    rows[row].id = row;
    accepting_[row] = accepts_lanes(rows[row]) ? 1 : 0;
  }
  for (uint32_t b = 0; b < 128; ++b) ascii_class_[b] = static_cast<uint8_t>(class_of(b));
  // ASCII classes fit a byte only while the query has few distinct
  // characters; otherwise ASCII bytes take the search like any character.
  if (class_count_ > 256) std::fill(std::begin(ascii_class_), std::end(ascii_class_), 0);
  rows_ = std::move(rows);
  next_ = std::move(next);
  entry_ = rows_[0];
}

LevenshteinAutomaton::State LevenshteinAutomaton::step_whole(const State& state,
                                                             char32_t c) const noexcept {
  if (rows_.empty()) return step_char(state, c);
  const uint32_t cls = (c < 128 && class_count_ <= 256) ? ascii_class_[c] : class_of(c);
  return rows_[next_[size_t{state.id} * class_count_ + cls]];
}

uint32_t LevenshteinAutomaton::valid_positions(uint32_t base) const noexcept {
  // Positions still holding a query character: base + k < n.
  const size_t n = query_.size();
  // Example: n = 5 and base = 3 leave two characters, mask 0b11; a base at or past the end gives
  // 0.
  if (base >= n) return 0;
  const size_t left = n - base;
  return left >= 32 ? ~0u : (1u << left) - 1;
}

void LevenshteinAutomaton::close(uint32_t (&lanes)[kLanes], uint32_t base) const noexcept {
  const uint32_t valid = valid_positions(base);
  for (uint32_t e = 0; e < max_edits_; ++e) {
    // A deletion skips one query character for one more edit; since e runs upward, positions just
    // added to the one-edit lane feed the two-edit lane, so two deletions chain in one call.
    lanes[lane_index(e + 1, false)] |= (lanes[lane_index(e, false)] & valid) << 1;
  }
  uint32_t seen = 0;
  uint32_t seen_t = 0;
  for (uint32_t e = 0; e <= max_edits_; ++e) {
    // Drops from each lane the positions already reached with fewer edits, plain and swap lanes
    // kept apart, since the cheaper path accepts whatever the dearer one could.
    lanes[lane_index(e, false)] &= ~seen;
    seen |= lanes[lane_index(e, false)];
    lanes[lane_index(e, true)] &= ~seen_t;
    seen_t |= lanes[lane_index(e, true)];
  }
}

LevenshteinAutomaton::State LevenshteinAutomaton::step_char(State state,
                                                            char32_t c) const noexcept {
  uint32_t in[kLanes];
  unpack(state.lanes, in);
  // Bit k: the query character at base + k is c (k up to the widest lane
  // plus the two a transposition looks ahead).
  uint32_t match = 0;
  const size_t n = query_.size();
  for (uint32_t k = 0; k < kLaneBits + 2 && state.base + k < n; ++k) {
    if (query_[state.base + k] == c) match |= 1u << k;
  }
  const uint32_t valid = valid_positions(state.base);
  uint32_t out[kLanes] = {0, 0, 0, 0, 0, 0};
  for (uint32_t e = 0; e <= max_edits_; ++e) {
    // Example, query "ab" and text "ba": reading b at position 0 sets the one-edit swap lane at 0,
    // as b is query character 1 but not 0; reading a then moves it to position 2 with one edit,
    // which accepts.
    const uint32_t at = in[lane_index(e, false)];
    const uint32_t half = in[lane_index(e, true)];
    out[lane_index(e, false)] |= (at & match) << 1;  // c read as the query's character
    out[lane_index(e, false)] |= (half & match) << 2;  // the second half of a swap
    if (e < max_edits_) {
      // A substitution consumes a query character and c; an insertion consumes only c, so its
      // position stays put.
      out[lane_index(e + 1, false)] |= ((at & valid) << 1) | at;  // substituted, inserted
      // c is the next query character but not this one: the start of a swap.
      out[lane_index(e + 1, true)] |= at & (match >> 1) & ~match;
    }
  }
  close(out, state.base);
  State next = pack(out, state.base);
  return next;
}

LevenshteinAutomaton::State LevenshteinAutomaton::step_bytes(const State& state,
                                                             uint8_t byte) const noexcept {
  // A dead state stays dead whatever bytes follow.
  if (state.lanes == 0) return state;
  State s = state;
  if (s.pending == 0) {
    if (byte < 0x80) return step_whole(s, byte);
    // Lead bytes of two, three and four byte sequences keep their payload bits in partial and
    // count the continuation bytes owed; any other byte, such as a stray continuation, kills the
    // state.
    if (byte >= 0xC2 && byte <= 0xDF) {
      s.pending = 1;
      s.partial = byte & 0x1Fu;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      s.pending = 2;
      s.partial = byte & 0x0Fu;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      s.pending = 3;
      s.partial = byte & 0x07u;
    } else {
      return State{};
    }
    return s;
  }
  if ((byte & 0xC0u) != 0x80u) return State{};
  // Example: é arrives as C3 A9; C3 leaves partial 0x03 with one byte owed, and A9 makes (0x03 <<
  // 6) | 0x29 = 0xE9.
  s.partial = (s.partial << 6) | (byte & 0x3Fu);
  if (--s.pending > 0) return s;
  const char32_t c = s.partial;
  s.partial = 0;
  return step_whole(s, c);
}

bool LevenshteinAutomaton::accepts_lanes(const State& state) const noexcept {
  if (state.lanes == 0 || state.pending != 0) return false;
  const size_t n = query_.size();
  // The query's end must fall within the eight bits a lane holds, and a base already past the end
  // cannot accept.
  if (n < state.base || n - state.base >= kLaneBits) return false;
  const uint32_t end_bit = 1u << (n - state.base);
  uint32_t lanes[kLanes];
  unpack(state.lanes, lanes);
  // Only plain lanes accept: a half-done swap still owes the second character of its pair.
  for (uint32_t e = 0; e <= max_edits_; ++e) {
    if ((lanes[lane_index(e, false)] & end_bit) != 0) return true;
  }
  return false;
}

}  // namespace kest::query::multi_term
