#include "spatial/geohash.h"

#include <cmath>

#include "core/check.h"

namespace kest::spatial {

namespace {

constexpr char kAlphabet[] = "0123456789bcdefghjkmnpqrstuvwxyz";

// The cell index of v among 2^bits equal cells of [low, low + span]: the
// bisection's answer (v at or above a border belongs to the upper cell; the
// top end to the last cell). The product's estimate may be off by one near a
// border; the borders low + i * span / 2^bits are multiples of a power of
// two times span with at most 37 significant bits, so they are exact and the
// correction decides exactly. REQUIRES: low <= v <= low + span, bits <= 30.
inline uint64_t cell_index(double v, double low, double span, unsigned bits) noexcept {
  const double cells = static_cast<double>(uint64_t{1} << bits);
  const double width = span / cells;
  const double top = cells - 1;
  double i = std::floor((v - low) / width);
  i = i < 0 ? 0 : (i > top ? top : i);
  if (v < low + i * width) {
    i -= 1;
  } else if (i < top && v >= low + (i + 1) * width) {
    i += 1;
  }
  return static_cast<uint64_t>(i);
}

// The bits of x moved to the even positions (bit k to bit 2k), x < 2^32.
inline uint64_t spread(uint64_t x) noexcept {
  x = (x | (x << 16)) & 0x0000FFFF0000FFFFull;
  x = (x | (x << 8)) & 0x00FF00FF00FF00FFull;
  x = (x | (x << 4)) & 0x0F0F0F0F0F0F0F0Full;
  x = (x | (x << 2)) & 0x3333333333333333ull;
  x = (x | (x << 1)) & 0x5555555555555555ull;
  return x;
}

}  // namespace

std::optional<uint64_t> geohash_bits(double lon, double lat, size_t length) noexcept {
  // Written so that NaN fails every test.
  if (!(lon >= -180.0 && lon <= 180.0 && lat >= -90.0 && lat <= 90.0)) return std::nullopt;
  if (length == 0 || length > kMaxGeohashLength) return std::nullopt;
  const unsigned n = static_cast<unsigned>(5 * length);
  // Longitude takes the first bit, so it has the extra one of an odd count.
  const unsigned lon_bits = (n + 1) / 2;
  const unsigned lat_bits = n / 2;
  const uint64_t x = cell_index(lon, -180.0, 360.0, lon_bits);
  const uint64_t y = cell_index(lat, -90.0, 180.0, lat_bits);
  // The last bit is longitude's when n is odd, latitude's when even.
  return n % 2 == 1 ? spread(x) | (spread(y) << 1) : (spread(x) << 1) | spread(y);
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
