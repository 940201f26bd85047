/*
 * Checks the binary shape format from both sides. The helpers below build expected bytes from a
 * tag byte, little-endian 32-bit counts and 64-bit doubles. Round trips must rebuild each shape,
 * ignore trailing bytes and refuse every strict prefix. encoded_coords, which reads coordinates
 * straight from the bytes, must agree with the coordinates of the decoded shape. A last test caps
 * how deep collections may nest.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <vector>

#include "core/bytes.h"
#include "spatial/shape_codec.h"

namespace kest::spatial {
namespace {

// Each double goes in as its raw bit pattern, so values such as 1.5 and -2 appear exactly as the
// codec must write them.
std::vector<uint8_t> f64s(std::initializer_list<double> values) {
  std::vector<uint8_t> out;
  for (double v : values) append_le64(out, std::bit_cast<uint64_t>(v));
  return out;
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<uint8_t> u32(uint32_t v) {
  std::vector<uint8_t> out;
  append_le32(out, v);
  return out;
}

TEST(ShapeCodec, GoldenBytes) {
  // A point is its tag 0 and two doubles: 1 + 16 = 17 bytes. A Rect is tag 7 and four doubles, min
  // then max: 1 + 32 = 33.
  EXPECT_EQ(serialize_shape(Point{{1.5, -2}}), cat({{0}, f64s({1.5, -2})}));
  EXPECT_EQ(serialize_shape(Point{{1.5, -2}}).size(), 17u);
  const std::vector<uint8_t> rect = cat({{7}, f64s({0, 1, 2, 3})});
  EXPECT_EQ(serialize_shape(Rect{{0, 1}, {2, 3}}), rect);
  EXPECT_EQ(rect.size(), 33u);
  // Swapped corners decode normalised.
  EXPECT_EQ(deserialize_shape(cat({{7}, f64s({2, 3, 0, 1})})), Geometry(Rect{{0, 1}, {2, 3}}));
  const Geometry gc = GeometryCollection{{Point{{1, 2}}, MultiPoint{}}};
  // Tag 6 and member count 2 come first, then each member after its byte length. The point takes
  // 17 bytes and the empty MultiPoint 5 (tag 1 and a zero count), giving 1 + 4 + 4 + 17 + 4 + 5 =
  // 35.
  const std::vector<uint8_t> gc_bytes =
      cat({{6}, u32(2), u32(17), {0}, f64s({1, 2}), u32(5), {1, 0, 0, 0, 0}});
  EXPECT_EQ(serialize_shape(gc), gc_bytes);
  EXPECT_EQ(gc_bytes.size(), 35u);
  EXPECT_EQ(deserialize_shape(gc_bytes), gc);
  const Geometry holed = Polygon{{{{0, 0}, {4, 0}, {4, 4}, {0, 0}}}, {{{{1, 1}, {2, 1}, {1, 2}, {1, 1}}}}};
  EXPECT_EQ(serialize_shape(holed)[1], 2);  // ring count
  EXPECT_EQ(deserialize_shape(std::vector<uint8_t>{4, 0, 0, 0, 0}), std::nullopt);
  // Line and Triangle are written as the kinds that store them.
  EXPECT_EQ(deserialize_shape(serialize_shape(Line{{0, 0}, {1, 1}})),
            Geometry(LineString{{{0, 0}, {1, 1}}}));
  // A Triangle comes back as a Polygon whose single ring is closed by repeating its first corner.
  EXPECT_EQ(deserialize_shape(serialize_shape(Triangle{{0, 0}, {1, 0}, {0, 1}})),
            Geometry(Polygon{{{{0, 0}, {1, 0}, {0, 1}, {0, 0}}}, {}}));
}

TEST(ShapeCodec, RoundTripsAndRefusesEveryTruncation) {
  const Geometry shapes[] = {
      Point{{1, 2}},
      MultiPoint{{Point{{1, 2}}, Point{{3, 4}}}},
      LineString{{{0, 0}, {1, 1}, {2, 0}}},
      MultiLineString{{LineString{{{0, 0}, {1, 1}}}, LineString{}}},
      Polygon{{{{0, 0}, {4, 0}, {4, 4}, {0, 0}}}, {{{{1, 1}, {2, 1}, {1, 2}, {1, 1}}}}},
      MultiPolygon{{Polygon{{{{0, 0}, {1, 0}, {0, 1}, {0, 0}}}, {}}}},
      GeometryCollection{{Point{{1, 2}}, GeometryCollection{{LineString{{{0, 0}, {1, 1}}}}}}},
      Rect{{0, 1}, {2, 3}},
  };
  for (const Geometry& g : shapes) {
    const std::vector<uint8_t> bytes = serialize_shape(g);
    EXPECT_EQ(deserialize_shape(bytes), g);
    std::vector<uint8_t> longer = bytes;
    longer.push_back(9);
    EXPECT_EQ(deserialize_shape(longer), g);  // trailing bytes are ignored
    // Every strict prefix, down to no bytes at all, must fail rather than decode as some shorter
    // shape.
    for (size_t n = 0; n < bytes.size(); ++n) {
      EXPECT_EQ(deserialize_shape(std::span(bytes).first(n)), std::nullopt) << n;
    }
  }
  // A tag byte of 8, above every tag used here, is refused.
  EXPECT_EQ(deserialize_shape(std::vector<uint8_t>{8}), std::nullopt);
  // A count far beyond the bytes is refused before anything is allocated.
  EXPECT_EQ(deserialize_shape(cat({{1}, u32(0xFFFFFFFF)})), std::nullopt);
  // A collection member claiming 100 bytes when only one follows is refused as well.
  EXPECT_EQ(deserialize_shape(cat({{6}, u32(1), u32(100), {0}})), std::nullopt);
}

// The coordinates of the decoded shape, in order (a Rect's four corners).
void coords_of(const Geometry& g, std::vector<Coord>& out) {
  // Only the alternative the variant holds adds anything; a GeometryCollection matches no branch
  // and adds no coordinates.
  const auto line = [&](const LineString& l) { out.insert(out.end(), l.coords.begin(), l.coords.end()); };
  const auto polygon = [&](const Polygon& p) {
    line(p.exterior);
    for (const LineString& h : p.holes) line(h);
  };
  if (const auto* p = std::get_if<Point>(&g.v)) out.push_back(p->c);
  if (const auto* m = std::get_if<MultiPoint>(&g.v)) {
    for (const Point& p : m->points) out.push_back(p.c);
  }
  if (const auto* l = std::get_if<LineString>(&g.v)) line(*l);
  if (const auto* m = std::get_if<MultiLineString>(&g.v)) {
    for (const LineString& l : m->lines) line(l);
  }
  if (const auto* p = std::get_if<Polygon>(&g.v)) polygon(*p);
  if (const auto* m = std::get_if<MultiPolygon>(&g.v)) {
    for (const Polygon& p : m->polygons) polygon(p);
  }
  if (const auto* r = std::get_if<Rect>(&g.v)) {
    out.insert(out.end(), {r->min, {r->max.x, r->min.y}, r->max, {r->min.x, r->max.y}});
  }
}

// Reading the coordinates straight from the bytes gives those of the
// decoded shape, open rings closed as the decoder closes them, and refuses
// collections and every truncation.
TEST(ShapeCodec, EncodedCoordsEqualTheDecodedShapes) {
  struct Case {
    Geometry shape;
    bool plain;
  };
  const Case cases[] = {
      {Point{{1, 2}}, true},
      {MultiPoint{{Point{{1, 2}}, Point{{3, 4}}}}, false},
      {LineString{{{0, 0}, {1, 1}, {2, 0}}}, true},
      {LineString{{{5, 5}}}, false},
      {MultiLineString{{LineString{{{0, 0}, {1, 1}}}, LineString{}}}, false},
      {Polygon{{{{0, 0}, {4, 0}, {4, 4}, {0, 0}}}, {{{{1, 1}, {2, 1}, {1, 2}, {1, 1}}}}}, true},
      {Polygon{{{{0, 0}, {4, 0}, {4, 4}}}, {}}, true},           // open: closed to four
      {Polygon{{{{0, 0}, {4, 0}}}, {}}, false},                  // three once closed
      {Polygon{{{{0, 0}, {4, 0}, {4, 4}, {0, 0}}}, {{{{1, 1}, {2, 1}}}}}, false},  // short hole
      {MultiPolygon{{Polygon{{{{0, 0}, {1, 0}, {0, 1}, {0, 0}}}, {}}}}, false},
      {Rect{{0, 1}, {2, 3}}, true},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> bytes = serialize_shape(c.shape);
    std::vector<Coord> want;
    // The wanted coordinates come from the decoded shape, so an open ring is counted with the
    // closing coordinate the decoder adds.
    coords_of(*deserialize_shape(bytes), want);
    std::vector<Coord> got;
    // plain starts as the opposite of the expected flag, so the check below proves that
    // encoded_coords set it.
    bool plain = !c.plain;
    ASSERT_TRUE(encoded_coords(bytes, got, plain)) << bytes.size();
    EXPECT_EQ(got, want) << bytes.size();
    EXPECT_EQ(plain, c.plain) << bytes.size();
    for (size_t n = 0; n < bytes.size(); ++n) {
      got.clear();
      EXPECT_FALSE(encoded_coords(std::span(bytes).first(n), got, plain)) << n;
    }
  }
  std::vector<Coord> got;
  bool plain = true;
  EXPECT_FALSE(encoded_coords(
      serialize_shape(GeometryCollection{{Point{{1, 2}}}}), got, plain));
  // Even while refusing a collection, encoded_coords sets the flag to false.
  EXPECT_FALSE(plain);
  EXPECT_FALSE(encoded_coords(std::vector<uint8_t>{8}, got, plain));
}

TEST(ShapeCodec, CapsCollectionNesting) {
  Geometry g = Point{{1, 2}};
  // The point ends up inside exactly kMaxCollectionDepth collections, the deepest accepted; one
  // more wrapping is refused.
  for (size_t i = 0; i < kMaxCollectionDepth; ++i) g = GeometryCollection{{g}};
  EXPECT_TRUE(deserialize_shape(serialize_shape(g)).has_value());
  g = GeometryCollection{{g}};
  EXPECT_FALSE(deserialize_shape(serialize_shape(g)).has_value());
}

}  // namespace
}  // namespace kest::spatial
