#pragma once

// A reader-writer lock of one 32-bit word for the node lists of a graph
// being linked: its critical sections copy or rewrite a few dozen ordinals,
// far shorter than a sleep and wake-up, so waiting spins (and yields to the
// scheduler when the holder seems to be descheduled).

#include <atomic>
#include <cstdint>
#include <thread>

namespace kest::vector {

class SpinSharedMutex {
 public:
  void lock_shared() {
    for (unsigned spins = 0;; ++spins) {
      uint32_t s = state_.load(std::memory_order_relaxed);
      if ((s & kWriter) == 0 &&
          state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        return;
      }
      pause(spins);
    }
  }
  void unlock_shared() { state_.fetch_sub(1, std::memory_order_release); }
  void lock() {
    for (unsigned spins = 0;; ++spins) {
      uint32_t s = 0;
      if (state_.compare_exchange_weak(s, kWriter, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        return;
      }
      pause(spins);
    }
  }
  void unlock() { state_.store(0, std::memory_order_release); }

 private:
  static constexpr uint32_t kWriter = uint32_t{1} << 31;

  static void pause(unsigned spins) {
    if (spins % 64 == 63) {
      std::this_thread::yield();
      return;
    }
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  std::atomic<uint32_t> state_{0};
};

}  // namespace kest::vector
