/*
 * Computes the sloppy frequency of a near match from each term's sorted positions. The ordered
 * case walks forward-only cursors from each start of the first term. The unordered case narrows a
 * window by advancing its lowest position. Both weigh a match with match_weight and stop at the
 * span_first end through beyond.
 */
#include "query/span/near_spans.h"

#include <algorithm>

namespace kest::query::span {
namespace {

float match_weight(int64_t width) {
  // A negative width, from a term listed twice, is clamped to 0, so a weight never exceeds 1;
  // width 2 gives 1/3.
  return 1.0f / (static_cast<float>(std::max<int64_t>(width, 0)) + 1.0f);
}

bool beyond(std::optional<uint32_t> limit, uint64_t end) { return limit && end > *limit; }

}  // namespace

float ordered_frequency(std::span<const std::vector<uint32_t>> positions, uint32_t slop,
                        std::optional<uint32_t> limit, std::vector<size_t>& cursors) {
  const size_t n = positions.size();
  cursors.assign(n, 0);
  float f = 0.0f;
  if (n == 0) return f;
  for (const uint32_t start : positions[0]) {
    uint64_t previous = start;
    int64_t width = 0;
    for (size_t j = 1; j < n; ++j) {
      const std::vector<uint32_t>& list = positions[j];
      size_t& c = cursors[j];
      const uint64_t want = previous + 1;
      while (c < list.size() && list[c] < want) ++c;
      if (c == list.size()) return f;  // no later start finds this term either
      // The gap between the wanted and the found position: for "a x b", a at 0 wants b at 1 but
      // finds it at 2, adding width 1.
      width += static_cast<int64_t>(list[c] - want);
      previous = list[c];
    }
    if (beyond(limit, previous + 1)) return f;
    if (width <= int64_t{slop}) f += match_weight(width);
  }
  return f;
}

float unordered_frequency(std::span<const std::vector<uint32_t>> positions, uint32_t slop,
                          std::optional<uint32_t> limit, std::vector<size_t>& cursors) {
  const size_t n = positions.size();
  cursors.assign(n, 0);
  if (n == 0) return 0.0f;
  for (const std::vector<uint32_t>& list : positions) {
    if (list.empty()) return 0.0f;
  }
  const auto count = static_cast<int64_t>(n);
  const int64_t allowed = count + int64_t{slop} - 1;
  while (true) {
    size_t lowest = 0;
    uint32_t low = positions[0][cursors[0]];
    uint32_t high = low;
    for (size_t j = 1; j < n; ++j) {
      const uint32_t p = positions[j][cursors[j]];
      if (p < low) {
        low = p;
        lowest = j;
      }
      high = std::max(high, p);
    }
    const int64_t spread = int64_t{high} - int64_t{low};
    if (spread <= allowed) {
      if (beyond(limit, uint64_t{high} + 1)) return 0.0f;
      // The width is the spread minus the n - 1 a tight window needs: three terms at 4, 5 and 7
      // give spread 3, width 1 and weight 1/2.
      return match_weight(spread - count + 1);
    }
    // Only the lowest cursor moves, because any window that keeps the current lowest position with
    // other positions at or past the current ones is at least as wide.
    if (++cursors[lowest] == positions[lowest].size()) return 0.0f;
  }
}

}  // namespace kest::query::span
