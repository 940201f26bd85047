#pragma once

// The one way the binding includes the interpreter's headers: the stable ABI
// of Python 3.11, so one build serves every later interpreter.

#ifndef Py_LIMITED_API
#error "the _kest module is built against the limited Python API (define Py_LIMITED_API)"
#endif

#define PY_SSIZE_T_CLEAN
#include <Python.h>
