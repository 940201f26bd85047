// Fault injection by countdown: the n-th file call fails, for n = 1, 2, ...
// until the operation succeeds. Each failure must leave the file at its last
// committed state and the handle usable, and a retry must commit everything.

#include <gtest/gtest.h>

#include "storage/single_file_directory.h"
#include "storage/storage_test_util.h"
#include "support/test_support.h"

namespace kest::storage {
namespace {

using testing::CommittedState;
using testing::pattern;

class FaultInjectionTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    auto dir = SingleFileDirectory::create(path_).value();
    ASSERT_TRUE(dir->write_segment(SegmentId(1), pattern(3000, 1)).has_value());
    ASSERT_TRUE(dir->write_vector_chain(FieldId(1), 0, pattern(300, 1)).has_value());
    dir->set_user_metadata(pattern(30, 1));
    ASSERT_TRUE(dir->commit().has_value());
    dir->set_user_metadata(pattern(31, 1));
    ASSERT_TRUE(dir->commit().has_value());
    before_ = testing::state_of(*dir).value();
    base_bytes_ = testing::file_bytes(path_);
  }

  kest::testing::TempDir tmp_;
  std::string path_ = tmp_.file("index.kest");
  CommittedState before_;
  std::vector<uint8_t> base_bytes_;
};

TEST_P(FaultInjectionTest, EveryFailedStepLeavesTheLastCommitAndARetryCommitsAll) {
  const bool persistent = GetParam();
  bool succeeded_first_time = false;
  for (uint64_t n = 1; !succeeded_first_time; ++n) {
    SCOPED_TRACE(n);
    ASSERT_LT(n, 200u);
    FaultInjectingFileIo io;
    auto dir = SingleFileDirectory::open(path_, io).value();
    CommittedState expected = before_;
    const MetadataSnapshot committed_before = dir->committed();
    const FileHeader header_before = dir->header();

    io.test_fail_nth(n, FaultInjectingFileIo::kAll, persistent);
    bool failed = false;
    auto seg = dir->write_segment(SegmentId(2), pattern(kBlockSize + 3, 2));
    if (!seg) {
      failed = true;
      EXPECT_EQ(seg.error().kind(), ErrorKind::Io);
      io.test_disarm();
      ASSERT_TRUE(dir->write_segment(SegmentId(2), pattern(kBlockSize + 3, 2)).has_value());
    }
    expected.segments.push_back({2, pattern(kBlockSize + 3, 2)});
    const SegmentId removed[] = {SegmentId(1)};
    dir->remove_segments(removed);
    expected.segments.erase(expected.segments.begin());
    dir->set_user_metadata(pattern(kBlockSize, 3));  // chained
    expected.user_metadata = pattern(kBlockSize, 3);

    auto committed = dir->commit();
    if (!committed) {
      failed = true;
      EXPECT_EQ(committed.error().kind(), ErrorKind::Io) << committed.error().display();
      io.test_disarm();
      auto view = SingleFileDirectory::open_from_handle(dir->file());
      ASSERT_TRUE(view.has_value()) << view.error().display();
      auto on_disk = testing::state_of(**view).value();
      if (dir->generation() == 1) {
        // Failed before the header was durable: nothing changed, in memory
        // or in the file.
        EXPECT_EQ(dir->committed().segments, committed_before.segments);
        EXPECT_EQ(dir->committed().free_extents, committed_before.free_extents);
        EXPECT_EQ(dir->header(), header_before);
        // The old header is put back after a failed header flush; only when
        // that fails too may the new commit already be current.
        EXPECT_TRUE(on_disk == before_ || (persistent && on_disk == expected));
      } else {
        // Failed only in giving the lock back: the commit is durable.
        EXPECT_EQ(on_disk, expected);
        ASSERT_TRUE(dir->release_write().has_value());
      }
      auto retry = dir->commit();
      ASSERT_TRUE(retry.has_value()) << retry.error().display();
    }
    succeeded_first_time = !failed && io.test_calls() < n;
    io.test_disarm();
    EXPECT_EQ(testing::state_of(*dir).value(), expected);
    testing::expect_sound_allocation(*dir);
    dir.reset();
    EXPECT_EQ(testing::state_of_file(path_).value(), expected);
    testing::overwrite(path_, 0, base_bytes_);
  }
}

INSTANTIATE_TEST_SUITE_P(Countdown, FaultInjectionTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Persistent" : "Once"; });

}  // namespace
}  // namespace kest::storage
