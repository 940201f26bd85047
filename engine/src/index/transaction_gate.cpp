/*
 * Implements the gate with one mutex and condition variable: acquire waits until no transaction is
 * active, then records the caller's thread and a new ticket; release and end_transaction clear the
 * mark, count an opening and wake every waiter. A process-wide atomic counts the threads blocked
 * in wait_until_idle, and is reset in a forked child.
 */
#include "index/transaction_gate.h"

#include <atomic>

#include "core/fork_generation.h"

namespace kest::index {

namespace {

std::atomic<size_t> g_blocked{0};

// A child has only the forking thread, which was not waiting at a gate.
void forget_blocked_threads() noexcept { g_blocked.store(0); }

const ForkHandler kBlockedAcrossFork({.in_child = &forget_blocked_threads});

}  // namespace

size_t TransactionGate::blocked_threads() { return g_blocked.load(); }

void TransactionGate::wait_until_idle(std::unique_lock<std::mutex>& lock) {
  while (active_) {
    // The reading lets the inner loop tell an opening from any other wakeup: with openings_ at 3
    // here, the thread keeps waiting until an opening makes it 4.
    const uint64_t openings = openings_;
    ++waiting_;
    g_blocked.fetch_add(1);
    // Uncounted by the opening; counted again above when another transaction
    // began before this thread got the mutex back.
    do {
      changed_.wait(lock);
    } while (openings_ == openings);
  }
}

void TransactionGate::open_locked() {
  active_ = false;
  ++openings_;
  // All counted waiters are uncounted here in one step under mu_, not by each waiter as it wakes.
  g_blocked.fetch_sub(waiting_);
  waiting_ = 0;
}

Result<void> TransactionGate::wait_for_transaction() {
  std::unique_lock lock(mu_);
  if (active_ && owner_ == std::this_thread::get_id()) return KestError::transaction_active();
  wait_until_idle(lock);
  return ok();
}

Result<void> TransactionGate::begin_transaction() {
  KEST_TRY(acquire());
  return ok();
}

Result<uint64_t> TransactionGate::acquire() {
  std::unique_lock lock(mu_);
  if (active_ && owner_ == std::this_thread::get_id()) return KestError::transaction_active();
  wait_until_idle(lock);
  active_ = true;
  owner_ = std::this_thread::get_id();
  return ++ticket_;
}

void TransactionGate::release(uint64_t ticket) {
  {
    std::lock_guard lock(mu_);
    // A ticket of an earlier transaction, say 5 while ticket_ is 6, leaves the gate as it is.
    if (!active_ || ticket != ticket_) return;
    open_locked();
  }
  changed_.notify_all();
}

void TransactionGate::end_transaction() {
  {
    std::lock_guard lock(mu_);
    // Unlike release, this opens whatever transaction is active, without a ticket check.
    open_locked();
  }
  changed_.notify_all();
}

bool TransactionGate::held_by_this_thread() const {
  std::lock_guard lock(mu_);
  return active_ && owner_ == std::this_thread::get_id();
}

}  // namespace kest::index
