#include "binding/guard.h"

#include "binding/errors.h"

namespace kest::python::binding {

namespace {

// Created at module initialisation and kept for the life of the process,
// like the module itself.
PyObject* g_internal_failure = nullptr;

constexpr const char* kInternalFailureDoc =
    "A broken invariant inside kest (a bug, never a consequence of input).\n\n"
    "Derived from BaseException so that handlers for Exception do not hide it; "
    "the process and the objects involved stay usable.";

}  // namespace

bool init_internal_failure_type() {
  if (g_internal_failure != nullptr) return true;
  g_internal_failure = PyErr_NewExceptionWithDoc("_kest.InternalFailure", kInternalFailureDoc,
                                                 PyExc_BaseException, nullptr);
  return g_internal_failure != nullptr;
}

PyObject* internal_failure_type() { return g_internal_failure; }

void raise_internal_failure(const char* message) noexcept {
  PyObject* type = g_internal_failure != nullptr ? g_internal_failure : PyExc_SystemError;
  raise(type, message);
}

void raise_out_of_memory(const char* message) noexcept {
  // Raising builds the exception object, which may fail in turn; the
  // interpreter then sets its own MemoryError.
  raise(PyExc_MemoryError, message);
}

}  // namespace kest::python::binding
