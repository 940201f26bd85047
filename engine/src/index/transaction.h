#pragma once

// A transaction of one open index: documents kept here while it is active,
// then handed to the writer and committed together, or dropped.
//
// Beginning takes the index's transaction gate for the calling thread:
// other threads' writes through the index wait until the transaction ends,
// and the thread's own writes through the index are refused. The kept
// documents reach the writer only when the transaction commits, in one turn
// at the writer; if a document is refused or the commit fails,
// everything the hand-over put into the writer is taken back (segments
// flushed for it at the memory budget included), so nothing of the
// transaction can be committed by a later call.
//
// A transaction is used by one thread at a time; it may be ended or
// dropped on any thread, and ending it twice is harmless. Dropping an
// active transaction rolls it back. The index must outlive it.

#include <cstdint>
#include <memory>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace kest::index {

class Index;

class Transaction {
 public:
  // Waits until no other transaction of the index is active, then begins
  // one held by the calling thread. TransactionActive when this thread holds
  // an active transaction of the index already (waiting would never end).
  static Result<std::unique_ptr<Transaction>> begin(Index& index);

  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  bool active() const noexcept { return active_; }
  // Documents kept so far.
  size_t size() const noexcept { return documents_.size(); }

  // Keeps a document for the commit; nothing reaches the writer yet.
  // InvalidQuery "transaction is not active" once it has ended.
  Result<void> add(json::Value document);

  // Hands the kept documents to the writer in order and commits once (also
  // with none kept, which still counts as a commit of the index), then ends
  // the transaction. The writer's error for a refused document, or the
  // commit's; either way nothing of the transaction stays in the writer
  // (documents the segment builder held before it stay pending for the next
  // commit).
  // InvalidQuery "transaction is not active" once it has ended.
  Result<void> commit();

  // Drops the kept documents (none of them reached the writer) and ends the
  // transaction; it never waits for the writer. Nothing when it has ended.
  void rollback();

 private:
  Transaction(Index& index, uint64_t ticket) : index_(index), ticket_(ticket) {}
  Result<void> hand_over();
  void publish_writer_mapping();
  void end();

  Index& index_;
  const uint64_t ticket_;
  std::vector<json::Value> documents_;
  bool active_ = true;
};

}  // namespace kest::index
