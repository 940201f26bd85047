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

// None for valid UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF); otherwise where and how it fails.
std::optional<Utf8Error> check_utf8(std::span<const uint8_t> bytes);

inline bool is_utf8(std::span<const uint8_t> bytes) { return !check_utf8(bytes).has_value(); }
inline bool is_utf8(std::string_view text) {
  return is_utf8(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace kest
