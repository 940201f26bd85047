#include "scoring/window_threshold.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <type_traits>
#include <vector>

#include "scoring/score_order.h"
#include "scoring/top_docs_collector.h"

namespace kest::scoring {
namespace {

// A kernel leaves documents out only through the threshold's calls, each of
// which tells the collector: it has no h to compare with by hand and no bare
// note to forget, and a SumBound is compared only past the margin.
template <typename T>
concept HandsOutH = requires(T& t) { t.h(); };
template <typename T>
concept Drops = requires(T& t) { t.drop(); };
template <typename T>
concept Notes = requires(T& t) { t.note(); };
template <typename T>
concept ComparesBare = requires(T b, float f) { b < f; };
template <typename T>
concept HandsOutValue = requires(T b) { b.value(); };
static_assert(!HandsOutH<Threshold> && !Drops<Threshold> && !Notes<Threshold>);
static_assert(!std::is_convertible_v<SumBound, float> && !std::is_constructible_v<float, SumBound>);
static_assert(!ComparesBare<SumBound> && !HandsOutValue<SumBound>);

constexpr float kInf = std::numeric_limits<float>::infinity();

// A score summed from 0 in the given order.
float sum_in(const std::vector<float>& terms) {
  float s = 0.0f;
  for (float t : terms) s += t;
  return s;
}

// A score summed in its order reaches h = that score; its bound summed in
// any other order may round below it, and must still be admitted. Some of
// the sets drawn round below (or the margin would go untested), and a bound
// a little further below than any rounding is cut.
TEST(SumCut, ABoundSummedInAnotherOrderIsAdmittedPastItsRounding) {
  std::mt19937 rng(5);
  size_t rounded_below = 0;
  for (size_t n : {size_t{2}, size_t{3}, size_t{9}, size_t{64}, size_t{1000}}) {
    std::uniform_real_distribution<float> magnitude(-6.0f, 3.0f);
    for (int round = 0; round < 400; ++round) {
      std::vector<float> terms(n);
      for (float& t : terms) t = std::exp2(magnitude(rng));
      std::sort(terms.begin(), terms.end());
      const float score = sum_in(terms);
      const SumCut cut(score, n);
      for (int order = 0; order < 4; ++order) {
        std::vector<float> other = terms;
        if (order == 0) {
          std::reverse(other.begin(), other.end());
        } else {
          std::shuffle(other.begin(), other.end(), rng);
        }
        // Summed at once, and as two sums joined (a prefix table beside a
        // partial sum).
        const float whole = sum_in(other);
        const std::vector<float> head(other.begin(), other.begin() + static_cast<long>(n / 2));
        const std::vector<float> tail(other.begin() + static_cast<long>(n / 2), other.end());
        const SumBound joined = SumBound(sum_in(head)) + sum_in(tail);
        rounded_below += whole < score ? 1 : 0;
        EXPECT_TRUE(cut.admits(SumBound(whole))) << n << " clauses";
        EXPECT_TRUE(cut.admits(joined)) << n << " clauses";
      }
      // The margin is a few thousandths of h at most, even at 1000 clauses.
      EXPECT_FALSE(cut.admits(SumBound(score * 0.99f)));
    }
  }
  EXPECT_GT(rounded_below, 100u);
}

TEST(SumCut, TheLeastScoreBesideTheOthersKeepsEveryOrderBelowH) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> value(0.01f, 4.0f);
  for (int round = 0; round < 2000; ++round) {
    const size_t n = 2 + static_cast<size_t>(rng() % 30);
    std::vector<float> others(n - 1);
    for (float& o : others) o = value(rng);
    std::sort(others.begin(), others.end());
    const float bound = sum_in(others);
    const float h = bound + value(rng);
    const float least = SumCut(h, n).least_beside(SumBound(bound));
    ASSERT_GT(least, 0.0f);
    // A clause scoring just below least, beside the others at their bounds,
    // in any order of the additions: below h.
    const float below = std::nextafter(least, 0.0f);
    std::vector<float> terms = others;
    terms.push_back(below);
    for (int order = 0; order < 4; ++order) {
      std::shuffle(terms.begin(), terms.end(), rng);
      EXPECT_LT(sum_in(terms), h);
    }
  }
}

TEST(SumCut, NoThresholdCutsNothing) {
  for (const SumCut& cut : {SumCut(), SumCut(0.0f, 5)}) {
    EXPECT_TRUE(cut.admits(SumBound(-kInf)));
    EXPECT_TRUE(cut.admits(SumBound(-1.0f)));
    EXPECT_TRUE(cut.admits(SumBound(0.0f)));
    EXPECT_TRUE(cut.admits(SumBound(std::nanf(""))));
  }
  EXPECT_TRUE(SumCut(2.0f, 5).admits(SumBound(std::nanf(""))));
  EXPECT_TRUE(SumCut(2.0f, 5).admits(SumBound(kInf)));
}

// A threshold over a full collector of one entry scoring h.
struct Fixture {
  TopDocsCollector collector{1};
  Threshold threshold{collector, SegmentId(1), true, 4};

  explicit Fixture(float h) {
    collector.offer(0, SegmentId(1), h);
    threshold.start_window();
  }
};

// Each way a kernel may leave documents out, against the threshold of a full
// collector: whatever falls below h is left out and told in the same call;
// whatever reaches h, or holds no match, is not told.
TEST(Threshold, EveryWayOfLeavingDocumentsOutTellsTheCollector) {
  struct Case {
    const char* what;
    bool (*leave)(Threshold&);  // answers whether it left something out
    bool left;
    bool told;
  };
  static const auto below = [] {
    std::array<float, 64> b;
    b.fill(1.0f);
    return b;
  }();
  static const auto reaching = [] {
    std::array<float, 64> b;
    b.fill(2.0f);
    return b;
  }();
  const Case cases[] = {
      {"a bound below h", [](Threshold& t) { return !t.admits(1.0f); }, true, true},
      {"a bound at h", [](Threshold& t) { return !t.admits(2.0f); }, false, false},
      {"a part holding a block below h",
       [](Threshold& t) { return !t.admits(1.0f, true); }, true, true},
      {"a part holding no block below h",
       [](Threshold& t) { return !t.admits(0.0f, false); }, true, false},
      {"a SumBound below the cut",
       [](Threshold& t) { return !t.admits(SumBound(1.0f)); }, true, true},
      {"a SumBound an ulp below h", [](Threshold& t) {
         return !t.admits(SumBound(std::nextafter(2.0f, 0.0f)));
       }, false, false},
      {"a score below h", [](Threshold& t) { return t.offer(5, 1.0f) == 0; }, true, true},
      {"a word whose matches fall below",
       [](Threshold& t) { return t.keep(below.data(), uint64_t{0b1010}) != 0b1010; }, true, true},
      {"a word whose slots below are no matches",
       [](Threshold& t) {
         return t.keep(below.data(), uint64_t{0b1010}, [] { return uint64_t{0}; }) != 0b1010;
       }, true, false},
      {"a word that reaches h", [](Threshold& t) {
         return t.keep(reaching.data(), uint64_t{0b1010}) != 0b1010;
       }, false, false},
      {"a word of SumBounds, one below",
       [](Threshold& t) {
         return t.keep_each(uint64_t{0b111}, [](int j) {
                  return SumBound(j == 1 ? 1.0f : 2.0f);
                }) != 0b111;
       }, true, true},
      {"a word of SumBounds, none below",
       [](Threshold& t) {
         return t.keep_each(uint64_t{0b111}, [](int) { return SumBound(2.0f); }) != 0b111;
       }, false, false},
      {"the window's matches, one not kept",
       [](Threshold& t) {
         WindowWords kept{};
         kept[3] = 0b11;
         t.keep_words(kept, [](size_t x) { return x == 3 ? uint64_t{0b111} : 0; });
         return true;
       }, true, true},
      {"the window's matches, all kept",
       [](Threshold& t) {
         WindowWords kept{};
         kept[3] = 0b111;
         t.keep_words(kept, [](size_t x) { return x == 3 ? uint64_t{0b101} : 0; });
         return false;
       }, false, false},
      {"a clause left below the window's end",
       [](Threshold& t) {
         t.close_window(2047, 2048);
         return true;
       }, true, true},
      {"every clause past the window's end",
       [](Threshold& t) {
         t.close_window(2048, 2048);
         return false;
       }, false, false},
      {"entries moved over and not read",
       [](Threshold& t) {
         t.passed_over(4, 3);
         return true;
       }, true, true},
      {"entries moved over, every one read",
       [](Threshold& t) {
         t.passed_over(3, 3);
         return false;
       }, false, false},
      {"a clause that cannot count what it passed",
       [](Threshold& t) {
         t.passed_over_uncounted();
         return true;
       }, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f(2.0f);
    ASSERT_TRUE(f.threshold.pruning());
    ASSERT_FALSE(f.collector.skipped());
    EXPECT_EQ(c.leave(f.threshold), c.left);
    EXPECT_EQ(f.collector.skipped(), c.told);
  }
}

// Without pruning (an exact total) h stays 0 and nothing is left out, a
// negative score or bound included, however full the collector.
TEST(Threshold, AnExactTotalLeavesNothingOut) {
  TopDocsCollector collector(1);
  Threshold t(collector, SegmentId(1), false, 4);
  collector.offer(0, SegmentId(1), 5.0f);
  EXPECT_EQ(t.start_window(), 0.0f);
  EXPECT_FALSE(t.pruning());
  EXPECT_TRUE(t.admits(-1.0f));
  EXPECT_TRUE(t.admits(SumBound(-1.0f)));
  std::array<float, 64> negative;
  negative.fill(-1.0f);
  EXPECT_EQ(t.keep(negative.data(), ~uint64_t{0}), ~uint64_t{0});
  EXPECT_EQ(t.keep_each(uint64_t{0b11}, [](int) { return SumBound(-kInf); }), 0b11u);
  EXPECT_EQ(t.offer(7, -3.0f), 1u);
  EXPECT_FALSE(collector.skipped());
}

// h rises as the collector fills within a window, and the SumBound cut with
// it: a document below the raised h is left out and told.
TEST(Threshold, OffersRaiseHAndTheCut) {
  TopDocsCollector collector(2);
  Threshold t(collector, SegmentId(1), true, 4);
  EXPECT_EQ(t.start_window(), 0.0f);
  EXPECT_EQ(t.offer(1, 3.0f), 1u);
  EXPECT_FALSE(t.pruning());
  EXPECT_EQ(t.offer(2, 4.0f), 1u);
  EXPECT_TRUE(t.pruning());
  EXPECT_TRUE(t.admits(SumBound(std::nextafter(3.0f, 0.0f))));
  EXPECT_FALSE(collector.skipped());
  EXPECT_FALSE(t.admits(SumBound(2.9f)));
  EXPECT_TRUE(collector.skipped());
}

}  // namespace
}  // namespace kest::scoring
