#pragma once

// The process-wide worker pool: sized once (explicitly or on first use) and
// never resized. Worker threads never touch Python objects.

#include <cstddef>
#include <functional>

#include "core/result.h"

namespace kest::pool {

// Builds the pool with num_threads workers (0: one per available CPU).
// Fails with InvalidQuery "failed to set thread pool: ..." when the pool
// already exists.
Result<void> set_num_threads(size_t num_threads);

// Whether the pool has been built.
bool exists();

// The pool's worker count, building it with the default size if needed.
size_t num_threads();

// Runs task(i) for every i in [0, count) on the pool and waits for all of
// them. Tasks must not throw except for internal failures, which are
// re-thrown on the calling thread.
void parallel_for(size_t count, const std::function<void(size_t)>& task);

}  // namespace kest::pool
