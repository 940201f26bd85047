/*
 * Fills buffers from getrandom, and builds 64-bit values and version-4 UUID strings from those
 * bytes.
 */
#include "core/random.h"

#include <sys/random.h>

#include <cerrno>

#include "core/check.h"

namespace kest::random {

void secure_bytes(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // getrandom may return fewer bytes than asked, so each call fills from where the last one
    // stopped.
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      KEST_CHECK_MSG(errno == EINTR, "getrandom failed");
      continue;
    }
    done += static_cast<size_t>(n);
  }
}

uint64_t secure_u64() {
  uint8_t b[8];
  secure_bytes(b);
  uint64_t v = 0;
  // Big-endian: b[0] becomes the top byte.
  for (int i = 0; i < 8; ++i) v = (v << 8) | b[i];
  return v;
}

std::string uuid_v4() {
  uint8_t b[16];
  secure_bytes(b);
  // Sets the version nibble to 4; the next line sets the variant's top bits to 10.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give hex groups of 8-4-4-4-12.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0xf];
  }
  return out;
}

}  // namespace kest::random
