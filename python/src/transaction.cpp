#include "transaction.h"

#include <memory>
#include <optional>
#include <utility>

#include "binding/args.h"
#include "binding/borrow.h"
#include "binding/entry.h"
#include "binding/errors.h"
#include "binding/gil.h"
#include "binding/receiver.h"
#include "binding/ref.h"
#include "binding/thread_affinity.h"
#include "convert/error_map.h"
#include "convert/json_convert.h"
#include "fork_rule.h"
#include "index/transaction.h"
#include "index_object.h"

namespace kest::python {

namespace {

using binding::FastCall;
using binding::Signature;

// Entering on the thread that holds the index's active transaction would
// wait for itself.
constexpr OwnTransactionRefusal kNestedRefused{
    "a second index.transaction()", "add to the active one with txn.add(), or finish it first"};

constexpr const char* kNotActive =
    "transaction is not active \xe2\x80\x94 use 'with index.transaction() as txn'";

// The engine's transaction keeps the documents until the exit: it hands
// them to the writer and commits in one step, taken back whole when a
// document is refused or the commit fails, so no later write can commit part
// of a transaction.
struct TransactionData {
  static constexpr const char* kUnsendableName = "kest::Transaction";
  // A transaction left active would hold the index's gate forever and every
  // later write would wait for it, so freeing one ends it, on any thread.
  static constexpr bool kReleaseOnAnyThread = true;

  explicit TransactionData(binding::Ref of) : index(std::move(of)), engine(nullptr) {}
  TransactionData(const TransactionData&) = delete;
  TransactionData& operator=(const TransactionData&) = delete;
  ~TransactionData() {
    // Rolls back an active transaction, which waits for the writer mutex.
    // One begun before a fork is the parent's, left untouched (ForkBound).
    if (engine.made_here() && active()) binding::allow_threads([&] { engine.state().reset(); });
  }

  // REQUIRES: engine made here, or holding no transaction (check_begun_here).
  bool active() const { return engine.state() != nullptr && engine.state()->active(); }

  // Takes no part in cycle collection: an Index holds no Python reference,
  // so no cycle can pass through this one. Declared before `engine`, which
  // needs the index alive until it is gone.
  binding::Ref index;
  // From a successful __enter__; inactive once exited.
  ForkBound<std::unique_ptr<index::Transaction>> engine;
  binding::ThreadAffinity affinity;
  binding::BorrowFlag borrow;
};

extern binding::Class<TransactionData> transaction_class;

using Borrowed = binding::Borrowed<TransactionData>;

// Every method changes the transaction, so each borrows it exclusively.
std::optional<Borrowed> receiver(PyObject* self) {
  return binding::receive(transaction_class, self, binding::Access::Exclusive);
}

PyObject* transaction_enter(PyObject* self) {
  std::optional<Borrowed> borrowed = receiver(self);
  if (!borrowed) return nullptr;
  TransactionData* data = borrowed->data;
  if (!check_begun_here(data->engine)) return nullptr;
  index::Index* engine = engine_index(data->index.get());
  if (engine == nullptr) return nullptr;
  // Waits for another thread's transaction; that thread needs the
  // interpreter lock to reach its __exit__.
  Result<std::unique_ptr<index::Transaction>> begun =
      binding::allow_threads([&] { return index::Transaction::begin(*engine); });
  if (!begun) return to_py_err(begun.error(), kNestedRefused);
  data->engine.replace(std::move(*begun));
  return Py_NewRef(self);
}

constexpr Signature<1> kAdd{"Transaction.add", {"doc"}, 1};

PyObject* transaction_add(PyObject* self, const FastCall& call) {
  std::optional<Borrowed> borrowed = receiver(self);
  if (!borrowed) return nullptr;
  TransactionData* data = borrowed->data;
  auto args = binding::match(kAdd, call);
  if (!args) return nullptr;
  if (!check_begun_here(data->engine)) return nullptr;
  if (!data->active()) return binding::raise(PyExc_RuntimeError, kNotActive);
  std::optional<json::Value> doc = py_to_json((*args)[0], JsonUse::Document);
  if (!doc) return nullptr;
  Result<void> kept = data->engine.state()->add(std::move(*doc));
  if (!kept) return to_py_err(kept.error());
  Py_RETURN_NONE;
}

constexpr Signature<3> kExit{"Transaction.__exit__", {"exc_type", "_exc_val", "_exc_tb"}, 3};

PyObject* transaction_exit(PyObject* self, const FastCall& call) {
  std::optional<Borrowed> borrowed = receiver(self);
  if (!borrowed) return nullptr;
  TransactionData* data = borrowed->data;
  auto args = binding::match(kExit, call);
  if (!args) return nullptr;
  if (!check_begun_here(data->engine)) return nullptr;
  // An inactive transaction holds no gate: ending it would commit or discard
  // another writer's documents and open a gate someone else holds.
  if (!data->active()) return binding::raise(PyExc_RuntimeError, kNotActive);
  bool rollback = (*args)[0] != Py_None;
  std::unique_ptr<index::Transaction> ending = std::move(data->engine.state());
  Result<void> finished = binding::allow_threads([&]() -> Result<void> {
    if (rollback) {
      ending->rollback();
      return ok();
    }
    return ending->commit();
  });
  if (!finished) return to_py_err(finished.error());
  Py_RETURN_FALSE;
}

PyMethodDef kTransactionMethods[] = {
    binding::method<&transaction_add>(
        "add",
        "add($self, doc)\n--\n\n"
        "Keep one document for the commit at the end of the with block. It is not\n"
        "searchable, nor counted as buffered, before then."),
    binding::method_noargs<&transaction_enter>(
        "__enter__",
        "__enter__($self)\n--\n\n"
        "Begin the transaction, waiting while another one of the index is active."),
    binding::method<&transaction_exit>(
        "__exit__",
        "__exit__($self, exc_type, _exc_val, _exc_tb)\n--\n\n"
        "End the transaction: commit the kept documents once when the block ended\n"
        "normally, discard them when it raised. Never suppresses the exception."),
    binding::kMethodsEnd,
};

constexpr const char* kTransactionDoc =
    "A batch of additions to one index, committed once: a synchronous\n"
    "context manager.\n"
    "\n"
    "    with index.transaction() as txn:\n"
    "        txn.add({\"title\": \"one\"})\n"
    "        txn.add({\"title\": \"two\"})\n"
    "\n"
    "The documents are kept in the object and committed together when the block\n"
    "ends normally; when it raises, they are discarded and nothing is committed.\n"
    "While the transaction is active, other threads' writes to the index wait,\n"
    "and writes through the Index on the transaction's own thread are refused.\n"
    "Use it on the thread that created it. Asynchronous code can run the whole\n"
    "block in a worker thread (asyncio.to_thread) instead of awaiting it.";

binding::Class<TransactionData> transaction_class({
    .name = "kest.Transaction",
    .doc = kTransactionDoc,
    .methods = kTransactionMethods,
});

}  // namespace

binding::ClassDef& transaction_class_def() { return transaction_class; }

PyObject* new_transaction(PyObject* index_object) {
  return transaction_class.create(binding::Ref::borrow(index_object));
}

}  // namespace kest::python
