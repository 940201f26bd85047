#pragma once

// The transaction gate of one open index: whether a transaction is active
// and which thread began it. Writes through the index wait here while a
// transaction of another thread is active; the thread that holds the
// transaction must not wait for itself, so its writes are refused instead.
//
// The gate's mutex is the first lock of the index's lock order and is
// always released before any other lock of the index is requested, so a
// thread that waits here holds nothing another thread needs to finish its
// transaction.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "core/result.h"

namespace kest::index {

class TransactionGate {
 public:
  TransactionGate() = default;
  TransactionGate(const TransactionGate&) = delete;
  TransactionGate& operator=(const TransactionGate&) = delete;

  // The gate step of every write: TransactionActive when the calling thread
  // holds the active transaction (waiting would wait for itself forever);
  // otherwise returns once no transaction is active. The gate is not marked:
  // a transaction that begins after this returns does not stop the write.
  Result<void> wait_for_transaction();

  // Waits until no transaction is active, then marks one active for the
  // calling thread. TransactionActive when the calling thread already holds
  // the active transaction.
  Result<void> begin_transaction();

  // Marks the gate idle and wakes every waiter. Harmless when idle.
  void end_transaction();

  // begin_transaction, answering the transaction's ticket.
  Result<uint64_t> acquire();
  // Ends the transaction of this ticket, on any thread (a transaction object
  // may be dropped on another one). Does nothing when that transaction is no
  // longer the active one, so a stale or repeated end never opens another
  // transaction's gate.
  void release(uint64_t ticket);

  // Whether the calling thread holds the active transaction.
  bool held_by_this_thread() const;

  // Threads of the process blocked at a gate, waiting for another thread's
  // transaction to end. At process exit they are the engine calls that need
  // not finish: the transaction they wait for may never end. None in a
  // forked child, whose only thread was forking.
  static size_t blocked_threads();

 private:
  // Waits until no transaction is active, counted in blocked_threads.
  void wait_until_idle(std::unique_lock<std::mutex>& lock);
  // Ends the active transaction (mu_ held): uncounts every waiter at once,
  // before any of them wakes, so that no moment shows a woken waiter as
  // blocked.
  void open_locked();

  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool active_ = false;        // guarded by mu_
  std::thread::id owner_;      // guarded by mu_; meaningful while active_
  uint64_t ticket_ = 0;        // guarded by mu_; the active or last transaction's
  uint64_t openings_ = 0;      // guarded by mu_; transactions ended so far
  size_t waiting_ = 0;         // guarded by mu_; waiters counted in blocked_threads
};

}  // namespace kest::index
