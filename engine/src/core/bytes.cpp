/*
 * Out-of-line parts of ByteWriter and ByteReader: varint encoding, back-patching of fixed-width
 * values, and the reader's checked reads. Each reader method compares the wanted length with rest_
 * before touching a byte, and only after a read succeeds does it narrow rest_ past the bytes it
 * used. A failed read therefore leaves the position where it was. Its error names what_, the bytes
 * needed and the bytes left.
 */
#include "core/bytes.h"

namespace kest {

// Seven bits per byte, low group first, with the high bit set on every byte but the last: 300
// becomes 0xAC 0x02, and 0 becomes the single byte 0x00.
void ByteWriter::varint64(uint64_t v) {
  while (v >= 0x80) {
    buf_.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  buf_.push_back(static_cast<uint8_t>(v));
}
// Only rewrites bytes already written and never grows the buffer; an offset past the end is a bug
// and throws InternalError through KEST_CHECK.
void ByteWriter::patch_u32_le(size_t offset, uint32_t v) {
  KEST_CHECK(offset + 4 <= buf_.size());
  store_le32(buf_.data() + offset, v);
}
void ByteWriter::patch_u64_le(size_t offset, uint64_t v) {
  KEST_CHECK(offset + 8 <= buf_.size());
  store_le64(buf_.data() + offset, v);
}

KestError ByteReader::truncated(size_t need) const {
  return KestError::corrupted(std::string(what_) + " truncated: need " + std::to_string(need) +
                              " bytes, got " + std::to_string(rest_.size()));
}

Result<uint8_t> ByteReader::u8() {
  if (rest_.empty()) return truncated(1);
  uint8_t v = rest_[0];
  rest_ = rest_.subspan(1);
  return v;
}
Result<uint16_t> ByteReader::u16_le() {
  if (rest_.size() < 2) return truncated(2);
  uint16_t v = load_le16(rest_.data());
  rest_ = rest_.subspan(2);
  return v;
}
Result<uint32_t> ByteReader::u32_le() {
  if (rest_.size() < 4) return truncated(4);
  uint32_t v = load_le32(rest_.data());
  rest_ = rest_.subspan(4);
  return v;
}
Result<uint64_t> ByteReader::u64_le() {
  if (rest_.size() < 8) return truncated(8);
  uint64_t v = load_le64(rest_.data());
  rest_ = rest_.subspan(8);
  return v;
}
Result<float> ByteReader::f32_le() {
  KEST_ASSIGN_OR_RETURN(uint32_t bits, u32_le());
  return std::bit_cast<float>(bits);
}
Result<double> ByteReader::f64_le() {
  KEST_ASSIGN_OR_RETURN(uint64_t bits, u64_le());
  return std::bit_cast<double>(bits);
}

// Five 7-bit groups carry 35 bits, but the fifth byte may hold only bits 28 to 31, so any byte
// above 0x0f there is refused. That test also refuses a set continuation bit, because 0x80 exceeds
// 0x0f.
Result<uint32_t> ByteReader::varint32() {
  uint32_t v = 0;
  for (size_t i = 0; i < 5; ++i) {
    // need counts the bytes known to be required so far: an empty span reports need 1, and two
    // continuation bytes followed by the end report need 3.
    if (i >= rest_.size()) return truncated(i + 1);
    uint8_t b = rest_[i];
    if (i == 4 && b > 0x0f) {
      return KestError::corrupted(std::string(what_) + ": varint32 overflow");
    }
    v |= static_cast<uint32_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      rest_ = rest_.subspan(i + 1);
      return v;
    }
  }
  return KestError::corrupted(std::string(what_) + ": varint32 overflow");
}

// Ten groups cover 70 bits; the tenth byte may carry only bit 63, so any value above 0x01 there
// would drop bits.
Result<uint64_t> ByteReader::varint64() {
  uint64_t v = 0;
  for (size_t i = 0; i < 10; ++i) {
    if (i >= rest_.size()) return truncated(i + 1);
    uint8_t b = rest_[i];
    if (i == 9 && b > 0x01) {
      return KestError::corrupted(std::string(what_) + ": varint64 overflow");
    }
    v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      rest_ = rest_.subspan(i + 1);
      return v;
    }
  }
  return KestError::corrupted(std::string(what_) + ": varint64 overflow");
}

// The returned span points into the reader's own buffer, so it lives only as long as those bytes
// do.
Result<std::span<const uint8_t>> ByteReader::take(size_t n) {
  if (rest_.size() < n) return truncated(n);
  auto out = rest_.first(n);
  rest_ = rest_.subspan(n);
  return out;
}
// The bytes are reinterpreted as characters without any check of their encoding.
Result<std::string_view> ByteReader::take_str(size_t n) {
  KEST_ASSIGN_OR_RETURN(auto b, take(n));
  return as_chars(b);
}
Result<void> ByteReader::skip(size_t n) {
  if (rest_.size() < n) return truncated(n);
  rest_ = rest_.subspan(n);
  return ok();
}

}  // namespace kest
