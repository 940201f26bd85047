/*
 * Counts how often each execution choice is taken, using one relaxed atomic per choice indexed by
 * the enum's value. The names come from the same macro list, so index i names and counts the same
 * choice.
 */
#include "scoring/choices.h"

#include <atomic>

namespace kest::scoring {
namespace {

std::array<std::atomic<uint64_t>, kChoiceCount> g_counts{};

constexpr std::array<std::string_view, kChoiceCount> kNames = {
#define KEST_CHOICE_NAME(name, text) text,
    KEST_EXECUTION_CHOICES(KEST_CHOICE_NAME)
#undef KEST_CHOICE_NAME
};

}  // namespace

void count_choice(Choice choice, uint64_t n) noexcept {
  g_counts[static_cast<size_t>(choice)].fetch_add(n, std::memory_order_relaxed);
}

std::string_view choice_name(Choice choice) noexcept { return kNames[static_cast<size_t>(choice)]; }

std::array<uint64_t, kChoiceCount> choice_counts() noexcept {
  std::array<uint64_t, kChoiceCount> out{};
  // Each load is separate and relaxed, so adds made concurrently may show in some entries and not
  // in others.
  for (size_t i = 0; i < kChoiceCount; ++i) out[i] = g_counts[i].load(std::memory_order_relaxed);
  return out;
}

}  // namespace kest::scoring
