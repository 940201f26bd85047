#pragma once

// Which scan a sorted segment search runs, decided from facts about the
// request and the segment alone, before any document is read.

#include <cstdint>

namespace kest::exec {

enum class SortScan : uint8_t {
  // Every match in document order, each one's first key built as a sort
  // value: scores, aggregations, or a first key the rank scans cannot read.
  General,
  // The matches in document order, rejected by rank before any value is
  // built, runs ruled out by the first key's run summary when it has one.
  DocOrder,
  // Every document, the summary's runs read best first.
  BestRuns,
  // Every document, in the summary's value order from the cursor on.
  ValueOrder,
  // The matches marked in a bitmap, then the value order walked over them.
  Marked,
};

// What the first key's column has made of its run summary for the segment.
enum class RankSummary : uint8_t { None, Unordered, Ordered };

struct SortScanFacts {
  bool needs_scores = false;
  bool aggs = false;
  // The first key is a single-valued column whose values rank without
  // building a sort value: numbers under any mode but avg and median,
  // keywords under min and max.
  bool plain_key = false;
  bool match_all = false;
  bool cursor = false;
  RankSummary ranks = RankSummary::None;
  uint64_t k = 0;
  uint64_t cost = 0;  // the scorer supplier's estimate of its matches
  uint64_t docs = 0;  // in the segment
};

// Walking a value order over a query's marked matches pays when the walk
// expected to settle the page, k * docs / cost entries, is at most one in
// kMarkedGain of the matches: an entry costs a scattered value read and bit
// test, where the pass in document order reads the values of the matches
// its run summaries cannot rule out.
inline constexpr uint64_t kMarkedGain = 4;

// The scan for those facts. General unless the first key can be ranked and
// nothing but the sort keys needs each match; the rank scans then need the
// run summary, all of them but DocOrder.
SortScan choose_sort_scan(const SortScanFacts& facts);

}  // namespace kest::exec
