/*
 * Table-driven check of choose_sort_scan, which picks a SortScan from the SortScanFacts of a
 * request and segment. Each case copies one base set of facts and changes one or a few fields.
 * Needing scores, having aggregations or using a non-plain key forces General above everything
 * else. When every document matches, the rank summary decides. Otherwise marking needs ordered
 * ranks and a filter broad enough to pay; failing that, the scan goes in document order.
 */
#include "exec/sort_scan_choice.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace kest::exec {
namespace {

// A term filter matching a quarter of a 200k-document segment, sorted by a
// plain key whose summary keeps its value order: the base the cases vary.
SortScanFacts base() {
  // With these facts marking pays easily: 10 × 200000 / 50000 = 40, well under 50000 / 4 = 12500.
  SortScanFacts f;
  f.plain_key = true;
  f.ranks = RankSummary::Ordered;
  f.k = 10;
  f.cost = 50'000;
  f.docs = 200'000;
  return f;
}

TEST(SortScanChoice, FollowsTheRequestAndSegmentFacts) {
  struct Case {
    std::string name;
    SortScanFacts facts;
    SortScan want;
  };
  // Takes a change as a lambda on a fresh copy of base(), so each case differs from base only by
  // what its lambda sets.
  const auto with = [](auto change) {
    SortScanFacts f = base();
    change(f);
    return f;
  };
  const Case cases[] = {
      {"a broad filter over an ordered summary marks", base(), SortScan::Marked},
      {"scores take the general walk", with([](auto& f) { f.needs_scores = true; }),
       SortScan::General},
      {"aggregations take the general walk", with([](auto& f) { f.aggs = true; }),
       SortScan::General},
      {"a key that does not rank takes the general walk",
       with([](auto& f) { f.plain_key = false; }), SortScan::General},
      {"general wins over every summary",
       with([](auto& f) {
         // match_all would pick ValueOrder, but a key that does not rank still sends the scan to
         // General.
         f.plain_key = false;
         f.match_all = true;
       }),
       SortScan::General},
      {"every document over an ordered summary walks the order",
       with([](auto& f) { f.match_all = true; }), SortScan::ValueOrder},
      {"the order is walked after a cursor too",
       with([](auto& f) {
         f.match_all = true;
         f.cursor = true;
       }),
       SortScan::ValueOrder},
      {"every document over an unordered summary reads the best runs",
       with([](auto& f) {
         f.match_all = true;
         f.ranks = RankSummary::Unordered;
       }),
       SortScan::BestRuns},
      {"best runs need no cursor",
       with([](auto& f) {
         // With a cursor, an unordered summary no longer gives BestRuns; the choice falls to
         // document order, not General.
         f.match_all = true;
         f.ranks = RankSummary::Unordered;
         f.cursor = true;
       }),
       SortScan::DocOrder},
      {"every document without a summary goes in document order",
       with([](auto& f) {
         // Every document matches but there is no rank summary, so neither value-order scan is
         // possible.
         f.match_all = true;
         f.ranks = RankSummary::None;
       }),
       SortScan::DocOrder},
      {"marking needs the value order",
       with([](auto& f) { f.ranks = RankSummary::Unordered; }), SortScan::DocOrder},
      {"a cursor keeps marking", with([](auto& f) { f.cursor = true; }), SortScan::Marked},
      {"a selective filter goes in document order", with([](auto& f) { f.cost = 600; }),
       SortScan::DocOrder},
      // k * docs / cost <= cost / 4 at equality: 10 * 200000 / 2828 = 707
      // and 2828 / 4 = 707.
      {"marking at the edge of paying", with([](auto& f) { f.cost = 2828; }), SortScan::Marked},
      {"marking just short of paying", with([](auto& f) { f.cost = 2827; }),
       SortScan::DocOrder},
      {"no match to walk", with([](auto& f) { f.cost = 0; }), SortScan::DocOrder},
      {"a page larger than the matches", with([](auto& f) { f.k = 50'001; }),
       SortScan::DocOrder},
      {"an empty page still marks", with([](auto& f) { f.k = 0; }), SortScan::Marked},
      {"a huge page over a huge segment does not overflow",
       with([](auto& f) {
         // The ratio 4294967295 × 4294967295 / 4294967295 = 4294967295 exceeds 4294967295 / 4 =
         // 1073741823, so DocOrder is expected. The product fits in 64 bits.
         f.k = UINT32_MAX;
         f.cost = UINT32_MAX;
         f.docs = UINT32_MAX;
       }),
       SortScan::DocOrder},
  };
  // SCOPED_TRACE prints the case's sentence on failure, since the facts alone are hard to tell
  // apart.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choose_sort_scan(c.facts), c.want);
  }
}

}  // namespace
}  // namespace kest::exec
