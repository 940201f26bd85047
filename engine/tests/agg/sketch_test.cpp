#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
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
  // The merge limit is an absolute weight: four values make one centroid.
  EXPECT_EQ(percentiles_of({1, 2, 3, 4}, 100, {25, 75}).get("75"), 2.5);
  const MetricResult fine = percentiles_of({1, 2, 3, 4}, 1, {25, 50, 60, 75, 100, 150, -5});
  EXPECT_EQ(fine.get("25"), 1.0);
  EXPECT_EQ(fine.get("50"), 2.0);
  EXPECT_DOUBLE_EQ(*fine.get("60"), 2.4);
  EXPECT_EQ(fine.get("75"), 3.0);
  EXPECT_EQ(fine.get("100"), 4.0);
  EXPECT_EQ(fine.get("150"), 4.0);
  EXPECT_EQ(fine.get("-5"), 1.0);
  const MetricResult dup = percentiles_of({1, 2}, 100, {50, 50});
  EXPECT_EQ(dup.values.size(), 2u);
  EXPECT_EQ(percentiles_of({1, 2}, 100, {}).values.size(), 1u);
}

TEST(TDigest, OneToThousand) {
  std::vector<double> values;
  for (int i = 1; i <= 1000; ++i) values.push_back(i);
  TDigest d(100);
  for (double v : values) d.add(v);
  d.compress();
  EXPECT_EQ(d.centroids().size(), 30u);
  const MetricResult r = percentiles_result(std::move(d), std::vector<double>{1, 50, 99}, false);
  EXPECT_DOUBLE_EQ(*r.get("1"), 9.5);
  EXPECT_NEAR(*r.get("50"), 476.918, 1e-3);
  EXPECT_NEAR(*r.get("99"), 985.556, 1e-3);
  EXPECT_FALSE(r.sketch);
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

// Amortised compression keeps a million values cheap and accurate; the
// error of the digest at the tails and the median stays well under 1%.
TEST(TDigest, ManyValuesStayAccurate) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> uniform(0, 1000);
  std::vector<double> values(1000000);
  for (double& v : values) v = uniform(rng);
  TDigest d(100);
  for (double v : values) d.add(v);
  // The merge limit is an absolute weight, so the digest keeps growing with
  // the input (tens of values per centroid), but compressions stay amortised.
  EXPECT_LT(d.centroids().size(), values.size() / 10);
  std::sort(values.begin(), values.end());
  const MetricResult r = percentiles_result(std::move(d), std::vector<double>{1, 50, 99}, false);
  for (double p : {1.0, 50.0, 99.0}) {
    const double exact = values[static_cast<size_t>(p / 100 * static_cast<double>(values.size() - 1))];
    EXPECT_NEAR(*r.get(shortest_fixed(p)), exact, 10.0) << p;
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
    std::vector<Centroid> out;
    Centroid cur = cs[0];
    double cum = 0;
    for (size_t i = 1; i < cs.size(); ++i) {
      double q = std::clamp((cum + cur.weight) / total, 0.001, 0.999);
      double limit = c * std::sqrt(q * (1 - q));
      if (!(limit >= 1)) limit = 1;
      const double w = cur.weight + cs[i].weight;
      if (w <= limit) {
        cur.mean = (cur.mean * cur.weight + cs[i].mean * cs[i].weight) / w;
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
