#pragma once

// Declaring a Python class of the module.
//
// A class is a heap type created from a PyType_Spec the first time it is
// needed and kept for the life of the process. Its instances are the
// interpreter's object header followed by a C++ payload constructed in
// place; the type's dealloc destroys the payload. No class can be
// instantiated from Python: tp_new raises "No constructor defined for {}",
// and the module creates instances with Class<P>::create.
//
// A class file defines its payload struct, its method and property tables
// (built with the helpers of binding/entry.h) and one Class<P> object:
//
//   binding::Class<HighlightData> highlight_class({
//       .name = "kest.Highlight",
//       .doc = "One structured match span ...",
//       .getset = kHighlightGetSet,
//       .slots = {binding::slot<&highlight_repr>(Py_tp_repr)},
//   });
//
// Its header shows the class to the rest of the module through functions,
// so that other files need not see the payload type: one returning the
// ClassDef (module.cpp lists it in the registration table) and the creation
// functions other classes call (Index.search creating a SearchResults):
//
//   binding::ClassDef& highlight_class_def();
//   PyObject* new_highlight(const highlight::Highlight& span);
//
// Payloads that hold Python references define `int traverse(visitproc,
// void*)` and `void clear()`; the class then takes part in cycle collection.
// Payloads bound to their creator thread define `static constexpr const
// char* kUnsendableName` and a `binding::ThreadAffinity affinity` member;
// freeing one on another thread reports it and leaks the payload, unless the
// payload also defines `static constexpr bool kReleaseOnAnyThread = true`
// (its contents are safe to destroy on any thread holding the interpreter
// lock, and leaking them would hold on to something others wait for): it is
// then reported and destroyed.

#include <concepts>
#include <cstddef>
#include <new>
#include <utility>
#include <vector>

#include "binding/errors.h"
#include "binding/python.h"
#include "binding/thread_affinity.h"

namespace kest::python::binding {

// Byte offset of the payload behind the object header.
template <typename P>
inline constexpr size_t kPayloadOffset =
    (sizeof(PyObject) + alignof(P) - 1) / alignof(P) * alignof(P);

// The payload of an instance (unchecked: the caller knows the type).
template <typename P>
P& payload(PyObject* self) {
  return *std::launder(reinterpret_cast<P*>(reinterpret_cast<char*>(self) + kPayloadOffset<P>));
}

template <typename P>
concept Traversable = requires(P& p, visitproc visit, void* arg) {
  { p.traverse(visit, arg) } -> std::same_as<int>;
  p.clear();
};

template <typename P>
concept ThreadBound = requires(const P& p) {
  { P::kUnsendableName } -> std::convertible_to<const char*>;
  { p.affinity } -> std::convertible_to<const ThreadAffinity&>;
};

template <typename P>
constexpr bool released_on_any_thread() {
  if constexpr (requires { P::kReleaseOnAnyThread; }) {
    return P::kReleaseOnAnyThread;
  } else {
    return false;
  }
}

// What a class file states about its class.
struct ClassSpec {
  const char* name;  // "kest.Index": module and class name as Python shows them
  const char* doc;   // class docstring (no signature line: no class has a constructor)
  PyMethodDef* methods = nullptr;         // ends with binding::kMethodsEnd, or null
  PyGetSetDef* getset = nullptr;          // ends with binding::kGetSetEnd, or null
  std::vector<PyType_Slot> slots = {};    // further slots (repr, len, richcompare, ...)
};

// tp_new of every class.
PyObject* no_constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs);

// A class as the module registers it, independent of its payload type.
class ClassDef {
 public:
  ClassDef(const ClassDef&) = delete;
  ClassDef& operator=(const ClassDef&) = delete;

  // The type object (borrowed), created on first use and kept for the rest of
  // the process; null with a Python exception set when it cannot be created.
  PyTypeObject* type();
  // The class name without its module: "Index".
  const char* name() const;

 protected:
  ClassDef(ClassSpec spec, int basic_size, unsigned long flags, std::vector<PyType_Slot> own_slots);

 private:
  const char* qualified_name_;
  std::vector<PyType_Slot> slots_;  // referenced by spec_ for the life of the process
  PyType_Spec spec_;
  PyTypeObject* type_ = nullptr;
};

namespace detail {

template <typename P>
void dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  if constexpr (Traversable<P>) PyObject_GC_UnTrack(self);
  bool release = true;
  if constexpr (ThreadBound<P>) {
    release = payload<P>(self).affinity.check_release(P::kUnsendableName) ||
              released_on_any_thread<P>();
  }
  if (release) payload<P>(self).~P();
  auto free_object = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_object(self);
  Py_DECREF(type);  // instances of heap types own a reference to their type
}

template <typename P>
int traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  return payload<P>(self).traverse(visit, arg);
}

template <typename P>
int clear(PyObject* self) {
  payload<P>(self).clear();
  return 0;
}

// Frees an instance whose payload was never constructed.
void free_unconstructed(PyObject* self);

}  // namespace detail

template <typename P>
class Class : public ClassDef {
 public:
  // Python allocates objects with 16-byte alignment.
  static_assert(alignof(P) <= 16, "payload needs more alignment than Python objects have");

  explicit Class(ClassSpec spec)
      : ClassDef(std::move(spec), static_cast<int>(kPayloadOffset<P> + sizeof(P)),
                 Traversable<P> ? Py_TPFLAGS_HAVE_GC : 0ul, own_slots()) {}

  // A new instance whose payload is P(args...); null with a Python
  // exception set when the type or the object cannot be created.
  template <typename... A>
  PyObject* create(A&&... args) {
    PyTypeObject* type = this->type();
    if (type == nullptr) return nullptr;
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    if (self == nullptr) return nullptr;
    // Not visible to the collector until the payload exists: constructing it
    // may allocate and so run a collection.
    if constexpr (Traversable<P>) PyObject_GC_UnTrack(self);
    try {
      new (&payload<P>(self)) P(std::forward<A>(args)...);
    } catch (...) {
      detail::free_unconstructed(self);
      throw;
    }
    if constexpr (Traversable<P>) PyObject_GC_Track(self);
    return self;
  }

  // The payload of object when it is an instance of this class; otherwise
  // null with TypeError "'{}' object cannot be converted to '{}'".
  P* downcast(PyObject* object) {
    PyTypeObject* type = this->type();
    if (type == nullptr) return nullptr;
    if (!PyObject_TypeCheck(object, type)) {
      raise_downcast_error(object, name());
      return nullptr;
    }
    return &payload<P>(object);
  }

 private:
  static std::vector<PyType_Slot> own_slots() {
    std::vector<PyType_Slot> slots = {
        {Py_tp_dealloc, reinterpret_cast<void*>(&detail::dealloc<P>)},
    };
    if constexpr (Traversable<P>) {
      slots.push_back({Py_tp_traverse, reinterpret_cast<void*>(&detail::traverse<P>)});
      slots.push_back({Py_tp_clear, reinterpret_cast<void*>(&detail::clear<P>)});
    }
    return slots;
  }
};

}  // namespace kest::python::binding
