#include "deletion/doc_bitmap.h"

#include <bit>
#include <new>
#include <utility>

#include <roaring/roaring.h>

// Roaring portable serialization, all integers little-endian:
//   cookie u32: 12346 (no run containers), followed by u32 container count n;
//     or 12347 in the low 16 bits with n - 1 in the high 16 bits, followed by
//     a run-flag bitset of ceil(n / 8) bytes (bit i set: container i is runs)
//   n descriptions: u16 key (high 16 bits of the members), u16 cardinality - 1
//   n u32 offsets, present with the first cookie, or with the second when n >= 4
//   n containers, each one of:
//     runs:   u16 run count r, then r pairs of u16 start, u16 length - 1
//     array:  cardinality u16 values, strictly increasing (cardinality <= 4096)
//     bitset: 8192 bytes, 65536 bits, least significant bit first

namespace kest::deletion {

namespace {

constexpr uint32_t kCookieNoRuns = 12346;
constexpr uint32_t kCookieRuns = 12347;
// With run containers, containers fewer than this carry no offset table.
constexpr uint32_t kNoOffsetThreshold = 4;
constexpr uint32_t kMaxContainers = 65536;
constexpr uint32_t kArrayLimit = 4096;
constexpr size_t kBitsetBytes = 8192;

roaring_bitmap_t* checked(roaring_bitmap_t* r) {
  if (r == nullptr) throw std::bad_alloc();
  return r;
}

// Bounds-checked reads whose only failure is the short-read text that the
// portable format's readers report.
class Input {
 public:
  explicit Input(std::span<const uint8_t> bytes) : rest_(bytes) {}
  Result<std::span<const uint8_t>> take(size_t n) {
    if (rest_.size() < n) return KestError::corrupted("failed to fill whole buffer");
    auto out = rest_.first(n);
    rest_ = rest_.subspan(n);
    return out;
  }
  Result<uint16_t> u16() {
    KEST_ASSIGN_OR_RETURN(auto b, take(2));
    return load_le16(b.data());
  }
  Result<uint32_t> u32() {
    KEST_ASSIGN_OR_RETURN(auto b, take(4));
    return load_le32(b.data());
  }

 private:
  std::span<const uint8_t> rest_;
};

Result<void> add_runs(roaring_bitmap_t* r, uint32_t high, Input& in) {
  KEST_ASSIGN_OR_RETURN(uint16_t runs, in.u16());
  KEST_ASSIGN_OR_RETURN(auto bytes, in.take(size_t{runs} * 4));
  for (size_t i = 0; i < runs; ++i) {
    const uint32_t start = load_le16(bytes.data() + 4 * i);
    const uint32_t length = load_le16(bytes.data() + 4 * i + 2);
    if (start + length > 0xffff) {
      return KestError::corrupted("run container range passes the end of its container");
    }
    roaring_bitmap_add_range_closed(r, high | start, high | (start + length));
  }
  return ok();
}

Result<void> add_array(roaring_bitmap_t* r, uint32_t high, uint32_t cardinality, Input& in) {
  KEST_ASSIGN_OR_RETURN(auto bytes, in.take(size_t{cardinality} * 2));
  std::vector<uint32_t> values(cardinality);
  for (size_t i = 0; i < cardinality; ++i) {
    values[i] = high | load_le16(bytes.data() + 2 * i);
    if (i > 0 && values[i] <= values[i - 1]) {
      return KestError::corrupted("array container values are not strictly increasing");
    }
  }
  roaring_bitmap_add_many(r, values.size(), values.data());
  return ok();
}

Result<void> add_bitset(roaring_bitmap_t* r, uint32_t high, uint32_t cardinality, Input& in) {
  KEST_ASSIGN_OR_RETURN(auto bytes, in.take(kBitsetBytes));
  std::vector<uint32_t> values;
  values.reserve(cardinality);
  for (size_t w = 0; w < kBitsetBytes / 8; ++w) {
    uint64_t word = load_le64(bytes.data() + 8 * w);
    while (word != 0) {
      values.push_back(high | static_cast<uint32_t>(w * 64 + static_cast<size_t>(std::countr_zero(word))));
      word &= word - 1;
    }
  }
  if (values.size() != cardinality) {
    return KestError::corrupted("bitset container cardinality mismatch");
  }
  roaring_bitmap_add_many(r, values.size(), values.data());
  return ok();
}

}  // namespace

DocBitmap::DocBitmap() : bitmap_(checked(roaring_bitmap_create())) {}
DocBitmap::~DocBitmap() {
  if (bitmap_ != nullptr) roaring_bitmap_free(bitmap_);
}
DocBitmap::DocBitmap(const DocBitmap& other) : bitmap_(checked(roaring_bitmap_copy(other.bitmap_))) {}
DocBitmap& DocBitmap::operator=(const DocBitmap& other) {
  if (this != &other) {
    roaring_bitmap_t* copy = checked(roaring_bitmap_copy(other.bitmap_));
    roaring_bitmap_free(bitmap_);
    bitmap_ = copy;
  }
  return *this;
}
// A moved-from bitmap is left empty, never null, so every operation stays valid.
DocBitmap::DocBitmap(DocBitmap&& other) noexcept : DocBitmap() { std::swap(bitmap_, other.bitmap_); }
DocBitmap& DocBitmap::operator=(DocBitmap&& other) noexcept {
  std::swap(bitmap_, other.bitmap_);
  return *this;
}

void DocBitmap::add(uint32_t doc) { roaring_bitmap_add(bitmap_, doc); }
void DocBitmap::add_range(uint32_t first, uint32_t end) {
  if (first < end) roaring_bitmap_add_range_closed(bitmap_, first, end - 1);
}
bool DocBitmap::contains(uint32_t doc) const { return roaring_bitmap_contains(bitmap_, doc); }
uint64_t DocBitmap::cardinality() const { return roaring_bitmap_get_cardinality(bitmap_); }

void DocBitmap::for_each_raw(bool (*visit)(uint32_t, void*), void* ctx) const {
  roaring_iterate(bitmap_, visit, ctx);
}

std::vector<uint32_t> DocBitmap::to_vector() const {
  std::vector<uint32_t> out;
  out.reserve(cardinality());
  for_each_until([&](uint32_t doc) {
    out.push_back(doc);
    return true;
  });
  return out;
}

void DocBitmap::serialize_portable(ByteWriter& out) const {
  DocBitmap compact(*this);
  roaring_bitmap_run_optimize(compact.bitmap_);
  const size_t size = roaring_bitmap_portable_size_in_bytes(compact.bitmap_);
  const size_t at = out.size();
  out.data().resize(at + size);
  const size_t written = roaring_bitmap_portable_serialize(
      compact.bitmap_, reinterpret_cast<char*>(out.data().data() + at));
  KEST_CHECK(written == size);
}

Result<DocBitmap> DocBitmap::deserialize_portable(std::span<const uint8_t> bytes) {
  Input in(bytes);
  KEST_ASSIGN_OR_RETURN(uint32_t cookie, in.u32());
  uint32_t count = 0;
  bool has_offsets = false;
  std::span<const uint8_t> run_flags;
  if (cookie == kCookieNoRuns) {
    KEST_ASSIGN_OR_RETURN(count, in.u32());
    has_offsets = true;
  } else if ((cookie & 0xffff) == kCookieRuns) {
    count = (cookie >> 16) + 1;
    has_offsets = count >= kNoOffsetThreshold;
    KEST_ASSIGN_OR_RETURN(run_flags, in.take((size_t{count} + 7) / 8));
  } else {
    return KestError::corrupted("unknown cookie value");
  }
  if (count > kMaxContainers) return KestError::corrupted("size is greater than supported");
  KEST_ASSIGN_OR_RETURN(auto descriptions, in.take(size_t{count} * 4));
  if (has_offsets) KEST_TRY(in.take(size_t{count} * 4));

  DocBitmap out;
  for (size_t i = 0; i < count; ++i) {
    const uint32_t high = static_cast<uint32_t>(load_le16(descriptions.data() + 4 * i)) << 16;
    const uint32_t cardinality = uint32_t{load_le16(descriptions.data() + 4 * i + 2)} + 1;
    const bool is_run = !run_flags.empty() && (run_flags[i / 8] >> (i % 8)) & 1;
    if (is_run) {
      KEST_TRY(add_runs(out.bitmap_, high, in));
    } else if (cardinality <= kArrayLimit) {
      KEST_TRY(add_array(out.bitmap_, high, cardinality, in));
    } else {
      KEST_TRY(add_bitset(out.bitmap_, high, cardinality, in));
    }
  }
  return out;
}

bool DocBitmap::operator==(const DocBitmap& other) const {
  return roaring_bitmap_equals(bitmap_, other.bitmap_);
}

}  // namespace kest::deletion
