#include "exec/sort_scan_value_order.h"

#include <cstddef>
#include <cstdint>
#include <vector>

#include "exec/sort_scan_kernels.h"

namespace kest::exec {

namespace {

void offer_unranked(SortScanState& s) {
  for (const uint32_t d : s.summary->unranked) {
    if (s.error || s.all_rejected()) return;
    if (s.is_live(d)) s.general(d);
  }
}

template <typename Kernel>
void value_order(SortScanState& s, const Kernel& k) {
  s.count = s.live != nullptr ? s.live->live_count() : s.docs;
  if (s.error || s.collector.k() == 0) return;
  // Every document of the order holds a plain value.
  if (s.f0.missing_first) offer_unranked(s);
  const std::vector<uint32_t>& order = s.summary->by_value;
  const size_t n = order.size();
  const bool descending = s.f0.descending;
  const auto at = [&](size_t i) { return order[descending ? n - 1 - i : i]; };
  // Oriented ranks ascend along i: the first entry not before the cursor.
  size_t i = 0;
  if (s.bounds_known && s.lower > 0) {
    i = first_ranked_from(n, s.lower, [&](size_t e) { return plain_rank(k, at(e)); });
  }
  for (; i < n && !s.error && !s.plain_rejected(); ++i) {
    const DocId d = at(i);
    if (s.rejected(plain_rank(k, d))) break;  // and every entry after it
    if (s.is_live(d)) s.general(d);
  }
  if (!s.f0.missing_first) offer_unranked(s);
}

}  // namespace

void scan_value_order(SortScanState& s) {
  with_scan_kernel(s, [&](const auto& k) { value_order(s, k); });
}

}  // namespace kest::exec
