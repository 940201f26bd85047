#pragma once

// The term automaton of the regexp and wildcard queries: a dense
// deterministic automaton over the UTF-8 bytes of a term, built once per
// search and read by every segment's dictionary walk.
//
// The pattern's tree (regex_syntax.h) is compiled into a Thompson NFA whose
// transitions are byte ranges (each code point class becomes the UTF-8 byte
// sequences of its ranges, sharing common suffixes), then determinised by
// subset construction over classes of bytes that no transition tells apart.
// A state accepts when the bytes read so far form a whole match (the match is
// anchored at both ends of the term); states that can no longer reach an
// accepting state are merged into the dead state 0, so a dictionary walk
// leaves a branch as soon as no term below it can match.
//
// Construction is bounded: an NFA above kMaxNfaStates states, a DFA above
// kMaxDfaStates states or kMaxDfaTableBytes of transitions, or more than
// kMaxConstructionSteps steps of subset construction is refused with
// "regexp too complex" instead of growing without limit (nested
// repetitions and long wildcard runs such as *a????????????????????????
// have exponentially many states).

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace kest::query::multi_term {

inline constexpr size_t kMaxNfaStates = 100'000;
inline constexpr size_t kMaxDfaStates = 10'000;
inline constexpr size_t kMaxDfaTableBytes = size_t{8} << 20;
inline constexpr uint64_t kMaxConstructionSteps = 20'000'000;

class RegexAutomaton {
 public:
  using State = uint32_t;
  static constexpr State kDead = 0;
  static constexpr State kAcceptingFlag = State{1} << 31;

  // The automaton of the whole-term matches of the pattern. InvalidQuery
  // "invalid regexp: {description}" for a pattern the syntax refuses,
  // "regexp too complex" past the construction bounds.
  static Result<RegexAutomaton> build(std::string_view pattern);

  // A state is its row, with kAcceptingFlag set when it accepts (the dead
  // state 0 never does).
  State entry_state() const noexcept { return start_; }
  State step(State state, uint8_t byte) const noexcept {
    return table_[size_t{state & ~kAcceptingFlag} * class_count_ + byte_class_[byte]];
  }
  bool accepts(State state) const noexcept { return (state & kAcceptingFlag) != 0; }
  bool viable(State state) const noexcept { return state != kDead; }

  size_t state_count() const noexcept { return accepting_.size(); }

  // Reads a whole text.
  bool matches(std::string_view text) const noexcept;

 private:
  RegexAutomaton() = default;
  friend class DfaBuilder;

  uint8_t byte_class_[256] = {};
  uint32_t class_count_ = 1;
  std::vector<State> table_;        // row * class_count_ + class -> flagged state
  std::vector<uint8_t> accepting_;  // per state
  State start_ = kDead;
};

static_assert(kMaxDfaStates < RegexAutomaton::kAcceptingFlag);

}  // namespace kest::query::multi_term
