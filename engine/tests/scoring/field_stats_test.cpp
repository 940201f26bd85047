// The norms sums behind the collection statistics, against a running sum of
// every decoded length: the vector path and the portable one, at lengths
// around its strides and with the largest lengths a byte can hold.

#include "scoring/field_stats.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "inverted/norms.h"

namespace kest::search {
namespace {

NormSums model(const std::vector<uint8_t>& norms) {
  NormSums out;
  for (uint8_t b : norms) {
    out.present += b != 0 ? 1 : 0;
    out.length += inverted::norms::decode_norm(b);
  }
  return out;
}

TEST(NormSums, AgreeWithARunningSum) {
  std::mt19937_64 rng(17);
  struct Fill {
    const char* name;
    uint8_t (*byte)(std::mt19937_64&);
  };
  const Fill fills[] = {
      {"any", [](std::mt19937_64& r) { return static_cast<uint8_t>(r()); }},
      {"largest", [](std::mt19937_64&) { return uint8_t{255}; }},
      {"none", [](std::mt19937_64&) { return uint8_t{0}; }},
      {"exact limit", [](std::mt19937_64& r) { return static_cast<uint8_t>(23 + r() % 3); }},
      {"sparse", [](std::mt19937_64& r) { return static_cast<uint8_t>(r() % 9 == 0 ? r() : 0); }},
  };
  for (const Fill& fill : fills) {
    for (const size_t size : {size_t{0}, size_t{1}, size_t{31}, size_t{32}, size_t{33},
                              size_t{8191}, size_t{32 * 256}, size_t{32 * 256 + 7},
                              size_t{200003}}) {
      SCOPED_TRACE(std::string(fill.name) + " " + std::to_string(size));
      std::vector<uint8_t> norms(size);
      for (uint8_t& b : norms) b = fill.byte(rng);
      const NormSums want = model(norms);
      EXPECT_EQ(sum_norms(norms), want);
      EXPECT_EQ(detail::sum_norms_scalar(norms), want);
    }
  }
}

}  // namespace
}  // namespace kest::search
