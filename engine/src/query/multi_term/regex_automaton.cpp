#include "query/multi_term/regex_automaton.h"

#include <algorithm>
#include <string>
#include <unordered_map>

#include "query/multi_term/regex_syntax.h"

namespace kest::query::multi_term {
namespace {

KestError too_complex() { return KestError::invalid_query("regexp too complex"); }

// ---- UTF-8 byte sequences of code point ranges.

struct ByteSequence {
  uint8_t length = 0;
  uint8_t lo[4] = {};
  uint8_t hi[4] = {};
};

uint8_t encode_utf8(char32_t c, uint8_t (&out)[4]) {
  if (c < 0x80) {
    out[0] = static_cast<uint8_t>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<uint8_t>(0xC0 | (c >> 6));
    out[1] = static_cast<uint8_t>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<uint8_t>(0xE0 | (c >> 12));
    out[1] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<uint8_t>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<uint8_t>(0xF0 | (c >> 18));
  out[1] = static_cast<uint8_t>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<uint8_t>(0x80 | (c & 0x3F));
  return 4;
}

// Splits [lo, hi] until every piece encodes as one sequence of byte ranges:
// the same length throughout, and every continuation byte free over its
// whole range once the bytes before it are fixed.
void utf8_sequences(char32_t lo, char32_t hi, std::vector<ByteSequence>& out) {
  for (const char32_t edge : {char32_t{0x7F}, char32_t{0x7FF}, char32_t{0xFFFF}}) {
    if (lo <= edge && hi > edge) {
      utf8_sequences(lo, edge, out);
      utf8_sequences(edge + 1, hi, out);
      return;
    }
  }
  for (uint32_t i = 1; i < 4; ++i) {
    const char32_t m = (char32_t{1} << (6 * i)) - 1;
    if ((lo & ~m) != (hi & ~m)) {
      if ((lo & m) != 0) {
        utf8_sequences(lo, lo | m, out);
        utf8_sequences((lo | m) + 1, hi, out);
        return;
      }
      if ((hi & m) != m) {
        utf8_sequences(lo, (hi & ~m) - 1, out);
        utf8_sequences(hi & ~m, hi, out);
        return;
      }
    }
  }
  ByteSequence s;
  s.length = encode_utf8(lo, s.lo);
  encode_utf8(hi, s.hi);
  out.push_back(s);
}

// Hashes a list of state ids (NFA kernels, split targets).
struct KernelHash {
  size_t operator()(const std::vector<uint32_t>& v) const noexcept {
    uint64_t h = 1469598103934665603ull;
    for (const uint32_t x : v) h = (h ^ x) * 1099511628211ull;
    return static_cast<size_t>(h);
  }
};

// ---- Thompson NFA over bytes.

struct NfaState {
  enum class Kind : uint8_t { Range, Split, Match, Start, End };
  Kind kind = Kind::Split;
  uint8_t lo = 0;
  uint8_t hi = 0;
  uint32_t next = 0;              // Range, Start, End
  std::vector<uint32_t> targets;  // Split (none: a state that matches nothing)
};

class NfaCompiler {
 public:
  Result<uint32_t> compile_root(const RegexNode& root) {
    NfaState match;
    match.kind = NfaState::Kind::Match;
    KEST_ASSIGN_OR_RETURN(uint32_t m, add(std::move(match)));
    return compile(root, m);
  }
  std::vector<NfaState> take() && { return std::move(states_); }

 private:
  Result<uint32_t> add(NfaState s) {
    if (states_.size() >= kMaxNfaStates) return too_complex();
    states_.push_back(std::move(s));
    return static_cast<uint32_t>(states_.size() - 1);
  }

  Result<uint32_t> range(uint8_t lo, uint8_t hi, uint32_t next) {
    // Equal transitions to the same state are one state: the classes' UTF-8
    // sequences share their continuation-byte suffixes.
    const uint64_t key = uint64_t{lo} | (uint64_t{hi} << 8) | (uint64_t{next} << 16);
    auto it = range_cache_.find(key);
    if (it != range_cache_.end()) return it->second;
    NfaState s;
    s.kind = NfaState::Kind::Range;
    s.lo = lo;
    s.hi = hi;
    s.next = next;
    KEST_ASSIGN_OR_RETURN(uint32_t id, add(std::move(s)));
    range_cache_.emplace(key, id);
    return id;
  }

  Result<uint32_t> split(std::vector<uint32_t> targets) {
    NfaState s;
    s.targets = std::move(targets);
    return add(std::move(s));
  }

  Result<uint32_t> compile_class(const CodePointRanges& ranges, uint32_t target) {
    std::vector<ByteSequence> sequences;
    for (const auto& [lo, hi] : ranges) utf8_sequences(lo, hi, sequences);
    if (sequences.empty()) return split({});
    return compile_sequences(sequences, 0, sequences.size(), 0, target);
  }

  // The sequences [begin, end), which agree on their first `depth` byte
  // ranges, as a trie: sequences sharing the next range share its state, so
  // a class of many ranges puts a handful of states, not one per range, in
  // front of each byte. (They come in code point order, so equal leading
  // ranges are adjacent, and they are disjoint, so the trie is deterministic.)
  Result<uint32_t> compile_sequences(const std::vector<ByteSequence>& sequences, size_t begin,
                                     size_t end, uint8_t depth, uint32_t target) {
    std::vector<uint32_t> heads;
    for (size_t i = begin; i < end;) {
      const uint8_t lo = sequences[i].lo[depth];
      const uint8_t hi = sequences[i].hi[depth];
      size_t j = i + 1;
      while (j < end && sequences[j].lo[depth] == lo && sequences[j].hi[depth] == hi) ++j;
      uint32_t next = target;
      if (depth + 1 < sequences[i].length) {
        KEST_ASSIGN_OR_RETURN(next, compile_sequences(sequences, i, j, depth + 1, target));
      }
      KEST_ASSIGN_OR_RETURN(const uint32_t r, range(lo, hi, next));
      heads.push_back(r);
      i = j;
    }
    if (heads.size() == 1) return heads.front();
    // Equal sets of transitions are one state, so equal subtrees collapse.
    auto it = split_cache_.find(heads);
    if (it != split_cache_.end()) return it->second;
    KEST_ASSIGN_OR_RETURN(const uint32_t id, split(heads));
    split_cache_.emplace(std::move(heads), id);
    return id;
  }

  Result<uint32_t> compile(const RegexNode& n, uint32_t target) {
    using K = RegexNode::Kind;
    switch (n.kind) {
      case K::Empty:
        return target;
      case K::Class:
        return compile_class(n.ranges, target);
      case K::Start:
      case K::End: {
        NfaState s;
        s.kind = n.kind == K::Start ? NfaState::Kind::Start : NfaState::Kind::End;
        s.next = target;
        return add(std::move(s));
      }
      case K::Concat: {
        uint32_t t = target;
        for (auto it = n.children.rbegin(); it != n.children.rend(); ++it) {
          KEST_ASSIGN_OR_RETURN(t, compile(*it, t));
        }
        return t;
      }
      case K::Alternate: {
        std::vector<uint32_t> heads;
        heads.reserve(n.children.size());
        for (const RegexNode& c : n.children) {
          KEST_ASSIGN_OR_RETURN(uint32_t h, compile(c, target));
          heads.push_back(h);
        }
        return split(std::move(heads));
      }
      case K::Repeat:
        return compile_repeat(n.children.front(), n.min, n.max, target);
    }
    return target;
  }

  Result<uint32_t> compile_repeat(const RegexNode& child, uint32_t min, uint32_t max,
                                  uint32_t target) {
    uint32_t t = target;
    if (max == kUnbounded) {
      KEST_ASSIGN_OR_RETURN(const uint32_t loop, split({}));
      KEST_ASSIGN_OR_RETURN(const uint32_t body, compile(child, loop));
      states_[loop].targets = {body, target};
      t = loop;
    } else {
      for (uint32_t i = min; i < max; ++i) {
        KEST_ASSIGN_OR_RETURN(const uint32_t body, compile(child, t));
        KEST_ASSIGN_OR_RETURN(t, split({body, target}));
      }
    }
    for (uint32_t i = 0; i < min; ++i) {
      KEST_ASSIGN_OR_RETURN(t, compile(child, t));
    }
    return t;
  }

  std::vector<NfaState> states_;
  std::unordered_map<uint64_t, uint32_t> range_cache_;
  std::unordered_map<std::vector<uint32_t>, uint32_t, KernelHash> split_cache_;
};

}  // namespace

// Subset construction. A DFA state is the set of NFA states that read a
// byte, match or wait for the end of the term ("kernel"), reached by
// following every other state.
class DfaBuilder {
 public:
  DfaBuilder(std::vector<NfaState> nfa, RegexAutomaton& out)
      : nfa_(std::move(nfa)), out_(out), mark_(nfa_.size(), 0) {}

  Result<void> build(uint32_t nfa_start) {
    make_byte_classes();
    // The dead state: no NFA state at all.
    KEST_ASSIGN_OR_RETURN(const RegexAutomaton::State dead, intern({}, false));
    (void)dead;
    // The entry is a state of its own: only there does "^" hold.
    std::vector<uint32_t> kernel;
    bool unused = false;
    KEST_TRY(closure({nfa_start}, true, false, kernel, unused));
    KEST_ASSIGN_OR_RETURN(out_.start_, add_state(std::move(kernel), true));
    std::vector<std::vector<uint32_t>> buckets(out_.class_count_);
    for (size_t s = 1; s < kernels_.size(); ++s) {
      for (auto& b : buckets) b.clear();
      for (const uint32_t q : kernels_[s]) {
        const NfaState& st = nfa_[q];
        if (st.kind != NfaState::Kind::Range) continue;
        for (uint32_t c = out_.byte_class_[st.lo]; c <= out_.byte_class_[st.hi]; ++c) {
          buckets[c].push_back(st.next);
        }
        if (++steps_ > kMaxConstructionSteps) return too_complex();
      }
      RegexAutomaton::State next = RegexAutomaton::kDead;
      for (uint32_t c = 0; c < out_.class_count_; ++c) {
        // A transition spanning many byte classes fills their buckets alike:
        // the state already found for the previous class serves again.
        if (c > 0 && buckets[c] == buckets[c - 1]) {
          out_.table_[s * out_.class_count_ + c] = next;
          continue;
        }
        next = RegexAutomaton::kDead;
        if (!buckets[c].empty()) {
          std::vector<uint32_t> k;
          KEST_TRY(closure(buckets[c], false, false, k, unused));
          KEST_ASSIGN_OR_RETURN(next, intern(std::move(k), false));
        }
        out_.table_[s * out_.class_count_ + c] = next;
      }
    }
    prune_dead_ends();
    return ok();
  }

 private:
  void make_byte_classes() {
    bool edge[257] = {};
    for (const NfaState& s : nfa_) {
      if (s.kind != NfaState::Kind::Range) continue;
      edge[s.lo] = true;
      edge[s.hi + 1] = true;
    }
    uint32_t c = 0;
    for (uint32_t b = 0; b < 256; ++b) {
      if (b > 0 && edge[b]) ++c;
      out_.byte_class_[b] = static_cast<uint8_t>(c);
    }
    out_.class_count_ = c + 1;
  }

  // The kernel reached from seeds; reaches_match tells whether a Match state
  // was reached. "^" passes only at the start of the term, "$" only at its end.
  Result<void> closure(const std::vector<uint32_t>& seeds, bool at_start, bool at_end,
                       std::vector<uint32_t>& kernel, bool& reaches_match) {
    ++generation_;
    reaches_match = false;
    stack_.assign(seeds.begin(), seeds.end());
    while (!stack_.empty()) {
      const uint32_t q = stack_.back();
      stack_.pop_back();
      if (mark_[q] == generation_) continue;
      mark_[q] = generation_;
      if (++steps_ > kMaxConstructionSteps) return too_complex();
      const NfaState& s = nfa_[q];
      switch (s.kind) {
        case NfaState::Kind::Range:
          kernel.push_back(q);
          break;
        case NfaState::Kind::Match:
          kernel.push_back(q);
          reaches_match = true;
          break;
        case NfaState::Kind::Split:
          for (auto it = s.targets.rbegin(); it != s.targets.rend(); ++it) stack_.push_back(*it);
          break;
        case NfaState::Kind::Start:
          if (at_start) stack_.push_back(s.next);
          break;
        case NfaState::Kind::End:
          if (at_end) {
            stack_.push_back(s.next);
          } else {
            kernel.push_back(q);
          }
          break;
      }
    }
    std::sort(kernel.begin(), kernel.end());
    return ok();
  }

  Result<RegexAutomaton::State> add_state(std::vector<uint32_t> kernel, bool at_start) {
    const size_t id = kernels_.size();
    if (id >= kMaxDfaStates ||
        (id + 1) * out_.class_count_ * sizeof(RegexAutomaton::State) > kMaxDfaTableBytes) {
      return too_complex();
    }
    // The state accepts when the end of the term, read here, reaches a match.
    bool accepting = false;
    std::vector<uint32_t> ends;
    for (const uint32_t q : kernel) {
      if (nfa_[q].kind == NfaState::Kind::Match) accepting = true;
      if (nfa_[q].kind == NfaState::Kind::End) ends.push_back(q);
    }
    if (!accepting && !ends.empty()) {
      std::vector<uint32_t> unused;
      KEST_TRY(closure(ends, at_start, true, unused, accepting));
    }
    kernels_.push_back(std::move(kernel));
    out_.accepting_.push_back(accepting ? 1 : 0);
    out_.table_.resize(kernels_.size() * out_.class_count_, RegexAutomaton::kDead);
    return static_cast<RegexAutomaton::State>(id);
  }

  Result<RegexAutomaton::State> intern(std::vector<uint32_t> kernel, bool at_start) {
    auto it = ids_.find(kernel);
    if (it != ids_.end()) return it->second;
    KEST_ASSIGN_OR_RETURN(RegexAutomaton::State id, add_state(kernel, at_start));
    ids_.emplace(std::move(kernel), id);
    return id;
  }

  // States from which no accepting state can be reached become the dead
  // state, so a walk gives up on them at once.
  void prune_dead_ends() {
    const size_t n = kernels_.size();
    const uint32_t k = out_.class_count_;
    std::vector<std::vector<uint32_t>> preds(n);
    for (size_t s = 0; s < n; ++s) {
      for (uint32_t c = 0; c < k; ++c) {
        const uint32_t t = out_.table_[s * k + c];
        if (preds[t].empty() || preds[t].back() != s) preds[t].push_back(static_cast<uint32_t>(s));
      }
    }
    std::vector<uint8_t> live(n, 0);
    std::vector<uint32_t> queue;
    for (size_t s = 0; s < n; ++s) {
      if (out_.accepting_[s] != 0) {
        live[s] = 1;
        queue.push_back(static_cast<uint32_t>(s));
      }
    }
    while (!queue.empty()) {
      const uint32_t s = queue.back();
      queue.pop_back();
      for (const uint32_t p : preds[s]) {
        if (live[p] == 0) {
          live[p] = 1;
          queue.push_back(p);
        }
      }
    }
    for (uint32_t& t : out_.table_) {
      if (live[t] == 0) t = RegexAutomaton::kDead;
    }
    if (live[out_.start_] == 0) out_.start_ = RegexAutomaton::kDead;
  }

  std::vector<NfaState> nfa_;
  RegexAutomaton& out_;
  std::vector<std::vector<uint32_t>> kernels_;
  std::unordered_map<std::vector<uint32_t>, RegexAutomaton::State, KernelHash> ids_;
  std::vector<uint32_t> mark_;
  std::vector<uint32_t> stack_;
  uint32_t generation_ = 0;
  uint64_t steps_ = 0;
};

Result<RegexAutomaton> RegexAutomaton::build(std::string_view pattern) {
  KEST_ASSIGN_OR_RETURN(RegexNode root, parse_regex(pattern));
  NfaCompiler compiler;
  KEST_ASSIGN_OR_RETURN(uint32_t start, compiler.compile_root(root));
  RegexAutomaton out;
  DfaBuilder builder(std::move(compiler).take(), out);
  KEST_TRY(builder.build(start));
  // Each state as stored in the table and handed out carries its accepting
  // flag, so that a walk learns it from the step's own load.
  const auto flagged = [&out](State t) {
    return out.accepting_[t] != 0 ? t | kAcceptingFlag : t;
  };
  for (State& t : out.table_) t = flagged(t);
  out.start_ = flagged(out.start_);
  return out;
}

bool RegexAutomaton::matches(std::string_view text) const noexcept {
  State s = start_;
  for (const char c : text) {
    s = step(s, static_cast<uint8_t>(c));
    if (s == kDead) return false;
  }
  return accepts(s);
}

}  // namespace kest::query::multi_term
