#pragma once

// Entry points: the C functions the interpreter calls, generated around the
// C++ bodies of a class file so that every one of them runs inside guard().
//
//   PyObject* index_search(PyObject* self, const binding::FastCall& call);
//   PyObject* index_mapping(PyObject* self);
//
//   PyMethodDef kIndexMethods[] = {
//       binding::method<&index_search>("search", "search($self, query, size=10)\n--\n\n..."),
//       binding::method_noargs<&index_mapping>("mapping", "mapping($self)\n--\n\n..."),
//       binding::kMethodsEnd,
//   };
//
// A docstring that starts with "name(params)\n--\n\n" gives the callable its
// text signature, which inspect.signature reads.

#include "binding/args.h"
#include "binding/guard.h"
#include "binding/python.h"

namespace kest::python::binding {

using FastCallBody = PyObject* (*)(PyObject* self, const FastCall& call);
using NoArgsBody = PyObject* (*)(PyObject* self);

namespace detail {

template <FastCallBody Body>
PyObject* fastcall_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) noexcept {
  return guard([&] { return Body(self, FastCall{args, nargs, kwnames}); });
}

template <NoArgsBody Body>
PyObject* noargs_entry(PyObject* self, PyObject* /*unused*/) noexcept {
  return guard([&] { return Body(self); });
}

template <NoArgsBody Body>
PyObject* getter_entry(PyObject* self, void* /*closure*/) noexcept {
  return guard([&] { return Body(self); });
}

template <auto Body>
struct SlotEntry;

template <typename R, typename... A, R (*Body)(A...)>
struct SlotEntry<Body> {
  static R call(A... args) noexcept {
    return guard([&] { return Body(args...); });
  }
};

// The interpreter stores every kind of method as a PyCFunction and calls it
// by the signature its flags name; casting through void (*)() is the
// sanctioned way to store another signature there.
template <typename F>
PyCFunction as_cfunction(F* function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

}  // namespace detail

// A method taking arguments (matched with binding::match). flags may add
// METH_STATIC (self is then null); a module function gets the module as self.
template <FastCallBody Body>
PyMethodDef method(const char* name, const char* doc, int flags = 0) {
  return {name, detail::as_cfunction(&detail::fastcall_entry<Body>),
          METH_FASTCALL | METH_KEYWORDS | flags, doc};
}

// A method taking no arguments.
template <NoArgsBody Body>
PyMethodDef method_noargs(const char* name, const char* doc) {
  return {name, detail::as_cfunction(&detail::noargs_entry<Body>), METH_NOARGS, doc};
}

// A read-only property.
template <NoArgsBody Body>
PyGetSetDef getter(const char* name, const char* doc) {
  return {name, &detail::getter_entry<Body>, nullptr, doc, nullptr};
}

// A type slot (Py_tp_repr, Py_mp_length, Py_tp_richcompare, ...) whose body
// has the slot's C signature.
template <auto Body>
PyType_Slot slot(int slot_id) {
  return {slot_id, reinterpret_cast<void*>(&detail::SlotEntry<Body>::call)};
}

inline constexpr PyMethodDef kMethodsEnd = {nullptr, nullptr, 0, nullptr};
inline constexpr PyGetSetDef kGetSetEnd = {nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace kest::python::binding
