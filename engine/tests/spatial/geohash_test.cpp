// Geohash cells: published reference cells, the refusals, the borders, and a
// differential check of random points against the cell bounds decoded from
// the text.

#include "spatial/geohash.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

namespace kest::spatial {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Each row pins the text for a longitude, latitude and length. On a dividing line a value goes to
// the higher cell; only the 180 and 90 edges, with no cell beyond them, stay in the last cell.
TEST(Geohash, KnownCellsAndBorders) {
  struct Case {
    double lon, lat;
    size_t length;
    const char* want;
  };
  // -0.0 must land where 0 does, while -1e-300 is below zero on both axes and so leaves the
  // origin's cell. A longitude one step below -90 and -90 itself fall on either side of a border.
  const Case cases[] = {
      {10.40744, 57.64911, 5, "u4pru"},
      {10.40744, 57.64911, 11, "u4pruydqqvj"},
      {0, 0, 5, "s0000"},
      {-5.6, 42.6, 5, "ezs42"},
      {0, 0, 1, "s"},
      {-0.0, -0.0, 1, "s"},
      // Borders belong to the cell above / east; the top edges to the last cell.
      {-180, -90, 12, "000000000000"},
      {180, 90, 12, "zzzzzzzzzzzz"},
      {180, -90, 3, "pbp"},
      {-180, 90, 3, "bpb"},
      {-1e-300, -1e-300, 2, "7z"},
      {std::nextafter(-90.0, -180.0), 0, 1, "9"},
      {-90, 0, 1, "d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(geohash(c.lon, c.lat, c.length), std::optional<std::string>(c.want));
  }
}

// Coordinates must lie in the closed ranges [-180, 180] and [-90, 90]. One step past 180 is
// refused, though 180 itself was accepted above. NaN and infinities fail too, as do lengths of
// zero or past twelve.
TEST(Geohash, RefusesOutOfRangeAndBadLengths) {
  struct Case {
    double lon, lat;
    size_t length;
  };
  const Case cases[] = {
      {std::nextafter(180.0, 181.0), 0, 5}, {-181, 0, 5},   {0, 90.5, 5},   {0, -91, 5},
      {kNaN, 0, 5},                         {0, kNaN, 5},   {kInf, 0, 5},   {0, -kInf, 5},
      {0, 0, 0},                            {0, 0, 13},     {0, 0, 1000},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(geohash_bits(c.lon, c.lat, c.length).has_value())
        << c.lon << " " << c.lat << " " << c.length;
  }
}

// The bounds of a cell from its text, by the published decoding.
struct Cell {
  double west = -180, east = 180, south = -90, north = 90;
};
// Starting with longitude and alternating, each character's alphabet index gives five halvings,
// most significant bit first: a one keeps the upper half, a zero the lower. Index 16 (binary
// 10000) yields longitude [0, 45] and latitude [-90, -45].
Cell decode(const std::string& text) {
  static const std::string alphabet = "0123456789bcdefghjkmnpqrstuvwxyz";
  Cell c;
  bool lon = true;
  for (char ch : text) {
    const size_t v = alphabet.find(ch);
    EXPECT_NE(v, std::string::npos);
    for (int b = 4; b >= 0; --b) {
      const bool up = ((v >> b) & 1) != 0;
      double& lo = lon ? c.west : c.south;
      double& hi = lon ? c.east : c.north;
      const double mid = (lo + hi) / 2;
      (up ? lo : hi) = mid;
      lon = !lon;
    }
  }
  return c;
}

// Cells are half open, with the high edge belonging to the next cell, except at 180 or 90, which
// only the last cell can hold.
bool inside(double v, double lo, double hi, double top) {
  return v >= lo && (v < hi || (v == hi && hi == top));
}

TEST(Geohash, RandomPointsLieInTheirDecodedCell) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> lon(-180, 180), lat(-90, 90);
  for (int i = 0; i < 20000; ++i) {
    const double x = lon(rng), y = lat(rng);
    std::string previous;
    // Each longer text must extend the shorter one by a single character and decode to a cell that
    // still holds the point.
    for (size_t n = 1; n <= kMaxGeohashLength; ++n) {
      const std::optional<std::string> text = geohash(x, y, n);
      ASSERT_TRUE(text);
      ASSERT_EQ(text->size(), n);
      EXPECT_EQ(text->substr(0, n - 1), previous);  // cells nest
      const Cell c = decode(*text);
      ASSERT_TRUE(inside(x, c.west, c.east, 180) && inside(y, c.south, c.north, 90))
          << x << " " << y << " " << *text;
      previous = *text;
    }
  }
  // Points exactly on cell borders (multiples of the finest cell) and just
  // below them.
  for (int i = 0; i < 20000; ++i) {
    // Each coordinate is a multiple of its axis span divided by 2^30; twelve characters carry
    // sixty bits, thirty per axis.
    const double x = -180 + 360.0 * static_cast<double>(rng() % (1u << 30)) / (1u << 30);
    const double y = -90 + 180.0 * static_cast<double>(rng() % (1u << 30)) / (1u << 30);
    for (double px : {x, std::nextafter(x, -kInf)}) {
      for (double py : {y, std::nextafter(y, -kInf)}) {
        // Only a grid value of exactly -180 or -90 has a lower neighbour off the map, which
        // geohash would refuse.
        if (px < -180 || py < -90) continue;
        const std::string text = *geohash(px, py, kMaxGeohashLength);
        const Cell c = decode(text);
        ASSERT_TRUE(inside(px, c.west, c.east, 180) && inside(py, c.south, c.north, 90))
            << px << " " << py << " " << text;
      }
    }
  }
}

TEST(Geohash, BitsOrderLikeTexts) {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> lon(-180, 180), lat(-90, 90);
  for (int i = 0; i < 2000; ++i) {
    const double x1 = lon(rng), y1 = lat(rng), x2 = lon(rng), y2 = lat(rng);
    const size_t n = 1 + rng() % kMaxGeohashLength;
    const uint64_t a = *geohash_bits(x1, y1, n), b = *geohash_bits(x2, y2, n);
    // The alphabet rises in character order and each character holds five bits, most significant
    // first. So comparing packed bits must order the same as comparing texts of equal length.
    EXPECT_EQ(a < b, geohash_text(a, n) < geohash_text(b, n));
    EXPECT_EQ(geohash_text(a, n), *geohash(x1, y1, n));
  }
}

}  // namespace
}  // namespace kest::spatial
