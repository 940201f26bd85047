// The defaults of the Scorer interface.
#include "scoring/scorer.h"

#include <gtest/gtest.h>

#include <vector>

#include "list_scorer.h"

namespace kest::scoring {
namespace {

using testing::ListScorer;
using testing::PostingList;

// Lists base + i for each set bit i of the window; bit i lives in word i/64 at bit i%64.
std::vector<DocId> marked(const WindowWords& words, DocId base) {
  std::vector<DocId> out;
  for (uint32_t i = 0; i < kWindowSize; ++i) {
    if (words[i / 64] >> (i % 64) & 1) out.push_back(base + i);
  }
  return out;
}

// The window end is exclusive and stays within 32 bits. 0xFFFFF7FF + 2048 is exactly 0xFFFFFFFF,
// while any later base would wrap, so such windows end at kNoMoreDocs instead.
TEST(Scorer, WindowEndIsBasePlus2048OrTheLastDocument) {
  EXPECT_EQ(window_end(0), 2048u);
  EXPECT_EQ(window_end(0xFFFFF7FFu), 0xFFFFFFFFu);
  EXPECT_EQ(window_end(0xFFFFF800u), kNoMoreDocs);
  EXPECT_EQ(window_end(0xFFFFFFFEu), kNoMoreDocs);
}

TEST(Scorer, DefaultFillWindowMarksTheWindowsMatchesAndStopsPastIt) {
  const PostingList docs = {{3, 1}, {100, 1}, {2047, 1}, {2048, 1}, {5000, 1}};
  struct Case {
    const char* name;
    DocId advance_first;  // where the scorer stands before the call
    DocId base;
    std::vector<DocId> expected;
    DocId after;
  };
  const Case cases[] = {
      {"from_base", 0, 0, {3, 100, 2047}, 2048},
      {"scorer_past_base_marks_nothing_below_it", 100, 0, {100, 2047}, 2048},
      {"scorer_past_window_marks_nothing", 5000, 2048, {}, 5000},
      {"second_window", 0, 2048, {2048}, 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ListScorer s(docs, 0);
    // advance(0) leaves the scorer on its first document, while 100 and 5000 start it past the
    // window's base.
    s.advance(c.advance_first);
    WindowWords words{};
    s.fill_window(c.base, words);
    EXPECT_EQ(marked(words, c.base), c.expected);
    // After the call the scorer stands on its first document at or past the window end, or stays
    // where it already stood beyond it.
    EXPECT_EQ(s.doc_id(), c.after);
  }
  // A window at the top of the number space ends at 0xFFFFFFFF.
  ListScorer top({{0xFFFFF800u, 1}, {0xFFFFFFFEu, 1}}, 0);
  WindowWords words{};
  top.fill_window(0xFFFFF800u, words);
  EXPECT_EQ(marked(words, 0xFFFFF800u), (std::vector<DocId>{0xFFFFF800u, 0xFFFFFFFEu}));
  // Filling the top window consumes the whole list, leaving the scorer exhausted.
  EXPECT_EQ(top.doc_id(), kNoMoreDocs);
}

// A scorer that overrides only what every scorer must.
class MinimalScorer final : public Scorer {
 public:
  DocId doc_id() const override { return doc_; }
  // Steps 1 to 10, then stays at kNoMoreDocs.
  DocId next() override { return doc_ = doc_ < 10 ? doc_ + 1 : kNoMoreDocs; }
  DocId advance(DocId target) override {
    while (doc_ < target) next();
    return doc_;
  }
  float score() override { return 1.0f; }

 private:
  DocId doc_ = 0;
};

// Only the pure virtual members are overridden, so each bound call reaches the Scorer defaults.
// Setting a minimum score must not move the scorer.
TEST(Scorer, DefaultBoundsTellNothing) {
  MinimalScorer s;
  EXPECT_EQ(s.max_score(), kNoBound);
  EXPECT_EQ(s.max_score_within(3, 9), kNoBound);
  EXPECT_EQ(s.block_end_at(0), kNoMoreDocs);
  s.set_min_competitive_score(5.0f);
  EXPECT_EQ(s.doc_id(), 0u);
}

}  // namespace
}  // namespace kest::scoring
