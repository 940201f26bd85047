#include "index/write_turns.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "storage/single_file_directory.h"
#include "storage/storage_test_util.h"

namespace kest::index {
namespace {

using Clock = std::chrono::steady_clock;
using storage::Duration;
using storage::WaitFor;

constexpr Duration kNoTime{0, 0};
constexpr Duration kLong{60, 0};

void wait_until_queued(WriteTurns& turns, size_t writes) {
  while (turns.test_queued() < writes) std::this_thread::yield();
}

// A write queued behind one that waits for another process has that wait
// counted against its own limit: with none left it fails at once, with the
// error of what the holder waits for.
TEST(WriteTurns, QueuedWriteWithNoTimeLeftFailsForWhatTheHolderWaitsFor) {
  const struct {
    const char* name;
    WaitFor holder_waits_for;
    std::string error;
  } cases[] = {
      {"write lock", WaitFor::WriteLock, "another writer holds the lock"},
      {"file closed", WaitFor::FileClosed,
       "I/O error: another process has the index open: the write waited 0 s (the write "
       "timeout) behind a commit of this process that waits for it to close the index file; "
       "nothing was written (a handle opened before a fork and kept on the other side of it "
       "counts as another process)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteTurns turns;
    WriteWaits holder(turns, kLong);
    ASSERT_TRUE(turns.lock_for_write(holder).has_value());
    holder.begin_wait(c.holder_waits_for);
    WriteWaits queued(turns, kNoTime);
    Result<void> refused = turns.lock_for_write(queued);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), c.error);
    holder.end_wait();
    turns.unlock();
    ASSERT_TRUE(turns.lock_for_write(queued).has_value());  // a free turn needs no time
    turns.unlock();
  }
}

// Work inside this process does not count: a write with no time at all
// waits for it, however long, and then takes its turn.
TEST(WriteTurns, QueuedWriteWaitsWithoutLimitForWorkInThisProcess) {
  WriteTurns turns;
  WriteWaits holder(turns, kLong);
  ASSERT_TRUE(turns.lock_for_write(holder).has_value());
  // Waits for another process that ended before the queued write was made
  // are not its own.
  holder.begin_wait(WaitFor::WriteLock);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  holder.end_wait();
  Result<void> taken = KestError::writer_locked();
  std::thread queued([&] {
    WriteWaits waits(turns, kNoTime);
    taken = turns.lock_for_write(waits);
    if (taken) turns.unlock();
  });
  wait_until_queued(turns, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the holder's own work
  turns.unlock();
  queued.join();
  EXPECT_TRUE(taken.has_value()) << taken.error().display();
}

// The holder starts waiting for another process after the write queued:
// the queued write fails once its own limit ran out, while the holder goes
// on waiting.
TEST(WriteTurns, QueuedWriteFailsWithinItsLimitWhileTheHolderWaitsOn) {
  WriteTurns turns;
  WriteWaits holder(turns, kLong);
  ASSERT_TRUE(turns.lock_for_write(holder).has_value());
  std::mutex m;
  Result<void> taken = ok();
  Clock::duration took{};
  std::thread queued([&] {
    WriteWaits waits(turns, Duration{0, 50'000'000});
    const auto start = Clock::now();
    Result<void> outcome = turns.lock_for_write(waits);
    std::lock_guard lock(m);
    took = Clock::now() - start;
    taken = std::move(outcome);
  });
  wait_until_queued(turns, 1);
  holder.begin_wait(WaitFor::WriteLock);
  queued.join();
  EXPECT_GE(took, std::chrono::milliseconds(50));
  EXPECT_LT(took, std::chrono::seconds(10));
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().kind(), ErrorKind::WriterLocked);
  // What the queued write used is gone from the holder's limit too: the
  // clock is the turns'.
  EXPECT_LE(holder.remaining(), storage::to_wait(kLong) - std::chrono::milliseconds(50));
  holder.end_wait();
  turns.unlock();
}

// At exit, writes that have not taken their turn are refused, those queued
// and those that come later; calls that only read the writer still get
// theirs. (In a child: the refusal is for good.)
TEST(WriteTurns, WritesWithoutTheirTurnAreRefusedOnceTheProcessExits) {
  const pid_t child = storage::testing::spawn([] {
    WriteTurns turns;
    WriteWaits holder(turns, kLong);
    if (!turns.lock_for_write(holder)) return 1;
    Result<void> queued = ok();
    std::thread waiting([&] {
      WriteWaits waits(turns, kLong);
      queued = turns.lock_for_write(waits);
    });
    wait_until_queued(turns, 1);
    WriteTurns::refuse_queued_writes();
    turns.unlock();
    waiting.join();
    if (queued || queued.error().display() != "I/O error: " + std::string(kRefusedAtExit)) {
      return 2;
    }
    WriteWaits later(turns, kLong);
    if (turns.lock_for_write(later)) return 3;
    std::lock_guard read(turns);
    return 0;
  });
  EXPECT_EQ(storage::testing::wait_exit_code(child), 0);
}

}  // namespace
}  // namespace kest::index
