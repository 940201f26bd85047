// The order the places of a phrase are walked in: cheapest first, places of
// equal cost in query order, for phrases short and long.

#include "query/phrase/slots.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "positional_index.h"
#include "segment/segment_reader.h"

namespace kest::query::positional {
namespace {

using testing::PositionalDoc;
using testing::PositionalIndex;

// Each round gives slot i the random word at query offset i and runs order_by_cost. It then checks
// the offsets against a stable sort by word index. That is the cost order, because a word's cost
// is its index plus one.
TEST(OrderByCost, CheapestFirstAndStableAcrossLengths) {
  // Word w<k> is in the first k + 1 documents: its cost is k + 1.
  constexpr int kWords = 6;
  std::vector<PositionalDoc> docs;
  for (int d = 0; d < kWords; ++d) {
    std::string body;
    // Document d holds w<d> to w<5>, so w<k> is in documents 0 to k; for example w2 is in
    // documents 0, 1 and 2.
    for (int k = d; k < kWords; ++k) body += "w" + std::to_string(k) + " ";
    docs.push_back({body, std::nullopt});
  }
  PositionalIndex index({docs});
  const segment::SegmentReader& reader = index.reader(0);
  auto list = [&](int k) {
    const std::string term = "w" + std::to_string(k);
    return *reader.postings_bytes(*reader.term_state(testing::kBody, as_bytes(term)).value())
                .value();
  };

  // A fixed seed makes each failing length and round reproducible.
  std::mt19937 rng(11);
  // Lengths on both sides of the short-phrase path, with many equal costs.
  for (size_t length : {0, 1, 2, 3, 5, 8, 15, 16, 17, 24, 40}) {
    for (int round = 0; round < 8; ++round) {
      std::vector<int> words(length);
      // Only six words exist, so every length above six repeats a cost and checks that ties keep
      // query order.
      for (int& w : words) w = static_cast<int>(rng() % kWords);
      std::vector<Slot> slots;
      for (size_t i = 0; i < length; ++i) {
        std::vector<PositionalPostings> walks;
        ASSERT_TRUE(PositionalPostings::open_back(walks, list(words[i])));
        slots.emplace_back(std::move(walks), static_cast<uint32_t>(i));
      }
      order_by_cost(slots);

      std::vector<uint32_t> expected(length);
      for (size_t i = 0; i < length; ++i) expected[i] = static_cast<uint32_t>(i);
      std::stable_sort(expected.begin(), expected.end(),
                       [&](uint32_t a, uint32_t b) { return words[a] < words[b]; });
      std::vector<uint32_t> got;
      for (const Slot& s : slots) {
        got.push_back(s.offset());
        // The slot's offset leads back to the word drawn for it, whose document count is its
        // expected cost.
        EXPECT_EQ(s.cost(), static_cast<uint64_t>(words[s.offset()] + 1));
      }
      EXPECT_EQ(got, expected) << "length " << length << " round " << round;
    }
  }
}

// A failed open_back, on a missing list or on bytes it cannot read, must return false and leave
// the walk opened earlier where it was.
TEST(OrderByCost, OpenBackLeavesTheWalksAsTheyWereWhenNoneOpens) {
  PositionalIndex index({{PositionalDoc("a b")}});
  const segment::SegmentReader& reader = index.reader(0);
  const auto a = *reader.postings_bytes(*reader.term_state(testing::kBody, as_bytes("a")).value())
                      .value();
  std::vector<PositionalPostings> walks;
  ASSERT_TRUE(PositionalPostings::open_back(walks, a));
  EXPECT_FALSE(PositionalPostings::open_back(walks, std::nullopt));
  const std::vector<uint8_t> junk = {0xff, 0xff, 0xff};
  EXPECT_FALSE(PositionalPostings::open_back(walks, std::span<const uint8_t>(junk)));
  ASSERT_EQ(walks.size(), 1u);
  // The index holds one document, so the kept walk sits on document 0 and is exhausted after it.
  EXPECT_EQ(walks[0].doc(), 0u);
  EXPECT_EQ(walks[0].next(), kNoMoreDocs);
}

}  // namespace
}  // namespace kest::query::positional
