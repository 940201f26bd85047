/*
 * Holds the non-template parts of declaring a class: the tp_new every class uses to refuse
 * construction, the slot table and PyType_Spec that ClassDef builds, the heap type made lazily
 * from them, and the freeing of an instance whose payload was never built. The spec points into
 * slots_, so slots_ must stay unchanged once the constructor returns.
 */
#include "binding/type.h"

#include <cstring>
#include <string>

#include "binding/ref.h"

namespace kest::python::binding {

PyObject* no_constructor(PyTypeObject* type, PyObject* /*args*/, PyObject* /*kwargs*/) {
  // A null name means the interpreter's exception is already set and is passed on unchanged.
  Ref name = Ref::steal(PyType_GetName(type));
  if (!name) return nullptr;
  std::string message = "No constructor defined for " + utf8_or_placeholder(name.get());
  PyErr_SetString(PyExc_TypeError, message.c_str());
  return nullptr;
}

ClassDef::ClassDef(ClassSpec spec, int basic_size, unsigned long flags,
                   std::vector<PyType_Slot> own_slots)
    : qualified_name_(spec.name), slots_(std::move(own_slots)) {
  // These follow the payload-specific slots from own_slots (dealloc, and traverse and clear where
  // present).
  slots_.push_back({Py_tp_doc, const_cast<char*>(spec.doc)});
  slots_.push_back({Py_tp_new, reinterpret_cast<void*>(&no_constructor)});
  if (spec.methods != nullptr) slots_.push_back({Py_tp_methods, spec.methods});
  if (spec.getset != nullptr) slots_.push_back({Py_tp_getset, spec.getset});
  // The {0, nullptr} entry must come last because PyType_FromSpec reads the table up to it.
  slots_.insert(slots_.end(), spec.slots.begin(), spec.slots.end());
  slots_.push_back({0, nullptr});
  // Immutable: class attributes cannot be replaced from Python. Not a base
  // type: a subclass could not be instantiated anyway.
  spec_ = PyType_Spec{qualified_name_, basic_size, 0,
                      static_cast<unsigned int>(Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | flags),
                      slots_.data()};
}

PyTypeObject* ClassDef::type() {
  // A failed creation leaves type_ null, so the next call tries again.
  if (type_ == nullptr) type_ = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec_));
  return type_;
}

const char* ClassDef::name() const {
  // For "kest.Index" this gives "Index"; a name without a dot is returned whole.
  const char* dot = std::strrchr(qualified_name_, '.');
  return dot != nullptr ? dot + 1 : qualified_name_;
}

namespace detail {

void free_unconstructed(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto free_object = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_object(self);
  // The type reference is dropped because instances of heap types own one, just as dealloc does.
  Py_DECREF(type);
}

}  // namespace detail

}  // namespace kest::python::binding
