/*
 * Counts set bits over runs of 64-bit words in three forms: one total, the total of a[i] & b[i],
 * and a running count before each word. Each public entry asks has_popcnt and, on an x86-64 CPU
 * with the instruction, calls a loop compiled for it; otherwise it calls the loop that uses
 * std::popcount.
 */
#include "core/popcount.h"

#include <bit>

#include "core/cpu_features.h"

namespace kest::bits {
namespace {

uint64_t count_portable(std::span<const uint64_t> words) noexcept {
  uint64_t n = 0;
  for (const uint64_t w : words) n += static_cast<uint64_t>(std::popcount(w));
  return n;
}

uint64_t count_and_portable(std::span<const uint64_t> a, const uint64_t* b) noexcept {
  uint64_t n = 0;
  for (size_t i = 0; i < a.size(); ++i) n += static_cast<uint64_t>(std::popcount(a[i] & b[i]));
  return n;
}

// before[i] is stored before words[i] is added, so before[0] is 0; words {0b1011, 0xff} give
// before {0, 3}. The total is cut to 16 bits, which holds exactly for up to 1,024 words (at most
// 1,023 × 64 = 65,472 bits before the last).
void prefix_counts_portable(std::span<const uint64_t> words, uint16_t* before) noexcept {
  uint32_t n = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    before[i] = static_cast<uint16_t>(n);
    n += static_cast<uint32_t>(std::popcount(words[i]));
  }
}

#if defined(__x86_64__)
// The target attribute lets only these functions emit the popcnt instruction while the rest of the
// build does not target it, so they may run only after has_popcnt answered true.
__attribute__((target("popcnt"))) void prefix_counts_popcnt(std::span<const uint64_t> words,
                                                            uint16_t* before) noexcept {
  uint32_t n = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    before[i] = static_cast<uint16_t>(n);
    n += static_cast<uint32_t>(__builtin_popcountll(words[i]));
  }
}

__attribute__((target("popcnt"))) uint64_t count_popcnt(std::span<const uint64_t> words) noexcept {
  uint64_t n = 0;
  for (const uint64_t w : words) n += static_cast<uint64_t>(__builtin_popcountll(w));
  return n;
}

__attribute__((target("popcnt"))) uint64_t count_and_popcnt(std::span<const uint64_t> a,
                                                            const uint64_t* b) noexcept {
  uint64_t n = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    n += static_cast<uint64_t>(__builtin_popcountll(a[i] & b[i]));
  }
  return n;
}

// Asked on first use: a static initializer may run before the CPU model is.
bool has_popcnt() noexcept {
  // A function-local static: the CPU is asked once, and its initialisation is thread-safe.
  static const bool has = cpu::features().popcnt;
  return has;
}
#endif

}  // namespace

uint64_t count(std::span<const uint64_t> words) noexcept {
#if defined(__x86_64__)
  if (has_popcnt()) return count_popcnt(words);
#endif
  return count_portable(words);
}

uint64_t count_and(std::span<const uint64_t> a, const uint64_t* b) noexcept {
#if defined(__x86_64__)
  if (has_popcnt()) return count_and_popcnt(a, b);
#endif
  return count_and_portable(a, b);
}

void prefix_counts(std::span<const uint64_t> words, uint16_t* before) noexcept {
#if defined(__x86_64__)
  if (has_popcnt()) return prefix_counts_popcnt(words, before);
#endif
  prefix_counts_portable(words, before);
}

}  // namespace kest::bits
