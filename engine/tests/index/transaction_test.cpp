#include "index/transaction.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "index/index.h"
#include "index/index_test_util.h"
#include "index/transaction_gate.h"
#include "storage/file_io.h"
#include "support/test_support.h"

namespace kest::index {
namespace {

using namespace std::chrono_literals;

// How long a thread that should be blocked is given to (wrongly) get past.
constexpr auto kBlockedFor = 100ms;

using testing::doc;

json::Value numbered(int n, std::string_view extra = "") {
  return doc(R"({"_id":"d)" + std::to_string(n) + R"(","title":"number )" + std::to_string(n) +
             R"(","n":)" + std::to_string(n) + std::string(extra) + "}");
}

class TransactionTest : public ::testing::Test {
 protected:
  void SetUp() override { index_ = create(); }
  std::unique_ptr<Index> create(storage::FileIo* io = nullptr) {
    return testing::create_index(path_, testing::kTitleAndNumberBody, io);
  }
  bool found(int n) { return index_->get("d" + std::to_string(n)).value().has_value(); }
  uint64_t live_count() { return index_->reader_snapshot().value()->live_count(); }
  bool mapped(std::string_view field) {
    const json::Value mapping = index_->mapping_json();
    return mapping.at("mappings").at("properties").get_object().contains(field);
  }

  kest::testing::TempDir tmp_;
  std::string path_ = tmp_.file("index.kest");
  // Before index_: an index must go before the file calls it makes.
  std::vector<std::unique_ptr<storage::FaultInjectingFileIo>> ios_;
  std::unique_ptr<Index> index_;
};

TEST_F(TransactionTest, CleanEndCommitsOnceAndEverythingIsVisible) {
  ASSERT_TRUE(index_->add(numbered(0)).has_value());
  const uint64_t counter = index_->test_commit_counter();
  auto txn = Transaction::begin(*index_).value();
  for (int n = 1; n <= 3; ++n) ASSERT_TRUE(txn->add(numbered(n, R"(,"extra":"x")")).has_value());
  EXPECT_EQ(index_->buffered_doc_count(), 0u);  // kept in the transaction until the end
  ASSERT_TRUE(txn->commit().has_value());
  EXPECT_FALSE(txn->active());
  EXPECT_EQ(index_->test_commit_counter(), counter + 1);
  for (int n = 0; n <= 3; ++n) EXPECT_TRUE(found(n)) << n;
  EXPECT_TRUE(mapped("extra"));
  // Ended: a second commit or add is refused, a rollback does nothing.
  EXPECT_EQ(txn->commit().error().kind(), ErrorKind::InvalidQuery);
  EXPECT_EQ(txn->add(numbered(9)).error().kind(), ErrorKind::InvalidQuery);
  txn->rollback();
  EXPECT_EQ(index_->test_commit_counter(), counter + 1);
}

TEST_F(TransactionTest, EmptyCommitStillCountsAsACommit) {
  const uint64_t counter = index_->test_commit_counter();
  ASSERT_TRUE(Transaction::begin(*index_).value()->commit().has_value());
  EXPECT_EQ(index_->test_commit_counter(), counter + 1);
}

// The ways a transaction ends without committing: an explicit rollback (a
// block left by an exception) and dropping it while active.
TEST_F(TransactionTest, RolledBackOrDroppedTransactionLeavesNothingBehind) {
  ASSERT_TRUE(index_->add(numbered(0)).has_value());
  const uint64_t counter = index_->test_commit_counter();
  for (const bool drop : {false, true}) {
    SCOPED_TRACE(drop);
    auto txn = Transaction::begin(*index_).value();
    ASSERT_TRUE(txn->add(numbered(1, R"(,"extra":"x")")).has_value());
    ASSERT_TRUE(txn->add(numbered(2)).has_value());
    if (drop) {
      txn.reset();
    } else {
      txn->rollback();
      EXPECT_FALSE(txn->active());
    }
    EXPECT_EQ(index_->test_commit_counter(), counter);
    EXPECT_EQ(live_count(), 1u);
    // The gate is open again: another transaction begins at once.
    ASSERT_TRUE(Transaction::begin(*index_).has_value());
  }
  ASSERT_TRUE(index_->add(numbered(3)).has_value());
  EXPECT_TRUE(found(3));
  EXPECT_FALSE(found(1));
  EXPECT_FALSE(found(2));
  EXPECT_EQ(live_count(), 2u);
  EXPECT_FALSE(mapped("extra"));
}

// A refused document in the hand-over takes back everything the transaction
// had put into the writer, also the segments flushed for it at the memory
// budget, and the fields it added: the next commit stores none of it.
TEST_F(TransactionTest, FailedHandOverLeavesNothingForTheNextCommit) {
  ASSERT_TRUE(index_->add(numbered(0)).has_value());
  index_->set_memory_budget(0);  // every document is flushed into a segment
  auto txn = Transaction::begin(*index_).value();
  for (int n = 1; n <= 3; ++n) ASSERT_TRUE(txn->add(numbered(n, R"(,"extra":"x")")).has_value());
  ASSERT_TRUE(txn->add(doc(R"({"n":"not a number"})")).has_value());
  ASSERT_TRUE(txn->add(numbered(4)).has_value());
  const Result<void> committed = txn->commit();
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error().kind(), ErrorKind::InvalidValue);
  EXPECT_FALSE(txn->active());
  EXPECT_EQ(index_->buffered_doc_count(), 0u);

  ASSERT_TRUE(index_->add(numbered(5)).has_value());
  for (int n : {1, 2, 3, 4}) EXPECT_FALSE(found(n)) << n;
  EXPECT_TRUE(found(0));
  EXPECT_TRUE(found(5));
  EXPECT_EQ(live_count(), 2u);
  EXPECT_FALSE(mapped("extra"));
  auto reopened = Index::open(path_).value();
  EXPECT_EQ(reopened->reader_snapshot().value()->live_count(), 2u);
}

// A commit that fails at any file operation takes the transaction back as
// well; the index stays usable and a later commit stores none of it.
TEST_F(TransactionTest, FailedCommitLeavesNothingForTheNextCommit) {
  index_.reset();
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    index_.reset();
    std::filesystem::remove(path_);
    storage::FaultInjectingFileIo& io =
        *ios_.emplace_back(std::make_unique<storage::FaultInjectingFileIo>());
    index_ = create(&io);
    ASSERT_TRUE(index_->add(numbered(0)).has_value());
    index_->set_memory_budget(150);  // the third document flushes a segment
    auto txn = Transaction::begin(*index_).value();
    for (int d = 1; d <= 4; ++d) ASSERT_TRUE(txn->add(numbered(d, R"(,"extra":"x")")).has_value());
    io.test_fail_nth(n, storage::FaultInjectingFileIo::kWrite |
                            storage::FaultInjectingFileIo::kSync);
    const Result<void> committed = txn->commit();
    const bool fired = io.test_fired();
    io.test_disarm();
    ASSERT_TRUE(index_->add(numbered(5)).has_value());
    const uint64_t expected = committed ? 6 : 2;
    EXPECT_EQ(live_count(), expected);
    for (int d = 1; d <= 4; ++d) EXPECT_EQ(found(d), committed.has_value()) << d;
    EXPECT_EQ(Index::open(path_).value()->reader_snapshot().value()->live_count(), expected);
    if (committed && !fired) break;
    ASSERT_LT(n, 100u) << "the commit never succeeded";
  }
}

TEST_F(TransactionTest, WritesOnTheTransactionsThreadAreRefused) {
  ASSERT_TRUE(index_->add(numbered(0)).has_value());
  auto txn = Transaction::begin(*index_).value();
  const std::vector<json::Value> docs{numbered(1)};
  const ErrorKind kinds[] = {
      index_->add(numbered(1)).error().kind(),
      index_->bulk(docs).error().kind(),
      index_->delete_by_id("d0").error().kind(),
      index_->update("d0", doc(R"({"n":5})")).error().kind(),
      Transaction::begin(*index_).error().kind(),
  };
  for (ErrorKind kind : kinds) EXPECT_EQ(kind, ErrorKind::TransactionActive);
  // Reads and forced merges pass the gate.
  EXPECT_TRUE(found(0));
  EXPECT_TRUE(index_->force_merge(1).has_value());
  ASSERT_TRUE(txn->add(numbered(2)).has_value());
  ASSERT_TRUE(txn->commit().has_value());
  EXPECT_TRUE(found(2));
  EXPECT_FALSE(found(1));
}

// One thread in a transaction, another calling add: the add waits for the
// transaction's end, and both finish.
TEST_F(TransactionTest, AnotherThreadsWriteWaitsForTheEnd) {
  auto txn = Transaction::begin(*index_).value();
  ASSERT_TRUE(txn->add(numbered(1)).has_value());
  std::atomic<bool> added{false};
  std::future<Result<void>> writer = std::async(std::launch::async, [&] {
    Result<void> r = index_->add(numbered(2));
    added = true;
    return r;
  });
  std::this_thread::sleep_for(kBlockedFor);
  EXPECT_FALSE(added.load());
  ASSERT_TRUE(txn->commit().has_value());
  ASSERT_TRUE(writer.get().has_value());
  EXPECT_TRUE(found(1));
  EXPECT_TRUE(found(2));
}

TEST_F(TransactionTest, SecondTransactionBeginsWhenTheFirstEnds) {
  auto first = Transaction::begin(*index_).value();
  std::atomic<bool> begun{false};
  std::future<void> other = std::async(std::launch::async, [&] {
    auto second = Transaction::begin(*index_).value();
    begun = true;
    ASSERT_TRUE(second->add(numbered(2)).has_value());
    ASSERT_TRUE(second->commit().has_value());
  });
  std::this_thread::sleep_for(kBlockedFor);
  EXPECT_FALSE(begun.load());
  ASSERT_TRUE(first->add(numbered(1)).has_value());
  ASSERT_TRUE(first->commit().has_value());
  other.get();
  EXPECT_TRUE(found(1));
  EXPECT_TRUE(found(2));
}

// A transaction dropped on another thread than its own still ends.
TEST_F(TransactionTest, DroppedOnAnotherThreadReleasesTheGate) {
  auto txn = Transaction::begin(*index_).value();
  ASSERT_TRUE(txn->add(numbered(1)).has_value());
  std::thread([&txn] { txn.reset(); }).join();
  ASSERT_TRUE(index_->add(numbered(2)).has_value());
  EXPECT_FALSE(found(1));
  EXPECT_TRUE(found(2));
}

TEST(TransactionGateTicket, StaleReleaseNeverEndsAnotherTransaction) {
  TransactionGate gate;
  const uint64_t first = gate.acquire().value();
  gate.release(first);
  EXPECT_FALSE(gate.held_by_this_thread());
  const uint64_t second = gate.acquire().value();
  EXPECT_NE(first, second);
  gate.release(first);  // ended already: must not open the second's gate
  EXPECT_TRUE(gate.held_by_this_thread());
  std::future<void> waiter =
      std::async(std::launch::async, [&] { ASSERT_TRUE(gate.wait_for_transaction().has_value()); });
  EXPECT_EQ(waiter.wait_for(kBlockedFor), std::future_status::timeout);
  std::thread([&] { gate.release(second); }).join();  // any thread may end it
  waiter.get();
  EXPECT_FALSE(gate.held_by_this_thread());
}

}  // namespace
}  // namespace kest::index
