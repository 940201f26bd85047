#pragma once

// Engine errors as Python exceptions.

#include <string_view>

#include "binding/python.h"
#include "core/error.h"

namespace kest::python {

// The exception type of an engine error: RuntimeError for failures of the
// environment (Io, WriterLocked, TransactionActive and the two segment-format
// variants), ValueError for everything a caller can fix in its request,
// document or index file.
PyObject* exception_type(ErrorKind kind);

// Raises the exception of error; its message is the error's display text and
// nothing else is attached. Returns null, for `return to_py_err(e);`.
PyObject* to_py_err(const KestError& error);

// Raises ValueError with the error's display text whatever its variant, as
// the calls that report every engine failure as ValueError do. Returns null.
PyObject* to_value_error(const KestError& error);

// Raises a failure of the converter (convert/json_convert.h): ValueError
// with context followed by the converter's description, or MemoryError for
// memory that ran out while converting. Returns null.
PyObject* to_conversion_error(const KestError& error, std::string_view context);

// A write through the Index on the thread that holds the index's active
// transaction is refused (TransactionActive), since waiting at the gate would
// wait for itself. The engine's text names index.add(); each write's refusal
// names the call made and what to do instead.
struct OwnTransactionRefusal {
  const char* call;     // "index.update()"
  const char* instead;  // "finish the transaction first"
};

// As to_py_err and to_value_error, except that TransactionActive has the
// message "cannot use {call} while a transaction is active on this thread",
// an em dash and {instead}.
PyObject* to_py_err(const KestError& error, const OwnTransactionRefusal& refusal);
PyObject* to_value_error(const KestError& error, const OwnTransactionRefusal& refusal);

}  // namespace kest::python
