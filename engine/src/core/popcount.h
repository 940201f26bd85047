#pragma once

// Set-bit counts of runs of 64-bit words (document windows, live sets).
// std::popcount is a library call per word unless the build targets a CPU
// with the popcnt instruction, which the portable build does not; counting
// a window through it cost more than filling the window. These loops use the
// instruction when the CPU has it, as found once per process.

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/check.h"

namespace kest::bits {

// The set bits of every word.
uint64_t count(std::span<const uint64_t> words) noexcept;

// The set bits of a[i] & b[i] for every i. REQUIRES: b holds a.size() words.
uint64_t count_and(std::span<const uint64_t> a, const uint64_t* b) noexcept;

// before[i] = the set bits of words[0, i), for every i < words.size().
void prefix_counts(std::span<const uint64_t> words, uint16_t* before) noexcept;

// The set bits of each byte of x, in that byte (at most 8 each), counted in
// parallel within the word.
KEST_ALWAYS_INLINE constexpr uint64_t byte_counts(uint64_t x) noexcept {
  x -= (x >> 1) & 0x5555555555555555ull;
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  return (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0full;
}

// The set bits of one word, inline and without the instruction: for a count
// per candidate, where a call through the CPU dispatch costs more than the
// count itself. The byte counts summed into the top byte.
KEST_ALWAYS_INLINE constexpr uint32_t count_word(uint64_t x) noexcept {
  return static_cast<uint32_t>((byte_counts(x) * 0x0101010101010101ull) >> 56);
}

}  // namespace kest::bits
