#pragma once

// Shared and exclusive borrows of one object's contents for the length of a
// call.
//
// Calls hold the interpreter lock, but Python code can run in the middle of
// one (a mapping's keys() during conversion) and call back into the same
// object, and a call that waits with the lock released lets other threads
// in. A borrow makes such overlap an error instead of a data race.

#include <cstdint>
#include <optional>

#include "binding/python.h"

namespace kest::python::binding {

class BorrowFlag {
 public:
  // Releases its borrow when destroyed (with the interpreter lock held).
  class Guard {
   public:
    Guard(Guard&& other) noexcept : flag_(other.flag_) { other.flag_ = nullptr; }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (flag_ != nullptr) flag_->release();
    }

   private:
    friend class BorrowFlag;
    explicit Guard(BorrowFlag* flag) : flag_(flag) {}
    BorrowFlag* flag_;
  };

  // For reading calls. nullopt with RuntimeError "Already mutably borrowed"
  // while an exclusive borrow is held.
  std::optional<Guard> borrow_shared();
  // For calls that change the object. nullopt with RuntimeError "Already
  // borrowed" while any borrow is held.
  std::optional<Guard> borrow_exclusive();

 private:
  void release();

  static constexpr int64_t kExclusive = -1;
  int64_t state_ = 0;  // number of shared borrows, or kExclusive
};

}  // namespace kest::python::binding
