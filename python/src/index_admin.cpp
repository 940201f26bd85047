#include "index_admin.h"

#include "binding/entry.h"
#include "binding/ref.h"

namespace kest::python {

namespace {

// Keeps its Index alive. It takes no part in cycle collection: an Index
// holds no Python reference, so no cycle can pass through this one.
struct IndexAdminData {
  explicit IndexAdminData(binding::Ref of) : index(std::move(of)) {}
  binding::Ref index;
};

extern binding::Class<IndexAdminData> index_admin_class;

PyMethodDef kIndexAdminMethods[] = {
    binding::kMethodsEnd,
};

binding::Class<IndexAdminData> index_admin_class({
    .name = "kest.IndexAdmin",
    .doc = "Maintenance of one index, reached through Index.admin: the segment-level\n"
           "operations that ordinary reads and writes do not need.",
    .methods = kIndexAdminMethods,
});

}  // namespace

binding::ClassDef& index_admin_class_def() { return index_admin_class; }

PyObject* new_index_admin(PyObject* index_object) {
  return index_admin_class.create(binding::Ref::borrow(index_object));
}

}  // namespace kest::python
