#pragma once

// What one document (or one nested child document) contributes to a
// segment: per-field tokens, column values, geo values, vectors and the
// fields whose presence is recorded explicitly. Made by the document walk,
// consumed by the segment builder.

#include <algorithm>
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
// Here a token takes 8 bytes and its text, and the entries are kept in
// chunks that are filled once and never moved, so that growing never holds
// the old and the new array at once.
class PackedTokens {
  struct Entry {
    uint32_t length;
    uint32_t position;
  };

 public:
  void push_back(std::string_view text, uint32_t position) {
    KEST_CHECK(text.size() <= UINT32_MAX);
    bytes_.append(text);
    if (chunks_.empty() || chunks_.back().size() == chunks_.back().capacity()) add_chunk();
    chunks_.back().push_back(Entry{static_cast<uint32_t>(text.size()), position});
    ++size_;
  }

  // Room for `more` bytes of text: a value's text is about what its tokens
  // hold, so one reservation spares the text's growth by doubling.
  void reserve_text(size_t more) { bytes_.reserve(bytes_.size() + more); }

  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  // REQUIRES: not empty.
  uint32_t back_position() const { return chunks_.back().back().position; }

  // Reads the tokens front to back.
  class Cursor {
   public:
    explicit Cursor(const PackedTokens& tokens) : tokens_(&tokens) {}
    // The next token's text and position. REQUIRES: tokens remain.
    std::string_view text() const {
      return std::string_view(tokens_->bytes_.data() + at_, entry().length);
    }
    uint32_t position() const { return entry().position; }
    void advance() {
      at_ += entry().length;
      if (++next_ == tokens_->chunks_[chunk_].size()) {
        ++chunk_;
        next_ = 0;
      }
    }

   private:
    const Entry& entry() const { return tokens_->chunks_[chunk_][next_]; }

    const PackedTokens* tokens_;
    size_t chunk_ = 0;
    size_t next_ = 0;
    size_t at_ = 0;
  };
  Cursor cursor() const { return Cursor(*this); }

 private:
  // Chunks double from 32 entries to 64k (512 KiB).
  static constexpr size_t kFirstChunkEntries = 32;
  static constexpr size_t kChunkEntries = size_t{1} << 16;

  void add_chunk() {
    const size_t entries = chunks_.empty()
                               ? kFirstChunkEntries
                               : std::min(kChunkEntries, 2 * chunks_.back().capacity());
    chunks_.emplace_back().reserve(entries);
  }

  std::string bytes_;
  std::vector<std::vector<Entry>> chunks_;
  size_t size_ = 0;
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
// Geo values are kept per value in walk order; the segment builder appends
// them to the field's geo store.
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
