#include "merge_policy/merge_policy.h"

#include <gtest/gtest.h>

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

struct PolicyCase {
  const char* name;
  std::vector<Seg> segments;
  std::optional<std::vector<uint64_t>> expected;
};

const PolicyCase kCases[] = {
    {"no_segments", {}, std::nullopt},
    {"ten_without_deletions_stay", equal_segments(10, kMiB), std::nullopt},
    {"eleven_equal_merge_first_two_in_container_order", equal_segments(11, kMiB),
     std::vector<uint64_t>{1, 2}},
    {"eleven_sizes_merge_the_two_smallest",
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
     std::vector<uint64_t>{11, 2}},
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

TEST(Policy, DeletionsPullAWindowAheadOfASmallerOne) {
  // Without deletions the two smallest would win; 20 % deleted in each of a
  // pair of 3 MiB segments makes that pair score lower.
  std::vector<Seg> segs = equal_segments(11, 3 * kMiB);
  segs[0].size = kMiB;
  segs[1].size = kMiB;
  segs[5].max_doc = 10;
  segs[5].deleted = 2;
  segs[6].max_doc = 10;
  segs[6].deleted = 2;
  // Share 0.2 is not over-deleted, so only the scores decide.
  const auto merge = find_merge(MergePolicyConfig{}, infos_of(segs));
  ASSERT_TRUE(merge.has_value());
  EXPECT_EQ(merge->front(), SegmentId(6));
  EXPECT_EQ(merge->back(), SegmentId(7));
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

TEST(Policy, DeletedShareIsZeroForAnEmptySegment) {
  EXPECT_EQ(deleted_share({SegmentId(1), 0, 0, 0}), 0.0);
  EXPECT_EQ(deleted_share({SegmentId(1), 0, 4, 1}), 0.25);
}

}  // namespace
}  // namespace kest::merge_policy
