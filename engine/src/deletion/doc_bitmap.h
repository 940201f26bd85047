#pragma once

// A set of 32-bit document numbers kept as a Roaring bitmap, with the
// standard Roaring portable serialization (the form other Roaring libraries
// read and write).

#include <cstdint>
#include <span>
#include <vector>

#include "core/bytes.h"
#include "core/result.h"

struct roaring_bitmap_s;

namespace kest::deletion {

class DocBitmap {
 public:
  DocBitmap();
  ~DocBitmap();
  DocBitmap(const DocBitmap& other);
  DocBitmap& operator=(const DocBitmap& other);
  DocBitmap(DocBitmap&& other) noexcept;
  DocBitmap& operator=(DocBitmap&& other) noexcept;

  void add(uint32_t doc);
  // Adds every number in [first, end); nothing when first >= end.
  void add_range(uint32_t first, uint32_t end);
  bool contains(uint32_t doc) const;
  uint64_t cardinality() const;
  bool empty() const { return cardinality() == 0; }

  // Calls visit(doc) for each member in ascending order while it returns true.
  template <typename F>
  void for_each_until(F&& visit) const {
    for_each_raw(
        [](uint32_t doc, void* ctx) -> bool { return (*static_cast<F*>(ctx))(doc); },
        &visit);
  }
  std::vector<uint32_t> to_vector() const;

  // Appends the portable serialization (run containers where they are smaller).
  void serialize_portable(ByteWriter& out) const;
  // Parses one portable bitmap from the front of bytes, validating every
  // container before it is built; trailing bytes are ignored. Failures are
  // IndexCorrupted with the bare reason ("unknown cookie value", "size is
  // greater than supported", "failed to fill whole buffer", ...), for the
  // caller to put in context.
  static Result<DocBitmap> deserialize_portable(std::span<const uint8_t> bytes);

  bool operator==(const DocBitmap& other) const;

 private:
  void for_each_raw(bool (*visit)(uint32_t, void*), void* ctx) const;

  roaring_bitmap_s* bitmap_;
};

}  // namespace kest::deletion
