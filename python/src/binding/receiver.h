#pragma once

// The preamble of every method of a class bound to its creating thread: the
// receiver is checked to be an instance of the class, used on its owner
// thread, and borrowed for the call.

#include <cstdint>
#include <optional>
#include <utility>

#include "binding/borrow.h"
#include "binding/python.h"
#include "binding/type.h"

namespace kest::python::binding {

// A payload borrowed for one call; the borrow ends with the object.
template <typename Data>
struct Borrowed {
  Data* data;
  BorrowFlag::Guard guard;
};

// Shared for reading calls, exclusive for calls that change the payload
// (filling a cache included).
enum class Access : uint8_t { Shared, Exclusive };

// The payload of self, checked for its class and thread and borrowed;
// nullopt with a Python exception set. Data names its type for the thread
// check in kUnsendableName and holds `affinity` and `borrow`.
template <typename Data>
std::optional<Borrowed<Data>> receive(Class<Data>& cls, PyObject* self, Access access) {
  Data* data = cls.downcast(self);
  if (data == nullptr || !data->affinity.check(Data::kUnsendableName)) return std::nullopt;
  std::optional<BorrowFlag::Guard> guard =
      access == Access::Exclusive ? data->borrow.borrow_exclusive() : data->borrow.borrow_shared();
  if (!guard) return std::nullopt;
  return Borrowed<Data>{data, std::move(*guard)};
}

}  // namespace kest::python::binding
