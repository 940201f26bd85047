#pragma once

// What one document (or one nested child document) contributes to a
// segment: per-field tokens, column values, geo values, vectors and the
// fields whose presence is recorded explicitly. Made by the document walk,
// consumed by the segment builder.

#include <algorithm>
#include <cstdint>
#include <functional>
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
// and position, in order, and no offsets. A list of Token takes 56 bytes a
// token (and its text past 15 bytes) and grows by doubling: for a document
// of many tokens, several times the text itself. Here a token takes a record
// of two varints, mostly two bytes: what its text is and its position's step
// from the token before (zigzag: a filter may move a position back). A text
// is kept once: its first token writes its length and appends it to the
// texts, later tokens of the same short text name the first one's number, so
// that a field of words holds each word once rather than a copy of the
// value. The records are kept in chunks that are filled once and never
// moved, so that growing never holds the old and the new array at once.
class PackedTokens {
 public:
  void push_back(std::string_view text, uint32_t position) {
    KEST_CHECK(text.size() <= UINT32_MAX);
    uint64_t what = uint64_t{text.size()} << 1;  // a new text follows
    if (text.size() <= kMaxSharedTextBytes) {
      const uint32_t id = share(text);
      if (id != kNew) what = (uint64_t{id} << 1) | 1;
    }
    if ((what & 1) == 0) bytes_.append(text);
    if (chunks_.empty() || chunks_.back().capacity() - chunks_.back().size() < kMaxRecordBytes) {
      add_chunk();
    }
    std::string& chunk = chunks_.back();
    char record[kMaxRecordBytes];
    size_t n = put_varint(record, what);
    n += put_varint(record + n, zigzag(int64_t{position} - int64_t{last_position_}));
    chunk.append(record, n);
    last_position_ = position;
    ++size_;
  }

  // Room for `more` bytes of text, for a value of a megabyte or more: its
  // text is about what its tokens hold, and one reservation spares its
  // growth by doubling. A block that large is mapped on its own, so the
  // room repeated texts leave unused is never touched. Smaller values
  // reserve nothing: a document of thousands of small fields would hold
  // every value's size again.
  void reserve_text(size_t more) {
    if (more >= kReservedTextBytes) bytes_.reserve(bytes_.size() + more);
  }

  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  // The bytes of text held: each kept text once, every other text each
  // time it came.
  size_t text_bytes() const noexcept { return bytes_.size(); }
  // REQUIRES: not empty.
  uint32_t back_position() const { return last_position_; }

  // Reads the tokens front to back.
  class Cursor {
   public:
    explicit Cursor(const PackedTokens& tokens) : tokens_(&tokens), left_(tokens.size_) {
      if (left_ > 0) decode();
    }
    // The next token's text and position. REQUIRES: tokens remain.
    std::string_view text() const { return text_; }
    uint32_t position() const { return position_; }
    void advance() {
      if (--left_ == 0) return;
      if (next_ == tokens_->chunks_[chunk_].size()) {
        ++chunk_;
        next_ = 0;
      }
      decode();
    }

   private:
    void decode() {
      const std::string& chunk = tokens_->chunks_[chunk_];
      const uint64_t what = get_varint(chunk, next_);
      if ((what & 1) != 0) {
        const Shared& t = tokens_->shared_[static_cast<size_t>(what >> 1)];
        text_ = std::string_view(tokens_->bytes_.data() + t.at, t.length);
      } else {
        const auto length = static_cast<size_t>(what >> 1);
        text_ = std::string_view(tokens_->bytes_.data() + at_, length);
        at_ += length;
      }
      const uint64_t step = get_varint(chunk, next_);
      const int64_t delta = static_cast<int64_t>(step >> 1) ^ -static_cast<int64_t>(step & 1);
      position_ = static_cast<uint32_t>(int64_t{position_} + delta);
    }

    const PackedTokens* tokens_;
    size_t left_;
    size_t chunk_ = 0;
    size_t next_ = 0;  // the next record's offset in its chunk
    size_t at_ = 0;    // where the next new text starts
    std::string_view text_;
    uint32_t position_ = 0;
  };
  Cursor cursor() const { return Cursor(*this); }

 private:
  // Chunks double from 64 bytes to 512 KiB.
  static constexpr size_t kFirstChunkBytes = 64;
  static constexpr size_t kChunkBytes = size_t{1} << 19;
  // A length below 2^32 and a step within +-2^32 take five bytes each; a
  // record never straddles two chunks.
  static constexpr size_t kMaxRecordBytes = 10;
  static constexpr size_t kReservedTextBytes = size_t{1} << 20;
  // Texts up to this long are kept once, up to kMaxSharedTexts of them;
  // longer or later ones are written out each time (a long token rarely
  // repeats, and the table stays small).
  static constexpr size_t kMaxSharedTextBytes = 64;
  static constexpr size_t kMaxSharedTexts = size_t{1} << 16;
  static constexpr uint32_t kNew = UINT32_MAX;

  struct Shared {
    uint64_t at;
    uint32_t length;
  };

  // The number of an earlier token's equal text, or kNew after recording
  // this one (the caller appends it) while the table has room.
  uint32_t share(std::string_view text) {
    if (slots_.empty()) slots_.assign(16, 0);
    const uint64_t hash = std::hash<std::string_view>{}(text);
    size_t i = hash & (slots_.size() - 1);
    for (; slots_[i] != 0; i = (i + 1) & (slots_.size() - 1)) {
      const Shared& t = shared_[slots_[i] - 1];
      if (std::string_view(bytes_.data() + t.at, t.length) == text) return slots_[i] - 1;
    }
    if (shared_.size() >= kMaxSharedTexts) return kNew;
    // The table grows before the new text is recorded: its bytes are
    // appended only after this returns, so a rehash must not read them.
    if ((shared_.size() + 1) * 2 > slots_.size()) {
      grow();
      i = free_slot(hash);
    }
    shared_.push_back({bytes_.size(), static_cast<uint32_t>(text.size())});
    slots_[i] = static_cast<uint32_t>(shared_.size());
    return kNew;
  }

  size_t free_slot(uint64_t hash) const {
    const size_t mask = slots_.size() - 1;
    size_t i = hash & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    return i;
  }

  // Twice the slots, every recorded text placed again. REQUIRES: every
  // recorded text's bytes are appended.
  void grow() {
    std::vector<uint32_t> old = std::exchange(slots_, std::vector<uint32_t>(slots_.size() * 2, 0));
    for (uint32_t slot : old) {
      if (slot == 0) continue;
      const Shared& t = shared_[slot - 1];
      slots_[free_slot(std::hash<std::string_view>{}(
          std::string_view(bytes_.data() + t.at, t.length)))] = slot;
    }
  }

  static uint64_t zigzag(int64_t v) {
    return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
  }
  static size_t put_varint(char* out, uint64_t v) {
    size_t n = 0;
    while (v >= 0x80) {
      out[n++] = static_cast<char>(static_cast<uint8_t>(v) | 0x80);
      v >>= 7;
    }
    out[n++] = static_cast<char>(v);
    return n;
  }
  // Reads a varint this class wrote at `at`, advancing it.
  static uint64_t get_varint(const std::string& chunk, size_t& at) {
    uint64_t v = 0;
    for (unsigned shift = 0;; shift += 7) {
      const auto b = static_cast<uint8_t>(chunk[at++]);
      v |= uint64_t{b & 0x7fu} << shift;
      if (b < 0x80) return v;
    }
  }

  void add_chunk() {
    const size_t bytes = chunks_.empty()
                             ? kFirstChunkBytes
                             : std::min(kChunkBytes, 2 * chunks_.back().capacity());
    chunks_.emplace_back().reserve(bytes);
  }

  std::string bytes_;
  std::vector<std::string> chunks_;
  // Texts kept once, by number, and a table of their numbers + 1 (0: empty)
  // by hash of the text.
  std::vector<Shared> shared_;
  std::vector<uint32_t> slots_;
  size_t size_ = 0;
  uint32_t last_position_ = 0;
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
