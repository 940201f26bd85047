#include "exec/sort_scan_choice.h"

namespace kest::exec {

namespace {

bool marking_pays(const SortScanFacts& f) {
  return f.cost > 0 && f.k <= f.cost && f.k * f.docs / f.cost <= f.cost / kMarkedGain;
}

}  // namespace

SortScan choose_sort_scan(const SortScanFacts& f) {
  // Aggregations need every match, so they take the general loop too.
  if (f.needs_scores || f.aggs || !f.plain_key) return SortScan::General;
  if (f.ranks == RankSummary::Ordered && f.match_all) return SortScan::ValueOrder;
  if (f.ranks != RankSummary::None && f.match_all && !f.cursor) return SortScan::BestRuns;
  if (f.ranks == RankSummary::Ordered && marking_pays(f)) return SortScan::Marked;
  return SortScan::DocOrder;
}

}  // namespace kest::exec
