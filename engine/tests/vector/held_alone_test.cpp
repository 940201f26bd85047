// A list shared with readers that take it under a lock and drop it outside:
// the writer appends in place (reallocating it) once every reader let go,
// and that write must be ordered after the readers' reads
// (ThreadSanitizer builds report it otherwise). Between dropping the list
// and taking the next one a reader releases nothing the writer acquires, so
// that nothing but the list's count orders its reads before the write.

#include "vector/kernels/held_alone.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kest::vector {
namespace {

TEST(HeldAlone, AListDroppedByItsReadersIsWrittenInPlaceAfterTheirReads) {
  constexpr size_t kReaders = 3;
  constexpr uint64_t kRounds = 4000;
  std::mutex mu;
  auto list = std::make_shared<std::vector<uint64_t>>();
  std::atomic<uint64_t> written{0};
  uint64_t copies = 0;
  std::vector<std::thread> readers;
  for (size_t r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      for (uint64_t seen = 0; seen < kRounds;) {
        if (written.load(std::memory_order_acquire) == seen) {
          std::this_thread::yield();
          continue;
        }
        std::shared_ptr<const std::vector<uint64_t>> held;
        {
          std::lock_guard lock(mu);
          held = list;
        }
        seen = held->size();
        uint64_t sum = 0;
        for (uint64_t x : *held) sum += x;
        EXPECT_EQ(sum, seen * (seen - 1) / 2);
      }
    });
  }
  for (uint64_t i = 0; i < kRounds; ++i) {
    {
      std::lock_guard lock(mu);
      if (!held_alone(list)) {
        list = std::make_shared<std::vector<uint64_t>>(*list);
        ++copies;
      }
      list->push_back(i);
    }
    written.store(i + 1, std::memory_order_release);
  }
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(list->size(), kRounds);
  // Not every write found a reader holding the list.
  EXPECT_LT(copies, kRounds);
  const std::shared_ptr<std::vector<uint64_t>> other = list;
  EXPECT_FALSE(held_alone(list));
}

}  // namespace
}  // namespace kest::vector
