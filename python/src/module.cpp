// The module-init entry point of _kest and the module function
// set_num_threads.
//
// The module object is created once per process and kept: importing again
// (also after removal from sys.modules) returns the same object, with the same
// classes. Types and module-wide objects live in process globals rather than
// in module state, so a second interpreter cannot share them and is refused.

#include <atomic>
#include <cstdint>
#include <cstring>

#include "binding/entry.h"
#include "binding/errors.h"
#include "binding/gil.h"
#include "binding/ref.h"
#include "binding/type.h"
#include "convert/error_map.h"
#include "convert/json_convert.h"
#include "core/worker_pool.h"
#include "index_admin.h"
#include "index_object.h"
#include "results/highlight.h"
#include "results/search_hit.h"
#include "results/search_results.h"
#include "transaction.h"

#ifdef KEST_PYTHON_TEST_HOOKS
#include "testing/test_hooks.h"
#endif

namespace kest::python {

namespace {

using binding::Ref;

// The module's classes, in registration order (the order of the module's
// attributes). Each class lives in its own source file; its entry points at
// the ClassDef its header hands out (see binding/type.h). An entry whose
// class does not exist yet stays null and is skipped.
struct ClassEntry {
  const char* name;
  binding::ClassDef* cls;
};

ClassEntry class_entries[] = {
    {"Index", &index_class_def()},
    {"IndexAdmin", &index_admin_class_def()},
    {"Transaction", &transaction_class_def()},
    {"SearchResults", &search_results_class_def()},
    {"SearchHit", &search_hit_class_def()},
    {"Highlight", &highlight_class_def()},
};

constexpr binding::Signature<1> kSetNumThreads{"set_num_threads", {"num_threads"}, 1};

PyObject* set_num_threads(PyObject* /*module*/, const binding::FastCall& call) {
  auto args = binding::match(kSetNumThreads, call);
  if (!args) return nullptr;
  auto num_threads = binding::arg_usize((*args)[0], "num_threads");
  if (!num_threads) return nullptr;
  Result<void> built = pool::set_num_threads(*num_threads);
  if (!built) return to_value_error(built.error());
  Py_RETURN_NONE;
}

constexpr const char* kSetNumThreadsDoc =
    "set_num_threads(num_threads)\n--\n\n"
    "Size the process-wide worker pool that runs parallel segment searches and\n"
    "builds vector graphs at commit.\n\n"
    "Call it at most once, before the pool is first used; 0 means one worker per\n"
    "CPU the process may run on (its CPU affinity), which is also what the pool\n"
    "gets when it is built on first use without a call. Raises ValueError when\n"
    "the pool already exists, and MemoryError when its workers cannot all be\n"
    "started (the pool is then not built).";

PyMethodDef module_functions[] = {
    binding::method<&set_num_threads>("set_num_threads", kSetNumThreadsDoc),
    binding::kMethodsEnd,
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_kest",
    "Python module initialization.",
    0,  // no module state: see the top of this file
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

constexpr int64_t kNoInterpreter = -1;
std::atomic<int64_t> g_owner_interpreter{kNoInterpreter};
PyObject* g_module = nullptr;  // kept for the life of the process

// Fills a new module object; false with a Python exception set.
bool module_body(PyObject* module) {
  if (!binding::init_internal_failure_type()) return false;
  if (!binding::init_exit_wait()) return false;
  if (!init_converter()) return false;
  for (const ClassEntry& entry : class_entries) {
    if (entry.cls == nullptr) continue;
    KEST_CHECK(std::strcmp(entry.cls->name(), entry.name) == 0);
    PyTypeObject* type = entry.cls->type();
    if (type == nullptr || PyModule_AddType(module, type) < 0) return false;
  }
  if (PyModule_AddFunctions(module, module_functions) < 0) return false;
#ifdef KEST_PYTHON_TEST_HOOKS
  if (!testing::add_test_hooks(module)) return false;
#endif
  return true;
}

PyObject* init_module() {
  int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (interpreter == -1) return binding::ensure_error_set();
  int64_t owner = kNoInterpreter;
  if (!g_owner_interpreter.compare_exchange_strong(owner, interpreter) && owner != interpreter) {
    PyErr_SetString(PyExc_ImportError,
                    "the _kest module does not support sub-interpreters; import it in the main "
                    "interpreter only");
    return nullptr;
  }
  if (g_module != nullptr) return Py_NewRef(g_module);

  Ref module = Ref::steal(PyModule_Create(&module_def));
  if (!module) return nullptr;
  if (!module_body(module.get())) return nullptr;
  g_module = Py_NewRef(module.get());
  return module.release();
}

}  // namespace

}  // namespace kest::python

PyMODINIT_FUNC PyInit__kest() {
  return kest::python::binding::guard([] { return kest::python::init_module(); });
}
