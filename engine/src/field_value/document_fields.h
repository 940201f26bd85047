#pragma once

// What one document (or one nested child document) contributes to a
// segment: per-field tokens, column values, geo values, vectors and the
// fields whose presence is recorded explicitly. Made by the document walk,
// consumed by the segment builder.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analysis/token.h"
#include "columnar/column_value.h"
#include "core/check.h"
#include "core/ids.h"

namespace kest::spatial {
class Geometry;
}  // namespace kest::spatial

namespace kest::field_value {

// A field's tokens as the segment builder reads them: each token's text
// and position, in order, the texts back to back and no offsets. A list of
// Token takes 56 bytes a token (and its text past 15 bytes) and grows by
// doubling: for a document of many tokens, several times the text itself.
class PackedTokens {
 public:
  void push_back(std::string_view text, uint32_t position) {
    KEST_CHECK(text.size() <= UINT32_MAX);
    bytes_.append(text);
    entries_.push_back(Entry{static_cast<uint32_t>(text.size()), position});
  }

  size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  // REQUIRES: not empty.
  uint32_t back_position() const { return entries_.back().position; }

  // Reads the tokens front to back.
  class Cursor {
   public:
    explicit Cursor(const PackedTokens& tokens) : tokens_(&tokens) {}
    // The next token's text and position. REQUIRES: tokens remain.
    std::string_view text() const {
      return std::string_view(tokens_->bytes_.data() + at_, tokens_->entries_[next_].length);
    }
    uint32_t position() const { return tokens_->entries_[next_].position; }
    void advance() { at_ += tokens_->entries_[next_++].length; }

   private:
    const PackedTokens* tokens_;
    size_t next_ = 0;
    size_t at_ = 0;
  };
  Cursor cursor() const { return Cursor(*this); }

 private:
  struct Entry {
    uint32_t length;
    uint32_t position;
  };
  std::string bytes_;
  std::vector<Entry> entries_;
};

// One field's tokens: a list of Token, or (from the writer's walk, for text
// fields) the same tokens packed; the builder reads whichever is not empty.
struct FieldTokens {
  FieldTokens() = default;
  FieldTokens(FieldId id, std::vector<analysis::Token> list)
      : field(id), tokens(std::move(list)) {}
  // Not a constructor: FieldTokens{field, {}} stays an empty list.
  static FieldTokens of_packed(FieldId id, PackedTokens packed_tokens) {
    FieldTokens out;
    out.field = id;
    out.packed = std::move(packed_tokens);
    return out;
  }

  FieldId field;
  std::vector<analysis::Token> tokens;
  PackedTokens packed;

  size_t token_count() const { return packed.empty() ? tokens.size() : packed.size(); }
};

struct FieldColumnValue {
  FieldId field;
  columnar::ColumnValue value;
};

// Latitude and longitude in degrees.
struct GeoPointValue {
  double lat = 0.0;
  double lon = 0.0;
  bool operator==(const GeoPointValue&) const = default;
};

struct FieldGeoPoint {
  FieldId field;
  GeoPointValue point;
};

struct FieldGeoShape {
  FieldId field;
  std::shared_ptr<const spatial::Geometry> shape;
};

struct FieldVector {
  FieldId field;
  std::vector<float> values;
};

// Entries stand in the order the walk produces them: the document's own keys
// in key order, then copy_to values in queue order, then multi-field
// readings in field order.
//
// `tokens` holds at most one entry per field, and only entries with tokens
// of fields whose index option is on: a field reached more than once (by
// copy_to, or by a dotted key naming a multi-field sub-field) has its
// entries folded into the first. `present` may repeat an id and is sorted
// only after copy_to; the builder groups presence per field and ignores
// repeats.
//
// Geo values: the geo issue fills `geo_points` and `geo_shapes`; until then
// the mapping refuses geo fields and they stay empty.
struct DocumentFields {
  std::vector<FieldTokens> tokens;
  std::vector<FieldColumnValue> columns;
  std::vector<FieldGeoPoint> geo_points;
  std::vector<FieldGeoShape> geo_shapes;
  std::vector<FieldVector> vectors;
  std::vector<FieldId> present;
};

// One nested child document: its fields and the nested field it came from.
struct NestedChild {
  DocumentFields fields;
  FieldId nested_field;
};

}  // namespace kest::field_value
