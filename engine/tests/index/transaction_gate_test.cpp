#include "index/transaction_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace kest::index {
namespace {

using namespace std::chrono_literals;

// How long a thread that should be blocked is given to (wrongly) get past.
constexpr auto kBlockedFor = 100ms;

TEST(TransactionGate, IdleGatePassesAtOnce) {
  TransactionGate gate;
  EXPECT_TRUE(gate.wait_for_transaction().has_value());
  gate.end_transaction();  // harmless when idle
  EXPECT_FALSE(gate.held_by_this_thread());
  EXPECT_TRUE(gate.wait_for_transaction().has_value());
}

TEST(TransactionGate, OwnerIsRefusedInsteadOfWaitingForItself) {
  TransactionGate gate;
  ASSERT_TRUE(gate.begin_transaction().has_value());
  EXPECT_TRUE(gate.held_by_this_thread());
  for (Result<void> r : {gate.wait_for_transaction(), gate.begin_transaction()}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::TransactionActive);
  }
  gate.end_transaction();
  EXPECT_TRUE(gate.wait_for_transaction().has_value());
}

TEST(TransactionGate, OtherThreadsWaitUntilTheTransactionEnds) {
  TransactionGate gate;
  ASSERT_TRUE(gate.begin_transaction().has_value());
  std::atomic<bool> wrote{false};
  auto writer = std::async(std::launch::async, [&] {
    Result<void> r = gate.wait_for_transaction();
    wrote = true;
    return r.has_value();
  });
  std::this_thread::sleep_for(kBlockedFor);
  EXPECT_FALSE(wrote.load());
  gate.end_transaction();
  EXPECT_TRUE(writer.get());
}

TEST(TransactionGate, SecondTransactionBeginsAfterTheFirstEnds) {
  TransactionGate gate;
  ASSERT_TRUE(gate.begin_transaction().has_value());
  std::atomic<bool> began{false};
  std::promise<void> release;
  auto other = std::async(std::launch::async, [&] {
    if (!gate.begin_transaction()) return false;
    began = true;
    const bool owner = gate.held_by_this_thread();
    release.get_future().wait();
    gate.end_transaction();
    return owner;
  });
  std::this_thread::sleep_for(kBlockedFor);
  EXPECT_FALSE(began.load());
  gate.end_transaction();
  while (!began.load()) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(gate.held_by_this_thread());
  release.set_value();
  EXPECT_TRUE(other.get());
  EXPECT_TRUE(gate.wait_for_transaction().has_value());
}

// A waiter counts as blocked exactly while it cannot get past: the end of a
// transaction uncounts every waiter before it returns, and a waiter that
// loses the gate to a newly begun transaction counts again.
TEST(TransactionGate, BlockedThreadsCountsTheWaitersTheGateHolds) {
  TransactionGate gate;
  ASSERT_EQ(TransactionGate::blocked_threads(), 0u);
  ASSERT_TRUE(gate.begin_transaction().has_value());
  std::promise<void> began;
  std::promise<void> finish;
  auto holder = std::async(std::launch::async, [&] {
    if (!gate.begin_transaction()) return false;
    began.set_value();
    finish.get_future().wait();
    gate.end_transaction();
    return true;
  });
  std::vector<std::future<bool>> writers;
  for (int i = 0; i < 2; ++i) {
    writers.push_back(std::async(std::launch::async, [&] {
      return gate.wait_for_transaction().has_value();
    }));
  }
  // Every writer and the holder are blocked or passed, and the count settles.
  auto settles = [&](auto condition) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  };
  ASSERT_TRUE(settles([] { return TransactionGate::blocked_threads() == 3; }));
  gate.end_transaction();
  // The holder was uncounted by the end itself, whether it has run since or
  // not; only writers that lose the gate to it count again.
  EXPECT_LE(TransactionGate::blocked_threads(), writers.size());
  began.get_future().wait();
  // The holder has the gate: a writer got past before that, or waits for the
  // holder's end and counts again.
  EXPECT_TRUE(settles([&] {
    size_t passed = 0;
    for (std::future<bool>& writer : writers) {
      if (writer.wait_for(0s) == std::future_status::ready) ++passed;
    }
    return TransactionGate::blocked_threads() + passed == writers.size();
  }));
  finish.set_value();
  EXPECT_TRUE(holder.get());
  for (std::future<bool>& writer : writers) EXPECT_TRUE(writer.get());
  EXPECT_EQ(TransactionGate::blocked_threads(), 0u);
}

}  // namespace
}  // namespace kest::index
