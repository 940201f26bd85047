#include "index/transaction_gate.h"

namespace kest::index {

Result<void> TransactionGate::wait_for_transaction() {
  std::unique_lock lock(mu_);
  if (active_ && owner_ == std::this_thread::get_id()) return KestError::transaction_active();
  changed_.wait(lock, [&] { return !active_; });
  return ok();
}

Result<void> TransactionGate::begin_transaction() {
  KEST_TRY(acquire());
  return ok();
}

Result<uint64_t> TransactionGate::acquire() {
  std::unique_lock lock(mu_);
  if (active_ && owner_ == std::this_thread::get_id()) return KestError::transaction_active();
  changed_.wait(lock, [&] { return !active_; });
  active_ = true;
  owner_ = std::this_thread::get_id();
  return ++ticket_;
}

void TransactionGate::release(uint64_t ticket) {
  {
    std::lock_guard lock(mu_);
    if (!active_ || ticket != ticket_) return;
    active_ = false;
  }
  changed_.notify_all();
}

void TransactionGate::end_transaction() {
  {
    std::lock_guard lock(mu_);
    active_ = false;
  }
  changed_.notify_all();
}

bool TransactionGate::held_by_this_thread() const {
  std::lock_guard lock(mu_);
  return active_ && owner_ == std::this_thread::get_id();
}

}  // namespace kest::index
