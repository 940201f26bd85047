#include "exec/sort_scan_marked.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/check.h"
#include "core/popcount.h"
#include "exec/sort_scan_kernels.h"
#include "segment/segment_reader.h"

namespace kest::exec {

namespace {

using scoring::kWindowSize;
using scoring::kWindowWords;
using scoring::WindowWords;

// A walk that passes the number of matches (or kMarkedMinWalk) without
// settling the page hands the matches it has not met to the pass in
// document order.
constexpr uint64_t kMarkedMinWalk = 4096;
// Probing instead of marking: the candidates must lie in the first
// 1 / kProbeSpan of the documents; at least kProbeMinBatch of them.
constexpr uint64_t kProbeSpan = 4;
constexpr uint64_t kProbeMinBatch = 64;

// The summary's value order, oriented so that ranks ascend along it.
struct Order {
  const std::vector<uint32_t>& entries;
  bool descending;

  size_t size() const { return entries.size(); }
  DocId operator[](size_t i) const {
    return entries[descending ? entries.size() - 1 - i : i];
  }
};

// The probe described above, from entry `start` on. True when it ends the
// scan: the page settled (s.count set) or an error. Otherwise `fresh` holds
// the scorer whose matches are to be marked, when the probe used s.scorer,
// and `offered` the documents it offered.
template <typename Kernel>
bool probe(SortScanState& s, const Kernel& k, const Order& order, size_t start,
           std::unique_ptr<scoring::Scorer>& fresh, std::vector<DocId>& offered) {
  const size_t n = order.size();
  const uint64_t want =
      std::max<uint64_t>(kProbeMinBatch, 2 * s.collector.k() * uint64_t{s.docs} / *s.exact);
  std::vector<DocId> batch;
  size_t i = start;
  DocId top = 0;
  for (; i < n && batch.size() < want; ++i) {
    batch.push_back(order[i]);
    top = std::max(top, batch.back());
  }
  if (top >= s.docs / kProbeSpan) return false;
  std::sort(batch.begin(), batch.end());
  scoring::Scorer& matches = s.scorer;
  for (const DocId d : batch) {
    DocId at = matches.doc_id();
    if (at < d) at = matches.advance(d);
    if (at == kNoMoreDocs) break;
    if (at != d || d >= s.docs) continue;
    s.general(d);
    offered.push_back(d);
    if (s.error || s.plain_rejected()) break;
  }
  if (s.error) return true;
  // Settled when every later entry ranks after the worst kept one.
  if (i == n || s.plain_rejected() || s.rejected(plain_rank(k, order[i]))) {
    s.count = *s.exact;
    return true;
  }
  Result<std::unique_ptr<query::ScorerSupplier>> again =
      s.context.query.scorer_supplier(*s.segment.reader);
  if (!again.has_value()) {
    s.error = again.error();
    return true;
  }
  if (*again == nullptr) {  // the segment lacks the term after all
    s.count = *s.exact;
    return true;
  }
  Result<std::unique_ptr<scoring::Scorer>> made = std::move(**again).scorer();
  if (!made.has_value()) {
    s.error = made.error();
    return true;
  }
  fresh = std::move(*made);
  KEST_CHECK(fresh != nullptr);
  return false;
}

// Marks the live matches of `matches` and counts them (those past the
// segment's documents too, as scan_doc_order counts them).
void mark(SortScanState& s, scoring::Scorer& matches, std::vector<uint64_t>& marks) {
  WindowWords words;
  for (DocId d = matches.doc_id(); d != kNoMoreDocs; d = matches.doc_id()) {
    const DocId base = d - d % kWindowSize;
    const size_t at = base / 64;
    if (at + kWindowWords > marks.size()) {
      words.fill(0);
      matches.fill_window(base, words);
      if (s.live != nullptr) s.mask_live(base, words);
      s.count += bits::count(words);
      continue;
    }
    const std::span<uint64_t, kWindowWords> window(marks.data() + at, kWindowWords);
    matches.fill_window(base, window);
    if (s.live != nullptr) s.mask_live(base, window);
  }
  s.count += bits::count(marks);
}

// Unmarks d; whether it was marked.
bool take(std::vector<uint64_t>& marks, DocId d) {
  uint64_t& w = marks[d / 64];
  const uint64_t bit = uint64_t{1} << (d % 64);
  if ((w & bit) == 0) return false;
  w &= ~bit;
  return true;
}

void offer_unranked(SortScanState& s, std::vector<uint64_t>& marks) {
  for (const uint32_t d : s.summary->unranked) {
    if (s.error || s.all_rejected()) return;
    if (d < s.docs && take(marks, d)) s.general(d);
  }
}

// The walk of the order from entry `start` over the marks. True when it
// reached the end of what can enter; false when its budget ran out first.
template <typename Kernel>
bool walk(SortScanState& s, const Kernel& k, const Order& order, size_t start,
          std::vector<uint64_t>& marks) {
  const size_t n = order.size();
  const uint64_t budget = std::max<uint64_t>(kMarkedMinWalk, s.count);
  uint64_t walked = 0;
  size_t i = start;
  for (; i < n && !s.error && !s.plain_rejected(); ++i) {
    if (++walked > budget) break;
    const DocId d = order[i];
    // Only a marked entry's rank matters: the first one ranking after the
    // worst kept entry ends the walk, as every later one does too.
    if (d >= s.docs || ((marks[d / 64] >> (d % 64)) & 1u) == 0) continue;
    if (s.rejected(plain_rank(k, d))) return true;
    take(marks, d);
    s.general(d);
  }
  return i == n || s.plain_rejected();
}

// The marks left, in document order: every match not offered yet,
// documents without a plain value among them. Ties are left to the
// collector.
template <typename Kernel>
void rest_in_doc_order(SortScanState& s, const Kernel& k, const std::vector<uint64_t>& marks) {
  s.ties_lose = false;
  s.refresh_upper();
  WindowWords words;
  for (size_t at = 0; at < marks.size() && !s.error && !s.all_rejected(); at += kWindowWords) {
    std::copy_n(marks.begin() + static_cast<ptrdiff_t>(at), kWindowWords, words.begin());
    const auto base = static_cast<DocId>(at * 64);
    for (uint32_t todo = s.candidate_words(base, words); todo != 0; todo &= todo - 1) {
      const auto w = static_cast<size_t>(std::countr_zero(todo));
      s.run_body(base + static_cast<DocId>(w * 64), words[w], k);
      if (s.error || s.all_rejected()) break;
    }
  }
}

template <typename Kernel>
void marked(SortScanState& s, const Kernel& k) {
  const Order order{s.summary->by_value, s.f0.descending};
  // Oriented ranks ascend along the entries: the first not before the
  // cursor.
  size_t start = 0;
  if (s.bounds_known && s.lower > 0) {
    start = first_ranked_from(order.size(), s.lower,
                              [&](size_t e) { return plain_rank(k, order[e]); });
  }
  std::unique_ptr<scoring::Scorer> fresh;
  std::vector<DocId> offered;
  if (s.exact && s.live == nullptr && s.summary->unranked.empty() && s.collector.k() > 0) {
    if (probe(s, k, order, start, fresh, offered)) return;
  }
  std::vector<uint64_t> marks((size_t{s.docs} + kWindowSize - 1) / kWindowSize * kWindowWords, 0);
  mark(s, fresh ? *fresh : s.scorer, marks);
  for (const DocId d : offered) marks[d / 64] &= ~(uint64_t{1} << (d % 64));
  if (s.error || s.collector.k() == 0) return;
  if (s.f0.missing_first) offer_unranked(s, marks);
  const bool done = walk(s, k, order, start, marks);
  if (s.error) return;
  if (done) {
    if (!s.f0.missing_first) offer_unranked(s, marks);
    return;
  }
  rest_in_doc_order(s, k, marks);
}

}  // namespace

void scan_marked(SortScanState& s) {
  with_scan_kernel(s, [&](const auto& k) { marked(s, k); });
}

}  // namespace kest::exec
