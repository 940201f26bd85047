/*
 * Computes CRC-32C two ways: a slicing-by-8 table walk, and on x86-64 the SSE4.2 crc32
 * instruction, chosen once from the CPU's features at the first call. Both complement the CRC on
 * entry and exit, which lets a call continue from an earlier result.
 */
#include "inverted/transducer/crc32c.h"

#include <array>

#include "core/bytes.h"
#include "core/cpu_features.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define KEST_CRC_X86 1
#endif

namespace kest::inverted::transducer {
namespace {

constexpr uint32_t kPolynomial = 0x82f63b78u;  // Castagnoli, reflected

// Slicing by 8: table[k][b] is the CRC of byte b followed by k zero bytes,
// so eight bytes are folded per step with eight independent lookups.
constexpr std::array<std::array<uint32_t, 256>, 8> make_tables() {
  std::array<std::array<uint32_t, 256>, 8> t{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t c = b;
    // Eight reflected shift-and-xor steps give the CRC of the single byte b.
    for (int i = 0; i < 8; ++i) c = (c & 1) ? (c >> 1) ^ kPolynomial : c >> 1;
    t[0][b] = c;
  }
  for (uint32_t b = 0; b < 256; ++b) {
    // Extending a CRC by one zero byte shifts it right by eight and folds its low byte back
    // through table 0.
    for (size_t k = 1; k < 8; ++k) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xff];
  }
  return t;
}

constexpr auto kTables = make_tables();

uint32_t portable(uint32_t crc, const uint8_t* p, size_t n) {
  uint32_t c = ~crc;
  while (n >= 8) {
    // In the reflected form the register lines up with the first four bytes read, so it is xored
    // into the low half of the word.
    const uint64_t w = load_le64(p) ^ c;
    // The lowest byte of w still has seven bytes to pass, so it goes through table 7; the highest
    // goes through table 0.
    c = kTables[7][w & 0xff] ^ kTables[6][(w >> 8) & 0xff] ^ kTables[5][(w >> 16) & 0xff] ^
        kTables[4][(w >> 24) & 0xff] ^ kTables[3][(w >> 32) & 0xff] ^
        kTables[2][(w >> 40) & 0xff] ^ kTables[1][(w >> 48) & 0xff] ^ kTables[0][w >> 56];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) c = (c >> 8) ^ kTables[0][(c ^ *p++) & 0xff];
  return ~c;
}

#ifdef KEST_CRC_X86
__attribute__((target("sse4.2"))) uint32_t hardware(uint32_t crc, const uint8_t* p, size_t n) {
  uint64_t c = ~crc;
  while (n >= 8) {
    c = _mm_crc32_u64(c, load_le64(p));
    p += 8;
    n -= 8;
  }
  auto c32 = static_cast<uint32_t>(c);
  while (n-- > 0) c32 = _mm_crc32_u8(c32, *p++);
  return ~c32;
}

bool has_sse42() { return cpu::features().sse42; }
#endif

}  // namespace

uint32_t crc32c_extend(uint32_t crc, std::span<const uint8_t> bytes) {
#ifdef KEST_CRC_X86
  // A static local is set on the first call only, so the CPU is queried once.
  static const bool kHardware = has_sse42();
  if (kHardware) return hardware(crc, bytes.data(), bytes.size());
#endif
  return portable(crc, bytes.data(), bytes.size());
}

uint32_t test_crc32c_portable(uint32_t crc, std::span<const uint8_t> bytes) {
  return portable(crc, bytes.data(), bytes.size());
}

}  // namespace kest::inverted::transducer
