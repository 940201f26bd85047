#pragma once

// Objects made before this process was forked: the one rule for all of them.
//
// A forked child has only the thread that forked. The engine state a Python
// object holds (an open index, a transaction, a search's reader snapshot) has
// mutexes and load-once slots that the parent's other threads may have held
// at the fork, and hold for ever in the child; its file locks are the
// parent's. Using that state in the child can hang it, and so can destroying
// it. So every object holding engine state keeps it in a ForkBound, which
// records the fork generation it was made in, and each of its calls applies
// this file's rule before it touches the state, before any engine lock:
//
//  - Index: its first call in the child opens the file again there, with the
//    handle's settings (index_in_this_process); IndexAdmin reaches the index
//    through its Index.
//  - Transaction begun before the fork: every call raises RuntimeError
//    kBegunBeforeFork (check_begun_here); its documents stay the parent's.
//  - SearchResults and SearchHit: they answer from what the search left in
//    memory (hits, total, aggregations, scores, sort values, collapse keys)
//    and from what a hit had read and cached before the fork; a read of the
//    index (a hit's id, source, fields, explanation, inner hits, highlights)
//    raises ValueError kOpenedBeforeFork (refuse_read_from_before_fork).
//  - Highlight holds a copy of its values and no engine state.
//
// The parent's state is never destroyed in the child: ForkBound leaves it
// for good. The checks and the refusals take no engine lock and allocate
// nothing through the module's allocator: they read one counter, and the
// messages are fixed texts handed to the interpreter.

#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "binding/python.h"
#include "core/fork_generation.h"

namespace kest::index {
class Index;
class Transaction;
}  // namespace kest::index

namespace kest::python {

inline constexpr const char* kBegunBeforeFork =
    "transaction begun before fork: its documents stay with the parent process; begin a new "
    "one in this process";

// Engine state of a Python object, with the fork generation it was made in.
// In a process forked since, the state is the parent's: it is neither used
// (the rule above decides what the object does instead) nor destroyed.
template <typename T>
class ForkBound {
 public:
  explicit ForkBound(T state) : generation_(fork_generation()) {
    ::new (&holder_.state) T(std::move(state));
  }
  // A copy shares the original's generation: the state it copies (a shared
  // pointer to search results) is still the process's that made it.
  ForkBound(const ForkBound& other) : generation_(other.generation_) {
    ::new (&holder_.state) T(other.holder_.state);
  }
  ForkBound& operator=(const ForkBound&) = delete;
  ~ForkBound() {
    if (made_here()) holder_.state.~T();
  }

  bool made_here() const noexcept { return generation_ == fork_generation(); }

  T& state() noexcept { return holder_.state; }
  const T& state() const noexcept { return holder_.state; }

  // Puts state made in this process in place of the held one, which is
  // destroyed when it was made here too, and left for good otherwise.
  void replace(T state) {
    if (made_here()) {
      holder_.state = std::move(state);
      return;
    }
    ::new (&holder_.state) T(std::move(state));
    generation_ = fork_generation();
  }

 private:
  // Lets the destructor decide whether the state is destroyed.
  union Holder {
    Holder() {}
    ~Holder() {}
    T state;
  };

  Holder holder_;
  uint64_t generation_;
};

// The open index of an Index object's state: in a child forked since it was
// opened, the index opened again in this process, which then stays in the
// state. Null with RuntimeError kOpenedBeforeFork (and why opening again
// failed) when it cannot be opened again.
index::Index* open_index_again(ForkBound<std::unique_ptr<index::Index>>& index);

inline index::Index* index_in_this_process(ForkBound<std::unique_ptr<index::Index>>& index) {
  if (index.made_here()) [[likely]] return index.state().get();
  return open_index_again(index);
}

// Whether a Transaction object may go on: false with RuntimeError
// kBegunBeforeFork when it holds a transaction begun before this process was
// forked. Never begun, or ended, it holds none and may begin one here.
bool check_begun_here(const ForkBound<std::unique_ptr<index::Transaction>>& transaction);

// Raises ValueError kOpenedBeforeFork for a read of the index through search
// results made before this process was forked. Returns null.
PyObject* refuse_read_from_before_fork();

}  // namespace kest::python
