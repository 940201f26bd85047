#pragma once

// The Python class Highlight: one matched span of a highlighted field, a
// plain immutable value usable on any thread.

#include <span>

#include "binding/python.h"
#include "binding/type.h"
#include "exec/highlight.h"

namespace kest::python {

binding::ClassDef& highlight_class_def();

// A new Highlight holding a copy of span; null with a Python exception set.
PyObject* new_highlight(const exec::highlight::Highlight& span);

// A new list of Highlight objects, one per span in order; null with a
// Python exception set.
PyObject* spans_to_py_list(std::span<const exec::highlight::Highlight> spans);

}  // namespace kest::python
