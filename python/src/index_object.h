#pragma once

// The Python class Index: one open index file, usable from any thread.

#include "binding/python.h"
#include "binding/type.h"
#include "index/index.h"

namespace kest::python {

binding::ClassDef& index_class_def();

// The open index of an Index object; in a child forked since it was opened,
// the index opened again in this process (null with RuntimeError when that
// fails). REQUIRES: object is an Index (the callers hold objects they
// created from one). The pointer lives as long as the object.
index::Index* engine_index(PyObject* object);

}  // namespace kest::python
