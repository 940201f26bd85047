#pragma once

// Set-bit counts of runs of 64-bit words (document windows, live sets).
// std::popcount is a library call per word unless the build targets a CPU
// with the popcnt instruction, which the portable build does not; counting
// a window through it cost more than filling the window. These loops use the
// instruction when the CPU has it, as found once per process.

#include <cstddef>
#include <cstdint>
#include <span>

namespace kest::bits {

// The set bits of every word.
uint64_t count(std::span<const uint64_t> words) noexcept;

// The set bits of a[i] & b[i] for every i. REQUIRES: b holds a.size() words.
uint64_t count_and(std::span<const uint64_t> a, const uint64_t* b) noexcept;

}  // namespace kest::bits
