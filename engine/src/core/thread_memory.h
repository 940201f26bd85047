#pragma once

// What the C library allocates for a thread behind the engine's back, made
// at a point where failing can be answered.
//
// A shared library's thread-local storage (the C++ runtime's exception
// state, touched by a thread's first throw or catch; that of the other
// libraries the engine calls) is allocated at the thread's first touch of
// it, and when memory has run out then, the C library ends the process. In
// a thread whose first call comes when memory is short, that first touch
// is the std::bad_alloc the engine throws to report it. Every thread that
// runs engine code therefore asks thread_memory_ready() first: the calls
// from Python at their entry, the worker pool's threads before they take
// work.

namespace kest {

// Whether the calling thread has that storage. The first call on a thread
// makes it, after making sure the C library's allocator can serve the
// thread (it can fail to set up for a new thread when memory is short),
// and answers false, making nothing, when it cannot: the caller reports
// out of memory and the next call tries again. Cheap once it answered true.
bool thread_memory_ready() noexcept;

// Test hook: the next call that would make a thread's storage answers false
// instead, as when memory has run out.
void test_fail_next_thread_memory() noexcept;

}  // namespace kest
