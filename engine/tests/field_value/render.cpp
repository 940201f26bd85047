/*
 * Turns the walk results of one document into lines of text, one section per kind in a fixed
 * order: tokens, column values, vectors, geo points, geo-shape bounding boxes and presence ids.
 * Each line is named by its field's mapped name. The second render repeats the first for each
 * nested child under a header line, indenting the child's lines by two spaces.
 */
#include "render.h"

#include <sstream>

#include "spatial/geometry.h"

namespace kest::field_value::testing {

namespace {

std::string number(double d) {
  std::ostringstream out;
  out << d;
  return out.str();
}

}  // namespace

std::string render(const mapping::Mapping& mapping, const DocumentFields& fields) {
  std::string out;
  auto name = [&](FieldId id) { return mapping.field(id).name; };
  for (const FieldTokens& t : fields.tokens) {
    out += "T " + name(t.field) + ":";
    for (const analysis::Token& token : t.tokens) {
      out += " " + token.text + "@" + std::to_string(token.position) + "[" +
             std::to_string(token.start_offset) + "," + std::to_string(token.end_offset) + "]";
    }
    // Packed tokens follow the plain ones on the same line as text@position with no offsets; the
    // cursor advances in the loop header and is read size() times.
    PackedTokens::Cursor packed = t.packed.cursor();
    for (size_t k = 0; k < t.packed.size(); ++k, packed.advance()) {
      out += " " + std::string(packed.text()) + "@" + std::to_string(packed.position());
    }
    out += "\n";
  }
  for (const FieldColumnValue& c : fields.columns) {
    out += "C " + name(c.field) + ": ";
    switch (c.value.kind()) {
      case columnar::ValueKind::Keyword: out += "k'" + c.value.keyword_text() + "'"; break;
      case columnar::ValueKind::I64: out += "i" + std::to_string(c.value.i64_value()); break;
      case columnar::ValueKind::F64: out += "f" + number(c.value.f64_value()); break;
      case columnar::ValueKind::Bool: out += c.value.bool_value() ? "btrue" : "bfalse"; break;
    }
    out += "\n";
  }
  for (const FieldVector& v : fields.vectors) {
    out += "V " + name(v.field) + ": [";
    for (size_t i = 0; i < v.values.size(); ++i) {
      out += (i ? "," : "") + number(v.values[i]);
    }
    out += "]\n";
  }
  for (const FieldGeoPoint& g : fields.geo_points) {
    out += "G " + name(g.field) + ": " + number(g.point.lat) + "," + number(g.point.lon) + "\n";
  }
  for (const FieldGeoShape& g : fields.geo_shapes) {
    out += "S " + name(g.field) + ": ";
    // A shape prints its bounding rectangle as min x, min y, max x, max y; when bounding_rect
    // gives none, the line ends right after the colon.
    if (std::optional<spatial::Rect> r = spatial::bounding_rect(*g.shape)) {
      out += number(r->min.x) + "," + number(r->min.y) + "," + number(r->max.x) + "," +
             number(r->max.y);
    }
    out += "\n";
  }
  for (FieldId id : fields.present) out += "P " + name(id) + "\n";
  return out;
}

std::string render(const mapping::Mapping& mapping, const std::vector<NestedChild>& children) {
  std::string out;
  for (const NestedChild& child : children) {
    out += "child " + mapping.field(child.nested_field).name + "\n";
    std::string inner = render(mapping, child.fields);
    size_t start = 0;
    // Every line the first render writes ends in a newline, so each piece taken here keeps its own
    // newline after the two-space indent.
    while (start < inner.size()) {
      size_t end = inner.find('\n', start);
      out += "  " + inner.substr(start, end - start + 1);
      start = end + 1;
    }
  }
  return out;
}

}  // namespace kest::field_value::testing
