#pragma once

// Little-endian byte helpers, an appending writer and a bounds-checked reader.
// Every reader operation checks the remaining length first, advances only on
// success and never looks past the end of its span.

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace kest {

inline uint16_t load_le16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap16(v);
  return v;
}
inline uint32_t load_le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}
inline uint64_t load_le64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}
inline void store_le16(uint8_t* p, uint16_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap16(v);
  std::memcpy(p, &v, 2);
}
inline void store_le32(uint8_t* p, uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}
inline void store_le64(uint8_t* p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

// Append one little-endian value to a byte vector.
inline void append_le16(std::vector<uint8_t>& out, uint16_t v) {
  uint8_t b[2];
  store_le16(b, v);
  out.insert(out.end(), b, b + 2);
}
inline void append_le32(std::vector<uint8_t>& out, uint32_t v) {
  uint8_t b[4];
  store_le32(b, v);
  out.insert(out.end(), b, b + 4);
}
inline void append_le64(std::vector<uint8_t>& out, uint64_t v) {
  uint8_t b[8];
  store_le64(b, v);
  out.insert(out.end(), b, b + 8);
}

// Appends little-endian values to a byte vector.
class ByteWriter {
 public:
  ByteWriter() = default;
  explicit ByteWriter(size_t reserve) { buf_.reserve(reserve); }

  void u8(uint8_t v) { buf_.push_back(v); }
  void u16_le(uint16_t v) { append_le16(buf_, v); }
  void u32_le(uint32_t v) { append_le32(buf_, v); }
  void u64_le(uint64_t v) { append_le64(buf_, v); }
  void f32_le(float v) { u32_le(std::bit_cast<uint32_t>(v)); }
  void f64_le(double v) { u64_le(std::bit_cast<uint64_t>(v)); }
  void varint32(uint32_t v) { varint64(v); }
  void varint64(uint64_t v);
  void bytes(std::span<const uint8_t> b) { buf_.insert(buf_.end(), b.begin(), b.end()); }
  void bytes(std::string_view s) {
    buf_.insert(buf_.end(), reinterpret_cast<const uint8_t*>(s.data()),
                reinterpret_cast<const uint8_t*>(s.data()) + s.size());
  }
  // varint length, then the bytes.
  void length_prefixed(std::string_view s) {
    varint64(s.size());
    bytes(s);
  }

  size_t size() const noexcept { return buf_.size(); }
  const std::vector<uint8_t>& data() const noexcept { return buf_; }
  std::vector<uint8_t>& data() noexcept { return buf_; }
  std::vector<uint8_t> take() { return std::move(buf_); }
  // Overwrites 4 bytes at an earlier offset (back-patching a length or offset).
  void patch_u32_le(size_t offset, uint32_t v);
  void patch_u64_le(size_t offset, uint64_t v);

 private:
  std::vector<uint8_t> buf_;
};

// Reads from a span. Failures are IndexCorrupted with the message
// "<what> truncated: need <n> bytes, got <m>" (or a varint message), where
// <what> is the context the reader was made with.
class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> bytes, std::string_view what = "data")
      : rest_(bytes), what_(what) {}

  Result<uint8_t> u8();
  Result<uint16_t> u16_le();
  Result<uint32_t> u32_le();
  Result<uint64_t> u64_le();
  Result<float> f32_le();
  Result<double> f64_le();
  Result<uint32_t> varint32();  // at most 5 bytes, rejects overflow
  Result<uint64_t> varint64();  // at most 10 bytes, rejects overflow
  Result<std::span<const uint8_t>> take(size_t n);  // sub-span, no copy
  Result<std::string_view> take_str(size_t n);
  Result<void> skip(size_t n);

  size_t remaining() const noexcept { return rest_.size(); }
  std::span<const uint8_t> rest() const noexcept { return rest_; }
  std::string_view what() const noexcept { return what_; }

  // The error a caller reports when a declared size exceeds what is present.
  KestError truncated(size_t need) const;

 private:
  std::span<const uint8_t> rest_;
  std::string_view what_;
};

inline std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_chars(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace kest
