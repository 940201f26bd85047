#pragma once

// CRC-32C (Castagnoli, reflected, initial value and final complement all
// ones) and its masked form, the checksum that ends a term dictionary.

#include <cstdint>
#include <span>
#include <string_view>

namespace kest::inverted::transducer {

// Continues a CRC over more bytes: crc32c_extend(crc32c(a), b) == crc32c(a + b).
uint32_t crc32c_extend(uint32_t crc, std::span<const uint8_t> bytes);
inline uint32_t crc32c(std::span<const uint8_t> bytes) { return crc32c_extend(0, bytes); }

// Rotates and offsets a CRC so that a CRC computed over bytes that embed
// CRCs does not degenerate.
constexpr uint32_t mask_crc(uint32_t crc) {
  return ((crc >> 15) | (crc << 17)) + 0xa282ead8u;
}

// Test-only hook: the portable table-driven path, to check it against the
// hardware instruction.
uint32_t test_crc32c_portable(uint32_t crc, std::span<const uint8_t> bytes);

}  // namespace kest::inverted::transducer
