#include "index/transaction.h"

#include <mutex>
#include <new>
#include <utility>

#include "core/out_of_memory.h"
#include "index/index.h"

namespace kest::index {
namespace {

KestError not_active() { return KestError::invalid_query("transaction is not active"); }

}  // namespace

Result<std::unique_ptr<Transaction>> Transaction::begin(Index& index) {
  KEST_ASSIGN_OR_RETURN(uint64_t ticket, index.gate_.acquire());
  try {
    return std::unique_ptr<Transaction>(new Transaction(index, ticket));
  } catch (const std::bad_alloc&) {
    // No transaction holds the gate to give it back: it goes now.
    index.gate_.release(ticket);
    throw;
  }
}

Transaction::~Transaction() { rollback(); }

Result<void> Transaction::add(json::Value document) {
  if (!active_) return not_active();
  documents_.push_back(std::move(document));
  return ok();
}

Result<void> Transaction::commit() {
  if (!active_) return not_active();
  Result<void> outcome = hand_over();
  documents_.clear();
  end();
  return outcome;
}

// Nothing of the transaction reached the writer: its documents go to the
// writer only in the one turn of its commit, which takes back whatever it
// put there when it fails.
void Transaction::rollback() {
  if (!active_) return;
  documents_.clear();
  end();
}

// One turn at the writer for the whole hand-over and the commit: no other
// write, and no forced merge (which would commit whatever is pending), can
// come between the documents of the transaction.
Result<void> Transaction::hand_over() {
  return index_.with_writer([&](writer::IndexWriter& writer) -> Result<void> {
    LockRestore restore(writer);
    KEST_ASSIGN_OR_RETURN(writer::IndexWriter::Savepoint savepoint,
                          catch_out_of_memory([&] { return writer.savepoint(); }));
    Result<void> outcome = catch_out_of_memory([&]() -> Result<void> {
      for (const json::Value& document : documents_) KEST_TRY(writer.add(document));
      return ok();
    });
    // commit_inner fails only before the commit is durable.
    if (outcome) outcome = index_.commit_inner(writer);
    if (!outcome) {
      writer.roll_back_to(std::move(savepoint));
      publish_writer_mapping();
    }
    return outcome;
  });
}

// Taking documents back may cut the writer's mapping below the schema
// snapshot, which a commit during the transaction's hand-over may have
// widened. REQUIRES: the writer's turn held.
void Transaction::publish_writer_mapping() {
  const mapping::Mapping& working = index_.core_->writer->mapping();
  if (index_.schema()->field_count() == working.field_count()) return;
  try {
    index_.publish_schema(std::make_shared<const mapping::Mapping>(working));
  } catch (const std::bad_alloc&) {
    // Left to the next commit that finds the field counts apart.
  }
}

void Transaction::end() {
  active_ = false;
  index_.gate_.release(ticket_);
}

}  // namespace kest::index
