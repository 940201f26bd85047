#include "spatial/geohash.h"

#include <cmath>

#include "core/check.h"

namespace kest::spatial {

namespace {

constexpr char kAlphabet[] = "0123456789bcdefghjkmnpqrstuvwxyz";

// One bisection step. Every bound and middle is a multiple of 180 / 2^30 or
// coarser, which a double holds exactly, so the comparison is exact.
// Branch-free: the bits of random points cannot be predicted.
inline uint64_t halve(double v, double& lo, double& hi) noexcept {
  const double mid = (lo + hi) / 2;
  const bool upper = v >= mid;
  lo = upper ? mid : lo;
  hi = upper ? hi : mid;
  return upper ? 1 : 0;
}

}  // namespace

std::optional<uint64_t> geohash_bits(double lon, double lat, size_t length) noexcept {
  // Written so that NaN fails every test.
  if (!(lon >= -180.0 && lon <= 180.0 && lat >= -90.0 && lat <= 90.0)) return std::nullopt;
  if (length == 0 || length > kMaxGeohashLength) return std::nullopt;
  double lon_lo = -180.0, lon_hi = 180.0, lat_lo = -90.0, lat_hi = 90.0;
  uint64_t bits = 0;
  const size_t n = 5 * length;
  for (size_t i = 0; i < n; ++i) {
    bits = (bits << 1) | ((i % 2 == 0) ? halve(lon, lon_lo, lon_hi) : halve(lat, lat_lo, lat_hi));
  }
  return bits;
}

std::string geohash_text(uint64_t bits, size_t length) {
  KEST_CHECK(length >= 1 && length <= kMaxGeohashLength);
  std::string out(length, '0');
  for (size_t i = length; i-- > 0;) {
    out[i] = kAlphabet[bits & 31u];
    bits >>= 5;
  }
  return out;
}

std::optional<std::string> geohash(double lon, double lat, size_t length) {
  const std::optional<uint64_t> bits = geohash_bits(lon, lat, length);
  if (!bits) return std::nullopt;
  return geohash_text(*bits, length);
}

}  // namespace kest::spatial
