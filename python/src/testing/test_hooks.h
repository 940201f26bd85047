#pragma once

// Private functions (and one class) the Python tests call to reach parts of
// the binding that no public class exercises on its own: the converters, the
// error mapping, internal failures, the allocator, the interpreter-lock
// release and the class machinery (thread affinity, borrows, cycle
// collection). Compiled only into test builds (KEST_PYTHON_TEST_HOOKS); every
// name starts with "_test" or "_Test", so `from _kest import *` skips them.

#include "binding/python.h"

namespace kest::python::testing {

// Adds the hooks to the module; false with a Python exception set.
bool add_test_hooks(PyObject* module);

}  // namespace kest::python::testing
