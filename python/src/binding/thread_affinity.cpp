#include "binding/thread_affinity.h"

#include <atomic>

#include "core/per_thread.h"

namespace kest::python::binding {

namespace {

std::atomic<uint64_t> g_next_serial{1};

struct Serial {
  uint64_t value = g_next_serial.fetch_add(1, std::memory_order_relaxed);
};

PerThread<Serial> g_serial;

}  // namespace

uint64_t current_thread_serial() { return g_serial.get().value; }

bool is_current_thread_serial(uint64_t serial) noexcept {
  const Serial* own = g_serial.find();
  return own != nullptr && own->value == serial;
}

bool ThreadAffinity::check(const char* type_name) const {
  if (on_owner_thread()) return true;
  // Formatted by the interpreter: in a forked child the object may be one a
  // parent thread made, and this refusal should build nothing of the module's.
  PyErr_Format(PyExc_RuntimeError, "%s is unsendable, but sent to another thread", type_name);
  return false;
}

bool ThreadAffinity::check_release(const char* type_name) const {
  if (on_owner_thread()) return true;
  // Deallocation may run while another exception is pending; keep it.
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_Format(PyExc_RuntimeError, "%s is unsendable, but is being dropped on another thread",
               type_name);
  PyErr_WriteUnraisable(nullptr);
  PyErr_Restore(type, value, traceback);
  return false;
}

}  // namespace kest::python::binding
