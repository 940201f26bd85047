#pragma once

// The Python class Transaction: additions to one Index kept in the object
// and committed once, as a synchronous context manager.

#include "binding/python.h"
#include "binding/type.h"

namespace kest::python {

binding::ClassDef& transaction_class_def();

// A new, inactive Transaction holding a reference to index_object (an
// Index); null with a Python exception set on failure.
PyObject* new_transaction(PyObject* index_object);

}  // namespace kest::python
