/*
 * Checks that a range scorer walks a fixed ascending document list and scores each hit 1. It
 * ignores advance targets at or below its current document, stays exhausted once done, and reports
 * no usable score bound.
 */
#include "query/range_scorer.h"

#include <gtest/gtest.h>

namespace kest::query {
namespace {

TEST(RangeScorer, WalksItsListAndStaysExhausted) {
  RangeScorerSupplier supplier({2, 5, 9, 40});
  EXPECT_EQ(supplier.cost(), 4u);
  auto scorer = std::move(supplier).scorer().value();
  EXPECT_EQ(scorer->doc_id(), 2u);
  EXPECT_EQ(scorer->score(), 1.0f);
  EXPECT_EQ(scorer->advance(2), 2u);  // at the current document: stays
  EXPECT_EQ(scorer->advance(1), 2u);  // below it: stays
  EXPECT_EQ(scorer->advance(6), 9u);
  EXPECT_EQ(scorer->next(), 40u);
  EXPECT_EQ(scorer->next(), kNoMoreDocs);
  EXPECT_EQ(scorer->next(), kNoMoreDocs);
  EXPECT_EQ(scorer->advance(0), kNoMoreDocs);
}

TEST(RangeScorer, ReportsTheBoundThatTellsNothing) {
  RangeScorer s({1, 3});
  EXPECT_EQ(s.max_score(), scoring::kNoBound);
  EXPECT_EQ(s.max_score_within(0, 2), scoring::kNoBound);
  EXPECT_EQ(s.block_end_at(0), kNoMoreDocs);
  // A target past the last document exhausts the scorer at once.
  EXPECT_EQ(RangeScorer({7}).advance(8), kNoMoreDocs);
}

}  // namespace
}  // namespace kest::query
