#include "storage/file_lock.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "core/check.h"

namespace kest::storage {

namespace {
constexpr std::chrono::milliseconds kFirstRetryDelay{1};
constexpr std::chrono::milliseconds kMaxRetryDelay{100};

bool held_elsewhere(const KestError& error) {
  return error.os_error() == EACCES || error.os_error() == EAGAIN;
}

// Marks a wait for another process in the budget for as long as it lasts.
class BudgetedWait {
 public:
  BudgetedWait(WaitBudget& budget, WaitFor what) : budget_(budget) { budget_.begin_wait(what); }
  ~BudgetedWait() { budget_.end_wait(); }
  BudgetedWait(const BudgetedWait&) = delete;
  BudgetedWait& operator=(const BudgetedWait&) = delete;

 private:
  WaitBudget& budget_;
};

// Tries `attempt` (one lock call that does not wait) until it succeeds, or
// fails otherwise than by another process holding the bytes, or the budget
// runs out: true when taken, false when the budget ran out. The wait is the
// budget's from the first refusal on. The sleeps grow from 1 ms to 100 ms
// but never run past the deadline, where one last try is made, so a wait
// ends within a lock call of its budget.
template <typename Attempt>
Result<bool> retry_within(WaitBudget& budget, WaitFor what, Attempt&& attempt) {
  Result<void> taken = attempt();
  if (taken) return true;
  if (!held_elsewhere(taken.error())) return std::move(taken).error();
  const auto deadline = WaitClock::now() + budget.remaining();
  BudgetedWait waiting(budget, what);
  auto delay = kFirstRetryDelay;
  for (;;) {
    const auto now = WaitClock::now();
    if (now >= deadline) return false;
    using Span = WaitClock::duration;
    std::this_thread::sleep_for(std::min<Span>(delay, deadline - now));
    delay = std::min(delay * 2, kMaxRetryDelay);
    taken = attempt();
    if (taken) return true;
    if (!held_elsewhere(taken.error())) return std::move(taken).error();
  }
}

}  // namespace

Result<void> FileLock::lock_shared() {
  KEST_CHECK_MSG(state_ == LockState::Unlocked, "lock_shared requires UNLOCKED state");
  std::lock_guard guard(file_.lock_mu_);
  if (file_.shared_holders_ == 0) {
    const int fd = file_.fd();
    KEST_TRY(io_.lock(fd, LockKind::Read, LockWait::Wait, kPendingByte, 1));
    auto shared = io_.lock(fd, LockKind::Read, LockWait::Wait, kSharedFirst, kSharedLength);
    // Failing to drop the brief pending-byte read lock only delays writers
    // until this handle goes; it does not make the open fail.
    (void)io_.lock(fd, LockKind::Unlock, LockWait::Wait, kPendingByte, 1);
    if (!shared) return std::move(shared).error();
    file_.holds_.fetch_add(1);
  }
  ++file_.shared_holders_;
  state_ = LockState::Shared;
  return ok();
}

Result<void> FileLock::try_reserved() {
  const int fd = file_.fd();
  Result<void> taken = io_.lock(fd, LockKind::Write, LockWait::NoWait, kReservedByte, 1);
  if (taken || !held_elsewhere(taken.error())) return taken;
  // Only the writer holding the reserved byte takes the pending byte, and
  // only to wait for the shared range, which this process holds: that
  // commit cannot end before this process closes the file, so waiting for
  // its write lock would end only when one of the two runs out of time. The
  // holder of the pending byte is known to be that writer from the rule
  // alone: its locks name no process.
  KEST_ASSIGN_OR_RETURN(std::optional<int64_t> committing,
                        io_.lock_holder(fd, LockKind::Read, kPendingByte, 1));
  if (!committing) return taken;
  const std::string whose = *committing == kUnknownProcess
                                ? std::string()
                                : " (process " + std::to_string(*committing) + ")";
  return KestError::io_text(std::string(kWaitedOnByCommit) + ": its commit" + whose +
                            " holds the write lock until this process has closed the file; "
                            "drop this process's handles of the file, then retry");
}

Result<void> FileLock::lock_reserved(WaitBudget& budget) {
  KEST_CHECK_MSG(state_ == LockState::Shared, "lock_reserved requires SHARED state");
  {
    std::unique_lock guard(file_.lock_mu_);
    if (file_.writer_ != nullptr) {
      const auto deadline = WaitClock::now() + budget.remaining();
      BudgetedWait waiting(budget, WaitFor::WriteLock);
      if (!file_.writer_cv_.wait_until(guard, deadline, [&] { return file_.writer_ == nullptr; })) {
        return KestError::writer_locked();
      }
    }
    file_.writer_ = this;
  }
  Result<bool> taken = retry_within(budget, WaitFor::WriteLock, [&] { return try_reserved(); });
  if (taken && *taken) {
    state_ = LockState::Reserved;
    return ok();
  }
  std::lock_guard guard(file_.lock_mu_);
  release_token_locked();
  if (!taken) return std::move(taken).error();
  return KestError::writer_locked();
}

Result<bool> FileLock::lock_exclusive(WaitBudget& budget) {
  KEST_CHECK_MSG(state_ == LockState::Reserved || state_ == LockState::Pending,
                 "lock_exclusive requires RESERVED or PENDING state");
  const int fd = file_.fd();
  if (state_ == LockState::Reserved) {
    KEST_ASSIGN_OR_RETURN(bool pending, retry_within(budget, WaitFor::FileClosed, [&] {
                            return io_.lock(fd, LockKind::Write, LockWait::NoWait, kPendingByte, 1);
                          }));
    if (!pending) return false;
    state_ = LockState::Pending;
  }
  KEST_ASSIGN_OR_RETURN(bool exclusive, retry_within(budget, WaitFor::FileClosed, [&] {
                          return io_.lock(fd, LockKind::Write, LockWait::NoWait, kSharedFirst,
                                          kSharedLength);
                        }));
  if (!exclusive) {
    // New openers must not keep waiting on a commit that gave up.
    KEST_TRY(step_back_to_reserved());
    return false;
  }
  state_ = LockState::Exclusive;
  return true;
}

Result<void> FileLock::downgrade_to_shared() {
  KEST_CHECK_MSG(state_ >= LockState::Reserved, "downgrade_to_shared requires RESERVED or higher");
  const int fd = file_.fd();
  KEST_TRY(io_.lock(fd, LockKind::Read, LockWait::Wait, kSharedFirst, kSharedLength));
  KEST_TRY(io_.lock(fd, LockKind::Unlock, LockWait::Wait, kPendingByte, 2));
  std::lock_guard guard(file_.lock_mu_);
  state_ = LockState::Shared;
  release_token_locked();
  return ok();
}

Result<void> FileLock::step_back_to_reserved() {
  KEST_CHECK(state_ == LockState::Pending || state_ == LockState::Exclusive);
  const int fd = file_.fd();
  KEST_TRY(io_.lock(fd, LockKind::Read, LockWait::Wait, kSharedFirst, kSharedLength));
  KEST_TRY(io_.lock(fd, LockKind::Unlock, LockWait::Wait, kPendingByte, 1));
  state_ = LockState::Reserved;
  return ok();
}

void FileLock::release() {
  if (state_ == LockState::Unlocked) return;
  // In a child forked since the lock was taken, the locks are the parent's
  // (the child no longer even has their descriptor: IndexFile swapped it at
  // the fork), and the bookkeeping's mutex may be held by a thread the child
  // does not have.
  if (!file_.made_here()) return;
  std::lock_guard guard(file_.lock_mu_);
  const int fd = file_.fd();
  const bool last = file_.shared_holders_ == 1;
  if (state_ >= LockState::Reserved) {
    if (!last) {
      // Other handles of this process keep their shared lock; only what this
      // writer added goes.
      (void)io_.lock(fd, LockKind::Read, LockWait::Wait, kSharedFirst, kSharedLength);
      (void)io_.lock(fd, LockKind::Unlock, LockWait::Wait, kPendingByte, 2);
    }
    release_token_locked();
  }
  --file_.shared_holders_;
  if (last) {
    // Counted first: a reader that checks the count after its read must not
    // miss a release that let another process commit before the read.
    file_.holds_.fetch_add(1);
    (void)io_.lock(fd, LockKind::Unlock, LockWait::Wait, 0, 0);
  }
  state_ = LockState::Unlocked;
}

void FileLock::release_token_locked() {
  if (file_.writer_ == this) {
    file_.writer_ = nullptr;
    file_.writer_cv_.notify_all();
  }
}

}  // namespace kest::storage
