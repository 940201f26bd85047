#pragma once

// Whether a shared object may be written in place because no one else holds
// it any more. The holder count alone does not say so safely: use_count is a
// relaxed load, so seeing the last other holder gone does not order the
// writes that follow after that holder's reads of the object.

#include <memory>

namespace kest::vector {

// True when `p` is its object's only holder, every other holder's use of the
// object then happening before what the caller does after. REQUIRES: no
// other thread can take a new reference meanwhile (whatever hands the object
// out is the caller's, or never hands it out again).
template <typename T>
bool held_alone(const std::shared_ptr<T>& p) {
  if (p.use_count() != 1) return false;
  // Dropping a copy is an acquire-release decrement of the count, which
  // reads what the last other holder's decrement (a release) left: that
  // holder's reads are then ordered before this thread's next writes. An
  // acquire fence after the load would order them as well, but
  // ThreadSanitizer (GCC 12's) does not see fences and would report every
  // write in place.
  { const std::shared_ptr<T> probe = p; }
  return true;
}

}  // namespace kest::vector
