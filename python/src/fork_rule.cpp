#include "fork_rule.h"

#include <string>

#include "binding/errors.h"
#include "binding/gil.h"
#include "index/index.h"
#include "index/transaction.h"
#include "storage/index_file.h"

namespace kest::python {

index::Index* open_index_again(ForkBound<std::unique_ptr<index::Index>>& index) {
  // The open runs without the interpreter lock, so another thread may have
  // opened it again meanwhile; the first one stands. The parent's index is
  // never destroyed, so it outlives the open whatever happens meanwhile.
  const index::Index* inherited = index.state().get();
  Result<std::unique_ptr<index::Index>> opened =
      binding::allow_threads([&] { return inherited->open_again_in_child(); });
  if (index.made_here()) return index.state().get();
  if (!opened) {
    binding::raise(PyExc_RuntimeError, std::string(storage::kOpenedBeforeFork) +
                                           " (opening it again failed: " +
                                           opened.error().display() + ")");
    return nullptr;
  }
  index.replace(std::move(*opened));
  return index.state().get();
}

bool check_begun_here(const ForkBound<std::unique_ptr<index::Transaction>>& transaction) {
  if (transaction.made_here() || transaction.state() == nullptr) return true;
  PyErr_SetString(PyExc_RuntimeError, kBegunBeforeFork);
  return false;
}

PyObject* refuse_read_from_before_fork() {
  return binding::raise(PyExc_ValueError, storage::kOpenedBeforeFork);
}

}  // namespace kest::python
