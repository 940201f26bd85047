/*
 * Converts shapes to and from the tagged little-endian byte layout described in the header, and
 * lists a payload's coordinates without building the shape. Writing goes through serialize_shape,
 * whose visitor emits a tag byte and then uses the put_ helpers for counts, coordinates, lines and
 * rings. Reading goes through decode or encoded_coords, which share Cursor: each read takes bytes
 * from the front of the remaining span and reports false once too few remain, which ends the whole
 * read. Counts are checked against the bytes left before any vector is sized from them.
 */
#include "spatial/shape_codec.h"

#include <bit>
#include <utility>

#include "core/bytes.h"
#include "spatial/overloaded.h"

namespace kest::spatial {

namespace {

// Stores the double's raw bit pattern, so NaNs, infinities and signed zero come back unchanged
// through Cursor::f64.
void put_f64(std::vector<uint8_t>& out, double v) { append_le64(out, std::bit_cast<uint64_t>(v)); }
void put_coord(std::vector<uint8_t>& out, Coord c) {
  put_f64(out, c.x);
  put_f64(out, c.y);
}
void put_count(std::vector<uint8_t>& out, size_t n) { append_le32(out, static_cast<uint32_t>(n)); }
void put_line(std::vector<uint8_t>& out, const std::vector<Coord>& coords) {
  put_count(out, coords.size());
  for (Coord c : coords) put_coord(out, c);
}
// The ring count includes the exterior, so a polygon with two holes writes 3, then the exterior
// ring, then each hole in order.
void put_polygon(std::vector<uint8_t>& out, const Polygon& p) {
  put_count(out, 1 + p.holes.size());
  put_line(out, p.exterior.coords);
  for (const LineString& h : p.holes) put_line(out, h.coords);
}
void put_tag(std::vector<uint8_t>& out, ShapeTag tag) { out.push_back(static_cast<uint8_t>(tag)); }

// A bounds-checked cursor; every read fails once the bytes run out.
struct Cursor {
  // The unread bytes; each successful read drops what it used from the front, and a failed u32 or
  // f64 read leaves them untouched.
  std::span<const uint8_t> rest;

  bool u32(uint32_t& v) {
    if (rest.size() < 4) return false;
    v = load_le32(rest.data());
    rest = rest.subspan(4);
    return true;
  }
  bool f64(double& v) {
    if (rest.size() < 8) return false;
    v = std::bit_cast<double>(load_le64(rest.data()));
    rest = rest.subspan(8);
    return true;
  }
  bool coord(Coord& c) { return f64(c.x) && f64(c.y); }
  // A count of items of at least min_bytes each, checked against what is left
  // before anything is allocated for it.
  bool count(uint32_t& n, size_t min_bytes) { return u32(n) && size_t{n} * min_bytes <= rest.size(); }
  bool line(LineString& l) {
    uint32_t n = 0;
    // Each coordinate takes 16 bytes, so a count of 1000 needs 16000 bytes left before the resize
    // runs, and a corrupt count cannot size the vector beyond what the input could hold.
    if (!count(n, 16)) return false;
    l.coords.resize(n);
    for (Coord& c : l.coords) {
      if (!coord(c)) return false;
    }
    return true;
  }
  bool polygon(Polygon& p) {
    uint32_t rings = 0;
    // Four bytes per ring is the least a ring can take (its own count with no coordinates); zero
    // rings is refused because the first ring is the exterior.
    if (!count(rings, 4) || rings == 0) return false;
    LineString exterior;
    if (!line(exterior)) return false;
    // rings is at least 1 here, so rings - 1 cannot wrap; every ring after the first becomes a
    // hole.
    std::vector<LineString> holes(rings - 1);
    for (LineString& h : holes) {
      if (!line(h)) return false;
    }
    // The rings are moved into make_polygon only after every ring has been read, so p is left
    // untouched on any failure.
    p = make_polygon(std::move(exterior), std::move(holes));
    return true;
  }
};

// depth counts the GeometryCollections enclosing this payload. bytes[0] is the tag and the cursor
// starts after it; bytes left after the payload are never checked.
std::optional<Geometry> decode(std::span<const uint8_t> bytes, size_t depth) {
  if (bytes.empty()) return std::nullopt;
  Cursor in{bytes.subspan(1)};
  switch (bytes[0]) {
    case static_cast<uint8_t>(ShapeTag::Point): {
      Coord c;
      if (!in.coord(c)) return std::nullopt;
      return Geometry(Point{c});
    }
    case static_cast<uint8_t>(ShapeTag::MultiPoint): {
      uint32_t n = 0;
      if (!in.count(n, 16)) return std::nullopt;
      MultiPoint m;
      m.points.resize(n);
      for (Point& p : m.points) {
        if (!in.coord(p.c)) return std::nullopt;
      }
      return Geometry(std::move(m));
    }
    case static_cast<uint8_t>(ShapeTag::LineString): {
      LineString l;
      if (!in.line(l)) return std::nullopt;
      return Geometry(std::move(l));
    }
    case static_cast<uint8_t>(ShapeTag::MultiLineString): {
      uint32_t n = 0;
      // A line takes at least its 4-byte count, so the bound here is 4 per line; each line's
      // coordinates are then checked at 16 bytes apiece.
      if (!in.count(n, 4)) return std::nullopt;
      MultiLineString m;
      m.lines.resize(n);
      for (LineString& l : m.lines) {
        if (!in.line(l)) return std::nullopt;
      }
      return Geometry(std::move(m));
    }
    case static_cast<uint8_t>(ShapeTag::Polygon): {
      Polygon p;
      if (!in.polygon(p)) return std::nullopt;
      return Geometry(std::move(p));
    }
    case static_cast<uint8_t>(ShapeTag::MultiPolygon): {
      uint32_t n = 0;
      // Each polygon takes at least 8 bytes: its ring count and, since a polygon needs one ring,
      // that ring's count.
      if (!in.count(n, 8)) return std::nullopt;
      MultiPolygon m;
      m.polygons.resize(n);
      for (Polygon& p : m.polygons) {
        if (!in.polygon(p)) return std::nullopt;
      }
      return Geometry(std::move(m));
    }
    case static_cast<uint8_t>(ShapeTag::GeometryCollection): {
      // Checked before the count is read, so nesting at or past kMaxCollectionDepth fails without
      // reading members; the outermost shape has depth 0.
      if (depth >= kMaxCollectionDepth) return std::nullopt;
      uint32_t n = 0;
      // Each member takes at least 5 bytes, its 4-byte length and a tag byte, since a zero length
      // fails in decode; this also bounds the reserve below by the input size.
      if (!in.count(n, 5)) return std::nullopt;
      GeometryCollection c;
      c.members.reserve(n);
      for (uint32_t i = 0; i < n; ++i) {
        uint32_t len = 0;
        // The member is decoded from exactly len bytes and the cursor then skips all len of them,
        // so the next length starts right after, whatever the member itself used.
        if (!in.u32(len) || len > in.rest.size()) return std::nullopt;
        std::optional<Geometry> member = decode(in.rest.first(len), depth + 1);
        if (!member) return std::nullopt;
        c.members.push_back(std::move(*member));
        in.rest = in.rest.subspan(len);
      }
      return Geometry(std::move(c));
    }
    case static_cast<uint8_t>(ShapeTag::Rect): {
      Coord a;
      Coord b;
      if (!in.coord(a) || !in.coord(b)) return std::nullopt;
      return Geometry(make_rect(a, b));
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

void serialize_shape(const Geometry& g, std::vector<uint8_t>& out) {
  std::visit(Overloaded{
                 [&](const Point& p) {
                   put_tag(out, ShapeTag::Point);
                   put_coord(out, p.c);
                 },
                 [&](const Line& l) {
                   put_tag(out, ShapeTag::LineString);
                   // A Line has no tag of its own; it is written as a two-coordinate LineString
                   // and reads back as a LineString.
                   put_line(out, {l.start, l.end});
                 },
                 [&](const LineString& l) {
                   put_tag(out, ShapeTag::LineString);
                   put_line(out, l.coords);
                 },
                 [&](const Polygon& p) {
                   put_tag(out, ShapeTag::Polygon);
                   put_polygon(out, p);
                 },
                 [&](const MultiPoint& m) {
                   put_tag(out, ShapeTag::MultiPoint);
                   put_count(out, m.points.size());
                   for (const Point& p : m.points) put_coord(out, p.c);
                 },
                 [&](const MultiLineString& m) {
                   put_tag(out, ShapeTag::MultiLineString);
                   put_count(out, m.lines.size());
                   for (const LineString& l : m.lines) put_line(out, l.coords);
                 },
                 [&](const MultiPolygon& m) {
                   put_tag(out, ShapeTag::MultiPolygon);
                   put_count(out, m.polygons.size());
                   for (const Polygon& p : m.polygons) put_polygon(out, p);
                 },
                 [&](const GeometryCollection& c) {
                   put_tag(out, ShapeTag::GeometryCollection);
                   put_count(out, c.members.size());
                   for (const Geometry& member : c.members) {
                     // A zero length is written as a placeholder and patched once the member's
                     // size is known; the offset is kept rather than a pointer because the
                     // recursive call can reallocate out. A Point member writes 17 bytes (tag plus
                     // two f64), so 17 is stored.
                     const size_t at = out.size();
                     put_count(out, 0);
                     serialize_shape(member, out);
                     store_le32(out.data() + at, static_cast<uint32_t>(out.size() - at - 4));
                   }
                 },
                 [&](const Rect& r) {
                   put_tag(out, ShapeTag::Rect);
                   put_coord(out, r.min);
                   put_coord(out, r.max);
                 },
                 [&](const Triangle& t) {
                   // A Triangle reads back as a Polygon: one ring of four coordinates, closed by
                   // repeating a.
                   put_tag(out, ShapeTag::Polygon);
                   put_count(out, 1);
                   put_line(out, {t.a, t.b, t.c, t.a});
                 },
             },
             g.v);
}

std::vector<uint8_t> serialize_shape(const Geometry& g) {
  std::vector<uint8_t> out;
  serialize_shape(g, out);
  return out;
}

std::optional<Geometry> deserialize_shape(std::span<const uint8_t> bytes) {
  // The outermost shape starts at depth 0, so kMaxCollectionDepth bounds the nesting of
  // collections inside it.
  return decode(bytes, 0);
}

namespace {

// Appends a line's or ring's coordinates; ring: closes it as make_polygon
// does. The closed size in `size`.
bool read_run(Cursor& in, std::vector<Coord>& out, bool ring, size_t& size) {
  // first marks where this run begins in out, which may already hold earlier runs; size is set
  // only after every coordinate is read, and on failure out keeps what was appended so far.
  uint32_t n = 0;
  if (!in.count(n, 16)) return false;
  const size_t first = out.size();
  for (uint32_t k = 0; k < n; ++k) {
    Coord c;
    if (!in.coord(c)) return false;
    out.push_back(c);
  }
  size = n;
  // Only a ring whose first and last coordinates differ is closed, by appending the first; a
  // triangle written open as three coordinates yields size 4, and an empty ring stays empty with
  // size 0.
  if (ring && n > 0 && !(out[first] == out.back())) {
    out.push_back(out[first]);
    ++size;
  }
  return true;
}

bool read_polygon(Cursor& in, std::vector<Coord>& out, bool& rings_ok) {
  uint32_t rings = 0;
  if (!in.count(rings, 4) || rings == 0) return false;
  // rings_ok is reset for each polygon and ends true only when every ring, once closed, has at
  // least four coordinates.
  rings_ok = true;
  for (uint32_t r = 0; r < rings; ++r) {
    size_t size = 0;
    if (!read_run(in, out, true, size)) return false;
    rings_ok = rings_ok && size >= 4;
  }
  return true;
}

}  // namespace

bool encoded_coords(std::span<const uint8_t> bytes, std::vector<Coord>& out, bool& plain) {
  // Cleared first, so every failing path and every multi kind leaves plain false.
  plain = false;
  if (bytes.empty()) return false;
  Cursor in{bytes.subspan(1)};
  size_t size = 0;
  bool rings_ok = false;
  switch (bytes[0]) {
    case static_cast<uint8_t>(ShapeTag::Point): {
      Coord c;
      if (!in.coord(c)) return false;
      out.push_back(c);
      plain = true;
      return true;
    }
    case static_cast<uint8_t>(ShapeTag::MultiPoint):
      // A MultiPoint run is read as a line, never closed, and is never plain.
      return read_run(in, out, false, size);
    case static_cast<uint8_t>(ShapeTag::LineString):
      if (!read_run(in, out, false, size)) return false;
      // Plain only with two or more coordinates, counted without closing.
      plain = size >= 2;
      return true;
    case static_cast<uint8_t>(ShapeTag::MultiLineString): {
      uint32_t n = 0;
      if (!in.count(n, 4)) return false;
      for (uint32_t k = 0; k < n; ++k) {
        if (!read_run(in, out, false, size)) return false;
      }
      return true;
    }
    case static_cast<uint8_t>(ShapeTag::Polygon):
      if (!read_polygon(in, out, rings_ok)) return false;
      plain = rings_ok;
      return true;
    case static_cast<uint8_t>(ShapeTag::MultiPolygon): {
      uint32_t n = 0;
      if (!in.count(n, 8)) return false;
      for (uint32_t k = 0; k < n; ++k) {
        // rings_ok is overwritten by each polygon and left unused, since a MultiPolygon is never
        // plain.
        if (!read_polygon(in, out, rings_ok)) return false;
      }
      return true;
    }
    case static_cast<uint8_t>(ShapeTag::Rect): {
      Coord a;
      Coord b;
      if (!in.coord(a) || !in.coord(b)) return false;
      const Rect r = make_rect(a, b);
      // The corners go in the order min, (max.x, min.y), max, (min.x, max.y) with no closing
      // repeat, unlike the five-coordinate ring to_geos builds for a Rect.
      out.insert(out.end(), {r.min, Coord{r.max.x, r.min.y}, r.max, Coord{r.min.x, r.max.y}});
      plain = true;
      return true;
    }
    default:
      return false;  // collections, unknown tags
  }
}

}  // namespace kest::spatial
