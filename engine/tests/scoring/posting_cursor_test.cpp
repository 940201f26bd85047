#include "scoring/posting_cursor.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "posting_lists.h"
#include "support/test_support.h"

namespace kest::search {
namespace {

using kest::testing::from_hex;
using testing::ListKind;
using testing::TestPosting;

struct Entry {
  DocId doc;
  uint32_t tf;
  bool operator==(const Entry&) const = default;
};

std::vector<Entry> read_all(std::span<const uint8_t> list) {
  PostingCursor c = PostingCursor::open(list);
  std::vector<Entry> out;
  DocId d;
  uint32_t tf;
  while (c.read(d, tf)) out.push_back({d, tf});
  return out;
}

std::vector<Entry> entries_of(const std::vector<TestPosting>& postings) {
  std::vector<Entry> out;
  for (const TestPosting& p : postings) out.push_back({p.doc, p.tf});
  return out;
}

// Postings of varied gaps (one and two varint bytes) and frequencies.
std::vector<TestPosting> make_postings(size_t n) {
  std::vector<TestPosting> out;
  DocId doc = 0;
  for (size_t i = 0; i < n; ++i) {
    out.push_back({doc, 1 + static_cast<uint32_t>(i % 5)});
    doc += 1 + static_cast<DocId>((i * 37) % 300);
  }
  return out;
}

TEST(PostingLists, TestEncodersReproduceTheFormatsGoldenBytes) {
  // Documents 0, 5 and 300 with tf 1, 2, 1 in a block-max list.
  EXPECT_EQ(testing::encode_block_max({{0, 1}, {5, 2}, {300, 1}}),
            from_hex("03000000 02 0100 2c010000 0200 0700 00 01 05 02 a702 01"));
  // Document 3 at positions 2 and 9, document 10 at position 0.
  EXPECT_EQ(testing::encode_positions({{3, 2, {2, 9}}, {10, 1, {0}}}),
            from_hex("02000000 03 03 02 02 07 07 01 00"));
}

TEST(PostingCursor, ReadsEveryLayoutFromItsDataStart) {
  const std::vector<TestPosting> postings = {{0, 1}, {5, 2}, {300, 1}, {301, 7}, {100000, 3}};
  const std::vector<Entry> expected = {{0, 1}, {5, 2}, {300, 1}, {301, 7}, {100000, 3}};
  for (ListKind kind : {ListKind::BlockMax, ListKind::Positions, ListKind::Plain}) {
    const std::vector<uint8_t> list = testing::encode(kind, postings);
    EXPECT_EQ(read_all(list), expected);
  }
}

// Sizes around the 128-posting block, where positions lists gain a block
// table and impacts before their data.
TEST(PostingCursor, ReadsEveryLayoutAcrossBlocks) {
  for (ListKind kind : {ListKind::BlockMax, ListKind::Positions, ListKind::Plain}) {
    for (size_t n : {1, 127, 128, 129, 300, 1000}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(kind)) + " n=" + std::to_string(n));
      const std::vector<TestPosting> postings = make_postings(n);
      EXPECT_EQ(read_all(testing::encode(kind, postings)), entries_of(postings));
    }
  }
}

// The scorers cannot report an error, so a header the inverted module refuses
// leaves nothing to read.
TEST(PostingCursor, DamagedHeadersReadAsEmpty) {
  struct Case {
    const char* name;
    const char* hex;
  };
  const Case cases[] = {
      {"block_count_cut", "05000000 02 01"},
      {"positions_table_header_cut", "ff000000 03 01000000"},
      {"block_count_disagrees", "01000000 02 0200 0000000000000000 0000000000000000 00 01"},
      {"block_table_cut", "01000000 02 0100 01000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(read_all(from_hex(c.hex)).empty());
  }
}

TEST(PostingCursor, ListsShorterThanAHeaderAreEmpty) {
  for (const char* hex : {"", "01", "01000000"}) {
    SCOPED_TRACE(hex);
    EXPECT_TRUE(read_all(from_hex(hex)).empty());
  }
}

TEST(PostingCursor, DamagedEntriesEndTheList) {
  struct Case {
    const char* name;
    const char* hex;
    std::vector<Entry> expected;
  };
  const Case cases[] = {
      // Three entries declared, two present.
      {"truncated", "03000000 00 01 01 02 01", {{1, 1}, {3, 1}}},
      // A varint cut inside its bytes.
      {"cut_varint", "02000000 00 01 01 85", {{1, 1}}},
      // A fifth varint byte that does not end the varint.
      {"overlong_varint", "02000000 00 01 01 80 80 80 80 80 01 01", {{1, 1}}},
      // A gap of 0 after the first entry repeats a document.
      {"repeated_doc", "03000000 00 04 01 00 01 02 01", {{4, 1}}},
      // A document number reaching 0xFFFFFFFF.
      {"no_more_docs", "02000000 00 01 01 fe ff ff ff 0f 01", {{1, 1}}},
      // Positions announced by tf but missing.
      {"missing_positions", "02000000 03 01 01 00 02 03 00", {{1, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_all(from_hex(c.hex)), c.expected);
  }
}

TEST(PostingCursor, ReadsArbitraryBytesWithinBoundsAndInRisingOrder) {
  for (uint64_t seed : kest::testing::test_seeds()) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    for (int round = 0; round < 200; ++round) {
      std::vector<uint8_t> bytes(rng() % 64);
      for (auto& b : bytes) b = static_cast<uint8_t>(rng());
      if (bytes.size() >= 5) bytes[4] = static_cast<uint8_t>(rng() % 4);
      // Copy into an exact-size buffer so a sanitizer sees any overread.
      const std::vector<Entry> entries = read_all(bytes);
      for (size_t i = 1; i < entries.size(); ++i) ASSERT_GT(entries[i].doc, entries[i - 1].doc);
    }
  }
}

}  // namespace
}  // namespace kest::search
