/*
 * Defines the Python class IndexAdmin, whose one method, force_merge, reaches the engine index
 * through the Index object it keeps a reference to. Each call downcasts self, matches its
 * arguments, resolves the engine index through engine_index, and only then runs the merge with the
 * interpreter lock released. engine_index applies the fork rule, so in a forked child the first
 * call may open the file again before merging.
 */
#include "index_admin.h"

#include "binding/args.h"
#include "binding/entry.h"
#include "binding/gil.h"
#include "binding/ref.h"
#include "convert/error_map.h"
#include "index_object.h"

namespace kest::python {

namespace {

using binding::FastCall;
using binding::Signature;

// Keeps its Index alive. It takes no part in cycle collection: an Index
// holds no Python reference, so no cycle can pass through this one.
struct IndexAdminData {
  explicit IndexAdminData(binding::Ref of) : index(std::move(of)) {}
  binding::Ref index;
};

extern binding::Class<IndexAdminData> index_admin_class;

constexpr Signature<1> kForceMerge{"IndexAdmin.force_merge", {"max_segments"}, 0};

PyObject* index_admin_force_merge(PyObject* self, const FastCall& call) {
  IndexAdminData* data = index_admin_class.downcast(self);
  if (data == nullptr) return nullptr;
  auto args = binding::match(kForceMerge, call);
  if (!args) return nullptr;
  // With max_segments omitted the merge goes down to one segment; a given value must convert to an
  // unsigned 64-bit integer.
  uint64_t max_segments = 1;
  if ((*args)[0] != nullptr) {
    auto given = binding::arg_u64((*args)[0], "max_segments");
    if (!given) return nullptr;
    max_segments = *given;
  }
  // Resolved only after the arguments convert, so a refused argument never opens the file again in
  // a forked child.
  index::Index* engine = engine_index(data->index.get());
  if (engine == nullptr) return nullptr;
  Result<void> merged = binding::allow_threads([&] { return engine->force_merge(max_segments); });
  if (!merged) return to_py_err(merged.error());
  Py_RETURN_NONE;
}

PyMethodDef kIndexAdminMethods[] = {
    binding::method<&index_admin_force_merge>(
        "force_merge",
        "force_merge($self, max_segments=1)\n--\n\n"
        "Merge the index's segments until at most max_segments remain, then\n"
        "commit. Waits for other writes of this index to finish."),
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
