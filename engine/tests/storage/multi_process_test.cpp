// Cross-process and in-process locking, with real child processes.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "storage/single_file_directory.h"
#include "storage/storage_test_util.h"
#include "support/test_support.h"

namespace kest::storage {
namespace {

using Clock = std::chrono::steady_clock;
using testing::pattern;
using testing::Pipe;

class MultiProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { SingleFileDirectory::create(path_).value().reset(); }

  // A child that opens the file, takes the write lock, signals and then
  // waits for the parent's signal before exiting.
  pid_t spawn_writer(Pipe& ready, Pipe& done) {
    return testing::spawn([&] {
      auto dir = SingleFileDirectory::open(path_);
      if (!dir || !(*dir)->write_segment(SegmentId(9), pattern(10, 9))) return 1;
      ready.signal();
      done.wait();
      return 0;
    });
  }

  kest::testing::TempDir tmp_;
  std::string path_ = tmp_.file("index.kest");
};

TEST_F(MultiProcessTest, SecondWriterGetsWriterLockedAfterItsTimeout) {
  Pipe ready, done;
  const pid_t child = spawn_writer(ready, done);
  ASSERT_TRUE(ready.wait());
  auto dir = SingleFileDirectory::open(path_).value();

  dir->set_write_timeout(Duration{0, 0});
  auto start = Clock::now();
  auto once = dir->write_segment(SegmentId(1), pattern(10, 1));
  ASSERT_FALSE(once.has_value());
  EXPECT_EQ(once.error().kind(), ErrorKind::WriterLocked);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(50));

  dir->set_write_timeout(Duration{0, 50'000'000});
  start = Clock::now();
  auto timed = dir->commit();  // nothing staged: no lock needed, succeeds at once
  EXPECT_TRUE(timed.has_value());
  auto refresh = dir->refresh_committed();
  const auto waited = Clock::now() - start;
  ASSERT_FALSE(refresh.has_value());
  EXPECT_EQ(refresh.error().display(), "another writer holds the lock");
  EXPECT_GE(waited, std::chrono::milliseconds(50));
  EXPECT_LT(waited, std::chrono::milliseconds(1000));

  done.signal();
  EXPECT_EQ(testing::wait_exit_code(child), 0);
  // The child exited without committing: its staged segment never appears.
  ASSERT_TRUE(dir->write_segment(SegmentId(1), pattern(10, 1)).has_value());
  ASSERT_TRUE(dir->commit().has_value());
  EXPECT_EQ(dir->segments().size(), 1u);
}

// A forked child's handles hold its own locks, and handles it inherited can
// neither read (commits do not wait for the child on their account) nor,
// when dropped, let go of the child's locks.
TEST_F(MultiProcessTest, AForkedChildKeepsItsOwnLocksAndRefusesInheritedReads) {
  auto inherited = SingleFileDirectory::open(path_).value();
  ASSERT_TRUE(inherited->write_segment(SegmentId(1), pattern(100, 1)).has_value());
  ASSERT_TRUE(inherited->commit().has_value());
  auto view = SingleFileDirectory::open_from_handle(inherited->file()).value();
  auto blob = view->open_segment(SegmentId(1)).value();
  std::vector<uint8_t> bytes(100);
  ASSERT_TRUE(blob->read(0, bytes).has_value());

  Pipe ready, done;
  const pid_t child = testing::spawn([&] {
    auto own = SingleFileDirectory::open(path_);
    int code = own ? 0 : 1;
    auto read = blob->read(0, bytes);
    if (read || read.error().kind() != ErrorKind::Io ||
        read.error().display().find(kOpenedBeforeFork) == std::string::npos) {
      code = 2;
    }
    blob.reset();
    view.reset();
    inherited.reset();
    if (own) {
      Result<std::vector<uint8_t>> own_read = (*own)->read_segment(SegmentId(1));
      if (!own_read || *own_read != pattern(100, 1)) code = 3;
    }
    // `own` stays open until the parent has tried its commit.
    ready.signal();
    done.wait();
    return code;
  });
  ASSERT_TRUE(ready.wait());
  inherited->set_write_timeout(Duration{0, 50'000'000});
  ASSERT_TRUE(inherited->write_segment(SegmentId(2), pattern(10, 2)).has_value());
  auto kept_out = inherited->commit();
  done.signal();
  ASSERT_FALSE(kept_out.has_value());
  EXPECT_NE(kept_out.error().display().find(kFileKeptOpen), std::string::npos)
      << kept_out.error().display();
  EXPECT_EQ(testing::wait_exit_code(child), 0);
  ASSERT_TRUE(inherited->write_segment(SegmentId(2), pattern(10, 2)).has_value());
  EXPECT_TRUE(inherited->commit().has_value());
}

TEST_F(MultiProcessTest, KilledWritersLocksAreReleased) {
  Pipe ready, done;
  const pid_t child = spawn_writer(ready, done);
  ASSERT_TRUE(ready.wait());
  ::kill(child, SIGKILL);
  EXPECT_EQ(testing::wait_exit_code(child), 128 + SIGKILL);
  auto dir = SingleFileDirectory::open(path_).value();
  dir->set_write_timeout(Duration{0, 0});
  ASSERT_TRUE(dir->write_segment(SegmentId(1), pattern(10, 1)).has_value());
  ASSERT_TRUE(dir->commit().has_value());
}

TEST_F(MultiProcessTest, CommitWaitsUntilOtherProcessesCloseTheFile) {
  Pipe ready, done;
  const pid_t reader = testing::spawn([&] {
    auto dir = SingleFileDirectory::open(path_);
    if (!dir) return 1;
    ready.signal();
    done.wait();
    return 0;
  });
  ASSERT_TRUE(ready.wait());
  auto dir = SingleFileDirectory::open(path_).value();
  ASSERT_TRUE(dir->write_segment(SegmentId(1), pattern(10, 1)).has_value());
  std::atomic<bool> finished{false};
  std::thread committer([&] {
    EXPECT_TRUE(dir->commit().has_value());
    finished = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(finished.load());
  done.signal();
  committer.join();
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(testing::wait_exit_code(reader), 0);
}

// A commit waits for other processes' shared locks only as long as the write
// timeout; then it gives up whole: nothing committed, nothing left staged,
// the write lock free for others, and the same writes commit once retried.
TEST_F(MultiProcessTest, CommitGivesUpWholeWhenAnotherProcessKeepsTheFileOpen) {
  {
    auto dir = SingleFileDirectory::open(path_).value();
    ASSERT_TRUE(dir->write_segment(SegmentId(1), pattern(10, 1)).has_value());
    dir->set_user_metadata(pattern(20, 1));
    ASSERT_TRUE(dir->commit().has_value());
  }
  const auto before = testing::state_of_file(path_).value();
  Pipe ready, try_write, wrote, done;
  const pid_t reader = testing::spawn([&] {
    auto dir = SingleFileDirectory::open(path_);
    if (!dir) return 1;
    ready.signal();
    try_write.wait();
    // The parent's failed commit gave the write lock back.
    (*dir)->set_write_timeout(Duration{0, 0});
    const bool took = (*dir)->refresh_committed().has_value();
    wrote.signal();
    done.wait();
    return took ? 0 : 2;
  });
  ASSERT_TRUE(ready.wait());

  auto dir = SingleFileDirectory::open(path_).value();
  dir->set_write_timeout(Duration{0, 300'000'000});
  ASSERT_TRUE(dir->write_segment(SegmentId(2), pattern(kBlockSize + 5, 2)).has_value());
  const SegmentId removed[] = {SegmentId(1)};
  dir->remove_segments(removed);
  ASSERT_TRUE(dir->write_vector_chain(FieldId(1), 0, pattern(100, 1)).has_value());
  dir->set_user_metadata(pattern(kBlockSize, 2));
  const auto start = Clock::now();
  auto given_up = dir->commit();
  const auto waited = Clock::now() - start;
  ASSERT_FALSE(given_up.has_value());
  EXPECT_EQ(given_up.error().display(),
            "I/O error: another process has the index open: the commit waited 0.3 s (the write "
            "timeout) for it to close the index file; nothing was committed (a handle opened "
            "before a fork and kept on the other side of it counts as another process)");
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  EXPECT_LT(waited, std::chrono::milliseconds(2300));  // flushes included
  EXPECT_EQ(dir->lock_state(), LockState::Shared);
  EXPECT_EQ(testing::state_of(*dir).value(), before);  // the staged metadata withdrawn too
  EXPECT_EQ(testing::state_of_file(path_).value(), before);

  try_write.signal();
  ASSERT_TRUE(wrote.wait());
  done.signal();
  EXPECT_EQ(testing::wait_exit_code(reader), 0);
  // Nothing staged survived: a commit now has nothing to do.
  const auto file_before = testing::file_bytes(path_);
  ASSERT_TRUE(dir->commit().has_value());
  EXPECT_EQ(testing::file_bytes(path_), file_before);

  ASSERT_TRUE(dir->write_segment(SegmentId(2), pattern(kBlockSize + 5, 2)).has_value());
  dir->remove_segments(removed);
  dir->set_user_metadata(pattern(kBlockSize, 2));
  ASSERT_TRUE(dir->commit().has_value());
  const auto after = testing::state_of_file(path_).value();
  ASSERT_EQ(after.segments.size(), 1u);
  EXPECT_EQ(after.segments[0], (std::pair{uint64_t{2}, pattern(kBlockSize + 5, 2)}));
  EXPECT_TRUE(after.vectors.empty());
  EXPECT_EQ(after.user_metadata, pattern(kBlockSize, 2));
  testing::expect_sound_allocation(*dir);
}

// Two writing processes that would wait for each other: the child's commit
// holds the write lock while it waits for this process to close the file,
// and a write here would wait for that lock. It fails at once instead; the
// child's commit goes on once this process closed the file. Before its
// commit waits, the child merely holds the lock, and a write here then waits
// for its write timeout as for any writer.
TEST_F(MultiProcessTest, WriteFailsAtOnceWhenTheLockHoldersCommitWaitsForThisProcess) {
  Pipe opened, locked, committed, go_on;
  const pid_t child = testing::spawn([&] {
    auto dir = SingleFileDirectory::open(path_);
    if (!dir) return 1;
    opened.signal();
    if (!(*dir)->write_segment(SegmentId(9), pattern(10, 9))) return 2;
    locked.signal();
    go_on.wait();
    (*dir)->set_write_timeout(Duration{60, 0});
    const bool done = (*dir)->commit().has_value();
    committed.signal();
    return done ? 0 : 3;
  });
  ASSERT_TRUE(opened.wait());
  auto dir = SingleFileDirectory::open(path_).value();
  ASSERT_TRUE(locked.wait());
  const int fd = dir->file()->fd();
  EXPECT_EQ(posix_file_io().lock_holder(fd, LockKind::Read, kPendingByte, 1).value(),
            std::nullopt);
  // The child's lock belongs to its open file description, which names no
  // process.
  EXPECT_EQ(posix_file_io().lock_holder(fd, LockKind::Read, kReservedByte, 1).value(),
            kUnknownProcess);
  dir->set_write_timeout(Duration{0, 50'000'000});
  auto held = dir->write_segment(SegmentId(1), pattern(10, 1));
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error().kind(), ErrorKind::WriterLocked);

  go_on.signal();
  // The child's commit waits for this process once it holds the pending
  // byte for writing; this process's own locks never show in the probe.
  while (!posix_file_io().lock_holder(fd, LockKind::Read, kPendingByte, 1).value()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  dir->set_write_timeout(Duration{60, 0});
  const auto start = Clock::now();
  auto refused = dir->write_segment(SegmentId(1), pattern(10, 1));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "I/O error: " + std::string(kWaitedOnByCommit) +
                ": its commit holds the write lock until this process has closed the file; drop "
                "this process's handles of the file, then retry");
  EXPECT_EQ(dir->lock_state(), LockState::Shared);

  dir.reset();
  ASSERT_TRUE(committed.wait());
  EXPECT_EQ(testing::wait_exit_code(child), 0);
  EXPECT_EQ(testing::state_of_file(path_).value().segments.size(), 1u);
}

// A view of this process keeps reading blocks that this process's later
// commit freed (pinned here only). Another process's writer writes its blobs,
// chain and root before its commit waits for this process to close the
// file: while this process has it open, all of that goes past the latest
// commit's high-water mark, so the view reads its own bytes. A commit that
// gives up leaves that tail for the retry to write again; once this process
// let go the retry lands whole, and a writer alone with the file takes free
// blocks again instead of growing it.
TEST_F(MultiProcessTest, AnotherProcessWritesNothingIntoBlocksFreeInTheLatestCommit) {
  // Sizes by stat: nothing here needs the file's bytes.
  const auto file_size = [&] { return std::filesystem::file_size(path_); };
  auto dir = SingleFileDirectory::open(path_).value();
  const std::vector<uint8_t> old_segment = pattern(3 * kBlockSize - 7, 1);
  const std::vector<uint8_t> old_vectors = pattern(kBlockSize, 1);
  ASSERT_TRUE(dir->write_segment(SegmentId(1), old_segment).has_value());
  ASSERT_TRUE(dir->write_vector_chain(FieldId(1), 0, old_vectors).has_value());
  ASSERT_TRUE(dir->commit().has_value());
  auto view = SingleFileDirectory::open_from_handle(dir->file()).value();
  const VectorIndexEntry old_entry = view->vector_chain(FieldId(1)).at(0);
  const SegmentId removed[] = {SegmentId(1)};
  ASSERT_TRUE(dir->write_segment(SegmentId(2), pattern(10, 2)).has_value());
  dir->remove_segments(removed);
  ASSERT_TRUE(dir->write_vector_chain(FieldId(1), 0, pattern(20, 2)).has_value());
  ASSERT_TRUE(dir->commit().has_value());
  const uint64_t mark = dir->committed().next_block;
  ASSERT_FALSE(dir->committed().free_extents.empty());

  // The child writes what would fit the freed runs exactly.
  const std::vector<uint8_t> new_segment = pattern(3 * kBlockSize - 7, 3);
  const std::vector<uint8_t> new_vectors = pattern(kBlockSize, 3);
  Pipe gave_up, retry;
  const pid_t child = testing::spawn([&] {
    auto other = SingleFileDirectory::open(path_);
    if (!other) return 1;
    SingleFileDirectory& d = **other;
    auto write = [&] {
      return d.write_segment(SegmentId(3), new_segment).has_value() &&
             d.write_vector_chain(FieldId(1), 0, new_vectors).has_value();
    };
    d.set_write_timeout(Duration{0, 0});
    if (!write()) return 2;
    auto kept_out = d.commit();
    if (kept_out || kept_out.error().display().find(kFileKeptOpen) == std::string::npos) return 3;
    const uint64_t tail = file_size();
    gave_up.signal();
    retry.wait();
    d.set_write_timeout(Duration{60, 0});
    if (!write() || !d.commit()) return 4;
    // The retry wrote into the tail the first attempt left.
    return file_size() == tail ? 0 : 5;
  });
  ASSERT_TRUE(gave_up.wait());
  // Everything the first attempt wrote lies past the mark.
  EXPECT_GE(file_size(), block_offset(mark) + 5 * kBlockSize);
  retry.signal();
  const int fd = dir->file()->fd();
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (!posix_file_io().lock_holder(fd, LockKind::Read, kPendingByte, 1).value()) {
    ASSERT_LT(Clock::now(), deadline) << "the child's retry never waited for this process";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The retry waits for this process, its blocks written.
  EXPECT_EQ(view->read_segment(SegmentId(1)).value(), old_segment);
  EXPECT_EQ(view->read_vector_blob(old_entry).value(), old_vectors);

  view.reset();
  dir.reset();
  EXPECT_EQ(testing::wait_exit_code(child), 0);
  auto after = SingleFileDirectory::open(path_).value();
  const auto state = testing::state_of(*after).value();
  ASSERT_EQ(state.segments.size(), 2u);
  EXPECT_EQ(state.segments[1], (std::pair{uint64_t{3}, new_segment}));
  testing::expect_sound_allocation(*after);

  const uint64_t size = file_size();
  ASSERT_TRUE(after->write_segment(SegmentId(4), old_segment).has_value());
  ASSERT_TRUE(after->commit().has_value());
  EXPECT_EQ(file_size(), size);
}

// A library that opens and closes the file in a process with handles open
// (a copy taken for a backup, a checksum) leaves that process's locks alone:
// another process's commit still waits for the handles, and they read on.
TEST_F(MultiProcessTest, ClosingAnotherDescriptorOfTheFileKeepsThisProcesssLocks) {
  auto dir = SingleFileDirectory::open(path_).value();
  ASSERT_TRUE(dir->write_segment(SegmentId(1), pattern(kBlockSize + 5, 1)).has_value());
  ASSERT_TRUE(dir->commit().has_value());
  const auto committed = testing::state_of_file(path_).value();
  const std::string copy = tmp_.file("copy.kest");
  {
    const auto bytes = testing::file_bytes(path_);  // an ifstream opened and closed
    std::ofstream out(copy, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  const int other = ::open(path_.c_str(), O_RDONLY);
  ASSERT_GE(other, 0);
  ::close(other);

  const pid_t writer = testing::spawn([&] {
    auto own = SingleFileDirectory::open(path_);
    if (!own) return 1;
    (*own)->set_write_timeout(Duration{0, 50'000'000});
    if (!(*own)->write_segment(SegmentId(2), pattern(10, 2))) return 2;
    auto kept_out = (*own)->commit();
    if (kept_out) return 3;
    return kept_out.error().display().find(kFileKeptOpen) == std::string::npos ? 4 : 0;
  });
  EXPECT_EQ(testing::wait_exit_code(writer), 0);
  EXPECT_EQ(dir->read_segment(SegmentId(1)).value(), pattern(kBlockSize + 5, 1));
  EXPECT_EQ(testing::state_of_file(path_).value(), committed);
  EXPECT_EQ(testing::state_of_file(copy).value(), committed);
}

// A forked child shares its parent's descriptors, and with them the open
// file descriptions the parent's locks belong to. It must neither let go of
// them (by dropping a handle it inherited) nor keep them once the parent is
// gone.
TEST_F(MultiProcessTest, AForkedChildNeitherDropsNorOutlivesItsParentsLocks) {
  Pipe parent_ready, child_ready, child_done, parent_done;
  const pid_t parent = testing::spawn([&] {
    auto dir = SingleFileDirectory::open(path_);
    if (!dir) return 1;
    testing::spawn([&] {
      (*dir).reset();
      child_ready.signal();
      child_done.wait();
      return 0;
    });
    parent_ready.signal();
    parent_done.wait();  // killed meanwhile
    return 0;
  });
  struct EndChild {
    Pipe& done;
    ~EndChild() { done.signal(); }
  } end_child{child_done};
  ASSERT_TRUE(parent_ready.wait());
  ASSERT_TRUE(child_ready.wait());

  auto dir = SingleFileDirectory::open(path_).value();
  dir->set_write_timeout(Duration{0, 50'000'000});
  ASSERT_TRUE(dir->write_segment(SegmentId(1), pattern(10, 1)).has_value());
  auto kept_out = dir->commit();
  ASSERT_FALSE(kept_out.has_value());
  EXPECT_NE(kept_out.error().display().find(kFileKeptOpen), std::string::npos)
      << kept_out.error().display();

  ::kill(parent, SIGKILL);
  EXPECT_EQ(testing::wait_exit_code(parent), 128 + SIGKILL);
  // The child still runs, with the descriptors it inherited closed.
  ASSERT_TRUE(dir->write_segment(SegmentId(1), pattern(10, 1)).has_value());
  EXPECT_TRUE(dir->commit().has_value());
}

// Handles of one process share one descriptor; the writer token makes the
// second wait like a second process would, and closing one handle keeps the
// process's locks for the other.
TEST_F(MultiProcessTest, TwoHandlesInOneProcessAreSerialisedAndOutliveEachOther) {
  auto a = SingleFileDirectory::open(path_).value();
  auto b = SingleFileDirectory::open(path_).value();
  EXPECT_EQ(a->file()->fd(), b->file()->fd());

  ASSERT_TRUE(a->write_segment(SegmentId(1), pattern(10, 1)).has_value());
  b->set_write_timeout(Duration{0, 50'000'000});
  auto blocked = b->write_segment(SegmentId(2), pattern(10, 2));
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().kind(), ErrorKind::WriterLocked);

  ASSERT_TRUE(a->commit().has_value());  // b's shared lock does not block it
  ASSERT_TRUE(b->write_segment(SegmentId(2), pattern(10, 2)).has_value());
  ASSERT_TRUE(b->commit().has_value());
  EXPECT_EQ(b->segments().size(), 2u);  // b reloaded a's commit before writing

  a.reset();
  // Another process still finds the shared range held by this process.
  const pid_t probe = testing::spawn([&] {
    const int fd = ::open(path_.c_str(), O_RDWR);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(kSharedFirst);
    fl.l_len = static_cast<off_t>(kSharedLength);
    return ::fcntl(fd, F_SETLK, &fl) == 0 ? 1 : 0;
  });
  EXPECT_EQ(testing::wait_exit_code(probe), 0);
  ASSERT_TRUE(b->write_segment(SegmentId(3), pattern(10, 3)).has_value());
  ASSERT_TRUE(b->commit().has_value());
  EXPECT_EQ(testing::state_of_file(path_).value().segments.size(), 3u);
}

}  // namespace
}  // namespace kest::storage
