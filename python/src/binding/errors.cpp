/*
 * Builds exception texts from Python objects and raises them. raise decodes any bytes with
 * replacement and cuts overlong messages, while the name and text helpers clear any failure they
 * meet and put "?" in its place. take_error_description consumes the pending exception, and
 * ensure_error_set gives a null result a SystemError.
 */
#include "binding/errors.h"

#include "binding/ref.h"
#include "core/error.h"

namespace kest::python::binding {

namespace {

// One literal for both uses: gcc's link-time optimiser misread the SSO buffer of
// a "SystemError: " + text concatenation as the source of the whole result.
constexpr char kNoExceptionDescription[] =
    "SystemError: attempted to fetch exception but none was set";
constexpr std::string_view kTypePrefix = "SystemError: ";
// Points into the same literal just past the prefix, so it is the bare message that
// ensure_error_set raises as a SystemError.
constexpr const char* kNoExceptionSet = kNoExceptionDescription + kTypePrefix.size();
static_assert(std::string_view(kNoExceptionDescription).starts_with(kTypePrefix));

}  // namespace

PyObject* raise(PyObject* type, std::string_view message) {
  // The engine's errors come within the bound with the words put around
  // them here; a text built here from a Python object's own (an exception's
  // str) need not.
  if (message.size() > kMaxMessageBytes) [[unlikely]] {
    return raise(type, cut_message(std::string(message)));
  }
  Ref text = Ref::steal(
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (text) PyErr_SetObject(type, text.get());
  return nullptr;
}

std::string utf8_or_placeholder(PyObject* text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (data == nullptr) {
    PyErr_Clear();
    return "?";
  }
  return std::string(data, static_cast<size_t>(size));
}

std::string type_qualname(PyTypeObject* type) {
  Ref name = Ref::steal(PyType_GetQualName(type));
  if (!name) {
    PyErr_Clear();
    return "?";
  }
  return utf8_or_placeholder(name.get());
}

std::string type_qualname_of(PyObject* object) { return type_qualname(Py_TYPE(object)); }

std::string type_module_of(PyObject* object) {
  Ref module = Ref::steal(
      PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__module__"));
  // A __module__ that is not a str counts as absent; PyErr_Clear does nothing when the lookup
  // succeeded.
  if (!module || !PyUnicode_Check(module.get())) {
    PyErr_Clear();
    return {};
  }
  return utf8_or_placeholder(module.get());
}

std::string downcast_message(PyObject* object, std::string_view expected) {
  std::string message = "'" + type_qualname_of(object) + "' object cannot be converted to '";
  message.append(expected);
  message += "'";
  return message;
}

PyObject* raise_downcast_error(PyObject* object, std::string_view expected) {
  return raise(PyExc_TypeError, downcast_message(object, expected));
}

std::string take_error_description() {
  PyObject* raw_type = nullptr;
  PyObject* raw_value = nullptr;
  PyObject* raw_traceback = nullptr;
  PyErr_Fetch(&raw_type, &raw_value, &raw_traceback);
  // Returns the text ensure_error_set would raise, with its type prefix.
  if (raw_type == nullptr) return std::string(kNoExceptionDescription);
  // Normalizing turns a raw value, such as a plain string, into an exception instance, so str()
  // gives its message.
  PyErr_NormalizeException(&raw_type, &raw_value, &raw_traceback);
  Ref type = Ref::steal(raw_type);
  Ref value = Ref::steal(raw_value);
  Ref traceback = Ref::steal(raw_traceback);

  // Only a type object can be read as a PyTypeObject, hence the check.
  std::string description =
      PyType_Check(type.get()) ? type_qualname(reinterpret_cast<PyTypeObject*>(type.get())) : "?";
  description += ": ";
  // A null value and a failing str() both reach the else branch; PyErr_Clear drops whatever str()
  // raised.
  Ref text = Ref::steal(value ? PyObject_Str(value.get()) : nullptr);
  if (text) {
    description += utf8_or_placeholder(text.get());
  } else {
    PyErr_Clear();
    description += "<exception str() failed>";
  }
  return description;
}

PyObject* ensure_error_set() {
  // An exception already pending is left as it is.
  if (PyErr_Occurred() == nullptr) PyErr_SetString(PyExc_SystemError, kNoExceptionSet);
  return nullptr;
}

}  // namespace kest::python::binding
