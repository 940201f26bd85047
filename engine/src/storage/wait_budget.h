#pragma once

// How long a writer may still wait for other processes.
//
// One write may wait for another process several times: for the write lock,
// then at its commit until the other processes have closed the file, and
// again at the commit of each merge that follows. Its time limit (the write
// timeout) bounds these waits together, so the lock asks the budget how long
// a wait may last when it begins and tells it when the wait begins and ends.
// A writer shared by the handles of a process (index/write_turns.h) counts
// its waits where the writes queued behind it can see them: they wait for
// the same process.

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "storage/duration.h"

namespace kest::storage {

// What a wait for another process waits for.
enum class WaitFor : uint8_t {
  WriteLock,   // another writer holds the write lock
  FileClosed,  // a commit waits until every other process has closed the file
};

using WaitClock = std::chrono::steady_clock;

// `d` as a span of the monotonic clock, cut to kMaxWaitSeconds.
inline WaitClock::duration to_wait(Duration d) {
  if (d.seconds >= kMaxWaitSeconds) return std::chrono::seconds(kMaxWaitSeconds);
  return std::chrono::seconds(static_cast<int64_t>(d.seconds)) +
         std::chrono::nanoseconds(static_cast<int64_t>(d.nanos));
}

class WaitBudget {
 public:
  WaitBudget() = default;
  virtual ~WaitBudget() = default;
  WaitBudget(const WaitBudget&) = delete;
  WaitBudget& operator=(const WaitBudget&) = delete;

  // The whole limit, as the messages of a wait that ran out name it.
  virtual Duration limit() const = 0;
  // What is left of it now; zero when it ran out (a wait then tries once).
  virtual WaitClock::duration remaining() = 0;
  // A wait for another process begins (a lock was found held) and ends.
  virtual void begin_wait(WaitFor what) = 0;
  virtual void end_wait() = 0;
};

// A budget of its own, run down only by the waits it is handed to.
class FixedWaitBudget final : public WaitBudget {
 public:
  explicit FixedWaitBudget(Duration limit) : limit_(limit), left_(to_wait(limit)) {}

  Duration limit() const override { return limit_; }
  WaitClock::duration remaining() override { return left_; }
  void begin_wait(WaitFor) override { since_ = WaitClock::now(); }
  void end_wait() override { left_ -= std::min(left_, WaitClock::now() - since_); }

 private:
  const Duration limit_;
  WaitClock::duration left_;
  WaitClock::time_point since_;
};

}  // namespace kest::storage
