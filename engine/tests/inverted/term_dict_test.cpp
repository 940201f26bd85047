#include "inverted/term_dict.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "inverted/transducer/crc32c.h"
#include "inverted/transducer/term_dict_builder.h"
#include "support/test_support.h"

namespace kest::inverted::term_dict {
namespace {

using kest::testing::from_hex;
using kest::testing::to_hex;
using Model = std::map<std::string, uint64_t>;

std::vector<uint8_t> build(const Model& keys) {
  TermDictBuilder builder;
  for (const auto& [term, output] : keys) builder.add(term, output);
  return std::move(builder).finish();
}

std::vector<TermEntry> walk_all(TermWalk walk) {
  std::vector<TermEntry> out;
  while (walk.next().value()) {
    out.push_back({std::string(as_chars(walk.term())), walk.output()});
  }
  return out;
}

std::vector<TermEntry> entries(const Model& m) {
  std::vector<TermEntry> out;
  for (const auto& [k, v] : m) out.push_back({k, v});
  return out;
}

// The node bytes between the header and the footer.
std::string nodes_hex(const std::vector<uint8_t>& dict) {
  return to_hex(std::vector<uint8_t>(dict.begin() + 16, dict.end() - 20));
}

TEST(TermDictGolden, EmptyDictionary) {
  const auto bytes = build({});
  EXPECT_EQ(bytes, from_hex("0300000000000000 0000000000000000 000000 0000000000000000"
                            "1200000000000000 546b2d0f"));
  EXPECT_EQ(TermDict().bytes().size(), 39u);
  EXPECT_TRUE(std::ranges::equal(TermDict().bytes(), bytes));
  const TermDict dict = TermDict::open(bytes).value();
  EXPECT_EQ(dict.get("").value(), std::nullopt);
  EXPECT_EQ(dict.get("a").value(), std::nullopt);
  EXPECT_TRUE(walk_all(dict.walk()).empty());
}

TEST(TermDictGolden, OnlyTheEmptyTerm) {
  const auto bytes = build({{"", 0}});
  EXPECT_EQ(bytes, from_hex("0300000000000000 0000000000000000 0100000000000000"
                            "0000000000000000 c4679536"));
  const TermDict dict = TermDict::open(bytes).value();
  EXPECT_EQ(dict.root_address(), 0u);
  EXPECT_EQ(dict.get("").value(), std::optional<uint64_t>(0));
  EXPECT_EQ(dict.get("x").value(), std::nullopt);
  EXPECT_EQ(walk_all(dict.walk()), (std::vector<TermEntry>{{"", 0}}));
}

TEST(TermDictGolden, TwoOneByteTerms) {
  const auto bytes = build({{"a", 0}, {"b", 7}});
  EXPECT_EQ(bytes, from_hex("0300000000000000 0000000000000000 07 00 00 00 62 61 11 02"
                            "0200000000000000 1700000000000000 873482ca"));
  const TermDict dict = TermDict::open(bytes).value();
  EXPECT_EQ(dict.key_count(), 2u);
  EXPECT_EQ(dict.get("b").value(), std::optional<uint64_t>(7));
  EXPECT_EQ(dict.get("a").value(), std::optional<uint64_t>(0));
  EXPECT_EQ(dict.get("ab").value(), std::nullopt);
  EXPECT_EQ(dict.stored_checksum(),
            transducer::mask_crc(transducer::crc32c(std::span(bytes).first(bytes.size() - 4))));
}

TEST(TermDictGolden, NodeKindsAndCommonInputs) {
  struct Case {
    const char* name;
    Model keys;
    std::string nodes;  // hex of every node, lowest address first
  };
  const Case cases[] = {
      // One transition to the empty final node: kind 2, delta 0, no output.
      {"common input in the state byte", {{"t", 0}}, "00 10 81"},
      {"input byte stored", {{"Z", 0}}, "00 10 5a 80"},
      {"non-ascii input stored", {{"\xc3", 0}}, "00 10 c3 80"},
      // The root points at the node written just before it: kind 1.
      {"to previous, common", {{"tt", 0}}, "00 10 81 c1"},
      {"to previous, stored", {{"ZZ", 0}}, "00 10 5a 80 5a c0"},
      // An output forbids kind 1: kind 2 with a one-byte output and delta 1.
      {"one transition with output", {{"tt", 5}}, "00 10 81 05 01 11 81"},
      // Final node with a transition and an output: kind 3.
      {"final with transition", {{"", 3}, {"e", 9}}, "03 09 00 65 11 41"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = build(c.keys);
    EXPECT_EQ(nodes_hex(bytes), to_hex(from_hex(c.nodes)));
    const TermDict dict = TermDict::open(bytes).value();
    for (const auto& [term, output] : c.keys) {
      EXPECT_EQ(dict.get(term).value(), std::optional<uint64_t>(output)) << term;
    }
    EXPECT_EQ(walk_all(dict.walk()), entries(c.keys));
  }
}

Model single_bytes(unsigned count, uint64_t step) {
  Model keys;
  for (unsigned i = 0; i < count; ++i) {
    keys[std::string(1, static_cast<char>(i * (256 / count)))] = i * step;
  }
  return keys;
}

TEST(TermDictGolden, WideNodesCarryATransitionIndex) {
  // A root of n transitions, each to the empty final node, outputs 0..n-1:
  // n outputs, n deltas, n inputs, sizes and state, plus the index above 32.
  for (unsigned n : {32u, 33u, 64u, 256u}) {
    SCOPED_TRACE(n);
    const Model keys = single_bytes(n, 1);
    const auto bytes = build(keys);
    const size_t index = n > 32 ? 256 : 0;
    const size_t count_byte = n > 63 ? 1 : 0;
    EXPECT_EQ(bytes.size(), 36 + 3 * n + 2 + count_byte + index);
    const TermDict dict = TermDict::open(bytes).value();
    const size_t root = dict.root_address();
    if (n == 256) {
      EXPECT_EQ(bytes[root], 0x00);      // count does not fit the state byte
      EXPECT_EQ(bytes[root - 1], 0x01);  // 1 stands for 256
    } else if (n == 64) {
      EXPECT_EQ(bytes[root], 0x00);
      EXPECT_EQ(bytes[root - 1], 64);
    } else {
      EXPECT_EQ(bytes[root], n);
    }
    if (index != 0) {
      // The index sits below the sizes byte (and count byte): byte b holds the
      // ascending position of the transition on b, or 255.
      const size_t index_end = root - 1 - count_byte;  // sizes byte
      const uint8_t* idx = bytes.data() + index_end - 256;
      unsigned position = 0;
      for (unsigned b = 0; b < 256; ++b) {
        const bool present = keys.contains(std::string(1, static_cast<char>(b)));
        EXPECT_EQ(idx[b], present ? position++ : 255) << b;
      }
    }
    for (const auto& [term, output] : keys) {
      EXPECT_EQ(dict.get(term).value(), std::optional<uint64_t>(output));
    }
    // A miss at a node holding a label UTF-8 never holds reads as that
    // damage: at the root, where 0x01 is not a key.
    bool damaged = !keys.contains("\x01");
    if (damaged) {
      damaged = std::any_of(keys.begin(), keys.end(), [](const auto& k) {
        return never_in_utf8(static_cast<uint8_t>(k.first[0]));
      });
    }
    const auto missed = dict.get("\x01\x01");
    if (!damaged) {
      EXPECT_EQ(missed.value(), std::nullopt);
    } else {
      ASSERT_FALSE(missed.has_value());
      EXPECT_EQ(missed.error().message(), "invalid UTF-8 in term dictionary");
    }
    // A walk reads the keys up to the first byte UTF-8 never holds, and
    // stops there as damage.
    std::vector<TermEntry> walked;
    TermWalk walk = dict.walk();
    Result<bool> more = walk.next();
    for (; more.has_value() && *more; more = walk.next()) {
      walked.push_back({std::string(as_chars(walk.term())), walk.output()});
    }
    std::vector<TermEntry> text;
    for (const TermEntry& e : entries(keys)) {
      if (never_in_utf8(static_cast<uint8_t>(e.term[0]))) break;
      text.push_back(e);
    }
    EXPECT_EQ(walked, text);
    EXPECT_EQ(more.has_value(), text.size() == keys.size());
  }
}

TEST(TermDict, OpenRejectsDamagedFrames) {
  const auto good = build({{"a", 0}, {"b", 7}});
  for (size_t n = 1; n < 36; ++n) {
    auto dict = TermDict::open(std::span(good).first(n));
    ASSERT_FALSE(dict) << n;
    EXPECT_EQ(dict.error().kind(), ErrorKind::IndexCorrupted);
    EXPECT_EQ(dict.error().message(), "invalid FST data in term dictionary");
  }
  for (uint8_t version : std::initializer_list<uint8_t>{0, 4, 0xff}) {
    auto bytes = good;
    bytes[0] = version;
    EXPECT_FALSE(TermDict::open(bytes)) << int{version};
  }
  auto root_zero = good;  // root address 0 outside a 36-byte dictionary
  std::fill(root_zero.end() - 12, root_zero.end() - 4, 0);
  EXPECT_FALSE(TermDict::open(root_zero));
  auto root_beyond = good;
  root_beyond[root_beyond.size() - 12] = 0x30;
  EXPECT_FALSE(TermDict::open(root_beyond));
  EXPECT_TRUE(TermDict::open({}).has_value());
}

TEST(TermDict, ReadsOlderVersionsWithoutChecksum) {
  // Version 2: the same nodes, a 16-byte footer without checksum.
  const auto v3 = build({{"a", 0}, {"b", 7}});
  std::vector<uint8_t> v2(v3.begin(), v3.end() - 4);
  v2[0] = 2;
  const TermDict dict = TermDict::open(v2).value();
  EXPECT_EQ(dict.version(), 2u);
  EXPECT_EQ(dict.stored_checksum(), 0u);
  EXPECT_EQ(dict.get("b").value(), std::optional<uint64_t>(7));
}

TEST(TermDict, PrefixWalks) {
  const Model keys = {{"car", 10}, {"card", 20}, {"care", 30}, {"cat", 40}, {"dog", 50}};
  const auto bytes = build(keys);
  const TermDict dict = TermDict::open(bytes).value();
  struct Case {
    const char* prefix;
    std::vector<TermEntry> expected;
  };
  const Case cases[] = {
      {"car", {{"car", 10}, {"card", 20}, {"care", 30}}},
      {"ca", {{"car", 10}, {"card", 20}, {"care", 30}, {"cat", 40}}},
      {"cb", {}},
      {"d", {{"dog", 50}}},
      {"dogs", {}},
      {"", entries(keys)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    EXPECT_EQ(dict.prefix_iter(c.prefix).value(), c.expected);
  }
}

// A label that UTF-8 text never holds ends every walk that steps on it; a
// walk that never reaches it, or a term that only its decoding shows to be
// misformed, reads on as bytes.
TEST(TermDict, WalksStopAtALabelUtf8NeverHolds) {
  const Model keys = {{"ok", 1}, {"\xff\xfe", 2}};
  const auto bytes = build(keys);
  const TermDict dict = TermDict::open(bytes).value();
  TermWalk walk = dict.walk();
  ASSERT_TRUE(walk.next().value());
  auto next = walk.next();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().message(), "invalid UTF-8 in term dictionary");
  auto text = dict.prefix_iter("");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "invalid UTF-8 in term dictionary");
  EXPECT_EQ(dict.prefix_iter("o").value(), (std::vector<TermEntry>{{"ok", 1}}));
  // A lookup that misses at a node has compared its byte with every label
  // there: the damaged one may be the byte it looked for. One that misses
  // below, or finds its term, never met it.
  EXPECT_EQ(dict.get("ok").value(), std::optional<uint64_t>(1));
  EXPECT_EQ(dict.get("oz").value(), std::nullopt);
  // The empty term ends at the root, not final, without a comparison.
  EXPECT_EQ(dict.get("").value(), std::nullopt);
  const auto missed = dict.get("x");
  ASSERT_FALSE(missed);
  EXPECT_EQ(missed.error().message(), "invalid UTF-8 in term dictionary");
  auto missed_prefix = dict.prefix_iter("x");
  ASSERT_FALSE(missed_prefix);
  EXPECT_EQ(missed_prefix.error().message(), "invalid UTF-8 in term dictionary");

  for (const uint8_t label : std::initializer_list<uint8_t>{0xC0, 0xC1, 0xF5, 0xFF}) {
    SCOPED_TRACE(int{label});
    const Model one = {{"a", 1}, {std::string("b") + static_cast<char>(label), 2}};
    const auto held = build(one);
    const TermDict d = TermDict::open(held).value();
    const auto everything = [](uint64_t) -> Result<void> { return ok(); };
    struct AnyTerm {
      int entry_state() const { return 0; }
      int step(int s, uint8_t) const { return s + 1; }
      bool accepts(int) const { return true; }
      bool viable(int) const { return true; }
    };
    const Result<void> visited = visit_automaton_outputs(d, AnyTerm{}, everything);
    ASSERT_FALSE(visited.has_value());
    EXPECT_EQ(visited.error().message(), "invalid UTF-8 in term dictionary");
  }
  // 0x80 alone is misformed, but text holds it inside a character.
  const Model cont = {{"a\x80", 1}};
  const auto cont_bytes = build(cont);
  EXPECT_EQ(walk_all(TermDict::open(cont_bytes).value().walk()).size(), 1u);
}

// Accepts exactly a given set of terms: its states are the nodes of a trie,
// state 0 the dead state.
class SetAutomaton {
 public:
  explicit SetAutomaton(const std::vector<std::string>& terms) : nodes_(2) {
    for (const std::string& t : terms) {
      uint32_t s = 1;
      for (const char ch : t) {
        const auto c = static_cast<unsigned char>(ch);
        if (nodes_[s].next[c] == 0) {
          nodes_[s].next[c] = static_cast<uint32_t>(nodes_.size());
          nodes_.emplace_back();
        }
        s = nodes_[s].next[c];
      }
      nodes_[s].accept = true;
    }
  }
  uint32_t entry_state() const { return 1; }
  uint32_t step(uint32_t s, uint8_t b) const { return s == 0 ? 0 : nodes_[s].next[b]; }
  bool accepts(uint32_t s) const { return s != 0 && nodes_[s].accept; }
  bool viable(uint32_t s) const { return s != 0; }

 private:
  struct Node {
    std::array<uint32_t, 256> next{};
    bool accept = false;
  };
  std::vector<Node> nodes_;
};

// Terms that contain a byte pattern; never dead, so nothing is pruned. The
// state is how much of the pattern has been matched (pattern.size() = found),
// stepped by a table built the brute-force way.
class ContainsAutomaton {
 public:
  explicit ContainsAutomaton(std::string pattern)
      : pattern_(std::move(pattern)), table_(pattern_.size() + 1) {
    for (size_t s = 0; s <= pattern_.size(); ++s) {
      for (unsigned b = 0; b < 256; ++b) {
        if (s == pattern_.size()) {
          table_[s][b] = s;
          continue;
        }
        // The longest pattern prefix that is a suffix of what was read.
        const std::string seen = pattern_.substr(0, s) + static_cast<char>(b);
        size_t k = std::min(seen.size(), pattern_.size());
        while (k > 0 && seen.compare(seen.size() - k, k, pattern_, 0, k) != 0) --k;
        table_[s][b] = k;
      }
    }
  }
  size_t entry_state() const { return 0; }
  size_t step(size_t s, uint8_t b) const { return table_[s][b]; }
  bool accepts(size_t s) const { return s == pattern_.size(); }
  bool viable(size_t) const { return true; }

 private:
  std::string pattern_;
  std::vector<std::array<size_t, 256>> table_;
};

// Terms of at most `max_len` bytes starting with a byte in [lo, hi]; dead
// (state -1) otherwise. The state is a struct, to show any copyable type works.
struct BoundedState {
  int len = 0;
  bool dead = false;
};
class BoundedAutomaton {
 public:
  BoundedAutomaton(int max_len, uint8_t lo, uint8_t hi) : max_(max_len), lo_(lo), hi_(hi) {}
  BoundedState entry_state() const { return {}; }
  BoundedState step(BoundedState s, uint8_t b) const {
    if (s.dead || s.len + 1 > max_ || (s.len == 0 && (b < lo_ || b > hi_))) return {0, true};
    return {s.len + 1, false};
  }
  bool accepts(BoundedState s) const { return !s.dead && s.len > 0; }
  bool viable(BoundedState s) const { return !s.dead; }

 private:
  int max_;
  uint8_t lo_, hi_;
};

template <typename A>
bool runs_to_accept(const A& a, const std::string& term) {
  auto s = a.entry_state();
  for (const char c : term) s = a.step(s, static_cast<uint8_t>(c));
  return a.accepts(s);
}

template <typename A>
std::vector<TermEntry> model_accepted(const Model& keys, const A& a) {
  std::vector<TermEntry> out;
  for (const auto& [k, v] : keys) {
    if (runs_to_accept(a, k)) out.push_back({k, v});
  }
  return out;
}

// The outputs-only walk: the outputs of the accepted terms, in term order.
template <typename A>
std::vector<uint64_t> walked_outputs(const TermDict& dict, const A& a) {
  std::vector<uint64_t> out;
  EXPECT_TRUE(visit_automaton_outputs(dict, a, [&out](uint64_t output) -> Result<void> {
                out.push_back(output);
                return ok();
              }).has_value());
  return out;
}

template <typename A>
std::vector<uint64_t> model_outputs(const Model& keys, const A& a) {
  std::vector<uint64_t> out;
  for (const TermEntry& e : model_accepted(keys, a)) out.push_back(e.output);
  return out;
}

// Random UTF-8 terms with shared prefixes, as a field's vocabulary has.
Model random_vocabulary(std::mt19937_64& rng, size_t n) {
  static const char* kPieces[] = {"a", "b", "c", "e", "t", "s", "th", "ing", "tion", "re",
                                  "\xc3\xa9", "\xe4\xb8\xad", "\xf0\x9f\x98\x80", "Z", "0", "9",
                                  "-", "_", "q", "x"};
  Model keys;
  uint64_t output = 0;
  std::vector<std::string> made;
  while (keys.size() < n) {
    std::string t;
    if (!made.empty() && rng() % 3 == 0) {  // extend or cut an earlier term
      t = made[rng() % made.size()];
      t.resize(rng() % (t.size() + 1));
      while (!t.empty() && (static_cast<uint8_t>(t.back()) & 0xc0) != 0) {
        t.pop_back();  // never cut a character in two
      }
    }
    const size_t pieces = 1 + rng() % 6;
    for (size_t i = 0; i < pieces; ++i) t += kPieces[rng() % std::size(kPieces)];
    if (keys.emplace(t, 0).second) made.push_back(t);
  }
  for (auto& [k, v] : keys) {  // outputs rise with the terms, as postings offsets do
    output += 1 + rng() % (rng() % 10 == 0 ? 100000 : 40);
    v = output;
  }
  return keys;
}

TEST(TermDict, AnswersLikeAnOrderedMap) {
  constexpr size_t kTerms = 100000;
  for (uint64_t seed : kest::testing::test_seeds(1)) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    const Model keys = random_vocabulary(rng, kTerms);
    const auto bytes = build(keys);
    const TermDict dict = TermDict::open(bytes).value();
    EXPECT_EQ(dict.key_count(), keys.size());

    for (const auto& [term, output] : keys) {
      ASSERT_EQ(dict.get(term).value(), std::optional<uint64_t>(output)) << term;
      const std::string absent = term + "\x01";
      ASSERT_EQ(dict.get(absent).value(), std::nullopt);
    }
    EXPECT_EQ(walk_all(dict.walk()), entries(keys));

    std::vector<std::string> prefixes = {"", "t", "th", "zz", "\xc3", "\xc3\xa9"};
    for (int i = 0; i < 60; ++i) {
      auto it = keys.begin();
      std::advance(it, static_cast<long>(rng() % keys.size()));
      prefixes.push_back(it->first.substr(0, rng() % (it->first.size() + 1)));
    }
    for (const std::string& prefix : prefixes) {
      std::vector<TermEntry> expected;
      for (auto it = keys.lower_bound(prefix); it != keys.end() && it->first.starts_with(prefix);
           ++it) {
        expected.push_back({it->first, it->second});
      }
      ASSERT_EQ(dict.prefix_iter(prefix).value(), expected) << prefix;
    }

    std::vector<std::string> wanted;
    for (const auto& [k, v] : keys) {
      if (rng() % 50 == 0) wanted.push_back(k);
    }
    wanted.push_back("not in the dictionary");
    const SetAutomaton set(wanted);
    EXPECT_EQ(collect_automaton(dict, set).value(), model_accepted(keys, set));
    const ContainsAutomaton contains("tion");
    EXPECT_EQ(collect_automaton(dict, contains).value(), model_accepted(keys, contains));
    const BoundedAutomaton bounded(4, 'a', 'e');
    EXPECT_EQ(collect_automaton(dict, bounded).value(), model_accepted(keys, bounded));
    EXPECT_EQ(walked_outputs(dict, contains), model_outputs(keys, contains));
  }
}

TEST(TermDict, AutomatonSeesTheEmptyTermFirst) {
  const Model keys = {{"", 4}, {"a", 5}};
  const auto bytes = build(keys);
  const TermDict dict = TermDict::open(bytes).value();
  const BoundedAutomaton none(0, 'a', 'a');
  EXPECT_TRUE(collect_automaton(dict, none).value().empty());
  const ContainsAutomaton everything("");
  EXPECT_EQ(collect_automaton(dict, everything).value(), entries(keys));
}

// The automaton walk against a brute-force filter over every term, on small
// dictionaries that reach each path of the walk: no key, one key, a chain of
// one-transition nodes (followed without a frame), final nodes with one
// transition, multi-byte characters, wide nodes, and outputs of every packed
// width up to 8 bytes (read near the end of the node region too, where the
// root lies).
TEST(TermDict, AutomatonWalksEqualABruteForceFilter) {
  const std::string wide_run(300, 'w');
  Model wide;
  for (int b = 1; b < 128; b += 3) wide[std::string(1, static_cast<char>(b)) + "x"] = uint64_t(b) << 40;
  const Model dictionaries[] = {
      {},
      {{"tion", 7}},
      {{"\xe6\x97\xa5\xe6\x9c\xac", uint64_t{1} << 63}},
      {{"a", 1}, {"ab", 2}, {"abc", 3}, {"abcd", 4}},
      {{"nation", 10}, {"nations", 0xffffff}, {"station", 0x1'0000'0000}, {"stations", 12},
       {"tion", UINT64_MAX - 5}, {"xtion", 0x12'3456'789a}},
      {{"caf\xc3\xa9", 5}, {"caf\xc3\xa9tion", 6}, {"cafe", 7}, {"\xc3\xa9tion", 8},
       {wide_run + "tion", 9}, {wide_run, 10}},
      wide,
  };
  std::vector<std::string> some;
  for (const Model& keys : dictionaries) {
    for (const auto& [k, v] : keys) some.push_back(k);
  }
  const SetAutomaton set(some);
  const ContainsAutomaton contains("tion");
  const ContainsAutomaton everything("");
  const BoundedAutomaton bounded(4, 'a', 'x');
  for (const Model& keys : dictionaries) {
    SCOPED_TRACE(keys.size());
    const auto bytes = build(keys);
    const TermDict dict = TermDict::open(bytes).value();
    EXPECT_EQ(collect_automaton(dict, everything).value(), entries(keys));
    EXPECT_EQ(collect_automaton(dict, set).value(), model_accepted(keys, set));
    EXPECT_EQ(collect_automaton(dict, contains).value(), model_accepted(keys, contains));
    EXPECT_EQ(collect_automaton(dict, bounded).value(), model_accepted(keys, bounded));
    EXPECT_EQ(walked_outputs(dict, everything), model_outputs(keys, everything));
    EXPECT_EQ(walked_outputs(dict, contains), model_outputs(keys, contains));
    EXPECT_EQ(walked_outputs(dict, set), model_outputs(keys, set));
  }
}

TEST(TermDict, SharesEqualSuffixes) {
  // Many terms with one common suffix: sharing keeps the dictionary far
  // smaller than the terms themselves.
  Model keys;
  for (uint64_t i = 0; i < 2000; ++i) keys["k" + std::to_string(10000 + i) + "_suffix_shared"] = i;
  const auto bytes = build(keys);
  size_t raw = 0;
  for (const auto& [k, v] : keys) raw += k.size();
  EXPECT_LT(bytes.size(), raw / 4);
  EXPECT_EQ(walk_all(TermDict::open(bytes).value().walk()), entries(keys));
}

// Long terms, and terms that branch off a long term at its start, in its
// middle and at its end: the builder holds a long term's tail as implied
// nodes until a later term branches off it or it is frozen.
TEST(TermDict, LongTermsAndBranchesAnywhereInThem) {
  const std::string run(20000, 'a');
  const Model keys = {{"", 1},
                      {run, 2},
                      {run + "b", 3},
                      {run.substr(0, 7000) + "b", 4},
                      {run.substr(0, 7000) + "b" + run, 5},
                      {run.substr(0, 7000) + "c", 6},
                      {"b" + run, 7},
                      {"c", 8}};
  const auto bytes = build(keys);
  const TermDict dict = TermDict::open(bytes).value();
  EXPECT_EQ(dict.key_count(), keys.size());
  for (const auto& [term, output] : keys) {
    ASSERT_EQ(dict.get(term).value(), std::optional<uint64_t>(output)) << term.size();
  }
  EXPECT_EQ(dict.get(run.substr(0, 7000)).value(), std::nullopt);
  EXPECT_EQ(dict.get(run + "a").value(), std::nullopt);
  EXPECT_EQ(walk_all(dict.walk()), entries(keys));
}

// The sharing table makes its buckets as nodes land in them and becomes
// whole past a few hundred; the nodes it shares, and so the bytes, are those
// of a table that was whole from the start (size and checksum recorded from
// such a builder). Views of stable terms (add_stable) write the same bytes
// as copies, a long term among them included.
TEST(TermDictBuilder, SharingTableAndTermViewsKeepTheBytes) {
  std::mt19937_64 rng(18);
  Model keys;
  const char alphabet[] = "abcdeilmnorstuxyz";
  while (keys.size() < 30000) {
    std::string t;
    const size_t len = 1 + rng() % 12;
    for (size_t i = 0; i < len; ++i) t += alphabet[rng() % (sizeof(alphabet) - 1)];
    keys.emplace(t, rng() % 100000);
  }
  const auto bytes = build(keys);
  EXPECT_EQ(bytes.size(), 334317u);
  EXPECT_EQ(TermDict::open(bytes).value().stored_checksum(), 0xf9870ec2u);

  keys[std::string(5000, 'q')] = 1;
  keys[std::string(5000, 'q') + "r"] = 2;
  TermDictBuilder viewing(16);
  for (const auto& [term, output] : keys) viewing.add_stable(term, output);
  EXPECT_EQ(std::move(viewing).finish(), build(keys));
}

TEST(TermDictBuilder, RefusesUnsortedTerms) {
  TermDictBuilder builder;
  builder.add("b", 1);
  EXPECT_THROW(builder.add("a", 2), InternalError);
  EXPECT_THROW(builder.add("b", 2), InternalError);
}

}  // namespace
}  // namespace kest::inverted::term_dict
