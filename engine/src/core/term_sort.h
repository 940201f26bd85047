#pragma once

// Sorting terms into ascending byte order, the order every dictionary of the
// index stores its terms in.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace kest {

// Fills `order` with the indexes of `terms` in ascending byte order of the
// terms (bytes compare as unsigned: "B" (0x42) before "a" (0x61), a prefix
// before its extensions); equal terms keep their index order.
void sort_terms(std::span<const std::string_view> terms, std::vector<uint32_t>& order);

}  // namespace kest
