/*
 * Maps engine ErrorKind values to Python exception types and raises them through binding::raise,
 * whose null each function returns to its caller. to_py_err follows the kind, to_value_error
 * forces ValueError except for OutOfMemory, and to_conversion_error puts a context in front of the
 * bare message. The overloads taking a refusal change only the TransactionActive message and keep
 * the type rule of their plain counterparts.
 */
#include "convert/error_map.h"

#include <string>

#include "binding/errors.h"

namespace kest::python {

PyObject* exception_type(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Io:
    case ErrorKind::WriterLocked:
    case ErrorKind::TransactionActive:
    case ErrorKind::SegmentFormatMigrationRequired:
    case ErrorKind::SegmentFormatUnknown:
      return PyExc_RuntimeError;
    case ErrorKind::IndexNotFound:
    case ErrorKind::IndexCorrupted:
    case ErrorKind::SchemaConflict:
    case ErrorKind::UnsupportedQuery:
    case ErrorKind::InvalidQuery:
    case ErrorKind::InvalidValue:
    case ErrorKind::QueryBehaviorDifference:
      return PyExc_ValueError;
    case ErrorKind::OutOfMemory:
      return PyExc_MemoryError;
  }
  // This is reached only for a value outside the listed enumerators, which falls back to
  // RuntimeError.
  return PyExc_RuntimeError;
}

PyObject* to_py_err(const KestError& error) {
  return binding::raise(exception_type(error.kind()), error.display());
}

namespace {

// Running out of memory is never the caller's value: it stays MemoryError
// where every other failure is worded as ValueError.
PyObject* value_error_type(const KestError& error) {
  return error.kind() == ErrorKind::OutOfMemory ? PyExc_MemoryError : PyExc_ValueError;
}

}  // namespace

PyObject* to_value_error(const KestError& error) {
  return binding::raise(value_error_type(error), error.display());
}

PyObject* to_conversion_error(const KestError& error, std::string_view context) {
  // Memory that ran out gets MemoryError with its display text and no context prefix.
  if (error.kind() == ErrorKind::OutOfMemory) return to_py_err(error);
  std::string message(context);
  // message() rather than display() is used, so the result reads as context plus description, as
  // in "Python to JSON: " followed by the description.
  message += error.message();
  return binding::raise(PyExc_ValueError, message);
}

namespace {

std::string message_of(const KestError& error, const OwnTransactionRefusal& refusal) {
  if (error.kind() != ErrorKind::TransactionActive) return error.display();
  // With call "index.update()" and instead "finish the transaction first", this gives "cannot use
  // index.update() while a transaction is active on this thread — finish the transaction first".
  // The escape is the em dash in UTF-8.
  return std::string("cannot use ") + refusal.call +
         " while a transaction is active on this thread \xE2\x80\x94 " + refusal.instead;
}

}  // namespace

PyObject* to_py_err(const KestError& error, const OwnTransactionRefusal& refusal) {
  return binding::raise(exception_type(error.kind()), message_of(error, refusal));
}

PyObject* to_value_error(const KestError& error, const OwnTransactionRefusal& refusal) {
  return binding::raise(value_error_type(error), message_of(error, refusal));
}

}  // namespace kest::python
