#pragma once

#include <stdexcept>
#include <string>

namespace kest {

// A broken invariant: a bug, never a consequence of input. The Python layer
// turns it into a BaseException-derived exception and the process goes on.
class InternalError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

[[noreturn]] void check_failed(const char* condition, const char* file, int line,
                               const std::string& detail = {});

}  // namespace kest

// Input (from disk or a caller) never reaches a KEST_CHECK: it is validated
// and reported as a Result. A check that fires is a bug.
#define KEST_CHECK(cond)                                                   \
  do {                                                                     \
    if (!(cond)) [[unlikely]] ::kest::check_failed(#cond, __FILE__, __LINE__); \
  } while (false)

#define KEST_CHECK_MSG(cond, detail)                                                 \
  do {                                                                               \
    if (!(cond)) [[unlikely]] ::kest::check_failed(#cond, __FILE__, __LINE__, (detail)); \
  } while (false)

#if defined(__GNUC__)
#define KEST_ALWAYS_INLINE inline __attribute__((always_inline))
#define KEST_NOINLINE __attribute__((noinline))
// For lambdas, between the parameter list and the body.
#define KEST_INLINE_LAMBDA __attribute__((always_inline))
// For a hot out-of-line function: starts it on a cache line, so that where
// its loops fall does not move with unrelated code linked before it.
#define KEST_LINE_ALIGNED __attribute__((aligned(64)))
#else
#define KEST_ALWAYS_INLINE inline
#define KEST_NOINLINE
#define KEST_INLINE_LAMBDA
#define KEST_LINE_ALIGNED
#endif
