#pragma once

// The Python class IndexAdmin: the maintenance calls of one Index, reached
// through Index.admin.

#include "binding/python.h"
#include "binding/type.h"

namespace kest::python {

binding::ClassDef& index_admin_class_def();

// A new IndexAdmin holding a reference to index_object (an Index); null with
// a Python exception set on failure.
PyObject* new_index_admin(PyObject* index_object);

}  // namespace kest::python
