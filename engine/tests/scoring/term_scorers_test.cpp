/*
 * Checks the term scorers and their block bounds on lists built by the test encoders. Model walks
 * the same postings forward as a reference. Each test drives Bm25Scorer, UniformBm25Scorer,
 * FilterScorer, FollowerPostings or TermPostings through random next, advance and look-ahead
 * moves, comparing documents, tf, positions and scores at each step. The BlockBounds tests check
 * that each block's bound covers its scores, that ranges and block ends follow the encoded table,
 * and that empty, plain or damaged lists give no bounds. Every generator is a seeded mt19937_64,
 * so a failure repeats for its seed.
 */
#include "scoring/term_scorers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "posting_lists.h"
#include "support/test_support.h"

namespace kest::scoring {
namespace {

using testing::ListKind;
using testing::TestPosting;

// Labels for SCOPED_TRACE; an out-of-range kind prints "?".
const char* kind_name(ListKind k) {
  switch (k) {
    case ListKind::BlockMax:
      return "block_max";
    case ListKind::Positions:
      return "positions";
    case ListKind::Split:
      return "split";
    case ListKind::Plain:
      return "plain";
  }
  return "?";
}

// Random postings: gaps mostly small with occasional long jumps; tf mostly
// small, now and then large (above the 65535 cap for block-max lists).
std::vector<TestPosting> random_postings(std::mt19937_64& rng, size_t n, ListKind kind) {
  // The first document is 0 to 2 and each gap is 1 to 12, plus up to 4999 one time in 50, so
  // documents strictly rise. tf is 1 to 4, 1 to 40 one time in 16, and for block-max 60000 to
  // 79999 one time in 64, which crosses the table's 65535 cap.
  std::vector<TestPosting> out;
  DocId doc = static_cast<DocId>(rng() % 3);
  for (size_t i = 0; i < n; ++i) {
    uint32_t tf = 1 + static_cast<uint32_t>(rng() % 4);
    if (rng() % 16 == 0) tf = 1 + static_cast<uint32_t>(rng() % 40);
    if (kind == ListKind::BlockMax && rng() % 64 == 0) tf = 60000 + static_cast<uint32_t>(rng() % 20000);
    out.push_back({doc, tf});
    doc += 1 + static_cast<DocId>(rng() % 12);
    if (rng() % 50 == 0) doc += static_cast<DocId>(rng() % 5000);
  }
  return out;
}

std::vector<uint8_t> random_norms(std::mt19937_64& rng, DocId docs) {
  // One byte per document 0..docs-1, each from 1 to 255 and never 0.
  std::vector<uint8_t> norms(docs);
  for (auto& b : norms) b = static_cast<uint8_t>(1 + rng() % 255);
  return norms;
}

// Reference cursor: pos indexes postings and passes the end once exhausted. advance only moves
// forward, so a target at or behind the current document leaves pos as it is.
struct Model {
  std::vector<TestPosting> postings;
  size_t pos = 0;
  DocId doc() const { return pos < postings.size() ? postings[pos].doc : kNoMoreDocs; }
  DocId advance(DocId target) {
    while (pos < postings.size() && postings[pos].doc < target) ++pos;
    return doc();
  }
};

// Sizes on both sides of the 128-posting block, up to lists of many blocks.
const size_t kSizes[] = {1, 5, 127, 128, 129, 300, 1000, 2500};

TEST(PostingLists, TestEncodersReproduceTheFormatsGoldenBytes) {
  // Documents 0, 5 and 300 with tf 1, 2, 1 in a block-max list.
  EXPECT_EQ(testing::encode_block_max({{0, 1}, {5, 2}, {300, 1}}),
            kest::testing::from_hex("03000000 02 0100 2c010000 0200 0700 00 01 05 02 a702 01"));
  // Document 3 at positions 2 and 9, document 10 at position 0.
  EXPECT_EQ(testing::encode_positions({{3, 2, {2, 9}}, {10, 1, {0}}}),
            kest::testing::from_hex("02000000 03 03 02 02 07 07 01 00"));
  // In the split form the one-block header carries the sizes of the entry region and the position
  // stream, and the positions come after all the entries.
  EXPECT_EQ(testing::encode_split({{3, 2, {2, 9}}, {10, 1, {0}}}),
            kest::testing::from_hex("02000000 04 04 03 03 02 07 01 02 07 00"));
}

TEST(BlockBounds, EveryScoreIsAtMostItsBlocksBound) {
  for (uint64_t seed : kest::testing::test_seeds()) {
    std::mt19937_64 rng(seed);
    for (ListKind kind : {ListKind::BlockMax, ListKind::Positions, ListKind::Split}) {
      for (size_t n : kSizes) {
        for (float w : {2.5f, 0.01f, -1.7f}) {
          for (bool with_norms : {false, true}) {
            SCOPED_TRACE(std::to_string(seed) + " " + kind_name(kind) + " n=" + std::to_string(n) +
                         " w=" + std::to_string(w) + (with_norms ? " norms" : ""));
            const auto postings = random_postings(rng, n, kind);
            // One past the last document, so the norms cover every posting.
            const DocId docs = postings.back().doc + 1;
            const std::vector<uint8_t> norms = with_norms ? random_norms(rng, docs) : std::vector<uint8_t>{};
            const std::vector<uint8_t> list = testing::encode(kind, postings, norms);
            const Bm25Weight weight = Bm25Weight::build(w, 3.7f);
            auto bounds = weight.block_bounds(list,
                with_norms ? std::optional<std::span<const uint8_t>>(norms) : std::nullopt);
            ASSERT_TRUE(bounds.has_value());
            // Position layouts write a block table only above 128 postings, while block-max lists
            // always have one.
            const bool one_block = kind != ListKind::BlockMax && n <= 128;
            EXPECT_EQ(bounds->one_block(), one_block);
            EXPECT_EQ(bounds->last_doc(), postings.back().doc);
            // Copied before the scorer takes ownership of bounds, so the bounds can still be
            // queried.
            BlockBounds copy = *bounds;
            Bm25Scorer scorer(weight, PostingCursor::open(list), norms, std::move(bounds));
            // A field without norms scores with byte 1 (what its impacts and the
            // uniform scorer assume); with norms each document's own byte.
            const UniformBm25 uniform = UniformBm25::build(w, 3.7f, 1);
            for (size_t i = 0; i < postings.size(); ++i) {
              ASSERT_EQ(scorer.doc_id(), postings[i].doc);
              const float s = with_norms ? scorer.score() : uniform.score(postings[i].tf);
              // Posting i sits in block i/128, e.g. posting 300 in block 2; a one-block list has
              // only block 0.
              const uint32_t block = one_block ? 0 : static_cast<uint32_t>(i / 128);
              ASSERT_LE(s, copy.block_bound(block)) << "posting " << i;
              // A half-open range holding just this document.
              ASSERT_LE(s, copy.max_within(postings[i].doc, postings[i].doc + 1));
              ASSERT_LE(s, copy.overall());
              scorer.next();
            }
            // After n calls to next, the scorer is past the list.
            EXPECT_EQ(scorer.doc_id(), kNoMoreDocs);
          }
        }
      }
    }
  }
}

TEST(BlockBounds, SaturatedBlockMaxTfTakesTheLimitOfBm25) {
  // The table caps tf at 65535; the real tf may be far larger.
  const std::vector<TestPosting> postings = {{3, 1}, {9, 4000000}};
  const std::vector<uint8_t> list = testing::encode_block_max(postings);
  const Bm25Weight weight = Bm25Weight::build(1.3f, 1.0f);
  auto bounds = weight.block_bounds(list, std::nullopt);
  ASSERT_TRUE(bounds.has_value());
  const UniformBm25 uniform = UniformBm25::build(1.3f, 1.0f, 1);
  EXPECT_GE(bounds->overall(), uniform.score(4000000));
  EXPECT_GE(bounds->overall(), weight.score(4000000, 0));
  EXPECT_GT(bounds->overall(), bm25_bound(weight, 65535, 1));
}

TEST(BlockBounds, PlainEmptyAndDamagedTablesGiveNoBounds) {
  const Bm25Weight weight = Bm25Weight::build(1.0f, 1.0f);
  std::vector<TestPosting> many;
  // 300 postings make three blocks, so the position layouts also get a block table and impacts.
  for (DocId d = 0; d < 300; ++d) many.push_back({d * 3, 2});
  const auto block_max = testing::encode_block_max(many);
  const auto positions = testing::encode_positions(many);
  struct Case {
    const char* name;
    std::vector<uint8_t> list;
  };
  std::vector<Case> cases = {
      {"plain", testing::encode_plain(many)},
      {"empty", {}},
      {"zero_docs", {0, 0, 0, 0, 3}},
  };
  // Takes the list by value and overwrites bytes at an offset, so every case starts from the
  // intact list.
  auto with = [](std::vector<uint8_t> l, size_t at, std::vector<uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), l.begin() + static_cast<std::ptrdiff_t>(at));
    return l;
  };
  // Offset 5 is the block-max le16 block count: 4 blocks against the 3 table entries.
  cases.push_back({"block_count_mismatch", with(block_max, 5, {4, 0})});
  // Offset 5 of a multi-block positions list is its le32 block count.
  cases.push_back({"huge_block_count", with(positions, 5, {0xff, 0xff, 0xff, 0xff})});
  // Offset 13 (5 + 8) is the header's impacts size.
  cases.push_back({"huge_impacts", with(positions, 13, {0xff, 0xff, 0xff, 0x7f})});
  // The table starts at byte 7, so 7 + 8 is the second entry's last document. Zero falls below the
  // first block's last document.
  cases.push_back({"falling_last_doc", with(block_max, 7 + 8, {0, 0, 0, 0})});
  // 7 + 6 is the first entry's byte length; 0xffff runs past the data.
  cases.push_back({"block_past_end", with(block_max, 7 + 6, {0xff, 0xff})});
  // 20 bytes hold the 7-byte header and less than two of the three 8-byte entries.
  cases.push_back({"table_cut", std::vector<uint8_t>(block_max.begin(), block_max.begin() + 20)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(weight.block_bounds(c.list, std::nullopt).has_value());
  }
}

// A list of a few blocks reads its impacts when its bounds are built; one
// of many blocks when a bound is first asked for. Either way each block's
// bound is that of its largest tf (no norms: byte 1). Damaged impacts give
// the first no bounds, the second the bound that tells nothing for every
// block, its table still serving the skipping.
TEST(BlockBounds, ImpactsReadNowOrOnFirstUseGiveTheSameBounds) {
  const Bm25Weight weight = Bm25Weight::build(1.3f, 2.0f);
  for (size_t n : {300u, 2000u}) {
    std::vector<TestPosting> postings;
    // In block 0, d/128 is 0 and every tf is 1; block k draws tf from 1 to k+1, capped by the %11.
    // For example, d=130 gives 910%11 = 8, then 8%2 = 0, so tf is 1.
    for (DocId d = 0; d < n; ++d) postings.push_back({d * 3, 1 + (d * 7 % 11) % (1 + d / 128)});
    for (ListKind kind : {ListKind::Positions, ListKind::Split}) {
      SCOPED_TRACE(::testing::Message() << kind_name(kind) << " n " << n);
      auto list = testing::encode(kind, postings);
      std::optional<BlockBounds> bounds = weight.block_bounds(list, std::nullopt);
      ASSERT_TRUE(bounds.has_value());
      float overall = 0.0f;
      for (uint32_t k = 0; k < bounds->block_count(); ++k) {
        uint32_t largest = 0;
        for (size_t i = k * 128; i < std::min<size_t>(n, (k + 1) * 128); ++i) {
          largest = std::max(largest, postings[i].tf);
        }
        // Exact equality: the bound is that of the block's largest tf under norm byte 1.
        EXPECT_EQ(bounds->block_bound(k), bm25_bound(weight, largest, 1)) << "block " << k;
        overall = std::max(overall, bounds->block_bound(k));
      }
      EXPECT_EQ(bounds->overall(), overall);

      // Block 0 claims 255 impacts: reading them runs out of the region.
      const auto header = inverted::postings::parse_list_header(list);
      ASSERT_TRUE(header);
      // The first impacts byte is block 0's pair count.
      list[header->impacts_offset] = 0xff;
      std::optional<BlockBounds> damaged = weight.block_bounds(list, std::nullopt);
      // Three blocks read their impacts when the bounds are built, so damage refuses the bounds.
      // 2000 postings defer the reading and still build.
      if (n == 300) {
        EXPECT_FALSE(damaged.has_value());
        continue;
      }
      ASSERT_TRUE(damaged.has_value());
      const BlockBounds copy = *damaged;  // computes on its own
      // Both the copy and the original report kNoBound for every query.
      EXPECT_EQ(damaged->max_within(0, 10), kNoBound);
      EXPECT_EQ(damaged->overall(), kNoBound);
      for (uint32_t k = 0; k < copy.block_count(); ++k) EXPECT_EQ(copy.block_bound(k), kNoBound);
      Bm25Scorer s(weight, PostingCursor::open(list), {}, std::move(damaged));
      EXPECT_EQ(s.max_score(), kNoBound);
      // Advances at postings 5, 305, 605 … must still land, since the block table keeps working.
      for (size_t i = 5; i < n; i += 300) EXPECT_EQ(s.advance(postings[i].doc), postings[i].doc);
    }
  }
}

TEST(BlockBounds, RangesAndBlockEndsFollowTheBlockTable) {
  std::vector<TestPosting> postings;
  // Documents are 10 + 2d, so posting 127 is document 264, posting 255 is 520 and posting 383 is
  // 776.
  for (DocId d = 0; d < 384; ++d) postings.push_back({10 + d * 2, d < 128 ? 1u : d < 256 ? 9u : 3u});
  // Blocks end at 264, 520 and 776; tf 1, 9 and 3.
  const auto list = testing::encode_block_max(postings);
  const Bm25Weight weight = Bm25Weight::build(1.0f, 1.0f);
  BlockBounds b = *weight.block_bounds(list, std::nullopt);
  const float b0 = bm25_bound(weight, 1, 1);
  const float b1 = bm25_bound(weight, 9, 1);
  const float b2 = bm25_bound(weight, 3, 1);
  EXPECT_EQ(b.overall(), b1);
  struct RangeCase {
    DocId from, to;
    float expected;
  };
  // Ranges are half-open and map to blocks by the table's last documents, not by actual postings.
  // {264,265} and {200,265} touch only block 0, and {265,266} already counts block 1 though 265 is
  // no posting. Empty, reversed or past-the-end ranges give 0.
  const RangeCase ranges[] = {
      {0, 1, b0},     {264, 265, b0}, {265, 266, b1}, {600, 700, b2}, {100, 300, b1},
      {777, 900, 0},  {5, 5, 0},      {300, 200, 0},  {0, kNoMoreDocs, b1},
      {521, 522, b2}, {200, 266, b1}, {200, 265, b0},
  };
  for (const RangeCase& r : ranges) {
    SCOPED_TRACE(std::to_string(r.from) + ".." + std::to_string(r.to));
    EXPECT_EQ(b.max_within(r.from, r.to), r.expected);
  }
  struct EndCase {
    DocId target, end;
  };
  // A target up to a block's last document maps to that block's end; 777 is past the last block
  // and gets kNoMoreDocs.
  const EndCase ends[] = {{0, 264}, {264, 264}, {265, 520}, {776, 776}, {777, kNoMoreDocs}, {3, 264}};
  for (const EndCase& e : ends) {
    SCOPED_TRACE(e.target);
    EXPECT_EQ(b.block_end_at(e.target), e.end);
  }
}

TEST(BlockBounds, OneBlockListSpansTheWholeList) {
  const std::vector<TestPosting> postings = {{4, 2}, {40, 1}, {90, 5}};
  // Three postings with positions give a list with no table, read as one block.
  const auto list = testing::encode_positions(postings);
  const Bm25Weight weight = Bm25Weight::build(2.0f, 1.5f);
  BlockBounds b = *weight.block_bounds(list, std::nullopt);
  EXPECT_TRUE(b.one_block());
  // No norms: every posting is bounded with norm byte 1.
  EXPECT_EQ(b.overall(), std::max({bm25_bound(weight, 2, 1), bm25_bound(weight, 1, 1),
                                   bm25_bound(weight, 5, 1)}));
  EXPECT_EQ(b.block_end_at(0), 90u);
  EXPECT_EQ(b.block_end_at(90), 90u);
  // Past the last document there is no block, and max_within there gives 0.
  EXPECT_EQ(b.block_end_at(91), kNoMoreDocs);
  EXPECT_EQ(b.max_within(91, 200), 0.0f);
  EXPECT_EQ(b.max_within(90, 91), b.overall());
}

TEST(TermScorers, NextAndAdvanceMatchAModelOnEveryLayout) {
  for (uint64_t seed : kest::testing::test_seeds()) {
    std::mt19937_64 rng(seed);
    for (ListKind kind :
         {ListKind::BlockMax, ListKind::Positions, ListKind::Split, ListKind::Plain}) {
      for (size_t n : kSizes) {
        SCOPED_TRACE(std::to_string(seed) + " " + kind_name(kind) + " n=" + std::to_string(n));
        const auto postings = random_postings(rng, n, kind);
        const DocId docs = postings.back().doc + 1;
        // Norms cover only the first seven eighths of the documents; later documents are expected
        // to score with norm byte 0.
        const std::vector<uint8_t> norms = random_norms(rng, docs - docs / 8);
        const auto list = testing::encode(kind, postings, norms);
        const Bm25Weight weight = Bm25Weight::build(1.7f, 11.0f);
        // Scores with a fixed norm byte 7, while its bounds come from the table read without
        // norms.
        const UniformBm25 uniform = UniformBm25::build(1.7f, 11.0f, 7);
        Bm25Scorer bm25(weight, PostingCursor::open(list), norms,
                        weight.block_bounds(list, norms));
        UniformBm25Scorer uni(uniform, PostingCursor::open(list),
                              weight.block_bounds(list, std::nullopt));
        FilterScorer filter(PostingCursor::open(list));
        Model model{postings};
        // At most 400 moves per list, ending early once the model is exhausted.
        for (int step = 0; step < 400 && model.doc() != kNoMoreDocs; ++step) {
          DocId expected;
          // 4 peeks ahead, 0 calls next, and 1 to 3 advance.
          const uint64_t op = rng() % 5;
          if (op == 4) {
            // A look ahead answers the coming documents without moving; the
            // advances after it may resume where it stopped.
            std::vector<DocId> want;
            const size_t size = 1 + rng() % 70;
            // The next size documents from the current one, fewer near the end.
            for (size_t i = model.pos; i < model.postings.size() && want.size() < size; ++i) {
              want.push_back(model.postings[i].doc);
            }
            for (Scorer* s : std::initializer_list<Scorer*>{&bm25, &uni, &filter}) {
              std::vector<DocId> got(size);
              // peek_docs returns how many documents it wrote, and the vector is trimmed to that.
              got.resize(s->peek_docs(got));
              EXPECT_EQ(got, want);
            }
            // The look-ahead leaves the current document unchanged.
            expected = model.doc();
          } else if (op == 0) {
            ++model.pos;
            expected = model.doc();
            EXPECT_EQ(bm25.next(), expected);
            EXPECT_EQ(uni.next(), expected);
            EXPECT_EQ(filter.next(), expected);
          } else {
            // Targets behind, at, just past, and far past the current document.
            const DocId cur = model.doc();
            // Op 1 aims up to 19 behind, floored at 0. Op 2 aims 1 to 40 past. Op 3 aims 0 to 2999
            // past, so it may be the current document itself.
            DocId target = op == 1 ? cur - std::min<DocId>(cur, static_cast<DocId>(rng() % 20))
                           : op == 2 ? cur + 1 + static_cast<DocId>(rng() % 40)
                                     : cur + static_cast<DocId>(rng() % 3000);
            expected = model.advance(target);
            EXPECT_EQ(bm25.advance(target), expected);
            EXPECT_EQ(uni.advance(target), expected);
            EXPECT_EQ(filter.advance(target), expected);
          }
          ASSERT_EQ(bm25.doc_id(), expected);
          // Stops before model.postings[model.pos] would be read past the end.
          if (expected == kNoMoreDocs) break;
          const TestPosting& p = model.postings[model.pos];
          // Norm byte 0 for documents beyond the norms vector.
          const uint8_t norm = p.doc < norms.size() ? norms[p.doc] : 0;
          EXPECT_EQ(bm25.score(), weight.score(p.tf, norm));
          EXPECT_EQ(uni.score(), uniform.score(p.tf));
          EXPECT_EQ(filter.score(), 1.0f);
        }
      }
    }
  }
}

// A conjunction's follower against the model, with and without the block
// table's bounds: targets behind and at the current document, a few entries
// ahead inside the decoded run or its block, at the block's last document,
// just past it, in the next block, many blocks ahead, and past the list's
// end; tf follows every landing.
TEST(FollowerPostings, AdvanceMatchesAModelOnEveryLayout) {
  for (uint64_t seed : kest::testing::test_seeds()) {
    std::mt19937_64 rng(seed);
    for (ListKind kind :
         {ListKind::BlockMax, ListKind::Positions, ListKind::Split, ListKind::Plain}) {
      for (size_t n : kSizes) {
        const auto postings = random_postings(rng, n, kind);
        const auto list = testing::encode(kind, postings);
        const Bm25Weight weight = Bm25Weight::build(1.7f, 11.0f);
        // The follower must land the same whether or not it can skip blocks by the table.
        for (bool bounded : {true, false}) {
          SCOPED_TRACE(::testing::Message() << seed << " " << kind_name(kind) << " n " << n
                                            << " bounds " << bounded);
          FollowerPostings f(PostingCursor::open(list),
                             bounded ? weight.block_bounds(list, std::nullopt) : std::nullopt);
          Model model{postings};
          ASSERT_EQ(f.doc(), model.doc());
          while (true) {
            // The last document of the current posting's block.
            const size_t block_last = std::min(n, (model.pos / 128 + 1) * 128) - 1;
            const DocId cur = model.doc();
            DocId target = 0;
            switch (rng() % 8) {
              case 0:
                // Up to four documents behind, floored at 0.
                target = cur - std::min<DocId>(cur, static_cast<DocId>(rng() % 5));
                break;
              case 1:
                target = cur + 1;
                break;
              case 2: {
                const size_t ahead = std::min(n - 1, model.pos + 1 + rng() % 20);
                // A document 1 to 20 postings ahead, or one below it, so the follower lands on
                // that posting from either side.
                target = postings[ahead].doc - static_cast<DocId>(rng() % 2);
                break;
              }
              case 3:
                target = postings[block_last].doc;
                break;
              case 4:
                target = postings[block_last].doc + 1;
                break;
              case 5: {
                const size_t next_block = std::min(n - 1, block_last + 1 + rng() % 128);
                target = postings[next_block].doc;
                break;
              }
              case 6:
                target = postings[std::min(n - 1, model.pos + rng() % 700)].doc +
                         static_cast<DocId>(rng() % 3);
                break;
              default:
                // One time in 40 the target is past the last document and must exhaust the
                // follower.
                target = rng() % 40 == 0 ? postings.back().doc + 1 + static_cast<DocId>(rng() % 9)
                                         : cur + 1 + static_cast<DocId>(rng() % 60);
            }
            // Expected is the first posting at or after the larger of target and the current
            // document.
            const DocId expected = model.advance(std::max(target, cur));
            ASSERT_EQ(f.advance(target), expected) << "target " << target;
            ASSERT_EQ(f.doc(), expected);
            if (expected == kNoMoreDocs) break;
            // tf is checked only on a real landing.
            ASSERT_EQ(f.tf(), model.postings[model.pos].tf);
          }
          // Exhausted, it stays so.
          EXPECT_EQ(f.advance(0), kNoMoreDocs);
          EXPECT_EQ(f.advance(kNoMoreDocs - 1), kNoMoreDocs);
          EXPECT_EQ(f.doc(), kNoMoreDocs);
        }
      }
    }
  }
}

// A phrase scorer walks a term with TermPostings and reads the positions of
// the documents it stops on: after next, after an advance inside the block,
// after one that skipped blocks by the table, and after one resumed from a
// look ahead.
TEST(TermScorers, PositionsOfTheCurrentDocumentAfterEveryMove) {
  // Fixed seed, so the list and the moves repeat.
  std::mt19937_64 rng(31);
  std::vector<TestPosting> postings;
  DocId doc = 0;
  for (int i = 0; i < 1000; ++i) {
    TestPosting p{doc, 1 + static_cast<uint32_t>(rng() % 6)};
    uint32_t at = static_cast<uint32_t>(rng() % 50);
    // Each gap is 0 to 299, so positions never fall and may repeat.
    for (uint32_t k = 0; k < p.tf; ++k) p.positions.push_back(at += static_cast<uint32_t>(rng() % 300));
    postings.push_back(std::move(p));
    doc += 1 + static_cast<DocId>(rng() % 40);
  }
  const Bm25Weight weight = Bm25Weight::build(1.0f, 2.0f);
  auto positions = [](const TermPostings& t) {
    std::vector<uint32_t> out;
    // Fails the test if the current document's positions cannot be read.
    EXPECT_TRUE(t.positions().read_into(out));
    return out;
  };
  for (int round = 0; round < 40; ++round) {
    // Positions inline, then apart from the entries.
    const auto list = round % 2 == 0 ? testing::encode_positions(postings)
                                     : testing::encode_split(postings);
    TermPostings t(PostingCursor::open(list), weight.block_bounds(list, std::nullopt));
    size_t i = 0;
    while (true) {
      ASSERT_EQ(t.doc(), postings[i].doc);
      ASSERT_EQ(positions(t), postings[i].positions) << "posting " << i;
      const uint64_t op = rng() % 3;
      // Skips of 1, of 1 to 20, or of 1 to 400 postings; only a skip of 1 under op 0 uses next.
      const size_t skip = op == 0 ? 1 : op == 1 ? 1 + rng() % 20 : 1 + rng() % 400;
      // Ends the round before a skip would pass the last posting.
      if (i + skip >= postings.size()) break;
      if (rng() % 3 == 0) {
        // A full look ahead first: a move past it resumes from its state.
        std::vector<DocId> ahead(1 + rng() % 64);
        // Counts the current posting, so near the end only the remaining postings come back.
        ASSERT_EQ(t.peek(ahead), std::min(ahead.size(), postings.size() - i));
      }
      i += skip;
      if (skip == 1 && op == 0) {
        t.next();
      } else {
        // Any target after the posting before: it lands on posting i.
        const DocId after = postings[i - 1].doc + 1;
        // Any target from one past the previous posting up to posting i's document lands exactly
        // on posting i.
        t.advance(after + static_cast<DocId>(rng() % (postings[i].doc - after + 1)));
      }
    }
    // Once the scorer has passed the last document, there are no positions to read.
    EXPECT_EQ(t.advance(postings.back().doc + 1), kNoMoreDocs);
    EXPECT_TRUE(positions(t).empty());
  }
}

TEST(TermScorers, ExhaustedScorersStayExhausted) {
  const std::vector<TestPosting> postings = {{1, 1}, {500, 2}};
  std::vector<TestPosting> many;
  for (DocId d = 0; d < 200; ++d) many.push_back({d, 1});
  const Bm25Weight weight = Bm25Weight::build(1.0f, 1.0f);
  for (const auto& list : {testing::encode_block_max(postings), testing::encode_positions(many),
                           testing::encode_split(many), testing::encode_block_max(many)}) {
    Bm25Scorer s(weight, PostingCursor::open(list), {}, weight.block_bounds(list, std::nullopt));
    EXPECT_EQ(s.advance(100000), kNoMoreDocs);
    EXPECT_EQ(s.next(), kNoMoreDocs);
    // A target behind an exhausted scorer must not bring it back.
    EXPECT_EQ(s.advance(3), kNoMoreDocs);
    EXPECT_EQ(s.doc_id(), kNoMoreDocs);
  }
  // An empty list has no bounds, so every bound query tells nothing.
  Bm25Scorer empty(weight, PostingCursor::open({}), {}, std::nullopt);
  EXPECT_EQ(empty.doc_id(), kNoMoreDocs);
  EXPECT_EQ(empty.max_score(), kNoBound);
  EXPECT_EQ(empty.max_score_within(0, 10), kNoBound);
  EXPECT_EQ(empty.block_end_at(0), kNoMoreDocs);
}

TEST(TermScorers, FilterScorerReportsTheBoundThatTellsNothing) {
  const auto list = testing::encode_block_max({{2, 5}, {7, 1}});
  FilterScorer f(PostingCursor::open(list));
  // Opening positions the scorer on the first posting, and its score is 1 whatever the tf.
  EXPECT_EQ(f.doc_id(), 2u);
  EXPECT_EQ(f.score(), 1.0f);
  EXPECT_EQ(f.max_score(), kNoBound);
  EXPECT_EQ(f.max_score_within(0, 100), kNoBound);
  EXPECT_EQ(f.block_end_at(0), kNoMoreDocs);
}

// Damaged lists: cut at every offset or with a bit flipped in every byte, the
// scorers read only inside the bytes, never move backwards and end.
TEST(TermScorers, DamagedListsReadWithinBoundsAndEnd) {
  std::mt19937_64 rng(7);
  std::vector<std::vector<uint8_t>> lists;
  for (ListKind kind :
       {ListKind::BlockMax, ListKind::Positions, ListKind::Split, ListKind::Plain}) {
    // 260 postings give three blocks with tables in every layout but plain, and 9 postings give
    // one block.
    lists.push_back(testing::encode(kind, random_postings(rng, 260, kind)));
    lists.push_back(testing::encode(kind, random_postings(rng, 9, kind)));
  }
  const Bm25Weight weight = Bm25Weight::build(1.0f, 2.0f);
  auto exercise = [&](const std::vector<uint8_t>& bytes) {
    // An exact-size copy, so a sanitizer catches a read past the end.
    const std::vector<uint8_t> list(bytes);
    // 50 bytes of 7 cover fewer documents than most of these lists hold, so documents beyond the
    // norms are scored too.
    const std::vector<uint8_t> norms(50, 7);
    // The first pass walks by next with a bounded follower; the second walks by advance with an
    // unbounded one.
    for (int pass = 0; pass < 2; ++pass) {
      Bm25Scorer s(weight, PostingCursor::open(list), norms, weight.block_bounds(list, norms));
      (void)s.max_score();
      (void)s.max_score_within(0, 1000);
      DocId last = 0;
      bool first = true;
      for (DocId d = s.doc_id(); d != kNoMoreDocs;) {
        // Documents must strictly rise, even on damaged bytes.
        ASSERT_TRUE(first || d > last);
        first = false;
        last = d;
        (void)s.score();
        (void)s.block_end_at(d);
        d = pass == 0 ? s.next() : s.advance(d + 1 + static_cast<DocId>(rng() % 300));
      }
      FollowerPostings f(PostingCursor::open(list),
                         pass == 0 ? weight.block_bounds(list, norms) : std::nullopt);
      first = true;
      for (DocId d = f.doc(); d != kNoMoreDocs;) {
        // first is reset, so the follower's first document is not compared with the scorer's last.
        ASSERT_TRUE(first || d > last);
        first = false;
        last = d;
        (void)f.tf();
        (void)f.block_end_at(d);
        d = f.advance(d + 1 + static_cast<DocId>(rng() % 40));
      }
    }
  };
  for (const auto& list : lists) {
    // Each list cut at every offset and flipped once in every byte.
    for (const auto& damaged : testing::damaged_variants(list, rng)) exercise(damaged);
  }
}

}  // namespace
}  // namespace kest::scoring
