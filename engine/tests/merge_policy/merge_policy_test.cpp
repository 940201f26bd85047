#include "merge_policy/merge_policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace kest::merge_policy {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kCap = uint64_t{5} << 30;

struct Seg {
  uint64_t id;
  uint64_t size;
  uint32_t max_doc = 100;
  uint32_t deleted = 0;
};

std::vector<SegmentInfo> infos_of(const std::vector<Seg>& segs) {
  std::vector<SegmentInfo> out;
  for (const Seg& s : segs) out.push_back({SegmentId(s.id), s.size, s.max_doc, s.deleted});
  return out;
}

std::vector<Seg> equal_segments(size_t n, uint64_t size) {
  std::vector<Seg> out;
  for (size_t i = 0; i < n; ++i) out.push_back({i + 1, size});
  return out;
}

// Eleven segments of 10 MiB (ids 1 to 11) and two of 9 MiB (ids 12, 13):
// more than the one tier of 9 to 90 MiB holds.
std::vector<Seg> similar_with_two_smaller() {
  std::vector<Seg> out = equal_segments(11, 10 * kMiB);
  out.push_back({12, 9 * kMiB});
  out.push_back({13, 9 * kMiB});
  return out;
}

struct PolicyCase {
  const char* name;
  std::vector<Seg> segments;
  std::optional<std::vector<uint64_t>> expected;
};

const PolicyCase kCases[] = {
    {"no_segments", {}, std::nullopt},
    {"ten_without_deletions_stay", equal_segments(10, kMiB), std::nullopt},
    {"eleven_equal_merge_the_first_ten_in_container_order", equal_segments(11, kMiB),
     std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
    // 5 to 40 MiB in one tier, 50 to 100 MiB in the next: neither is full.
    {"sizes_spread_over_two_tiers_stay",
     {{1, 100 * kMiB},
      {2, 10 * kMiB},
      {3, 20 * kMiB},
      {4, 30 * kMiB},
      {5, 40 * kMiB},
      {6, 50 * kMiB},
      {7, 60 * kMiB},
      {8, 70 * kMiB},
      {9, 80 * kMiB},
      {10, 90 * kMiB},
      {11, 5 * kMiB}},
     std::nullopt},
    {"ten_similar_segments_win_over_the_two_smallest", similar_with_two_smaller(),
     std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
    // Within the budget the even window of the four small segments does not
    // count: only a window that takes in the over-deleted segment does.
    {"within_the_budget_only_windows_that_reclaim_deletions_merge",
     {{1, 8 * kMiB, 100, 30}, {2, kMiB}, {3, kMiB}, {4, kMiB}, {5, kMiB}},
     std::vector<uint64_t>{2, 3, 4, 5, 1}},
    {"over_deleted_outside_every_fitting_window_is_rewritten_alone",
     {{1, 100 * kMiB, 1000, 300}, {2, 200 * kMiB, 2000, 0}, {3, 5000 * kMiB, 50000, 25000}},
     std::vector<uint64_t>{3}},
    {"one_over_deleted_segment_is_rewritten_alone", {{7, kMiB, 10, 3}},
     std::vector<uint64_t>{7}},
    {"two_segments_one_over_deleted_merge_together",
     {{1, kMiB, 10, 3}, {2, 2 * kMiB, 10, 0}},
     std::vector<uint64_t>{1, 2}},
    {"deleted_share_of_exactly_the_ratio_is_not_over_deleted", {{1, kMiB, 10, 2}},
     std::nullopt},
    {"segment_without_documents_has_no_deletions", {{1, kMiB, 0, 0}}, std::nullopt},
    {"window_of_exactly_the_cap_is_allowed",
     {{1, kCap / 2, 10, 3}, {2, kCap / 2, 10, 0}},
     std::vector<uint64_t>{1, 2}},
    {"window_one_byte_over_the_cap_is_not",
     {{1, kCap / 2, 10, 3}, {2, kCap / 2 + 1, 10, 0}},
     std::vector<uint64_t>{1}},
    {"segments_over_the_cap_never_merge", {{1, kCap + 1, 10, 9}, {2, kCap + 2, 10, 9}},
     std::nullopt},
    {"highest_deleted_share_wins_and_a_tie_goes_to_the_larger",
     {{1, 4 * kCap / 5, 10, 5}, {2, 4 * kCap / 5, 10, 9}, {3, 9 * kCap / 10, 10, 9}},
     std::vector<uint64_t>{3}},
    {"empty_segments_a_triple_beats_both_pairs_on_deletions",
     {{1, 0, 10, 9}, {2, 0, 10, 0}, {3, 0, 10, 9}},
     std::vector<uint64_t>{1, 2, 3}},
};

class PolicyTest : public testing::TestWithParam<PolicyCase> {};

TEST_P(PolicyTest, ProposesTheExpectedMerge) {
  const PolicyCase& c = GetParam();
  const std::vector<SegmentInfo> infos = infos_of(c.segments);
  const std::optional<std::vector<SegmentId>> merge = find_merge(MergePolicyConfig{}, infos);
  ASSERT_EQ(merge.has_value(), c.expected.has_value());
  if (!merge) return;
  std::vector<uint64_t> ids;
  for (SegmentId id : *merge) ids.push_back(id.value);
  EXPECT_EQ(ids, *c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, PolicyTest, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Policy, DeletionsPullAWindowAheadOfAMoreEvenOne) {
  // Without deletions ten 10 MiB segments are the most even window; 20 %
  // deleted in each 9 MiB segment makes the window that starts with them
  // score lower. Share 0.2 is not over-deleted, so only the scores decide.
  std::vector<Seg> segs = similar_with_two_smaller();
  ASSERT_EQ(find_merge(MergePolicyConfig{}, infos_of(segs))->front(), SegmentId(1));
  for (size_t i : {size_t{11}, size_t{12}}) {
    segs[i].max_doc = 10;
    segs[i].deleted = 2;
  }
  const auto merge = find_merge(MergePolicyConfig{}, infos_of(segs));
  ASSERT_TRUE(merge.has_value());
  EXPECT_EQ(merge->size(), 10u);
  EXPECT_EQ((*merge)[0], SegmentId(12));
  EXPECT_EQ((*merge)[1], SegmentId(13));
}

TEST(Policy, WindowsNeverExceedMaxMergeAtOnce) {
  const std::vector<SegmentInfo> infos =
      infos_of({{1, 0, 10, 9}, {2, 0, 10, 0}, {3, 0, 10, 9}});
  MergePolicyConfig config;
  config.max_merge_at_once = 2;
  const auto merge = find_merge(config, infos);
  ASSERT_TRUE(merge.has_value());
  EXPECT_EQ(*merge, (std::vector<SegmentId>{SegmentId(1), SegmentId(2)}));
}

// Loading an index commit by commit, as the writer does: each commit adds one
// segment, then the policy's merge (if any) replaces its sources by one
// segment of their documents, as large as a flushed segment of that many
// documents would be.
struct SizeModel {
  const char* name;
  uint64_t fixed;    // bytes of a segment without documents
  uint64_t per_doc;  // bytes each document adds
  uint64_t size(uint64_t docs) const { return fixed + per_doc * docs; }
};

struct Load {
  uint32_t commits;
  uint32_t docs_per_commit;
};

struct LoadOutcome {
  size_t most_segments = 0;
  uint64_t flushed_bytes = 0;
  uint64_t merged_docs = 0;
  uint64_t merged_bytes = 0;
};

LoadOutcome simulate(const SizeModel& model, const Load& load) {
  LoadOutcome out;
  std::vector<SegmentInfo> segments;
  uint64_t next_id = 1;
  for (uint32_t c = 0; c < load.commits; ++c) {
    segments.push_back({SegmentId(next_id++), model.size(load.docs_per_commit),
                        load.docs_per_commit, 0});
    out.flushed_bytes += segments.back().size;
    if (const auto merge = find_merge(MergePolicyConfig{}, segments)) {
      uint32_t docs = 0;
      for (SegmentId id : *merge) {
        const auto source = std::find_if(segments.begin(), segments.end(),
                                         [&](const SegmentInfo& s) { return s.id == id; });
        EXPECT_NE(source, segments.end());
        if (source == segments.end()) return out;
        docs += source->max_doc;
        segments.erase(source);
      }
      segments.push_back({SegmentId(next_id++), model.size(docs), docs, 0});
      out.merged_docs += docs;
      out.merged_bytes += segments.back().size;
    }
    out.most_segments = std::max(out.most_segments, segments.size());
  }
  return out;
}

// Segment sizes as the writer produces them for small JSON documents (a
// fixed part for the header, field table and empty components), and
// extremes on both sides.
const SizeModel kModels[] = {
    {"writer_like", 500, 150},
    {"documents_only", 0, 100},
    {"fixed_part_dominates", 4096, 40},
};

TEST(PolicyLoad, EveryDocumentIsRewrittenAboutOncePerTier) {
  const MergePolicyConfig config;
  for (const Load& load : {Load{10'000, 1}, Load{500, 1000}}) {
    // Tiers grow tenfold: log10(commits) of them fill, and a part of the next.
    const double tiers = std::log10(static_cast<double>(load.commits));
    const double docs = static_cast<double>(load.commits) * load.docs_per_commit;
    for (const SizeModel& model : kModels) {
      SCOPED_TRACE(std::string(model.name) + ", " + std::to_string(load.commits) +
                   " commits of " + std::to_string(load.docs_per_commit));
      const LoadOutcome out = simulate(model, load);
      EXPECT_LE(static_cast<double>(out.most_segments),
                static_cast<double>(config.segments_per_tier) * (tiers + 1));
      EXPECT_LE(static_cast<double>(out.merged_docs) / docs, tiers + 2);
      EXPECT_LE(static_cast<double>(out.merged_bytes) / static_cast<double>(out.flushed_bytes),
                tiers + 2);
    }
  }
}

TEST(Policy, DeletedShareIsZeroForAnEmptySegment) {
  EXPECT_EQ(deleted_share({SegmentId(1), 0, 0, 0}), 0.0);
  EXPECT_EQ(deleted_share({SegmentId(1), 0, 4, 1}), 0.25);
}

}  // namespace
}  // namespace kest::merge_policy
