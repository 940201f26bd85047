#pragma once

// The trampoline every call from Python into the module runs through.
//
// Below the binding the engine reports failures as Result values; the only
// C++ exceptions are broken invariants (kest::InternalError from KEST_CHECK),
// allocation failures and whatever a library throws on misuse. None of them
// may unwind into the interpreter's C frames, so each entry point (method,
// property, slot, module function) wraps its body in guard(), which turns
// an allocation (or thread start) that failed into MemoryError and the rest
// into the internal-failure exception, and lets the process go on.
//
// One unwind is not an exception: a body that runs Python code (a
// model_dump(), a mapping's keys(), a finalizer the collector calls) gives
// the interpreter a chance to switch threads, and at interpreter exit taking
// the lock back unwinds the thread (pthread_exit). That unwind must neither
// be swallowed (the C library aborts) nor reach the interpreter through a
// noexcept frame; guard parks the thread as restore_thread does. The frames
// between the Python code and guard have run their destructors by then,
// without the lock: a reference one of them held alone is freed unlocked.
// restore_thread, where the engine's long calls end, leaves none behind.

#include <cxxabi.h>

#include <exception>
#include <new>
#include <system_error>
#include <type_traits>

#include "binding/gil.h"
#include "binding/python.h"
#include "core/check.h"
#include "core/out_of_memory.h"
#include "core/thread_memory.h"

namespace kest::python::binding {

// Creates the internal-failure exception type: derived from BaseException
// and not from Exception, so that `except Exception` in user code does not
// swallow a bug. Called once at module initialisation; false with a Python
// exception set when the type cannot be created.
bool init_internal_failure_type();

// The internal-failure type (borrowed), null before initialisation.
PyObject* internal_failure_type();

// Sets the internal-failure exception with message, replacing any pending
// exception.
void raise_internal_failure(const char* message) noexcept;

// Sets MemoryError for an allocation that failed, or a thread that could not
// be started, inside the call (these are no bugs), replacing any pending
// exception.
void raise_out_of_memory(const char* message) noexcept;

// What an entry point returns to signal a raised exception: null for object
// results, -1 for integer results (length, hash, comparison).
template <typename R>
constexpr R failure_value() {
  if constexpr (std::is_pointer_v<R>) {
    return nullptr;
  } else {
    return static_cast<R>(-1);
  }
}

// Runs body with the interpreter lock held and returns its result. A C++
// exception leaving body raises the internal-failure exception and returns
// failure_value<R>(); state body changed before it threw stays changed.
// A thread's first call that cannot get the memory the C library keeps for
// the thread raises MemoryError without running body (see
// core/thread_memory.h): its first exception would otherwise end the
// process.
template <typename F>
auto guard(F&& body) noexcept -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  if (!kest::thread_memory_ready()) [[unlikely]] {
    raise_out_of_memory("out of memory: a memory allocation failed");
    if constexpr (std::is_void_v<R>) {
      return;
    } else {
      return failure_value<R>();
    }
  }
  try {
    return body();
  } catch (abi::__forced_unwind&) {
    park_exiting_thread();
  } catch (const kest::InternalError& e) {
    raise_internal_failure(e.what());
  } catch (const std::bad_alloc&) {
    raise_out_of_memory("out of memory: a memory allocation failed");
  } catch (const std::system_error& e) {
    if (kest::is_thread_start_failure(e)) {
      raise_out_of_memory("out of memory: cannot start a thread");
    } else {
      raise_internal_failure(e.what());
    }
  } catch (const std::exception& e) {
    raise_internal_failure(e.what());
  } catch (...) {
    raise_internal_failure("internal error: unknown C++ exception");
  }
  if constexpr (!std::is_void_v<R>) return failure_value<R>();
}

}  // namespace kest::python::binding
