#pragma once

// Walks a scorer over its expected matches with next and window fills mixed
// at random: each fill, of the current document's window or the one before,
// must mark exactly the expected matches from the current one to the
// window's end (ORed into what the words held) and leave the scorer on the
// first match after it.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "scoring/scorer.h"

namespace kest::scoring::testing {

inline void expect_fills_match(Scorer& scorer, const std::vector<DocId>& expected,
                               std::mt19937_64& rng) {
  size_t pos = 0;
  while (scorer.doc_id() != kNoMoreDocs) {
    ASSERT_LT(pos, expected.size());
    ASSERT_EQ(scorer.doc_id(), expected[pos]);
    if (rng() % 3 == 0) {
      ++pos;
      scorer.next();
      continue;
    }
    const DocId here = scorer.doc_id() / kWindowSize * kWindowSize;
    const DocId base = rng() % 2 == 0 || here == 0 ? here : here - kWindowSize;
    WindowWords words{};
    words[0] = 1;
    scorer.fill_window(base, words);
    const DocId end = window_end(base);
    WindowWords want{};
    want[0] = 1;
    for (; pos < expected.size() && expected[pos] < end; ++pos) {
      const DocId bit = expected[pos] - base;
      want[bit / 64] |= uint64_t{1} << (bit % 64);
    }
    ASSERT_EQ(words, want);
    ASSERT_EQ(scorer.doc_id(), pos < expected.size() ? expected[pos] : kNoMoreDocs);
  }
  EXPECT_EQ(pos, expected.size());
}

}  // namespace kest::scoring::testing
