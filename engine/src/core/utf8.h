#pragma once

// UTF-8 checking of text read from an index (terms, keywords, field names),
// with a description of the first fault for the error that reports it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kest {

struct Utf8Error {
  size_t valid_up_to = 0;
  // Length of the invalid sequence (1 to 3), or none when the bytes end
  // inside a sequence that could still have been valid.
  std::optional<uint8_t> error_len;

  // "invalid utf-8 sequence of {n} bytes from index {i}" or
  // "incomplete utf-8 byte sequence from index {i}".
  std::string describe() const;
};

// A byte that no UTF-8 text holds: the lead bytes of overlong two-byte forms
// (0xC0, 0xC1) and every byte above the four-byte leads that stay below
// U+10FFFF (0xF5 to 0xFF). A walk over stored terms tests the bytes it steps
// on with this, where a full check would cost a pass of its own.
inline constexpr bool never_in_utf8(uint8_t b) { return b == 0xC0 || b == 0xC1 || b >= 0xF5; }

// None for valid UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF); otherwise where and how it fails.
std::optional<Utf8Error> check_utf8(std::span<const uint8_t> bytes);

inline bool is_utf8(std::span<const uint8_t> bytes) { return !check_utf8(bytes).has_value(); }
inline bool is_utf8(std::string_view text) {
  return is_utf8(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace kest
