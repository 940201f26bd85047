// Merging through the index facade: the merge step of every commit and
// forced merges, as the documents' readers see them.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "index/index.h"
#include "index/index_test_util.h"
#include "support/pass_through_io.h"
#include "storage/file_io.h"
#include "storage/storage_test_util.h"
#include "support/test_support.h"

namespace kest::index {
namespace {

using testing::doc;

json::Value numbered(int n) {
  return doc(R"({"_id":"d)" + std::to_string(n) + R"(","title":"number )" + std::to_string(n) +
             R"(","n":)" + std::to_string(n) + "}");
}

class IndexMergeTest : public ::testing::Test {
 protected:
  std::unique_ptr<Index> create(storage::FileIo* io = nullptr) {
    return testing::create_index(path_, testing::kTitleAndNumberBody, io);
  }
  static size_t segment_count(Index& index) {
    return index.reader_snapshot().value()->segments().size();
  }
  static uint64_t live_count(Index& index) {
    return index.reader_snapshot().value()->live_count();
  }
  static bool found(Index& index, int n) {
    return index.get("d" + std::to_string(n)).value().has_value();
  }

  kest::testing::TempDir tmp_;
  std::string path_ = tmp_.file("index.kest");
};

TEST_F(IndexMergeTest, SingleDocumentAddsStayWithinThePolicyAndForceMergeKeepsThemAll) {
  auto index = create();
  for (int n = 0; n < 25; ++n) {
    ASSERT_TRUE(index->add(numbered(n)).has_value());
    ASSERT_FALSE(index->test_maintenance_error()) << index->test_maintenance_error()->display();
  }
  EXPECT_LE(segment_count(*index), 10u);
  EXPECT_EQ(live_count(*index), 25u);

  ASSERT_TRUE(index->delete_by_id("d7").value());
  const uint64_t counter = index->test_commit_counter();
  ASSERT_TRUE(index->force_merge(1).has_value());
  EXPECT_GT(index->test_commit_counter(), counter);
  EXPECT_EQ(segment_count(*index), 1u);
  EXPECT_EQ(live_count(*index), 24u);
  EXPECT_EQ(index->count(doc(R"({"match_all":{}})")).value(), 24u);
  EXPECT_EQ(index->count(doc(R"({"term":{"title":"number"}})")).value(), 24u);
  EXPECT_EQ(index->count(doc(R"({"term":{"_id":"d7"}})")).value(), 0u);
  for (int n = 0; n < 25; ++n) EXPECT_EQ(found(*index, n), n != 7) << n;
  // The merged segment holds the live documents only.
  EXPECT_EQ(index->reader_snapshot().value()->segments()[0].doc_count(), 24u);

  auto reopened = Index::open(path_).value();
  EXPECT_EQ(segment_count(*reopened), 1u);
  for (int n = 0; n < 25; ++n) EXPECT_EQ(found(*reopened, n), n != 7) << n;
}

TEST_F(IndexMergeTest, CommitRewritesAnOverDeletedSegment) {
  auto index = create();
  const std::vector<json::Value> docs{numbered(0), numbered(1), numbered(2)};
  ASSERT_TRUE(index->bulk(docs).has_value());
  ASSERT_TRUE(index->delete_by_id("d1").value());
  ASSERT_FALSE(index->test_maintenance_error());
  ASSERT_EQ(segment_count(*index), 1u);
  EXPECT_EQ(index->reader_snapshot().value()->segments()[0].doc_count(), 2u);
  EXPECT_TRUE(found(*index, 0));
  EXPECT_FALSE(found(*index, 1));
  EXPECT_TRUE(found(*index, 2));
}

// A forced merge failing at any file operation leaves the index reopenable
// with the same documents, and the handle able to merge afterwards.
TEST_F(IndexMergeTest, FailureAtEveryStepKeepsTheDocuments) {
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    std::filesystem::remove(path_);
    storage::FaultInjectingFileIo io;
    auto index = create(&io);
    for (int d = 0; d < 4; ++d) ASSERT_TRUE(index->add(numbered(d)).has_value());
    ASSERT_TRUE(index->delete_by_id("d2").value());
    io.test_fail_nth(n);
    const Result<void> merged = index->force_merge(1);
    const bool fired = io.test_fired();
    io.test_disarm();
    {
      auto reopened = Index::open(path_).value();
      EXPECT_EQ(live_count(*reopened), 3u);
      for (int d = 0; d < 4; ++d) EXPECT_EQ(found(*reopened, d), d != 2) << d;
    }
    EXPECT_EQ(live_count(*index), 3u);
    ASSERT_TRUE(index->force_merge(1).has_value());
    EXPECT_EQ(segment_count(*index), 1u);
    for (int d = 0; d < 4; ++d) EXPECT_EQ(found(*index, d), d != 2) << d;
    if (merged && !fired) break;
    ASSERT_LT(n, 200u) << "the merge never succeeded";
  }
}

}  // namespace
}  // namespace kest::index

namespace kest::index {
namespace {

// Forks at the first write into a file that has no name (the merge's
// scratch file), while the merge holds it, and keeps the exit code of the
// child, which looks for any descriptor of that file among its own.
class ForkAtScratchWrite final : public kest::testing::PassThroughFileIo {
 public:
  int child_exit = -1;

  Result<void> write_at(int fd, uint64_t offset, std::span<const uint8_t> data) override {
    struct stat st {};
    if (child_exit < 0 && ::fstat(fd, &st) == 0 && st.st_nlink == 0) {
      const pid_t child = storage::testing::spawn([&] {
        for (int other = 0; other < 1024; ++other) {
          struct stat now {};
          if (::fstat(other, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
            return 1;
          }
        }
        return 0;
      });
      child_exit = storage::testing::wait_exit_code(child);
    }
    return PassThroughFileIo::write_at(fd, offset, data);
  }
};

TEST_F(IndexMergeTest, ChildForkedWhileAMergeHoldsItsScratchKeepsNoDescriptorOfIt) {
  ForkAtScratchWrite io;
  auto index = create(&io);
  // Two segments whose merge passes more than the merge's in-memory buffer
  // (1 MiB), which sends the rest through the scratch file.
  std::mt19937_64 rng(7);
  for (int part = 0; part < 2; ++part) {
    std::vector<json::Value> docs;
    for (int n = 0; n < 3000; ++n) {
      std::string title;
      for (int w = 0; w < 80; ++w) title += "w" + std::to_string(rng() % 100000) + " ";
      docs.push_back(doc(R"({"title":")" + title + R"(","n":)" + std::to_string(n) + "}"));
    }
    ASSERT_TRUE(index->bulk(docs).has_value());
  }
  ASSERT_TRUE(index->force_merge(1).has_value());
  EXPECT_EQ(io.child_exit, 0) << "-1: the merge wrote no scratch file";
  EXPECT_EQ(live_count(*index), 6000u);
}

}  // namespace
}  // namespace kest::index
