/*
 * Turns GeoJSON geometry objects into Geometry values, and finds members a geometry object carries
 * but its type does not read. parse_at_depth picks a branch by the "type" string and reads
 * "coordinates" through parse_coord, parse_linestring and parse_polygon, or "geometries" for a
 * collection. The each helper makes any bad array element fail the whole array. Both the parser
 * and foreign_at_depth count collection depth on the way down, and data_member ties each type to
 * the one member it reads.
 */
#include "spatial/geojson.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "spatial/geo_point.h"

namespace kest::spatial {

namespace {

// Only these two spellings match: "POINT" or "Linestring" match no type.
bool type_is(std::string_view type, std::string_view geojson, std::string_view lower) {
  return type == geojson || type == lower;
}

std::optional<Geometry> parse_at_depth(const json::Value& value, size_t depth);

template <typename T, typename F>
std::optional<std::vector<T>> each(const json::Value* v, F&& read) {
  // A missing or non-array value gives none, but an empty array gives an empty list, so an empty
  // MultiPoint parses.
  if (v == nullptr || !v->is_array()) return std::nullopt;
  std::vector<T> out;
  out.reserve(v->get_array().size());
  for (const json::Value& e : v->get_array()) {
    std::optional<T> item = read(e);
    if (!item) return std::nullopt;
    out.push_back(std::move(*item));
  }
  return out;
}

std::optional<Geometry> parse_at_depth(const json::Value& value, size_t depth) {
  const json::Object* o = value.if_object();
  if (o == nullptr) return std::nullopt;
  const json::Value* type_v = o->if_contains("type");
  // A missing or non-string "type" refuses the object.
  if (type_v == nullptr || !type_v->is_string()) return std::nullopt;
  const std::string_view type(type_v->get_string().data(), type_v->get_string().size());
  // May be null; each branch below checks it before use.
  const json::Value* coords = o->if_contains("coordinates");

  if (type_is(type, "Point", "point")) {
    std::optional<Coord> c = coords ? parse_coord(*coords) : std::nullopt;
    if (!c) return std::nullopt;
    return Geometry(Point{*c});
  }
  if (type_is(type, "LineString", "linestring")) {
    std::optional<LineString> l = coords ? parse_linestring(*coords) : std::nullopt;
    if (!l) return std::nullopt;
    return Geometry(std::move(*l));
  }
  if (type_is(type, "Polygon", "polygon")) {
    std::optional<Polygon> p = coords ? parse_polygon(*coords) : std::nullopt;
    if (!p) return std::nullopt;
    return Geometry(std::move(*p));
  }
  if (type_is(type, "MultiPoint", "multipoint")) {
    auto points = each<Point>(coords, [](const json::Value& e) -> std::optional<Point> {
      std::optional<Coord> c = parse_coord(e);
      if (!c) return std::nullopt;
      return Point{*c};
    });
    if (!points) return std::nullopt;
    return Geometry(MultiPoint{std::move(*points)});
  }
  if (type_is(type, "MultiLineString", "multilinestring")) {
    auto lines = each<LineString>(coords, [](const json::Value& e) { return parse_linestring(e); });
    if (!lines) return std::nullopt;
    return Geometry(MultiLineString{std::move(*lines)});
  }
  if (type_is(type, "MultiPolygon", "multipolygon")) {
    auto polys = each<Polygon>(coords, [](const json::Value& e) { return parse_polygon(e); });
    if (!polys) return std::nullopt;
    return Geometry(MultiPolygon{std::move(*polys)});
  }
  if (type_is(type, "GeometryCollection", "geometrycollection")) {
    // depth counts the enclosing collections, starting at 0 for the value itself, so a collection
    // sitting at depth kMaxCollectionDepth is refused.
    if (depth >= kMaxCollectionDepth) return std::nullopt;
    // Collection members come from "geometries"; any "coordinates" there is ignored.
    auto members = each<Geometry>(o->if_contains("geometries"), [&](const json::Value& e) {
      return parse_at_depth(e, depth + 1);
    });
    if (!members) return std::nullopt;
    return Geometry(GeometryCollection{std::move(*members)});
  }
  if (type_is(type, "Envelope", "envelope")) {
    // An Envelope needs exactly two positions.
    if (coords == nullptr || !coords->is_array() || coords->get_array().size() != 2) {
      return std::nullopt;
    }
    std::optional<Coord> a = parse_coord(coords->get_array()[0]);
    std::optional<Coord> b = parse_coord(coords->get_array()[1]);
    if (!a || !b) return std::nullopt;
    // make_rect orders the corners, so [[10,5],[0,0]] and [[0,0],[10,5]] both give min (0,0) and
    // max (10,5).
    return Geometry(make_rect(*a, *b));
  }
  // An unknown type gives none.
  return std::nullopt;
}

}  // namespace

std::optional<Coord> parse_coord(const json::Value& value) {
  const json::Array* a = value.if_array();
  // Numbers past the second, such as an altitude, are not read.
  if (a == nullptr || a->size() < 2) return std::nullopt;
  std::optional<double> x = json_number((*a)[0]);
  std::optional<double> y = json_number((*a)[1]);
  if (!x || !y) return std::nullopt;
  return Coord{*x, *y};
}

std::optional<LineString> parse_linestring(const json::Value& value) {
  auto coords = each<Coord>(&value, [](const json::Value& e) { return parse_coord(e); });
  if (!coords) return std::nullopt;
  return LineString{std::move(*coords)};
}

std::optional<Polygon> parse_polygon(const json::Value& value) {
  const json::Array* a = value.if_array();
  // An empty ring list is refused. Ring sizes are not checked here, and make_polygon closes each
  // ring.
  if (a == nullptr || a->empty()) return std::nullopt;
  std::optional<LineString> exterior = parse_linestring((*a)[0]);
  if (!exterior) return std::nullopt;
  std::vector<LineString> holes;
  for (size_t i = 1; i < a->size(); ++i) {
    std::optional<LineString> hole = parse_linestring((*a)[i]);
    if (!hole) return std::nullopt;
    holes.push_back(std::move(*hole));
  }
  return make_polygon(std::move(*exterior), std::move(holes));
}

std::optional<Geometry> parse_geojson(const json::Value& value) { return parse_at_depth(value, 0); }

namespace {

// The members a geometry of this type reads besides "type"; empty for a
// type parse_geojson does not know.
std::string_view data_member(std::string_view type) {
  // Maps each type parse_at_depth knows, in both spellings, to the member it reads.
  if (type_is(type, "GeometryCollection", "geometrycollection")) return "geometries";
  for (auto [geojson, lower] : {std::pair<std::string_view, std::string_view>{"Point", "point"},
                                {"LineString", "linestring"},
                                {"Polygon", "polygon"},
                                {"MultiPoint", "multipoint"},
                                {"MultiLineString", "multilinestring"},
                                {"MultiPolygon", "multipolygon"},
                                {"Envelope", "envelope"}}) {
    if (type_is(type, geojson, lower)) return "coordinates";
  }
  return {};
}

std::optional<ForeignMember> foreign_at_depth(const json::Value& value, size_t depth) {
  const json::Object* o = value.if_object();
  // Objects deeper than kMaxCollectionDepth give none; parse_geojson refuses those already.
  if (o == nullptr || depth > kMaxCollectionDepth) return std::nullopt;
  const json::Value* type_v = o->if_contains("type");
  std::string_view member;
  if (type_v != nullptr && type_v->is_string()) {
    const json::String& type = type_v->get_string();
    member = data_member(std::string_view(type.data(), type.size()));
  }
  // Without a type it knows, the shape is refused anyway; a member no
  // geometry reads is still named first, being the likelier slip (a
  // misspelt "type" leaves the shape without one).
  if (member.empty()) {
    // Example: {"tpye":"Point","coordinates":[0,0]} has no known type, so "coordinates" is passed
    // over and "tpye" is reported.
    for (const json::Object::value_type& kv : *o) {
      const std::string_view key(kv.key().data(), kv.key().size());
      if (key == "type" || key == "coordinates" || key == "geometries") continue;
      // The path starts empty; each enclosing collection's call prepends its step.
      return ForeignMember{std::string(), std::string(key), "type, coordinates, geometries"};
    }
    return std::nullopt;
  }
  // Keys are checked in object order. Example: {"type":"Point","coordinates":[0,0],"crs":{}}
  // reports "crs" with expected "type, coordinates".
  for (const json::Object::value_type& kv : *o) {
    const std::string_view key(kv.key().data(), kv.key().size());
    if (key == "type" || key == member) continue;
    return ForeignMember{std::string(), std::string(key),
                         member == "geometries" ? "type, geometries" : "type, coordinates"};
  }
  // Only collections have members to search below.
  if (member != "geometries") return std::nullopt;
  const json::Value* members = o->if_contains("geometries");
  if (members == nullptr || !members->is_array()) return std::nullopt;
  const json::Array& items = members->get_array();
  for (size_t i = 0; i < items.size(); ++i) {
    if (std::optional<ForeignMember> found = foreign_at_depth(items[i], depth + 1)) {
      // Steps are prepended as the recursion unwinds, so the outermost comes first, as in
      // ".geometries[1].geometries[0]".
      found->path.insert(0, ".geometries[" + std::to_string(i) + "]");
      return found;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<ForeignMember> first_foreign_member(const json::Value& value) {
  return foreign_at_depth(value, 0);
}

}  // namespace kest::spatial
