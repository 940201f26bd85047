/*
 * Checks how a search's segments are split between the calling thread and a pool. Table tests call
 * choose_arm, which picks Sequential, AllParallel or Walk from an optional cost hint and
 * per-segment document counts, and escalate, which decides whether a walk hands its remaining
 * segments to the pool. The fixture tests run a whole search over a three-segment store and read
 * the recorded ScheduleTrace, which lists the segment indexes that ran on each side.
 */
#include "exec/scheduler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_query.h"
#include "exec/plain_search.h"
#include "store_fixture.h"

namespace kest::exec {
namespace {

using testing::FakeQuery;
using testing::FakeSpec;

// Zero or one segment is always Sequential. A hint below 4096 forces Sequential, while a hint of
// 4096 falls through to the sizes. A largest-to-smallest ratio of 7 (100 vs 700), eight equal
// segments or all-empty segments give Walk. Maximal counts must not overflow the comparison.
TEST(ScheduleArmChoice, FollowsCostHintAndSegmentSizes) {
  struct Case {
    const char* name;
    std::optional<uint64_t> hint;
    std::vector<uint32_t> counts;
    ScheduleArm arm;
  };
  const std::vector<uint32_t> eight(8, 100);
  const std::vector<uint32_t> seven(7, 100);
  const Case cases[] = {
      {"no_segments", std::nullopt, {}, ScheduleArm::Sequential},
      {"one_segment_even_huge", std::nullopt, {4000000000u}, ScheduleArm::Sequential},
      {"one_segment_costly_hint", 1000000, {10}, ScheduleArm::Sequential},
      {"similar_sizes", std::nullopt, {100, 120}, ScheduleArm::AllParallel},
      {"uneven_sizes", std::nullopt, {100, 900}, ScheduleArm::Walk},
      {"just_below_ratio", std::nullopt, {100, 699}, ScheduleArm::AllParallel},
      {"at_ratio", std::nullopt, {100, 700}, ScheduleArm::Walk},
      {"seven_equal", std::nullopt, seven, ScheduleArm::AllParallel},
      {"eight_equal_never_parallel", std::nullopt, eight, ScheduleArm::Walk},
      {"hint_4095_sequential", 4095, {100, 120}, ScheduleArm::Sequential},
      {"hint_4096_by_sizes", 4096, {100, 120}, ScheduleArm::AllParallel},
      {"hint_4096_walk", 4096, {100, 900}, ScheduleArm::Walk},
      {"empty_segments", std::nullopt, {0, 0}, ScheduleArm::Walk},
      {"largest_counts_no_overflow", std::nullopt, {4294967295u, 4294967295u},
       ScheduleArm::AllParallel},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choose_arm(c.hint, c.counts), c.arm);
  }
}

// The prediction is second field × cost ÷ third field, truncated, compared against 16000: 8000 ×
// 100 ÷ 50 = 16000 escalates, while 7999 gives 15998 and does not. The last row's product exceeds
// 64 bits, yet it must still escalate rather than wrap.
TEST(ScheduleArmChoice, EscalationRule) {
  struct Case {
    const char* name;
    uint64_t build;
    uint64_t cost;
    WalkTiming timing;
    bool expected;
  };
  const Case cases[] = {
      {"first_step_cheap", 100, 10, {}, false},
      {"one_slow_build", 20000, 10, {}, false},
      {"two_slow_builds", 16000, 10, {16000, std::nullopt, 0}, true},
      {"slow_then_fast", 15999, 10, {16000, std::nullopt, 0}, false},
      {"cost_4095", 0, 4095, {}, false},
      {"cost_4096", 0, 4096, {}, true},
      {"prediction_reaches", 0, 100, {0, 8000, 50}, true},
      {"prediction_short", 0, 100, {0, 7999, 50}, false},
      {"prediction_exact_threshold", 0, 3, {0, 10667, 2}, true},  // 32001 / 2 = 16000
      {"prediction_truncates", 0, 1, {0, 31999, 2}, false},       // 15999.5 truncated
      {"prediction_huge_product", 0, 4000, {0, UINT64_MAX / 2, 1}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escalate(c.build, c.cost, c.timing), c.expected);
  }
}

// Three segments of 10, 90 and 400 documents (a walk), in store order
// 400, 10, 90 so that walk order differs from store order.
class WalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::StoreBuilder b(R"({"properties": {"tag": {"type": "keyword"}}})");
    // Store order gives index 0 to id 3 (400 docs), index 1 to id 1 and index 2 to id 2. Since 400
    // ÷ 10 passes the ratio of 7, the arm is Walk and the walk order is 1, 2, 0.
    for (auto [id, n] : {std::pair<uint64_t, size_t>{3, 400}, {1, 10}, {2, 90}}) {
      b.segment(id, std::vector<std::string>(n, R"({"tag": "a"})"));
    }
    store_ = b.build();
    for (uint64_t id : {1u, 2u, 3u}) spec_.lists[id] = {{0, 1.0f}, {5, 2.0f}};
  }

  ScheduleTrace run() {
    search::Searcher searcher(*store_);
    const FakeQuery q(spec_);
    EXPECT_TRUE(search_query(searcher, q, 10, 0).has_value());
    return test_last_schedule();
  }

  std::shared_ptr<const search::SegmentStore> store_;
  FakeSpec spec_;
};

TEST_F(WalkTest, LargeFirstCostHandsEverySegmentToThePool) {
  // Id 1 is walked first, and its cost of 4096 escalates at the very first step, so no segment
  // runs on the caller.
  spec_.costs = {{1, 4096}, {2, 1}, {3, 1}};
  const ScheduleTrace t = run();
  EXPECT_EQ(t.arm, ScheduleArm::Walk);
  EXPECT_TRUE(t.on_caller.empty());
  EXPECT_EQ(t.on_pool, (std::vector<size_t>{1, 2, 0}));  // walk order, smallest first
}

TEST_F(WalkTest, LastSegmentIsAlwaysSearchedOnTheWalk) {
  // Segments without a supplier cost 0 and leave no prediction behind.
  spec_.lists.erase(1);
  spec_.lists.erase(2);
  // Id 3 is index 0 and is walked last. Its cost of one million would escalate any earlier step,
  // yet the last step stays on the caller.
  spec_.costs = {{3, 1000000}};
  const ScheduleTrace t = run();
  EXPECT_EQ(t.arm, ScheduleArm::Walk);
  EXPECT_EQ(t.on_caller, (std::vector<size_t>{1, 2, 0}));
  EXPECT_TRUE(t.on_pool.empty());
}

TEST_F(WalkTest, ForcedArmsAndHandOverPoints) {
  struct Case {
    ForcedSchedule forced;
    std::vector<size_t> on_caller;
    std::vector<size_t> on_pool;
  };
  // The second field forces the walk step that hands over: 0 sends everything to the pool, and 1
  // keeps only index 1 on the caller.
  const Case cases[] = {
      {{ScheduleArm::Sequential, std::nullopt}, {0, 1, 2}, {}},
      {{ScheduleArm::AllParallel, std::nullopt}, {}, {0, 1, 2}},
      {{ScheduleArm::Walk, std::nullopt}, {1, 2, 0}, {}},
      {{ScheduleArm::Walk, 0}, {}, {1, 2, 0}},
      {{ScheduleArm::Walk, 1}, {1}, {2, 0}},
      {{ScheduleArm::Walk, 2}, {1, 2, 0}, {}},  // the last step never hands over
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.on_caller) + ::testing::PrintToString(c.on_pool));
    test_force_schedule(c.forced);
    const ScheduleTrace t = run();
    // Cleared before the checks so the override never carries into the next row or test.
    test_force_schedule(std::nullopt);
    EXPECT_EQ(t.arm, c.forced.arm);
    EXPECT_EQ(t.on_caller, c.on_caller);
    EXPECT_EQ(t.on_pool, c.on_pool);
  }
}

}  // namespace
}  // namespace kest::exec
