/*
 * Tests the presence set of a column, which marks the documents holding a value and gives each
 * such document its rank among them. The layout checked here has four parts. It starts with a
 * little-endian count of present documents, then one 32-bit rank per 256-document block. Each
 * block then holds a 32-byte bitmap, with bit d%8 of byte d/8 and the low bit first. After the
 * bitmap come 32 one-byte counts of the set bits in the bitmap bytes before each byte.
 * serialize_presence builds these bytes, and deserialize_presence checks them against the document
 * count and yields a PresenceSet for rank, contains and ordered walks.
 */
#include "columnar/presence.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "support/test_support.h"

namespace kest::columnar {
namespace {

using presence::deserialize_presence;
using presence::serialize_presence;

TEST(Presence, ThreeHundredDocumentsTakeTwoBlocks) {
  const std::vector<DocId> present = {0, 7, 8, 299};
  const std::vector<uint8_t> bytes = serialize_presence(300, present);
  // 300 documents need two blocks, 0–255 and 256–299. That makes 4 bytes of count, 2 × 4 bytes of
  // rank and 2 × 64 bytes of block, so 4 + 136.
  ASSERT_EQ(bytes.size(), 4u + 136u);
  EXPECT_EQ(load_le32(bytes.data()), 4u);
  EXPECT_EQ(load_le32(bytes.data() + 4), 0u);  // rank of block 0
  // A block's rank counts the present documents in earlier blocks: 0, 7 and 8 make 3.
  EXPECT_EQ(load_le32(bytes.data() + 8), 3u);  // rank of block 1
  const uint8_t* block0 = bytes.data() + 12;
  const uint8_t* block1 = block0 + 64;
  EXPECT_EQ(block0[0], 0x81);  // documents 0 and 7
  EXPECT_EQ(block0[1], 0x01);  // document 8
  // Byte 0 holds documents 0 and 7, so the count before byte 1 is 2. Document 8 in byte 1 makes it
  // 3 before byte 2 and every later byte of the block.
  EXPECT_EQ(block0[32], 0);    // prefix counts: before byte 0, 1, 2
  EXPECT_EQ(block0[33], 2);
  EXPECT_EQ(block0[34], 3);
  EXPECT_EQ(block0[63], 3);
  // Document 299 is offset 43 in block 1, which is 5 × 8 + 3.
  EXPECT_EQ(block1[5], 1u << 3);  // document 299: bit 3 of byte 5

  const PresenceSet set = deserialize_presence(bytes, 300, "test").value();
  // Rank adds the block rank, the prefix count of the document's byte and the set bits below its
  // bit. For 299 that is 3 + 0 + 0, and for 8 it is 0 + 2 + 0.
  EXPECT_EQ(set.rank(299), 3u);
  EXPECT_EQ(set.rank(8), 2u);
  EXPECT_EQ(set.rank(9), std::nullopt);
  // A document at or past the count of 300 has no rank, and one far beyond the last block is
  // simply not contained.
  EXPECT_EQ(set.rank(300), std::nullopt);
  EXPECT_FALSE(set.contains(100000));
}

TEST(Presence, GoldenBytesForDocumentsZeroAndThreeHundred) {
  const std::vector<DocId> present = {0, 300};
  // With 301 documents there are two blocks, and block 1's rank is 1 because only document 0 comes
  // before it.
  std::string hex = "02 00 00 00  00 00 00 00  01 00 00 00  01";  // count, ranks, bitmap 0
  for (int i = 0; i < 31; ++i) hex += " 00";
  hex += " 00";
  for (int i = 0; i < 31; ++i) hex += " 01";  // prefix counts of block 0
  hex += " 00 00 00 00 00 10";                  // document 300 = bit 4 of byte 5
  for (int i = 0; i < 26; ++i) hex += " 00";
  // Prefix counts start again from zero in each block: none before byte 5, and one from byte 6 on.
  for (int i = 0; i < 6; ++i) hex += " 00";     // prefix counts of block 1
  for (int i = 0; i < 26; ++i) hex += " 01";
  EXPECT_EQ(kest::testing::to_hex(serialize_presence(301, present)),
            kest::testing::to_hex(kest::testing::from_hex(hex)));
}

TEST(Presence, NoDocumentsIsTheCountAlone) {
  // No documents means no blocks, so only the zero count is written, and it reads back as a set of
  // zero blocks.
  EXPECT_EQ(serialize_presence(0, {}), (std::vector<uint8_t>{0, 0, 0, 0}));
  const std::vector<uint8_t> zero = {0, 0, 0, 0};
  EXPECT_EQ(deserialize_presence(zero, 0, "test").value().block_count(), 0u);
}

TEST(Presence, RanksAndWalkMatchASet) {
  for (const uint64_t seed : kest::testing::test_seeds(5)) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    // Sizes run from 1 to 5000 documents and densities from none to all present, so empty, full
    // and partly filled sets and last blocks can be drawn.
    const uint32_t docs = static_cast<uint32_t>(1 + rng() % 5000);
    const uint64_t per_mille = rng() % 1001;
    std::set<DocId> model;
    for (DocId d = 0; d < docs; ++d) {
      if (rng() % 1000 < per_mille) model.insert(d);
    }
    const std::vector<DocId> list(model.begin(), model.end());
    const std::vector<uint8_t> bytes = serialize_presence(docs, list);
    // The written size depends only on the document count, not on how many documents are present.
    ASSERT_EQ(bytes.size(), presence_set_size(docs));
    const PresenceSet set = deserialize_presence(bytes, docs, "test").value();
    EXPECT_EQ(set.present_count(), list.size());
    uint32_t rank = 0;
    // The probe runs 300 past the end, so documents beyond the count must read as absent and
    // without a rank.
    for (DocId d = 0; d < docs + 300; ++d) {
      const bool in = model.count(d) > 0;
      ASSERT_EQ(set.contains(d), in) << d;
      ASSERT_EQ(set.rank(d), in ? std::optional<uint32_t>(rank) : std::nullopt) << d;
      rank += in ? 1 : 0;
    }
    std::vector<DocId> walked;
    // for_each_present must give documents in ascending order with ranks 0, 1, 2 and so on,
    // matching the sorted list.
    set.for_each_present([&](DocId d, uint32_t r) {
      EXPECT_EQ(r, walked.size());
      walked.push_back(d);
    });
    EXPECT_EQ(walked, list);
  }
}

TEST(Presence, DamageIsRefusedWhenDecoding) {
  const std::vector<DocId> present = {1, 2, 260, 290};
  // In the clean bytes the count is at 0 and the block ranks at 4 and 8. Block 0 starts at 12 and
  // block 1 at 76, and each block's prefix counts begin 32 bytes into it.
  const std::vector<uint8_t> clean = serialize_presence(300, present);
  struct Case {
    const char* name;
    void (*damage)(std::vector<uint8_t>&);
  };
  // Each case breaks one agreement the decoder checks. These are the count against the set bits
  // and against the document count, a block rank, a prefix count, a set bit no count includes, and
  // a bit past the last document.
  const Case cases[] = {
      {"count_too_high", [](std::vector<uint8_t>& b) { store_le32(b.data(), 5); }},
      {"count_above_documents", [](std::vector<uint8_t>& b) { store_le32(b.data(), 301); }},
      {"wrong_rank", [](std::vector<uint8_t>& b) { store_le32(b.data() + 8, 1); }},
      {"wrong_prefix", [](std::vector<uint8_t>& b) { b[12 + 32 + 5] = 9; }},
      {"extra_bit", [](std::vector<uint8_t>& b) { b[12 + 64 + 2] = 0x01; }},
      // Document 290 moved to 300 with its counts fixed: the set agrees with
      // itself but names a document the segment does not have.
      {"bit_beyond_documents",
       [](std::vector<uint8_t>& b) {
         // Document 290 sits at offset 34 in block 1, byte 4 bit 2. Clearing it and setting bit 4
         // of byte 5 names document 300. The count before byte 5 drops from 2 to 1, leaving only
         // 260.
         b[12 + 64 + 4] = 0;
         b[12 + 64 + 5] = 0x10;
         b[12 + 64 + 32 + 5] = 1;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = clean;
    c.damage(bytes);
    // The label passed to the decoder starts every message, so the error names the column.
    const Result<PresenceSet> r = deserialize_presence(bytes, 300, "column 4");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::IndexCorrupted);
    EXPECT_EQ(r.error().message().rfind("column 4 holds a damaged presence set", 0), 0u)
        << r.error().message();
  }
  // Every cut length short of 140 bytes is refused, and the message names the whole expected size
  // even at n = 0, where not even the count is there.
  for (size_t n = 0; n < clean.size(); ++n) {
    const Result<PresenceSet> r =
        deserialize_presence(std::span<const uint8_t>(clean.data(), n), 300, "column 4");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "column 4 truncated: need 140 bytes, got " + std::to_string(n));
  }
}

}  // namespace
}  // namespace kest::columnar
