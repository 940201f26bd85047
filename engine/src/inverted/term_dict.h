#pragma once

// Reading a field's term dictionary: lookups, ordered walks, prefix walks and
// automaton walks over the transducer bytes written by TermDictBuilder (the
// layout is described in transducer/node.cpp).
//
// The dictionary's bytes are not trusted: every node is bounds-checked when
// read, and every transition points below the node holding it, so walks
// always end. A walk also stops with IndexCorrupted when it meets a node that
// leads nowhere, transitions out of order, more keys than the dictionary
// counts, or more steps than a dictionary of its size and key count can need,
// so damaged bytes cannot make it run away.
//
// What a read checks of a dictionary is what the merge checks while it walks
// one, with one exception: the merge, which walks every term, also refuses a
// term that is not UTF-8. A read cannot afford that: a lookup reads one path
// of the transducer, not its terms, and checking them would walk the whole
// dictionary at a field's first use. A walk checks the labels it steps on
// instead: one that UTF-8 text never holds (0xC0, 0xC1, 0xF5 to 0xFF) is
// IndexCorrupted "invalid UTF-8 in term dictionary", since an automaton over
// text (regexp, fuzzy) would skip the terms below it without a word. So is
// one among the labels of the node where a lookup (or a prefix walk's
// descent) misses: the damaged label may be the very byte looked for. Other
// misformed sequences are left to the walks that decode the terms they
// accept (collect_automaton, prefix_iter) and to the merge; no term query
// (its text is UTF-8) finds such a term.

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/result.h"
#include "core/utf8.h"
#include "inverted/transducer/node.h"

namespace kest::inverted::term_dict {

struct TermEntry {
  std::string term;
  uint64_t output = 0;
  bool operator==(const TermEntry&) const = default;
};

class TermWalk;

// A view of one dictionary. The bytes must outlive it and every walk made
// from it (the empty dictionary's bytes are static).
class TermDict {
 public:
  // The dictionary without keys, as a builder given no key writes it.
  TermDict();

  // Zero bytes open as the empty dictionary. IndexCorrupted "invalid FST data
  // in term dictionary" for 1 to 35 bytes, a version other than 1 to 3, a root
  // address of 0 outside a 36-byte version 3 dictionary, or a root address
  // outside the nodes. The type is not examined and the checksum not verified.
  static Result<TermDict> open(std::span<const uint8_t> bytes);

  // The term's output, or none when the dictionary does not hold it.
  // IndexCorrupted when a node on the term's path is damaged, or when the
  // node where the term leaves the dictionary holds a label UTF-8 never
  // holds ("invalid UTF-8 in term dictionary").
  Result<std::optional<uint64_t>> get(std::span<const uint8_t> term) const;
  Result<std::optional<uint64_t>> get(std::string_view term) const { return get(as_bytes(term)); }

  // Every (term bytes, output) in ascending term order.
  TermWalk walk() const;
  // The terms that start with `prefix`, in ascending order (the prefix itself
  // first when it is a term).
  TermWalk walk_prefix(std::span<const uint8_t> prefix) const;
  // walk_prefix collected as text. IndexCorrupted "invalid UTF-8 in term
  // dictionary" for a term that is not UTF-8, or a walk's damage error.
  Result<std::vector<TermEntry>> prefix_iter(std::string_view prefix) const;

  uint64_t version() const noexcept { return version_; }
  uint64_t key_count() const noexcept { return key_count_; }
  uint64_t root_address() const noexcept { return root_; }
  // The footer's checksum (version 3; 0 for older versions), not verified.
  uint32_t stored_checksum() const noexcept { return checksum_; }
  std::span<const uint8_t> bytes() const noexcept { return bytes_; }

  // For the walks: reads the node at `address`; false for damaged bytes.
  bool read_node(uint64_t address, transducer::Node& out) const {
    return transducer::Node::read(region_, address, version_, out);
  }
  // Transitions a walk may take before the dictionary counts as damaged: a
  // key count times the longest possible path.
  uint64_t walk_budget() const noexcept;

 private:
  std::span<const uint8_t> bytes_;
  std::span<const uint8_t> region_;  // bytes before the footer
  uint64_t version_ = transducer::kVersion;
  uint64_t key_count_ = 0;
  uint64_t root_ = 0;
  uint32_t checksum_ = 0;
};

// A depth-first walk in ascending term order over a dictionary, or over the
// part of it below a prefix. Holds its own position; used up when it ends.
class TermWalk {
 public:
  // Moves to the next term: true when there is one, false at the end.
  // IndexCorrupted "invalid FST data in term dictionary" for damaged bytes,
  // "invalid UTF-8 in term dictionary" for a label UTF-8 never holds.
  Result<bool> next();

  // The current term and output. Valid after next() answered true, until the
  // next call.
  std::span<const uint8_t> term() const noexcept { return term_; }
  uint64_t output() const noexcept { return output_; }

 private:
  friend class TermDict;
  TermWalk(const TermDict& dict, std::span<const uint8_t> prefix);

  Result<bool> start();
  KestError damaged();

  struct Frame {
    transducer::Node node;
    uint32_t next = 0;
    uint64_t sum = 0;  // outputs of the path up to this node
  };

  TermDict dict_;
  std::vector<Frame> stack_;
  std::vector<uint8_t> term_;  // starts as the prefix
  uint64_t output_ = 0;
  uint64_t steps_ = 0;
  uint64_t yields_ = 0;
  bool started_ = false;
  bool done_ = false;
};

// The operations collect_automaton needs of an automaton over bytes, with a
// copyable state type:
//   entry_state()      the start state;
//   step(state, byte)  the state after reading the byte;
//   accepts(state)     whether the bytes read so far form an accepted term;
//   viable(state)      whether any continuation could still be accepted
//                      (false lets the walk skip the whole subtree).
template <typename A>
using AutomatonStateOf = std::remove_cvref_t<decltype(std::declval<const A&>().entry_state())>;

template <typename A>
concept TermAutomaton =
    std::copyable<AutomatonStateOf<A>> &&
    requires(const A& a, const AutomatonStateOf<A>& s, uint8_t byte) {
      { a.step(s, byte) } -> std::convertible_to<AutomatonStateOf<A>>;
      { a.accepts(s) } -> std::convertible_to<bool>;
      { a.viable(s) } -> std::convertible_to<bool>;
    };

namespace detail {
KestError invalid_fst();
KestError invalid_utf8();
// Whether a label of the node is a byte UTF-8 text never holds. A lookup
// that misses at a node has compared its byte with the node's labels, and
// the damaged one may be the very byte it looked for: such a miss is
// invalid_utf8(), not a term the dictionary lacks. Asked on a miss only.
bool holds_label_never_in_utf8(const transducer::Node& node);
// Appends the term as text, or fails when it is not UTF-8.
Result<void> emit_text(std::vector<TermEntry>& out, std::span<const uint8_t> term,
                       uint64_t output);
}  // namespace detail

namespace detail {

// The walk of visit_automaton; without kTerms no term is built, and visit
// takes the output alone.
template <bool kTerms, TermAutomaton A, typename Visit>
Result<void> walk_automaton(const TermDict& dict, const A& automaton, Visit&& visit) {
  using State = AutomatonStateOf<A>;
  struct Frame {
    transducer::Node node;
    uint32_t next;
    uint32_t depth;  // the term's length at this node
    uint64_t sum;    // outputs of the path up to this node
    State state;
  };
  transducer::Node node;
  if (!dict.read_node(dict.root_address(), node)) return invalid_fst();
  State state = automaton.entry_state();
  uint64_t yields = 0;
  if (node.is_final() && automaton.accepts(state)) {
    ++yields;
    if constexpr (kTerms) {
      KEST_TRY(visit(std::span<const uint8_t>(), node.final_output()));
    } else {
      KEST_TRY(visit(node.final_output()));
    }
  }
  if (!automaton.viable(state) || node.transition_count() == 0) return ok();
  const uint64_t budget = dict.walk_budget();
  const uint64_t key_count = dict.key_count();
  uint64_t steps = 0;
  std::vector<uint8_t> term;
  std::vector<Frame> stack;
  stack.push_back(Frame{node, 0, 0, 0, std::move(state)});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.node.transition_count()) {
      stack.pop_back();
      continue;
    }
    const uint32_t i = top.next++;
    const transducer::NodeTransition t = top.node.transition(i);
    if ((i > 0 && t.input <= top.node.input(i - 1)) || ++steps > budget) {
      return invalid_fst();
    }
    if (never_in_utf8(t.input)) return invalid_utf8();
    state = automaton.step(top.state, t.input);
    bool accepts = automaton.accepts(state);
    bool viable = automaton.viable(state);
    if (!accepts && !viable) continue;
    uint64_t sum = top.sum + t.output;
    if constexpr (kTerms) {
      term.resize(top.depth);
      term.push_back(t.input);
    }
    uint64_t target = t.target;
    // `top` is not used past here: a push below may move the stack.
    while (true) {
      if (!dict.read_node(target, node) ||
          (!node.is_final() && node.transition_count() == 0)) {
        return invalid_fst();
      }
      if (node.is_final() && accepts) {
        if (++yields > key_count) return invalid_fst();
        if constexpr (kTerms) {
          KEST_TRY(visit(std::span<const uint8_t>(term), sum + node.final_output()));
        } else {
          KEST_TRY(visit(sum + node.final_output()));
        }
      }
      if (!viable || node.transition_count() == 0) break;
      if (node.transition_count() > 1) {
        stack.push_back(Frame{node, 0, static_cast<uint32_t>(term.size()), sum, std::move(state)});
        break;
      }
      // One transition: nothing to come back to, so no frame.
      const transducer::NodeTransition only = node.transition(0);
      if (++steps > budget) return invalid_fst();
      if (never_in_utf8(only.input)) return invalid_utf8();
      state = automaton.step(state, only.input);
      accepts = automaton.accepts(state);
      viable = automaton.viable(state);
      if (!accepts && !viable) break;
      sum += only.output;
      if constexpr (kTerms) term.push_back(only.input);
      target = only.target;
    }
  }
  return ok();
}

}  // namespace detail

// Hands every (term bytes, output) whose whole term the automaton accepts to
// visit(term, output) -> Result<void>, in ascending term order, without
// copying the terms; a visit error ends the walk and is returned. Subtrees
// whose state is not viable are skipped. IndexCorrupted "invalid FST data in
// term dictionary" for damaged bytes.
//
// A walk over a whole dictionary (a leading wildcard) takes a transition per
// distinct term prefix, millions of them, so the loop keeps per transition to
// a node read and an automaton step: a node of one transition (most of a
// large dictionary's nodes, along the unshared tails of terms) is followed in
// place, and only nodes with several transitions take a stack frame.
template <TermAutomaton A, typename Visit>
Result<void> visit_automaton(const TermDict& dict, const A& automaton, Visit&& visit) {
  return detail::walk_automaton<true>(dict, automaton, std::forward<Visit>(visit));
}

// visit_automaton for a caller that needs the outputs alone:
// visit(output) -> Result<void>. No term is built, so the walk stores no
// bytes, which would make the compiler reload its state after each one.
template <TermAutomaton A, typename Visit>
Result<void> visit_automaton_outputs(const TermDict& dict, const A& automaton, Visit&& visit) {
  return detail::walk_automaton<false>(dict, automaton, std::forward<Visit>(visit));
}

// Every (term, output) whose whole term the automaton accepts, in ascending
// term order, terms as text. Subtrees whose state is not viable are skipped.
// IndexCorrupted "invalid UTF-8 in term dictionary" for an accepted term that
// is not UTF-8, "invalid FST data in term dictionary" for damaged bytes.
template <TermAutomaton A>
Result<std::vector<TermEntry>> collect_automaton(const TermDict& dict, const A& automaton) {
  std::vector<TermEntry> out;
  KEST_TRY(visit_automaton(dict, automaton,
                           [&out](std::span<const uint8_t> term, uint64_t output) {
                             return detail::emit_text(out, term, output);
                           }));
  return out;
}

}  // namespace kest::inverted::term_dict
