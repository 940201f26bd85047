#pragma once

// Turns at the writer that the handles of one file in this process share
// (writer_core.h): one call holds the writer from start to end, the others
// wait for it.
//
// How long a write waits depends on what the holder waits for. While the
// holder does its own work (building segments, merging) the write waits as
// long as that takes and never fails for it: no other process is involved.
// While the holder waits for another process (for the write lock, or at its
// commit for the other processes to close the file), the writes queued
// behind it wait for that process too, and their own time limits run down
// meanwhile. So a write fails within its own write timeout, not after the
// holder's and those of every write queued before it.
//
// The turns keep a clock that runs only while the holder waits for another
// process; each write notes its reading when it begins, and what the clock
// moved since is what it has used of its limit, queued or holding the turn.
//
// At process exit nothing waits for the result of a write that has not
// begun: once refuse_queued_writes() was called such writes are refused
// instead of run in turn, so the exit waits for the one under way at most.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/result.h"
#include "storage/duration.h"
#include "storage/wait_budget.h"

namespace kest::index {

class WriteWaits;

// The message of a write refused at exit (nobody reads it: the thread that
// made the call is not given back to Python).
inline constexpr std::string_view kRefusedAtExit =
    "the process is exiting: a write that had not begun was refused";

class WriteTurns {
 public:
  WriteTurns() = default;
  WriteTurns(const WriteTurns&) = delete;
  WriteTurns& operator=(const WriteTurns&) = delete;

  // A turn without a time limit (BasicLockable), for calls that read the
  // writer's state and never wait for another process.
  void lock();
  void unlock();

  // The turn of a write, waiting as the top of this file says. Errors, when
  // the write's limit ran out queued behind a write that waits for another
  // process: WriterLocked while that one waits for the write lock; Io
  // "another process has the index open: ..." while it waits for the other
  // processes to close the file. Io kRefusedAtExit once the process exits.
  Result<void> lock_for_write(WriteWaits& waits);

  // From now on, writes that have not taken their turn are refused; for the
  // process's exit (it cannot be taken back).
  static void refuse_queued_writes();

  // ---- Test-only hooks.
  // Writes waiting in lock_for_write.
  size_t test_queued();
  // Called once, by the first refuse_queued_writes() after it is set.
  static void test_set_after_refusal(void (*hook)());

 private:
  friend class WriteWaits;

  // lock_for_write's wait; `guard` holds mu_.
  Result<void> wait_for_turn(std::unique_lock<std::mutex>& guard, WriteWaits& waits);
  // REQUIRES: mu_ held.
  storage::WaitClock::duration foreign_clock_locked(storage::WaitClock::time_point now) const;
  void begin_foreign_wait(storage::WaitFor what);
  void end_foreign_wait();

  std::mutex mu_;
  std::condition_variable changed_;
  bool held_ = false;  // guarded by mu_
  size_t queued_ = 0;  // guarded by mu_
  // The clock of waits for other processes: what it showed when the holder's
  // current wait began, and that wait's start and kind (none while the holder
  // waits for nothing outside this process). Guarded by mu_.
  storage::WaitClock::duration foreign_waited_{};
  storage::WaitClock::time_point foreign_since_;
  std::optional<storage::WaitFor> foreign_wait_;
};

// The time limit of one write for its waits on other processes, counted on
// the clock of its turns from the moment the write was made. Handed to the
// writer's storage while the write holds its turn.
class WriteWaits final : public storage::WaitBudget {
 public:
  WriteWaits(WriteTurns& turns, storage::Duration limit);

  storage::Duration limit() const override { return limit_; }
  storage::WaitClock::duration remaining() override;
  void begin_wait(storage::WaitFor what) override { turns_.begin_foreign_wait(what); }
  void end_wait() override { turns_.end_foreign_wait(); }

 private:
  friend class WriteTurns;

  // What is left once the clock shows `clock`.
  storage::WaitClock::duration remaining_at(storage::WaitClock::duration clock) const;

  WriteTurns& turns_;
  const storage::Duration limit_;
  storage::WaitClock::duration start_{};
};

}  // namespace kest::index
