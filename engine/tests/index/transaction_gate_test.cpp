#include "index/transaction_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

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

}  // namespace
}  // namespace kest::index
