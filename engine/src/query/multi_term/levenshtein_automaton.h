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

#include <cstdint>
#include <string_view>
#include <vector>

namespace kest::query::multi_term {

class LevenshteinAutomaton {
 public:
  struct State {
    uint64_t lanes = 0;     // 8 bits per lane, lane = 2 * edits + transposing
    uint32_t base = 0;      // the query position of bit 0 of every lane
    uint32_t partial = 0;   // bits of a code point whose bytes are still coming
    uint8_t pending = 0;    // continuation bytes still expected
  };

  // Edits above 2 are not supported (REQUIRES: max_edits <= 2). A text that
  // is not UTF-8 is read with its bad bytes as U+FFFD.
  LevenshteinAutomaton(std::string_view text, uint32_t max_edits);

  State entry_state() const noexcept { return entry_; }
  State step(const State& state, uint8_t byte) const noexcept;
  bool accepts(const State& state) const noexcept;
  bool viable(const State& state) const noexcept { return state.lanes != 0; }

  uint32_t max_edits() const noexcept { return max_edits_; }

 private:
  State step_char(State state, char32_t c) const noexcept;
  // Adds the deletions (a query character skipped) and drops positions
  // reached with more edits than another path to the same position.
  void close(uint32_t (&lanes)[6], uint32_t base) const noexcept;
  uint32_t valid_positions(uint32_t base) const noexcept;

  std::vector<char32_t> query_;
  uint32_t max_edits_;
  State entry_;
};

}  // namespace kest::query::multi_term
