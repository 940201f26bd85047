/*
 * Counts borrows in one signed state: each shared borrow adds one, an exclusive borrow sets
 * kExclusive, and each Guard undoes its own borrow when destroyed.
 */
#include "binding/borrow.h"

namespace kest::python::binding {

std::optional<BorrowFlag::Guard> BorrowFlag::borrow_shared() {
  if (state_ == kExclusive) {
    PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
    return std::nullopt;
  }
  ++state_;
  return Guard(this);
}

std::optional<BorrowFlag::Guard> BorrowFlag::borrow_exclusive() {
  if (state_ != 0) {
    PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
    return std::nullopt;
  }
  state_ = kExclusive;
  return Guard(this);
}

// Shared releases count down one at a time; an exclusive release resets straight to zero.
void BorrowFlag::release() { state_ = state_ == kExclusive ? 0 : state_ - 1; }

}  // namespace kest::python::binding
