#pragma once

// The term automaton of the fuzzy query: accepts the terms within a given
// restricted Damerau-Levenshtein distance (insertions, deletions,
// substitutions, and transpositions of two adjacent characters counting as
// one edit, no substring edited twice) of a query text, distances counted in
// code points, reading the term's UTF-8 bytes.
//
// The state is the set of positions of a Levenshtein NFA reached so far,
// kept relative to its smallest query position: with at most two edits the
// positions lie within six of each other, so the set fits one word (six
// lanes, one per edit count and "half a transposition read", of eight
// positions), and the automaton is deterministic without building a table:
// a step is a few shifts and masks per lane, whatever the query's length, and
// the empty set is the dead state that ends a dictionary branch.
//
// A dictionary walk steps the automaton once per byte of every prefix it
// visits, millions of times for a short query over a large dictionary, so
// the states reachable from the entry are also enumerated when the automaton
// is built and their steps tabled by character class (each distinct query
// character, and every other character as one class): a step is then one
// table load. The table is bounded (queries of at most kMaxFuzzyTableChars
// characters, kMaxFuzzyTableStates states, kMaxFuzzyTableCells cells): about
// twenty states per query character, so that building it costs little
// beside the dictionary walk it serves, even for the longest query it
// takes; a query past the bounds keeps stepping the lanes, with the same
// states either way.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kest::query::multi_term {

inline constexpr size_t kMaxFuzzyTableChars = 24;
inline constexpr size_t kMaxFuzzyTableStates = 20'000;
inline constexpr size_t kMaxFuzzyTableCells = size_t{1} << 15;

class LevenshteinAutomaton {
 public:
  struct State {
    uint64_t lanes = 0;     // 8 bits per lane, lane = 2 * edits + transposing
    uint32_t base = 0;      // the query position of bit 0 of every lane
    uint32_t partial = 0;   // bits of a code point whose bytes are still coming
    uint8_t pending = 0;    // continuation bytes still expected
    uint32_t id = 0;        // the state's row in the step table, when there is one
  };

  // Edits above 2 are not supported (REQUIRES: max_edits <= 2). A text that
  // is not UTF-8 is read with its bad bytes as U+FFFD.
  LevenshteinAutomaton(std::string_view text, uint32_t max_edits);

  State entry_state() const noexcept { return entry_; }
  State step(const State& state, uint8_t byte) const noexcept {
    // An ASCII byte at a character boundary: one table load.
    if (byte < 0x80 && state.pending == 0 && !rows_.empty() && class_count_ <= 256) {
      return rows_[next_[size_t{state.id} * class_count_ + ascii_class_[byte]]];
    }
    return step_bytes(state, byte);
  }
  bool accepts(const State& state) const noexcept {
    if (!rows_.empty()) return state.lanes != 0 && state.pending == 0 && accepting_[state.id] != 0;
    return accepts_lanes(state);
  }
  bool viable(const State& state) const noexcept { return state.lanes != 0; }

  uint32_t max_edits() const noexcept { return max_edits_; }
  // Whether steps are table loads (the reachable states fit the bounds).
  bool tabled() const noexcept { return !rows_.empty(); }

 private:
  State step_bytes(const State& state, uint8_t byte) const noexcept;
  bool accepts_lanes(const State& state) const noexcept;
  // The state after a whole character.
  State step_whole(const State& state, char32_t c) const noexcept;
  // Enumerates the reachable states into the table, or leaves it empty
  // past the bounds.
  void build_table();
  uint32_t class_of(char32_t c) const noexcept;

  State step_char(State state, char32_t c) const noexcept;
  // Adds the deletions (a query character skipped) and drops positions
  // reached with more edits than another path to the same position.
  void close(uint32_t (&lanes)[6], uint32_t base) const noexcept;
  uint32_t valid_positions(uint32_t base) const noexcept;

  std::vector<char32_t> query_;
  uint32_t max_edits_;
  State entry_;
  // The table: distinct query characters ascending (class i + 1; class 0 is
  // every other character), ASCII bytes' classes, the reachable states
  // (row = id, each with its id set) and row * class_count_ + class -> row.
  std::vector<char32_t> chars_;
  uint8_t ascii_class_[128] = {};
  uint32_t class_count_ = 1;
  std::vector<State> rows_;
  std::vector<uint32_t> next_;
  std::vector<uint8_t> accepting_;
};

}  // namespace kest::query::multi_term
