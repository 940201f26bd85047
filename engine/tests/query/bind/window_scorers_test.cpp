/*
 * Tests WordsWindow, which matches every document of one nested level, or every document when it
 * has no paths, at a single constant score. Brute-force loops give the expected counts, top
 * documents and join results. Matches are scored into a collector window by window or in one call,
 * with optional live and excluded bitmaps, or joined to their roots through NestedJoinState.
 * random_owners lays out levels as roots followed by runs of children, and bit reads a bit from a
 * bitmap. A hand-made layout checks NestedJoinState's best-child and damage rules.
 */
#include "query/window_scorers.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <vector>

#include "mapping/field_mapping.h"
#include "query/nested_join.h"
#include "scoring/printers.h"
#include "scoring/top_docs_collector.h"
#include "nested_paths_fixture.h"
#include "segment/nested_paths.h"
#include "support/test_support.h"

namespace kest::query {
namespace {

using scoring::ScoredDoc;
using scoring::TopDocsCollector;

using testing::make_paths;

// Each round starts with a root (level 0), then adds 0 to 29 documents of level 1 or 2 at random,
// stopping at docs. Document 0 is therefore always a root, so every child has a root before it.
std::vector<uint16_t> random_owners(std::mt19937_64& rng, size_t docs) {
  std::vector<uint16_t> owners;
  while (owners.size() < docs) {
    owners.push_back(0);
    for (int i = static_cast<int>(rng() % 30); i > 0 && owners.size() < docs; --i) {
      owners.push_back(static_cast<uint16_t>(1 + rng() % 2));
    }
  }
  return owners;
}

bool bit(const std::vector<uint64_t>& words, uint64_t d) {
  // A bit beyond the last word reads as 0.
  return d / 64 < words.size() && ((words[d / 64] >> (d % 64)) & 1) != 0;
}

// WordsWindow against a brute-force model: every document of the set that is
// live and not excluded, offered in order while the collector takes it and
// counted either way; window by window as the bool query drives it, and in
// one call over the whole segment as match_all's bulk path does.
TEST(WordsWindow, ScoresAndCountsLikeOfferingEveryDocument) {
  for (uint64_t seed : kest::testing::test_seeds()) {
    std::mt19937_64 rng(seed);
    const uint32_t docs = 3000 + static_cast<uint32_t>(rng() % 6000);
    const std::vector<uint16_t> owners = random_owners(rng, docs);
    const auto paths = make_paths(owners);
    std::vector<uint64_t> live((docs + 63) / 64);
    // OR of two draws sets about three bits in four, so most documents are live.
    for (auto& w : live) w = rng() | rng();
    // The excluded words run past the last document so the per-window copy below can read whole
    // windows at the end. AND of two draws sets about one bit in four.
    std::vector<uint64_t> excluded((docs + 63) / 64 + 32);
    for (auto& w : excluded) w = rng() & rng();
    // Level -1 stands for a window without paths, which matches every document.
    for (int level = -1; level <= 2; ++level) {
      // Bit 0 of masks applies the live bitmap, bit 1 the excluded one.
      for (int masks = 0; masks < 4; ++masks) {
        for (float score : {1.0f, 0.0f}) {
          for (uint64_t k : {uint64_t{0}, uint64_t{1}, uint64_t{10}, uint64_t{100000}}) {
            SCOPED_TRACE(::testing::Message() << seed << " level " << level << " masks " << masks
                                              << " score " << score << " k " << k);
            const bool with_live = masks & 1;
            const bool with_excluded = masks & 2;
            TopDocsCollector want(k);
            uint64_t want_count = 0;
            for (DocId d = 0; d < docs; ++d) {
              // Without paths every document matches; otherwise only documents of the chosen level
              // do.
              if (level >= 0 && owners[d] != level) continue;
              if (with_live && !bit(live, d)) continue;
              if (with_excluded && bit(excluded, d)) continue;
              want.offer(d, SegmentId(5), score);
              ++want_count;
            }
            // Level -1 is passed as null paths and level 0.
            WordsWindow window(level < 0 ? nullptr : paths, static_cast<uint16_t>(std::max(level, 0)),
                               docs, score);
            TopDocsCollector got(k);
            std::optional<std::span<const uint64_t>> live_span;
            if (with_live) live_span = live;
            uint64_t count = 0;
            // The one-call path runs only with live and without excluded, and only for even k, so
            // the windowed path is also tried under the same masks.
            if (!with_excluded && masks == 1 && k % 2 == 0) {
              count = window.score_window(ScoreSink{got, SegmentId(5)}, live_span, nullptr, 0, docs);
            } else {
              for (DocId d = window.next_doc(); d < docs; d = window.next_doc()) {
                // Rounds down to the window's first document; the mask needs the window size to be
                // a power of two.
                const DocId start = d & ~(scoring::kWindowSize - 1);
                scoring::WindowWords ex{};
                // Copies the excluded bits that cover this window.
                for (size_t i = 0; i < scoring::kWindowWords; ++i) ex[i] = excluded[start / 64 + i];
                count += window.score_window(ScoreSink{got, SegmentId(5)}, live_span,
                                             with_excluded ? &ex : nullptr, start,
                                             std::min(docs, start + scoring::kWindowSize));
              }
            }
            // Once the windows are scored, the cursor has passed the last document.
            EXPECT_EQ(window.next_doc(), kNoMoreDocs);
            EXPECT_EQ(count, want_count);
            EXPECT_EQ(got.into_sorted(), want.into_sorted());
          }
        }
      }
    }
  }
}

TEST(WordsWindow, EndsAndCursor) {
  WordsWindow all(nullptr, 0, 100, 1.0f);
  TopDocsCollector top(0);
  // An end past the document count counts nothing beyond it, and the cursor
  // takes the end given.
  EXPECT_EQ(all.score_window(ScoreSink{top, SegmentId(1)}, std::nullopt, nullptr, 64, 2048), 36u);
  EXPECT_EQ(all.next_doc(), kNoMoreDocs);
  // A level without documents at or after the cursor has no next document.
  const auto paths = make_paths({0, 1, 1, 0, 2, 0});
  WordsWindow children(paths, 1, 6, 1.0f);
  EXPECT_EQ(children.next_doc(), 1u);
  WordsWindow grandchildren(paths, 2, 6, 1.0f);
  EXPECT_EQ(grandchildren.next_doc(), 4u);
  TopDocsCollector none(0);
  // Scoring [0, 5) at level 2 counts only document 4.
  EXPECT_EQ(grandchildren.score_window(ScoreSink{none, SegmentId(1)}, std::nullopt, nullptr, 0, 5),
            1u);
  EXPECT_EQ(grandchildren.next_doc(), kNoMoreDocs);
}

// join_window against the join rule applied to each document of the window:
// the same pairs, each enclosing document once, in order.
TEST(WordsWindow, JoinWindowAppliesTheJoinRuleToEveryDocument) {
  for (uint64_t seed : kest::testing::test_seeds()) {
    std::mt19937_64 rng(seed);
    const uint32_t docs = 2000 + static_cast<uint32_t>(rng() % 5000);
    const std::vector<uint16_t> owners = random_owners(rng, docs);
    const auto paths = make_paths(owners);
    std::vector<uint64_t> excluded((docs + 63) / 64 + 32);
    for (auto& w : excluded) w = rng() & rng();
    for (uint16_t level : {uint16_t{1}, uint16_t{2}}) {
      SCOPED_TRACE(::testing::Message() << seed << " level " << level);
      // The expected state is fed each child of the level that is not excluded, in ascending
      // order, at the window's score.
      NestedJoinState want(paths->level_docs(0), paths->depth_docs(0), docs, level);
      for (DocId d = 0; d < docs; ++d) {
        if (owners[d] == level && !bit(excluded, d)) want.add(d, 2.5f);
      }
      NestedJoinState got(paths->level_docs(0), paths->depth_docs(0), docs, level);
      WordsWindow window(paths, level, docs, 2.5f);
      uint64_t count = 0;
      for (DocId d = window.next_doc(); d < docs; d = window.next_doc()) {
        const DocId start = d & ~(scoring::kWindowSize - 1);
        scoring::WindowWords ex{};
        for (size_t i = 0; i < scoring::kWindowWords; ++i) ex[i] = excluded[start / 64 + i];
        count += window.join_window(got, &ex, start, std::min(docs, start + scoring::kWindowSize));
      }
      // Every child has a root before it, so no join is damaged.
      EXPECT_FALSE(got.damaged);
      EXPECT_EQ(got.joined, want.joined);
      uint64_t children = 0;
      for (DocId d = 0; d < docs; ++d) children += owners[d] == level && !bit(excluded, d);
      EXPECT_EQ(count, children);
      // Each enclosing document appears once, in ascending order.
      for (size_t i = 1; i < got.joined.size(); ++i) {
        EXPECT_LT(got.joined[i - 1].doc, got.joined[i].doc);
      }
    }
  }
}

TEST(NestedJoinState, KeepsTheBestChildAndFlagsAChildWithoutParent) {
  // Roots 0 and 3; children 1, 2 (of 0) and 4 (of 3).
  const std::vector<uint64_t> roots = {0b01001};
  NestedJoinState join(roots, roots, 5, 1);
  join.add(1, 0.5f);
  join.add(2, 2.0f);
  join.add(4, 1.0f);
  // Root 0 keeps the higher of its children's scores, 0.5 and 2.0.
  EXPECT_EQ(join.joined, (std::vector<JoinedDoc>{{0, 2.0f}, {3, 1.0f}}));
  EXPECT_FALSE(join.damaged);
  // Only document 2 is a root, so child 1 has no root before it: the state is damaged and joins
  // nothing.
  const std::vector<uint64_t> late_root = {0b00100};
  NestedJoinState broken(late_root, late_root, 5, 1);
  broken.add(1, 1.0f);
  EXPECT_TRUE(broken.damaged);
  EXPECT_TRUE(broken.joined.empty());
}

}  // namespace
}  // namespace kest::query
