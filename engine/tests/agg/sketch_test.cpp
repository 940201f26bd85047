#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string_view>
#include <vector>

#include "agg/cardinality.h"
#include "agg/numbers.h"
#include "agg/tdigest.h"

namespace kest::agg {
namespace {

TEST(Numbers, SaturateAndPrint) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(saturating_u64(std::nan("")), 0u);
  EXPECT_EQ(saturating_u64(-3.5), 0u);
  EXPECT_EQ(saturating_u64(3.9), 3u);
  EXPECT_EQ(saturating_u64(inf), UINT64_MAX);
  EXPECT_EQ(saturating_u64(18446744073709551616.0), UINT64_MAX);
  EXPECT_EQ(shortest_fixed(50), "50");
  EXPECT_EQ(shortest_fixed(99.9), "99.9");
  EXPECT_EQ(shortest_fixed(1e21), "1000000000000000000000");
  EXPECT_EQ(shortest_fixed(0.001), "0.001");
  EXPECT_EQ(shortest(-5), "-5");
}

MetricResult percentiles_of(const std::vector<double>& values, double compression,
                            const std::vector<double>& percents) {
  TDigest d(compression);
  for (double v : values) d.add(v);
  return percentiles_result(std::move(d), percents, true);
}

TEST(TDigest, SmallInputs) {
  EXPECT_EQ(json::to_string(percentiles_of({}, 100, {50}).to_json()), R"({"value":null})");
  const MetricResult one = percentiles_of({7}, 100, {1, 50, 99});
  EXPECT_EQ(one.get("count"), 1.0);
  EXPECT_EQ(one.get("1"), 7.0);
  EXPECT_EQ(one.get("99"), 7.0);
  // Every value keeps its own centroid while the digest has room: the
  // percentiles of small inputs are exact, interpolated between neighbours.
  const MetricResult four = percentiles_of({4, 2, 3, 1}, 100, {0, 25, 50, 60, 75, 100});
  EXPECT_EQ(four.get("0"), 1.0);
  EXPECT_EQ(four.get("25"), 1.75);
  EXPECT_EQ(four.get("50"), 2.5);
  EXPECT_DOUBLE_EQ(*four.get("60"), 2.8);
  EXPECT_EQ(four.get("75"), 3.25);
  EXPECT_EQ(four.get("100"), 4.0);
  EXPECT_EQ(percentiles_of({4, 2, 3, 1}, 1, {25}).get("25"), 1.75);
  std::vector<double> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(i);
  const MetricResult digits = percentiles_of(ten, 100, {1, 10, 50, 90});
  EXPECT_DOUBLE_EQ(*digits.get("1"), 0.09);
  EXPECT_DOUBLE_EQ(*digits.get("10"), 0.9);
  EXPECT_EQ(digits.get("50"), 4.5);
  EXPECT_DOUBLE_EQ(*digits.get("90"), 8.1);
  const MetricResult dup = percentiles_of({1, 2}, 100, {50, 50});
  EXPECT_EQ(dup.values.size(), 2u);
  EXPECT_EQ(percentiles_of({1, 2}, 100, {}).values.size(), 1u);
}

// The exact percentile at p, interpolated linearly between the two nearest
// of the sorted values.
double exact_percentile(const std::vector<double>& sorted, double p) {
  const double h = p / 100 * static_cast<double>(sorted.size() - 1);
  const size_t lo = static_cast<size_t>(h);
  if (lo + 1 >= sorted.size()) return sorted.back();
  return sorted[lo] + (h - static_cast<double>(lo)) * (sorted[lo + 1] - sorted[lo]);
}

// How far, as a share of the values, the estimate's rank lies from the rank
// p asks for (ties give the estimate a range of ranks).
double rank_error(const std::vector<double>& sorted, double p, double estimate) {
  const double n = static_cast<double>(sorted.size());
  const double below = static_cast<double>(
      std::lower_bound(sorted.begin(), sorted.end(), estimate) - sorted.begin());
  const double at_most = static_cast<double>(
      std::upper_bound(sorted.begin(), sorted.end(), estimate) - sorted.begin());
  const double want = p / 100 * (n - 1);
  return std::max({0.0, want - at_most, below - 1 - want}) / n;
}

// Against the exact percentiles of uniform and skewed inputs of every size,
// fed to one digest or spread over several merged as segments are: small
// inputs are exact, and the rank error stays within 1% at every size.
TEST(TDigest, RankErrorWithinOnePercentAtEverySize) {
  const std::vector<double> percents = {0, 0.1, 1, 5, 10, 25, 33.3, 50, 66.6, 75, 90, 95, 99,
                                        99.9, 100};
  std::mt19937_64 rng(11);
  for (size_t n : {size_t{1}, size_t{2}, size_t{3}, size_t{10}, size_t{100}, size_t{499},
                   size_t{500}, size_t{501}, size_t{1000}, size_t{5000}, size_t{20000},
                   size_t{100000}}) {
    for (const char* shape : {"uniform", "skewed", "ties"}) {
      std::vector<double> values(n);
      std::uniform_real_distribution<double> uniform(-1000, 1000);
      std::exponential_distribution<double> exponential(0.01);
      for (double& v : values) {
        if (std::string_view(shape) == "uniform") v = uniform(rng);
        if (std::string_view(shape) == "skewed") v = std::pow(exponential(rng), 3);
        if (std::string_view(shape) == "ties") v = static_cast<double>(rng() % 7);
      }
      for (size_t parts : {size_t{1}, size_t{4}}) {
        TDigest merged(100);
        for (size_t part = 0; part < parts; ++part) {
          TDigest d(100);
          for (size_t i = part; i < n; i += parts) d.add(values[i]);
          d.compress();
          const std::optional<TDigest> back = TDigest::from_bytes(d.to_bytes());
          ASSERT_TRUE(back);
          merged.merge(*back);
        }
        std::vector<double> sorted = values;
        std::sort(sorted.begin(), sorted.end());
        const std::vector<double> estimates = merged.quantiles(percents);
        for (size_t i = 0; i < percents.size(); ++i) {
          const double p = percents[i];
          if (n <= 500) {
            EXPECT_NEAR(estimates[i], exact_percentile(sorted, p),
                        1e-9 * std::max(1.0, std::abs(exact_percentile(sorted, p))))
                << shape << " n=" << n << " parts=" << parts << " p=" << p;
          }
          EXPECT_LE(rank_error(sorted, p, estimates[i]), 0.01)
              << shape << " n=" << n << " parts=" << parts << " p=" << p;
        }
      }
    }
  }
}

// Percents asked in any order are answered as one at a time would be.
TEST(TDigest, PercentsInAnyOrderInOnePass) {
  TDigest d(100);
  std::mt19937_64 rng(5);
  for (int i = 0; i < 30000; ++i) d.add(static_cast<double>(rng() % 100000) / 7);
  d.compress();
  std::vector<double> percents;
  for (int i = 0; i < 2000; ++i) percents.push_back(static_cast<double>(rng() % 100001) / 1000);
  const std::vector<double> together = d.quantiles(percents);
  for (size_t i = 0; i < percents.size(); ++i) {
    EXPECT_EQ(together[i], d.quantile(percents[i])) << percents[i];
  }
}

TEST(TDigest, BytesRoundTripAndDamage) {
  TDigest d(1);
  for (double v : {1.0, 5.0, 9.0}) d.add(v);
  d.compress();
  const std::vector<uint8_t> bytes = d.to_bytes();
  ASSERT_EQ(bytes.size(), 68u);
  const std::optional<TDigest> back = TDigest::from_bytes(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->compression(), 1.0);
  EXPECT_EQ(back->total_weight(), 3.0);
  ASSERT_EQ(back->centroids().size(), 3u);
  EXPECT_EQ(back->centroids()[2].mean, 9.0);
  EXPECT_FALSE(TDigest::from_bytes(std::span(bytes).first(19)));
  EXPECT_FALSE(TDigest::from_bytes(std::span(bytes).first(67)));
  std::vector<uint8_t> huge = bytes;
  huge[19] = 0xFF;  // declares ~4 billion centroids
  EXPECT_FALSE(TDigest::from_bytes(huge));
}

TEST(TDigest, NaNMeansSortLast) {
  TDigest d(1);
  for (double v : {std::nan(""), 3.0, 1.0}) d.add(v);
  d.compress();
  ASSERT_EQ(d.centroids().size(), 3u);
  EXPECT_EQ(d.centroids()[0].mean, 1.0);
  EXPECT_TRUE(std::isnan(d.centroids()[2].mean));
}

// Amortised compression keeps a million values cheap and accurate, and the
// digest stays small: about compression x pi centroids.
TEST(TDigest, ManyValuesStayAccurate) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> uniform(0, 1000);
  std::vector<double> values(1000000);
  for (double& v : values) v = uniform(rng);
  TDigest d(100);
  for (double v : values) d.add(v);
  d.compress();
  // Within the room of a digest that has yet to merge: 5 x compression.
  EXPECT_LE(d.centroids().size(), 500u);
  std::sort(values.begin(), values.end());
  const MetricResult r = percentiles_result(std::move(d), std::vector<double>{1, 50, 99}, false);
  for (double p : {1.0, 50.0, 99.0}) {
    EXPECT_LE(rank_error(values, p, *r.get(shortest_fixed(p))), 0.002) << p;
  }
}

// The digest's compression as a plain stable sort of the whole list with
// the same schedule: the fast path (radix-sorted unit tails, merged into the
// compressed head) must leave exactly the same centroids.
struct ReferenceDigest {
  double c;
  double total = 0;
  std::vector<Centroid> cs;
  size_t compressed = 0;

  static bool before(const Centroid& a, const Centroid& b) {
    if (a.mean < b.mean) return true;
    return !std::isnan(a.mean) && std::isnan(b.mean);
  }
  void add(double v) {
    cs.push_back({v, 1.0});
    total += 1;
    const uint64_t absolute = saturating_u64(c * 5);
    if (cs.size() > std::max<uint64_t>(absolute, uint64_t{compressed} * 2)) compress();
  }
  void compress() {
    std::stable_sort(cs.begin(), cs.end(), before);
    compressed = cs.size();
    if (cs.size() <= saturating_u64(c * 5)) return;
    std::vector<Centroid> out;
    Centroid cur = cs[0];
    double cum = 0;
    for (size_t i = 1; i < cs.size(); ++i) {
      const double w = cur.weight + cs[i].weight;
      const double q = std::clamp((cum + w / 2) / total, 0.0, 1.0);
      double limit = total * std::sqrt(q * (1 - q)) / std::max(c, 1.0);
      if (!(limit >= 1)) limit = 1;
      if (w <= limit) {
        const double mean = (cur.mean * cur.weight + cs[i].mean * cs[i].weight) / w;
        // Kept between the two means (a NaN compares false and stays).
        cur.mean = mean < cur.mean ? cur.mean : mean > cs[i].mean ? cs[i].mean : mean;
        cur.weight = w;
      } else {
        out.push_back(cur);
        cum += cur.weight;
        cur = cs[i];
      }
    }
    out.push_back(cur);
    cs = out;
    compressed = cs.size();
  }
};

TEST(TDigest, FastCompressionEqualsAStableSortModel) {
  std::mt19937_64 rng(7);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (double compression : {1.0, 20.0, 100.0}) {
    for (int values : {0, 1, 499, 501, 20000}) {
      TDigest d(compression);
      ReferenceDigest ref{compression, 0, {}, 0};
      for (int i = 0; i < values; ++i) {
        // Few distinct values (ties), both signs, infinities and NaN.
        double v = static_cast<double>(static_cast<int64_t>(rng() % 2001) - 1000) / 8;
        if (rng() % 97 == 0) v = nan;
        if (rng() % 89 == 0) v = (rng() & 1) ? std::numeric_limits<double>::infinity() : -1e300;
        d.add(v);
        ref.add(v);
      }
      if (values > 0) {
        d.compress();
        ref.compress();
      }
      ASSERT_EQ(d.centroids().size(), ref.cs.size()) << compression << " " << values;
      for (size_t i = 0; i < ref.cs.size(); ++i) {
        const Centroid& a = d.centroids()[i];
        const Centroid& b = ref.cs[i];
        EXPECT_EQ(a.weight, b.weight);
        EXPECT_TRUE(a.mean == b.mean || (std::isnan(a.mean) && std::isnan(b.mean)))
            << i << ": " << a.mean << " vs " << b.mean;
      }
    }
  }
}

TEST(HyperLogLog, Precision) {
  struct Case {
    uint32_t threshold;
    uint8_t p;
  };
  for (const Case c : {Case{0, 4}, Case{10, 4}, Case{100, 8}, Case{3000, 13}, Case{40000, 16},
                       Case{87381, 17}, Case{87382, 18}, Case{UINT32_MAX, 18}}) {
    EXPECT_EQ(hll_precision(c.threshold), c.p) << c.threshold;
  }
}

TEST(HyperLogLog, RankAndEstimate) {
  std::vector<uint8_t> regs(16, 0);
  hll_add(regs, 4, 0x3);  // rest all zero: rank 64 - 4
  EXPECT_EQ(regs[3], 60);
  hll_add(regs, 4, (uint64_t{1} << 63) | 0x5);
  EXPECT_EQ(regs[5], 1);
  std::vector<uint8_t> empty(8192, 0);
  EXPECT_EQ(hll_estimate(empty), 0.0);
  // Within 1.2x of the theoretical error 1.04 / sqrt(m) at m = 8192.
  std::vector<uint8_t> many(8192, 0);
  std::mt19937_64 rng(3);
  for (int i = 0; i < 100000; ++i) hll_add(many, 13, rng());
  EXPECT_NEAR(hll_estimate(many), 100000, 100000 * 3 * 1.2 * 1.04 / std::sqrt(8192.0));
}

}  // namespace
}  // namespace kest::agg
