/*
 * Checks that TermStreamUnion merges several term-dictionary walks into one ascending run of
 * terms, each reported once with the output of every stream that holds it, against a std::map
 * model built from the same random sources. A second test corrupts one dictionary and expects the
 * union to report IndexCorrupted and then end.
 */
#include "inverted/term_stream_union.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "inverted/transducer/term_dict_builder.h"
#include "support/test_support.h"

namespace kest::inverted::term_dict {
namespace {

using Outputs = std::vector<TermStreamUnion::StreamOutput>;

std::vector<uint8_t> build(const std::map<std::string, uint64_t>& keys) {
  TermDictBuilder builder;
  for (const auto& [term, output] : keys) builder.add(term, output);
  return std::move(builder).finish();
}

TEST(TermStreamUnion, YieldsEachTermOnceWithEveryStreamHoldingIt) {
  for (uint64_t seed : kest::testing::test_seeds(3)) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    std::vector<std::map<std::string, uint64_t>> sources(4);
    for (int i = 0; i < 3000; ++i) {
      const std::string term = "t" + std::to_string(rng() % 2000);
      // Every fifth iteration writes to stream 0 and the rest to a random stream. For example, i =
      // 0, 5 and 10 all land in stream 0. With only 2000 distinct terms, many terms appear in
      // several streams. A term drawn twice for one stream keeps its last output.
      sources[rng() % (i % 5 == 0 ? 1 : 4)][term] = rng() % 1000;  // stream 0 holds more
    }
    sources[2].clear();  // an empty stream among them
    std::vector<std::vector<uint8_t>> bytes;
    for (const auto& s : sources) bytes.push_back(build(s));
    std::vector<TermDict> dicts;
    std::vector<TermWalk> walks;
    for (const auto& b : bytes) walks.push_back(TermDict::open(b).value().walk());

    // The model maps each term to one entry per holding stream, in ascending stream order because
    // s ascends. The map's string order is the order the union must yield, so "t10" comes before
    // "t2".
    std::map<std::string, Outputs> model;
    for (uint32_t s = 0; s < sources.size(); ++s) {
      for (const auto& [term, output] : sources[s]) model[term].push_back({s, output});
    }
    TermStreamUnion u(std::move(walks));
    auto expected = model.begin();
    while (u.next().value()) {
      ASSERT_NE(expected, model.end());
      EXPECT_EQ(std::string(as_chars(u.term())), expected->first);
      Outputs got(u.outputs().begin(), u.outputs().end());
      // The union's output order is not fixed by this test, so outputs are sorted by stream before
      // comparison.
      std::ranges::sort(got, {}, &TermStreamUnion::StreamOutput::stream);
      EXPECT_EQ(got, expected->second);
      ++expected;
    }
    // Every model term must have been seen, and calling next after the end keeps returning false.
    EXPECT_EQ(expected, model.end());
    EXPECT_FALSE(u.next().value());
  }
}

TEST(TermStreamUnion, PassesAStreamsDamageOn) {
  auto good = build({{"a", 1}, {"b", 2}});
  auto bad = good;
  bad[16] = 0xff;  // the root's output run now points nowhere sensible
  bad[18] = 0x77;  // a delta beyond the dictionary
  std::vector<TermWalk> walks;
  walks.push_back(TermDict::open(good).value().walk());
  walks.push_back(TermDict::open(bad).value().walk());
  TermStreamUnion u(std::move(walks));
  bool failed = false;
  // The cap of ten calls keeps the loop finite. The two streams hold only "a" and "b", so a union
  // that never failed would end well before the cap.
  for (int i = 0; i < 10 && !failed; ++i) {
    auto r = u.next();
    if (!r) {
      failed = true;
      EXPECT_EQ(r.error().kind(), ErrorKind::IndexCorrupted);
    } else if (!*r) {
      break;
    }
  }
  EXPECT_TRUE(failed);
  // Once the damage is reported, the union yields nothing more.
  EXPECT_FALSE(u.next().value());
}

}  // namespace
}  // namespace kest::inverted::term_dict
