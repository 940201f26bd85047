#pragma once

// Geohash cells of points: the longitude and latitude bisections interleaved,
// longitude first, five bits per character in the geohash base-32 alphabet.
// A bit is 1 when the coordinate lies at or above the middle of its current
// interval, so a point on a cell border belongs to the cell above or east of
// it, and longitude 180 or latitude 90 to the last cell of the grid.
//
// A cell is also handled as its bits (5 per character, the first character
// highest): the alphabet is in ascending byte order, so for one length the
// bits order cells exactly as their texts do.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kest::spatial {

// The longest geohash encoded: 60 bits, 30 per coordinate.
inline constexpr size_t kMaxGeohashLength = 12;

// The bits of the cell of `length` characters holding (lon, lat); none when
// |lon| > 180, |lat| > 90, either is NaN, or length is not in 1..12.
std::optional<uint64_t> geohash_bits(double lon, double lat, size_t length) noexcept;

// The text of a cell's bits. REQUIRES: 1 <= length <= kMaxGeohashLength.
std::string geohash_text(uint64_t bits, size_t length);

// geohash_text of geohash_bits.
std::optional<std::string> geohash(double lon, double lat, size_t length);

}  // namespace kest::spatial
