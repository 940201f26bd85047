#include "storage/file_lock.h"

#include <cerrno>
#include <chrono>
#include <thread>

#include "core/check.h"

namespace kest::storage {

namespace {
constexpr std::chrono::milliseconds kFirstRetryDelay{1};
constexpr std::chrono::milliseconds kMaxRetryDelay{100};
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
  }
  ++file_.shared_holders_;
  state_ = LockState::Shared;
  return ok();
}

Result<void> FileLock::lock_reserved(Duration timeout) {
  KEST_CHECK_MSG(state_ == LockState::Shared, "lock_reserved requires SHARED state");
  const auto deadline = deadline_after(timeout);
  {
    std::unique_lock guard(file_.lock_mu_);
    while (file_.writer_ != nullptr) {
      if (file_.writer_cv_.wait_until(guard, deadline) == std::cv_status::timeout &&
          file_.writer_ != nullptr) {
        return KestError::writer_locked();
      }
    }
    file_.writer_ = this;
  }
  auto delay = kFirstRetryDelay;
  for (;;) {
    auto taken = io_.lock(file_.fd(), LockKind::Write, LockWait::NoWait, kReservedByte, 1);
    if (taken) {
      state_ = LockState::Reserved;
      return ok();
    }
    const int err = taken.error().os_error();
    const bool held_elsewhere = err == EACCES || err == EAGAIN;
    if (!held_elsewhere || std::chrono::steady_clock::now() >= deadline) {
      std::lock_guard guard(file_.lock_mu_);
      release_token_locked();
      if (!held_elsewhere) return std::move(taken).error();
      return KestError::writer_locked();
    }
    std::this_thread::sleep_for(delay);
    delay = std::min(delay * 2, kMaxRetryDelay);
  }
}

Result<void> FileLock::lock_exclusive() {
  KEST_CHECK_MSG(state_ == LockState::Reserved || state_ == LockState::Pending,
                 "lock_exclusive requires RESERVED or PENDING state");
  const int fd = file_.fd();
  if (state_ == LockState::Reserved) {
    KEST_TRY(io_.lock(fd, LockKind::Write, LockWait::Wait, kPendingByte, 1));
    state_ = LockState::Pending;
  }
  KEST_TRY(io_.lock(fd, LockKind::Write, LockWait::Wait, kSharedFirst, kSharedLength));
  state_ = LockState::Exclusive;
  return ok();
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
  if (last) (void)io_.lock(fd, LockKind::Unlock, LockWait::Wait, 0, 0);
  state_ = LockState::Unlocked;
}

void FileLock::release_token_locked() {
  if (file_.writer_ == this) {
    file_.writer_ = nullptr;
    file_.writer_cv_.notify_all();
  }
}

}  // namespace kest::storage
