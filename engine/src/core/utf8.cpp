/*
 * Checks UTF-8 one sequence at a time, stopping at the first fault. The fault records where its
 * sequence starts and how many bytes make the bad part, or no length when the input ends inside a
 * sequence. describe turns that into the text of the error.
 */
#include "core/utf8.h"

namespace kest {
namespace {

bool continuation(uint8_t b) { return (b & 0xc0) == 0x80; }

}  // namespace

std::string Utf8Error::describe() const {
  if (error_len) {
    return "invalid utf-8 sequence of " + std::to_string(*error_len) + " bytes from index " +
           std::to_string(valid_up_to);
  }
  return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
}

std::optional<Utf8Error> check_utf8(std::span<const uint8_t> bytes) {
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    const uint8_t first = bytes[i];
    if (first < 0x80) {
      ++i;
      continue;
    }
    auto invalid = [&](uint8_t len) { return Utf8Error{i, len}; };
    auto incomplete = [&] { return Utf8Error{i, std::nullopt}; };
    // The second byte's range depends on the first: it excludes overlong
    // forms (E0, F0), surrogates (ED) and code points above U+10FFFF (F4).
    uint8_t width = 0;
    uint8_t lo = 0x80;
    uint8_t hi = 0xbf;
    if (first >= 0xc2 && first <= 0xdf) {
      width = 2;
    } else if (first >= 0xe0 && first <= 0xef) {
      width = 3;
      if (first == 0xe0) lo = 0xa0;
      if (first == 0xed) hi = 0x9f;
    } else if (first >= 0xf0 && first <= 0xf4) {
      width = 4;
      if (first == 0xf0) lo = 0x90;
      if (first == 0xf4) hi = 0x8f;
    } else {
      // Bytes 0x80 to 0xC1 and 0xF5 to 0xFF cannot lead a sequence.
      return invalid(1);
    }
    if (i + 1 >= n) return incomplete();
    // For example, E0 80 fails here with length 1, since after E0 the second byte must be at least
    // 0xA0.
    if (bytes[i + 1] < lo || bytes[i + 1] > hi) return invalid(1);
    for (uint8_t k = 2; k < width; ++k) {
      if (i + k >= n) return incomplete();
      // The k bytes checked so far form the bad sequence: E1 80 41 gives length 2.
      if (!continuation(bytes[i + k])) return invalid(k);
    }
    i += width;
  }
  return std::nullopt;
}

}  // namespace kest
