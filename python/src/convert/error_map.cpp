#include "convert/error_map.h"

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
  }
  return PyExc_RuntimeError;
}

PyObject* to_py_err(const KestError& error) {
  return binding::raise(exception_type(error.kind()), error.display());
}

PyObject* to_value_error(const KestError& error) {
  return binding::raise(PyExc_ValueError, error.display());
}

}  // namespace kest::python
