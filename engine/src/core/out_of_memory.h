#pragma once

// Memory that runs out is no bug and no damage: the call that met it takes
// back what it changed and reports it as KestError::out_of_memory, and the
// process goes on. Allocations fail by throwing std::bad_alloc from deep
// inside any step, and a thread that cannot be started throws
// std::system_error; a write catches both around each step it knows how to
// take back, with catch_out_of_memory, and goes the way of any other failure
// of that step.

#include <new>
#include <system_error>
#include <type_traits>

#include "core/result.h"

namespace kest {

// Whether the error is a thread that could not be started for lack of
// memory or of the resources a thread takes.
inline bool is_thread_start_failure(const std::system_error& e) noexcept {
  return e.code() == std::errc::resource_unavailable_try_again ||
         e.code() == std::errc::not_enough_memory;
}

// Runs `step`, which returns a Result, and returns its result, or
// KestError::out_of_memory when an allocation failed or a thread could not
// be started inside it. Every other exception (a broken invariant) passes.
template <typename F>
auto catch_out_of_memory(F&& step) -> std::invoke_result_t<F&> {
  try {
    return step();
  } catch (const std::bad_alloc&) {
    return KestError::out_of_memory();
  } catch (const std::system_error& e) {
    if (!is_thread_start_failure(e)) throw;
    return KestError::out_of_memory(e.code().value());
  }
}

}  // namespace kest
