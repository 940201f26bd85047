// A writer killed at every step of its commit leaves the previous or the
// new commit current, byte for byte, and nothing else.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "storage/single_file_directory.h"
#include "storage/storage_test_util.h"
#include "support/test_support.h"

namespace kest::storage {
namespace {

using testing::CommittedState;
using testing::pattern;

// Ends the process at its n-th file call: before it, after it, or (for a
// header write) after writing only part of what changed.
class CrashingFileIo final : public FileIo {
 public:
  // Before exits just ahead of the n-th counted call, and After exits right after it. The torn
  // modes act only when that call writes a whole header at offset 0. They read the current header,
  // write it back with one part changed, then exit. If the n-th call is anything else, the torn
  // modes behave like After.
  enum class Mode { Before, After, TornActiveByteOnly, TornSlotOnly };
  CrashingFileIo(uint64_t n, Mode mode) : n_(n), mode_(mode) {}

  // Reads, lock_holder and file_size pass through uncounted, so only writes, syncs, directory
  // syncs and locks can be the n-th call.
  Result<void> read_at(int fd, uint64_t offset, std::span<uint8_t> out) override {
    return posix_file_io().read_at(fd, offset, out);
  }
  Result<void> write_at(int fd, uint64_t offset, std::span<const uint8_t> data) override {
    // The counter rises before the other conditions are tested, so every write counts, torn or
    // not.
    if (++calls_ == n_ && offset == 0 && data.size() == kHeaderSize &&
        (mode_ == Mode::TornActiveByteOnly || mode_ == Mode::TornSlotOnly)) {
      std::vector<uint8_t> old(kHeaderSize);
      (void)posix_file_io().read_at(fd, 0, old);
      // The new header's byte at offset 48 is used as a slot index. TornActiveByteOnly copies just
      // that byte into the old header. TornSlotOnly copies just the 16 bytes at 16 + 16 * slot and
      // leaves byte 48 as it was.
      const uint8_t slot = data[48];
      if (mode_ == Mode::TornActiveByteOnly) {
        old[48] = slot;
      } else {
        std::copy_n(data.begin() + 16 + 16 * slot, 16, old.begin() + 16 + 16 * slot);
      }
      (void)posix_file_io().write_at(fd, 0, old);
      ::_exit(0);
    }
    return step([&] { return posix_file_io().write_at(fd, offset, data); });
  }
  Result<void> sync(int fd) override {
    ++calls_;
    return step([&] { return posix_file_io().sync(fd); });
  }
  Result<void> sync_directory(const std::string& dir) override {
    ++calls_;
    return step([&] { return posix_file_io().sync_directory(dir); });
  }
  Result<void> lock(int fd, LockKind kind, LockWait wait, uint64_t start,
                    uint64_t length) override {
    ++calls_;
    return step([&] { return posix_file_io().lock(fd, kind, wait, start, length); });
  }
  Result<std::optional<int64_t>> lock_holder(int fd, LockKind kind, uint64_t start,
                                             uint64_t length) override {
    return posix_file_io().lock_holder(fd, kind, start, length);
  }
  Result<uint64_t> file_size(int fd) override { return posix_file_io().file_size(fd); }

 private:
  template <typename F>
  Result<void> step(F&& call) {
    // Every call before the n-th goes through. At the n-th, Before exits without making the call
    // and the other modes make it first, both with status 0, which the parent tells apart from the
    // 77 of a finished commit.
    if (calls_ != n_) return call();
    if (mode_ == Mode::Before) ::_exit(0);
    auto r = call();
    ::_exit(0);
    return r;
  }

  // The counter is incremented before it is compared, so n = 1 stops the first counted call.
  const uint64_t n_;
  const Mode mode_;
  uint64_t calls_ = 0;
};

// A base history and the commit every child attempts on top of it.
struct Scenario {
  const char* name;
  // base builds the history the file holds before any crash. next_commit must be repeatable from
  // those bytes, because the parent runs it once and every child runs it again.
  void (*base)(Storage& s);
  Result<void> (*next_commit)(Storage& s);
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

void commit_or_fail(Storage& s) { ASSERT_TRUE(s.commit().has_value()); }

const Scenario kScenarios[] = {
    // Adds a segment, removes another and chains its metadata.
    {"PlainChained",
     [](Storage& s) {
       for (uint64_t i = 1; i <= 2; ++i) {
         ASSERT_TRUE(s.write_segment(SegmentId(i), pattern(1000 * i, i)).has_value());
         s.set_user_metadata(pattern(50, i));
         commit_or_fail(s);
       }
     },
     [](Storage& s) -> Result<void> {
       // kBlockSize + 7 bytes means the new segment needs a second block.
       KEST_TRY(s.write_segment(SegmentId(3), pattern(kBlockSize + 7, 3)));
       const SegmentId removed[] = {SegmentId(1)};
       s.remove_segments(removed);
       KEST_TRY(s.write_vector_chain(FieldId(2), 0, pattern(999, 2)));
       s.set_user_metadata(pattern(kBlockSize, 42));  // large enough to chain
       return s.commit();
     }},
    // A merge: the merged segment replaces both sources and a vector blob is
    // replaced, and the chained metadata fits into the blocks those free.
    // Those blocks are still the current commit's until the header flips.
    {"MergeChained",
     [](Storage& s) {
       ASSERT_TRUE(s.write_segment(SegmentId(1), pattern(kBlockSize + 100, 1)).has_value());
       ASSERT_TRUE(s.write_vector_chain(FieldId(1), 0, pattern(5000, 1)).has_value());
       s.set_user_metadata(pattern(50, 1));
       commit_or_fail(s);
       ASSERT_TRUE(s.write_segment(SegmentId(2), pattern(kBlockSize + 200, 2)).has_value());
       s.set_user_metadata(pattern(50, 2));
       commit_or_fail(s);
     },
     [](Storage& s) -> Result<void> {
       KEST_TRY(s.write_segment(SegmentId(3), pattern(2 * kBlockSize + 300, 3)));
       const SegmentId merged[] = {SegmentId(1), SegmentId(2)};
       s.remove_segments(merged);
       KEST_TRY(s.write_vector_chain(FieldId(1), 0, pattern(6000, 11)));
       s.set_user_metadata(pattern(kBlockSize + 500, 43));  // two chained blocks
       return s.commit();
     }},
};

// A vector field whose chain a commit extends by a delta while another
// field's chain is replaced by a new base, and a third field's chain is
// cut back to its base with a new delta after it.
const Scenario kVectorChainScenarios[] = {
    {"VectorChains",
     [](Storage& s) {
       // base receives the directory created in SetUp, which is a SingleFileDirectory, so the cast
       // holds.
       auto& dir = static_cast<SingleFileDirectory&>(s);
       ASSERT_TRUE(s.write_segment(SegmentId(1), pattern(300, 1)).has_value());
       ASSERT_TRUE(s.write_segment(SegmentId(2), pattern(400, 2)).has_value());
       for (uint16_t f = 1; f <= 3; ++f) {
         ASSERT_TRUE(dir.write_vector_chain(FieldId(f), 0, pattern(3000, f)).has_value());
       }
       commit_or_fail(s);
       for (uint16_t f = 1; f <= 3; ++f) {
         ASSERT_TRUE(dir.write_vector_chain(FieldId(f), 1, pattern(700, 10 + f)).has_value());
       }
       commit_or_fail(s);
     },
     [](Storage& s) -> Result<void> {
       auto& dir = static_cast<SingleFileDirectory&>(s);
       KEST_TRY(s.write_segment(SegmentId(3), pattern(500, 3)));
       // The second argument is the position in the field's chain. Positions 0 and 1 exist from
       // the base history, so 2 appends, 0 replaces the base and 1 rewrites the first delta.
       KEST_TRY(dir.write_vector_chain(FieldId(1), 2, pattern(900, 21)));
       KEST_TRY(dir.write_vector_chain(FieldId(2), 0, pattern(kBlockSize + 900, 22)));
       KEST_TRY(dir.write_vector_chain(FieldId(3), 1, pattern(600, 23)));
       s.set_user_metadata(pattern(60, 5));
       return s.commit();
     }},
};

class CrashTest : public ::testing::TestWithParam<Scenario> {
 protected:
  static Result<void> next_commit(Storage& s) { return GetParam().next_commit(s); }

  // The commit is run once here to record after_. The file is then put back to the base bytes, so
  // each child starts from the same state.
  void SetUp() override {
    auto dir = SingleFileDirectory::create(path_).value();
    GetParam().base(*dir);
    // An ASSERT inside base returns only from base itself, so a fatal failure must be checked here
    // before going on.
    ASSERT_FALSE(HasFatalFailure());
    before_ = testing::state_of(*dir).value();
    base_bytes_ = testing::file_bytes(path_);
    ASSERT_TRUE(next_commit(*dir).has_value());
    after_ = testing::state_of(*dir).value();
    dir.reset();
    restore();
  }

  void restore() {
    // Truncating to the base length first drops any blocks a commit appended, before the base
    // bytes are written back.
    std::filesystem::resize_file(path_, base_bytes_.size());
    testing::overwrite(path_, 0, base_bytes_);
  }

  void expect_previous_or_new(const std::string& context) {
    SCOPED_TRACE(context);
    auto dir = SingleFileDirectory::open(path_);
    ASSERT_TRUE(dir.has_value()) << dir.error().display();
    auto state = testing::state_of(**dir);
    ASSERT_TRUE(state.has_value()) << state.error().display();
    // Equality of the committed state decides, not the raw bytes.
    EXPECT_TRUE(*state == before_ || *state == after_);
    testing::expect_sound_allocation(**dir);
    // The survivor takes further commits.
    ASSERT_TRUE((*dir)->write_segment(SegmentId(7), pattern(10, 7)).has_value());
    ASSERT_TRUE((*dir)->commit().has_value());
    EXPECT_EQ((*dir)->read_segment(SegmentId(7)).value(), pattern(10, 7));
  }

  kest::testing::TempDir tmp_;
  std::string path_ = tmp_.file("index.kest");
  CommittedState before_;
  CommittedState after_;
  std::vector<uint8_t> base_bytes_;
};

TEST_P(CrashTest, KilledAtEveryStepLeavesPreviousOrNewCommit) {
  using Mode = CrashingFileIo::Mode;
  // For each mode, n rises until a child completes the commit without reaching call n, trying at
  // most 99 calls. Any counted calls made while opening the file count too.
  for (Mode mode : {Mode::Before, Mode::After, Mode::TornActiveByteOnly, Mode::TornSlotOnly}) {
    bool finished = false;
    for (uint64_t n = 1; !finished && n < 100; ++n) {
      const pid_t child = testing::spawn([&] {
        CrashingFileIo io(n, mode);
        auto dir = SingleFileDirectory::open(path_, io);
        if (!dir) return 2;
        // The child returns 77 when the commit finished before call n. A return of 2 or 3 means
        // open or commit failed, which the parent rejects, while status 0 is the deliberate exit.
        return next_commit(**dir) ? 77 : 3;
      });
      const int code = testing::wait_exit_code(child);
      ASSERT_TRUE(code == 0 || code == 77) << "child failed with " << code;
      finished = code == 77;
      // The parent reopens the file and commits to it here, so restore must follow before the next
      // child runs.
      expect_previous_or_new("mode " + std::to_string(static_cast<int>(mode)) + " call " +
                             std::to_string(n));
      restore();
    }
    EXPECT_TRUE(finished);
  }
}

TEST_P(CrashTest, SigkillDuringRepeatedCommitsLeavesAConsistentCommit) {
  // One seed makes the kill delays, 20 to 99 ms, repeatable.
  std::mt19937_64 rng(kest::testing::test_seeds(1)[0]);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const pid_t child = testing::spawn([&] {
      auto dir = SingleFileDirectory::open(path_);
      if (!dir) return 1;
      for (uint64_t i = 10;; ++i) {
        // Commit i holds segment i and metadata naming i.
        if (!(*dir)->write_segment(SegmentId(i), pattern(5000, i))) return 2;
        (*dir)->set_user_metadata(pattern(8, i));
        if (!(*dir)->commit()) return 3;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 80));
    ::kill(child, SIGKILL);
    // The check expects wait_exit_code to report a signal death as 128 plus the signal number.
    ASSERT_EQ(testing::wait_exit_code(child), 128 + SIGKILL);
    auto state = testing::state_of_file(path_);
    ASSERT_TRUE(state.has_value()) << state.error().display();
    // Every scenario's base holds segments 1 and 2, so each index k from 2 on must hold segment 8
    // + k, with no gap up to the last. For example, k = 2 is 10 and k = 3 is 11.
    if (*state != before_) {
      // Some commit i: segments 1, 2 and 10..i, metadata of i.
      ASSERT_GE(state->segments.size(), 3u);
      // The highest id comes last, so the metadata must belong to that commit.
      const uint64_t last = state->segments.back().first;
      EXPECT_EQ(state->user_metadata, pattern(8, last));
      for (size_t k = 2; k < state->segments.size(); ++k) {
        EXPECT_EQ(state->segments[k].first, 8 + k);
        EXPECT_EQ(state->segments[k].second, pattern(5000, 8 + k));
      }
    }
    restore();
  }
}

INSTANTIATE_TEST_SUITE_P(Commits, CrashTest, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(VectorChainCommits, CrashTest, ::testing::ValuesIn(kVectorChainScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kest::storage
