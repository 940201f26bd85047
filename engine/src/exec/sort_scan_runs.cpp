#include "exec/sort_scan_runs.h"

#include <cstddef>
#include <cstdint>
#include <vector>

#include "exec/sort_scan_kernels.h"

namespace kest::exec {

namespace {

// The live documents of run r as bits.
uint64_t run_docs(const SortScanState& s, size_t r) {
  const uint64_t start = uint64_t{r} * 64;
  if (start >= s.docs) return 0;
  const uint64_t in =
      s.docs - start >= 64 ? ~uint64_t{0} : (uint64_t{1} << (s.docs - start)) - 1;
  if (s.live == nullptr) return in;
  return in & (r < s.live_words.size() ? s.live_words[r] : 0);
}

template <typename Kernel>
void best_runs(SortScanState& s, const Kernel& k) {
  const columnar::ColumnRanks& summary = *s.summary;
  s.count = s.live != nullptr ? s.live->live_count() : s.docs;
  if (s.error || s.collector.k() == 0) return;
  const size_t runs = (size_t{s.docs} + 63) / 64;
  for (size_t r = 0; r < runs; ++r) {
    // Irregular runs, and those past the column's end.
    if (summary.regular(r)) {
      // Skip the regular runs a word of the irregular set holds.
      if (r % 64 == 0 && r + 64 <= summary.runs() && summary.irregular[r / 64] == 0) r += 63;
      continue;
    }
    const uint64_t bits = run_docs(s, r);
    if (bits == 0) continue;
    s.run_body(static_cast<DocId>(r * 64), bits, k);
    if (s.all_rejected()) return;
  }
  const bool descending = s.f0.descending;
  const std::vector<uint32_t>& order = descending ? summary.by_hi : summary.by_lo;
  for (const uint32_t r : order) {
    if (s.plain_rejected()) return;
    if (s.runs_on && (descending ? summary.hi[r] < s.run_lo : summary.lo[r] > s.run_hi)) {
      return;  // and every run after it in the order
    }
    const uint64_t bits = run_docs(s, r);
    if (bits == 0) continue;
    const DocId start = static_cast<DocId>(r) * 64;
    if (s.single_key && s.collector.size() >= s.collector.k() && s.upper_known &&
        start > s.collector.worst().doc) {
      // Ties with the worst kept entry lose here: a narrower span.
      if (s.span == 0) continue;
      const uint64_t wide = s.span;
      --s.span;
      s.run_body(start, bits, k);
      if (s.span == wide - 1) s.span = wide;  // unless an offer reset it
    } else {
      s.run_body(start, bits, k);
    }
  }
}

}  // namespace

void scan_best_runs(SortScanState& s) {
  with_scan_kernel(s, [&](const auto& k) { best_runs(s, k); });
}

}  // namespace kest::exec
