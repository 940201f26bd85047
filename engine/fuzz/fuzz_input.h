#pragma once

// What every fuzz target shares: the input as a byte span or as text.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kest::fuzz {

inline std::span<const uint8_t> bytes(const uint8_t* data, size_t size) {
  return {data, size};
}

inline std::string_view text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace kest::fuzz
