/*
 * The turn is a held_ flag under mu_: lock waits for it without limit, while lock_for_write loops
 * over refusal at exit, a free turn and the holder's wait on another process. The foreign clock is
 * foreign_waited_ plus the running span since foreign_since_ while a foreign wait is on. Each
 * WriteWaits notes its reading at construction, and its remaining time is its limit minus how far
 * the clock moved since. begin_foreign_wait wakes waiters so those sleeping without limit compute
 * a deadline.
 */
#include "index/write_turns.h"

#include <atomic>
#include <string>

#include "storage/single_file_directory.h"

namespace kest::index {

namespace {

using storage::WaitClock;

std::atomic<bool> g_refusing{false};
std::atomic<void (*)()> g_after_refusal{nullptr};

}  // namespace

void WriteTurns::refuse_queued_writes() {
  // exchange lets only the first call run the hook; later calls return at once.
  if (g_refusing.exchange(true)) return;
  if (void (*hook)() = g_after_refusal.load()) hook();
}

void WriteTurns::test_set_after_refusal(void (*hook)()) { g_after_refusal.store(hook); }

void WriteTurns::lock() {
  std::unique_lock guard(mu_);
  changed_.wait(guard, [&] { return !held_; });
  held_ = true;
}

void WriteTurns::unlock() {
  {
    std::lock_guard guard(mu_);
    held_ = false;
  }
  // Every waiter: at exit each must see that it is refused, and a waiter
  // whose limit ran out meanwhile fails rather than takes the turn.
  changed_.notify_all();
}

WaitClock::duration WriteTurns::foreign_clock_locked(WaitClock::time_point now) const {
  if (!foreign_wait_) return foreign_waited_;
  // With 2s from earlier foreign waits and the current one begun 3s ago, the clock reads 5s.
  return foreign_waited_ + (now - foreign_since_);
}

void WriteTurns::begin_foreign_wait(storage::WaitFor what) {
  {
    std::lock_guard guard(mu_);
    foreign_since_ = WaitClock::now();
    foreign_wait_ = what;
  }
  // Waiters with no deadline get one now.
  changed_.notify_all();
}

void WriteTurns::end_foreign_wait() {
  std::lock_guard guard(mu_);
  // Folds the running span into the total, so the clock stops but keeps what it showed.
  foreign_waited_ = foreign_clock_locked(WaitClock::now());
  foreign_wait_.reset();
}

Result<void> WriteTurns::lock_for_write(WriteWaits& waits) {
  std::unique_lock guard(mu_);
  // Counted only while waiting, for test_queued.
  ++queued_;
  Result<void> outcome = wait_for_turn(guard, waits);
  --queued_;
  return outcome;
}

Result<void> WriteTurns::wait_for_turn(std::unique_lock<std::mutex>& guard, WriteWaits& waits) {
  for (;;) {
    if (g_refusing.load()) return KestError::io_text(std::string(kRefusedAtExit));
    if (!held_) {
      held_ = true;
      return ok();
    }
    if (!foreign_wait_) {
      // The holder works within this process: wait for it, however long.
      changed_.wait(guard);
      continue;
    }
    // With start_ at 1s, the clock at 4s and a 10s limit, 7s are left.
    const WaitClock::duration left = waits.remaining_at(foreign_clock_locked(WaitClock::now()));
    if (left <= WaitClock::duration::zero()) {
      if (*foreign_wait_ == storage::WaitFor::WriteLock) return KestError::writer_locked();
      return KestError::io_text(
          std::string(storage::kFileKeptOpen) + ": the write waited " +
          storage::describe_seconds(waits.limit()) +
          " (the write timeout) behind a commit of this process that waits for it to close the "
          "index file; nothing was written" +
          std::string(storage::kForkedHandleCounts));
    }
    // Wakes on a notification or when the time left runs out, and rechecks every case from the
    // top.
    changed_.wait_for(guard, left);
  }
}

size_t WriteTurns::test_queued() {
  std::lock_guard guard(mu_);
  return queued_;
}

WriteWaits::WriteWaits(WriteTurns& turns, storage::Duration limit)
    : turns_(turns), limit_(limit) {
  std::lock_guard guard(turns.mu_);
  start_ = turns.foreign_clock_locked(WaitClock::now());
}

WaitClock::duration WriteWaits::remaining_at(WaitClock::duration clock) const {
  const WaitClock::duration used = clock - start_;
  const WaitClock::duration limit = storage::to_wait(limit_);
  // Clamped at zero, so time used beyond the limit never yields a negative remainder.
  return used >= limit ? WaitClock::duration::zero() : limit - used;
}

WaitClock::duration WriteWaits::remaining() {
  std::lock_guard guard(turns_.mu_);
  return remaining_at(turns_.foreign_clock_locked(WaitClock::now()));
}

}  // namespace kest::index
