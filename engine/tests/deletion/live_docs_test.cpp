/*
 * Checks LiveDocs::build, which turns a document count, an optional deleted-document bitmap and
 * optional nested root words into packed 64-bit words of live documents, or into nothing when
 * every document is live. Fixed cases pin the word layout, the clearing of bits and the dropping
 * of deletions at or past the count, and the cutting or padding of root sets. A seeded random test
 * compares is_live, for_each_live and live_count against a plain boolean model.
 */
#include "deletion/live_docs.h"

#include <gtest/gtest.h>

#include <random>

#include "support/test_support.h"

namespace kest::deletion {
namespace {

// Keeps the documents in the order for_each_live visits them, so comparing against an ascending
// list also checks the order.
std::vector<DocId> live_list(const LiveDocs& live) {
  std::vector<DocId> out;
  live.for_each_live([&](DocId d) { out.push_back(d); });
  return out;
}

DocBitmap bitmap_of(std::initializer_list<uint32_t> docs) {
  DocBitmap b;
  for (uint32_t d : docs) b.add(d);
  return b;
}

TEST(LiveDocs, ClearsDeletedDocumentsAndBitsPastTheEnd) {
  const DocBitmap deleted = bitmap_of({3, 69});
  auto live = LiveDocs::build(70, &deleted, std::nullopt);
  ASSERT_TRUE(live.has_value());
  // 70 documents need two words; in word 1, bit 5 is the deleted document 69 and bits 6..63 lie
  // past the end, so both are clear, and 70 minus 2 deletions leaves 68.
  ASSERT_EQ(live->words().size(), 2u);
  EXPECT_EQ(live->words()[0], ~uint64_t{0} & ~(uint64_t{1} << 3));
  EXPECT_EQ(live->words()[1], (uint64_t{1} << 5) - 1);  // documents 64..68
  EXPECT_EQ(live->live_count(), 68u);
}

TEST(LiveDocs, AbsentWhenEveryDocumentIsLive) {
  // Neither a null bitmap nor an empty one removes a document, so no LiveDocs is built.
  EXPECT_FALSE(LiveDocs::build(64, nullptr, std::nullopt).has_value());
  const DocBitmap empty;
  EXPECT_FALSE(LiveDocs::build(64, &empty, std::nullopt).has_value());
}

TEST(LiveDocs, IgnoresDeletedNumbersAtOrAboveTheDocumentCount) {
  const DocBitmap deleted = bitmap_of({1, 10, 500});
  auto live = LiveDocs::build(10, &deleted, std::nullopt);
  ASSERT_TRUE(live.has_value());
  // Only 1 lies below the count of 10, so 10 and 500 are dropped and 9 documents stay live in a
  // single word.
  EXPECT_EQ(live->live_count(), 9u);
  EXPECT_EQ(live->words().size(), 1u);
}

TEST(LiveDocs, NestedSegmentVisitsLiveRootsOnlyEvenWithoutDeletions) {
  // Word 0 marks roots 0 and 2, and word 1 marks 64 (bit 0) and 127 (bit 63); roots alone are
  // enough for a LiveDocs, and only roots are visited.
  const std::vector<uint64_t> roots = {0b101, 1 | (uint64_t{1} << 63)};
  auto live = LiveDocs::build(128, nullptr, std::span<const uint64_t>(roots));
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ(live_list(*live), (std::vector<DocId>{0, 2, 64, 127}));

  const DocBitmap deleted = bitmap_of({2, 3});
  auto with_deletion = LiveDocs::build(128, &deleted, std::span<const uint64_t>(roots));
  EXPECT_EQ(live_list(*with_deletion), (std::vector<DocId>{0, 64, 127}));
  // Deleting 3 changes nothing because it was never a root, so the count is 3: documents 0, 64 and
  // 127.
  EXPECT_EQ(with_deletion->live_count(), 3u);

  // A root set longer than the segment is cut; a shorter one is padded.
  auto cut = LiveDocs::build(3, nullptr, std::span<const uint64_t>(roots));
  EXPECT_EQ(live_list(*cut), (std::vector<DocId>{0, 2}));
  // 200 documents need 4 words; with only word 0 given, the padded words mark no roots.
  auto padded = LiveDocs::build(200, nullptr, std::span<const uint64_t>(roots).first(1));
  EXPECT_EQ(padded->words().size(), 4u);
  EXPECT_EQ(live_list(*padded), (std::vector<DocId>{0, 2}));
}

TEST(LiveDocs, WalkMatchesABruteForceModel) {
  for (uint64_t seed : kest::testing::test_seeds()) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    for (int round = 0; round < 20; ++round) {
      // Counts run from 0 to 999, so empty segments and partial last words both occur.
      const uint32_t doc_count = static_cast<uint32_t>(rng() % 1000);
      DocBitmap deleted;
      std::vector<bool> model(doc_count, true);
      const bool nested = rng() % 2 == 0;
      std::vector<uint64_t> roots((doc_count + 63) / 64, 0);
      if (nested) {
        for (uint32_t d = 0; d < doc_count; ++d) {
          // About one document in three becomes a root, and the model takes each document's
          // liveness from its root bit.
          if (rng() % 3 == 0) roots[d / 64] |= uint64_t{1} << (d % 64);
          model[d] = (roots[d / 64] >> (d % 64)) & 1;
        }
      }
      for (int k = 0; k < 50; ++k) {
        // Drawing up to 19 past the count exercises the dropping of out-of-range deletions; the
        // model clears only in-range documents.
        const uint32_t d = static_cast<uint32_t>(rng() % (doc_count + 20));
        deleted.add(d);
        if (d < doc_count) model[d] = false;
      }
      auto live = LiveDocs::build(doc_count, &deleted,
                                  nested ? std::optional(std::span<const uint64_t>(roots))
                                         : std::nullopt);
      ASSERT_TRUE(live.has_value());
      std::vector<DocId> expected;
      for (uint32_t d = 0; d < doc_count; ++d) {
        if (model[d]) expected.push_back(d);
        ASSERT_EQ(live->is_live(d), model[d]) << d;
      }
      EXPECT_EQ(live_list(*live), expected);
      EXPECT_EQ(live->live_count(), expected.size());
    }
  }
}

}  // namespace
}  // namespace kest::deletion
