// Writes that fail, writes through handles with an old view of the file, and
// refreshes that race: what each leaves behind.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "index/index.h"
#include "index/index_test_util.h"
#include "storage/file_io.h"
#include "storage/storage_test_util.h"
#include "support/test_support.h"

namespace kest::index {
namespace {

using testing::create_index;
using testing::doc;
using testing::text;

using storage::testing::Pipe;
using storage::testing::spawn;
using storage::testing::wait_exit_code;

json::Value id_query(std::string_view id) {
  json::Object term;
  term.emplace("_id", id);
  json::Object query;
  query.emplace("term", std::move(term));
  return json::Value(std::move(query));
}

class WriteFaultsTest : public ::testing::Test {
 protected:
  std::unique_ptr<Index> create(storage::FileIo* io = nullptr) {
    return create_index(path_, testing::kTitleAndNumberBody, io);
  }
  std::unique_ptr<Index> open() {
    auto opened = Index::open(path_);
    EXPECT_TRUE(opened.has_value()) << opened.error().display();
    return std::move(opened).value();
  }
  // Live documents with that _id.
  static uint64_t copies(Index& index, std::string_view id) {
    return index.count(id_query(id)).value();
  }
  static uint64_t live_count(Index& index) { return index.reader_snapshot().value()->live_count(); }
  static std::string get_text(Index& index, std::string_view id) {
    auto got = index.get(id).value();
    return got ? text(*got) : "none";
  }

  kest::testing::TempDir tmp_;
  std::string path_ = tmp_.file("index.kest");
};

// ---------------------------------------------------------------------------
// A failed add, bulk or update leaves nothing of itself in the writer

// A write and what the index holds once it succeeded. Every write starts on
// an index holding "u" ({"_id":"u","n":1}) only.
struct WriteCase {
  const char* name;
  std::function<Result<void>(Index&)> write;
  std::vector<std::string> ids;  // each exactly once once the write succeeded
  uint64_t live;                 // live documents then
  const char* u_after;           // "u" then
};

std::vector<WriteCase> write_cases() {
  auto bulk = [](Index& index) -> Result<void> {
    std::vector<json::Value> docs;
    for (int i = 0; i < 6; ++i) {
      docs.push_back(doc(R"({"_id":"b)" + std::to_string(i) + R"(","title":"some words"})"));
    }
    // A budget the documents pass twice: the call flushes segments itself.
    index.set_memory_budget(100);
    Result<json::Value> out = index.bulk(docs);
    index.set_memory_budget(writer::kDefaultMemoryBudget);
    if (!out) return std::move(out).error();
    return ok();
  };
  auto update = [](Index& index) -> Result<void> {
    KEST_ASSIGN_OR_RETURN(bool found, index.update("u", doc(R"({"n":2})")));
    if (!found) return KestError::invalid_value("u not found");
    return ok();
  };
  const char* u = R"({"_id":"u","n":1})";
  return {
      {"add", [](Index& index) { return index.add(doc(R"({"_id":"a","title":"x"})")); },
       {"a"}, 2, u},
      {"bulk", bulk, {"b0", "b1", "b2", "b3", "b4", "b5"}, 7, u},
      {"update", update, {"u"}, 1, R"({"_id":"u","n":2})"},
  };
}

// Every file write or sync of the write fails in turn. A write that fails
// leaves the index as it was, the next unrelated write commits nothing of
// it, and retrying it stores its documents exactly once.
TEST_F(WriteFaultsTest, WriteFailingAtAnyFileCallLeavesNothingAndItsRetryStoresItOnce) {
  for (const WriteCase& c : write_cases()) {
    SCOPED_TRACE(c.name);
    for (uint64_t n = 1;; ++n) {
      SCOPED_TRACE(n);
      std::filesystem::remove(path_);
      storage::FaultInjectingFileIo io;
      auto index = create(&io);
      ASSERT_TRUE(index->add(doc(R"({"_id":"u","n":1})")).has_value());
      io.test_fail_nth(n, storage::FaultInjectingFileIo::kWrite |
                              storage::FaultInjectingFileIo::kSync);
      const Result<void> written = c.write(*index);
      const bool fired = io.test_fired();
      io.test_disarm();
      if (!written) {
        EXPECT_EQ(index->buffered_doc_count(), 0u);
        ASSERT_TRUE(index->add(doc(R"({"_id":"later"})")).has_value());
        EXPECT_EQ(live_count(*index), 2u);
        EXPECT_EQ(get_text(*index, "u"), R"({"_id":"u","n":1})");
        for (const std::string& id : c.ids) {
          if (id != "u") {
            EXPECT_EQ(copies(*index, id), 0u) << id;
          }
        }
        const Result<void> retried = c.write(*index);
        ASSERT_TRUE(retried.has_value()) << retried.error().display();
      } else {
        ASSERT_TRUE(index->add(doc(R"({"_id":"later"})")).has_value());
      }
      EXPECT_EQ(live_count(*index), c.live + 1);
      for (const std::string& id : c.ids) EXPECT_EQ(copies(*index, id), 1u) << id;
      EXPECT_EQ(get_text(*index, "u"), c.u_after);
      auto reopened = open();
      EXPECT_EQ(live_count(*reopened), c.live + 1);
      if (written && !fired) break;
      ASSERT_LT(n, 200u) << "the write never succeeded";
    }
  }
}

// Another process holds the write lock past the write timeout: each write
// fails for the lock, and once the lock is free the same calls store each
// document once.
TEST_F(WriteFaultsTest, WriteRefusedForTheLockLeavesNothingAndItsRetryStoresItOnce) {
  {
    auto index = create();
    ASSERT_TRUE(index->add(doc(R"({"_id":"u","n":1})")).has_value());
  }
  Pipe locked, release;
  const pid_t child = spawn([&] {
    auto dir = storage::SingleFileDirectory::open(path_);
    if (!dir || !(*dir)->refresh_committed()) return 1;
    locked.signal();
    release.wait();
    return 0;
  });
  ASSERT_TRUE(locked.wait());
  auto index = open();
  index->set_write_timeout(storage::Duration{0, 20'000'000});
  const std::vector<WriteCase> cases = write_cases();
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<void> refused = c.write(*index);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().display().find("another writer holds the lock"), std::string::npos)
        << refused.error().display();
    EXPECT_EQ(index->buffered_doc_count(), 0u);
  }
  release.signal();
  EXPECT_EQ(wait_exit_code(child), 0);
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.write(*index).has_value());
  }
  EXPECT_EQ(live_count(*index), 8u);  // u, a and b0 to b5
  for (const WriteCase& c : cases) {
    for (const std::string& id : c.ids) EXPECT_EQ(copies(*index, id), 1u) << id;
  }
  EXPECT_EQ(get_text(*index, "u"), R"({"_id":"u","n":2})");
}

// ---------------------------------------------------------------------------
// Writes find their documents in the file's latest commit

// Two handles of one process. B read the index before A changed it; B's
// write must act on A's version of the document, not on its own old view.
TEST_F(WriteFaultsTest, WritesThroughAHandleWithAnOldViewActOnTheLatestCommit) {
  struct Case {
    const char* name;
    std::function<void(Index&)> by_a;
    std::function<Result<uint64_t>(Index&)> by_b;
    uint64_t b_result;
    const char* u_after;
    uint64_t live_after;
  };
  auto update_u = [](std::string_view partial) {
    return [partial](Index& x) -> Result<uint64_t> {
      KEST_ASSIGN_OR_RETURN(bool found, x.update("u", doc(partial)));
      return found ? 1 : 0;
    };
  };
  auto delete_u = [](Index& x) -> Result<uint64_t> {
    KEST_ASSIGN_OR_RETURN(bool found, x.delete_by_id("u"));
    return found ? 1 : 0;
  };
  auto delete_all = [](Index& x) { return x.delete_by_query(doc(R"({"match_all":{}})")); };
  const Case cases[] = {
      // B's change lands on A's version: one live copy holding both.
      {"update after update", [](Index& a) { ASSERT_TRUE(a.update("u", doc(R"({"n":2})")).value()); },
       update_u(R"({"title":"b"})"), 1, R"({"_id":"u","n":2,"title":"b"})", 2},
      // A deleted it: B finds nothing, and says so.
      {"update after delete", [](Index& a) { ASSERT_TRUE(a.delete_by_id("u").value()); },
       update_u(R"({"title":"b"})"), 0, "none", 1},
      {"delete after delete", [](Index& a) { ASSERT_TRUE(a.delete_by_id("u").value()); },
       delete_u, 0, "none", 1},
      // A's merge replaced the segments B's view lists.
      {"delete_by_query after a merge",
       [](Index& a) {
         ASSERT_TRUE(a.add(doc(R"({"_id":"w"})")).has_value());
         ASSERT_TRUE(a.force_merge(1).has_value());
       },
       delete_all, 3, "none", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path_);
    {
      auto index = create();
      ASSERT_TRUE(index->add(doc(R"({"_id":"u","n":1})")).has_value());
      ASSERT_TRUE(index->add(doc(R"({"_id":"v"})")).has_value());
    }
    auto a = open();
    auto b = open();
    EXPECT_EQ(get_text(*b, "u"), R"({"_id":"u","n":1})");  // B's view
    c.by_a(*a);
    Result<uint64_t> result = c.by_b(*b);
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(*result, c.b_result);
    auto reopened = open();
    EXPECT_EQ(get_text(*reopened, "u"), c.u_after);
    EXPECT_LE(copies(*reopened, "u"), 1u);
    EXPECT_EQ(live_count(*reopened), c.live_after);
  }
}

// A write that takes the lock to look for its document and finds nothing
// gives the lock back: another handle writes at once.
TEST_F(WriteFaultsTest, WriteThatFindsNothingGivesTheLockBack) {
  create().reset();
  auto a = open();
  auto b = open();
  b->set_write_timeout(storage::Duration{0, 0});
  const uint64_t counter = a->test_commit_counter();
  EXPECT_FALSE(a->delete_by_id("missing").value());
  ASSERT_TRUE(b->add(doc(R"({"_id":"one"})")).has_value());
  EXPECT_FALSE(a->update("missing", doc("{}")).value());
  ASSERT_TRUE(b->add(doc(R"({"_id":"two"})")).has_value());
  EXPECT_EQ(a->delete_by_query(doc(R"({"term":{"_id":"missing"}})")).value(), 0u);
  ASSERT_TRUE(b->add(doc(R"({"_id":"three"})")).has_value());
  EXPECT_EQ(a->test_commit_counter(), counter);  // nothing committed
}

// ---------------------------------------------------------------------------
// A refresh never installs an older snapshot

// A search builds its snapshot of the first commit and is held before it
// installs it; meanwhile the handle commits again, merges, and a second
// search installs a snapshot of the newer commit. The held snapshot is then
// older than the installed one and must not replace it: a delete by query
// of this handle would otherwise find documents of segments the merge
// removed.
TEST_F(WriteFaultsTest, LateRefreshDoesNotReplaceANewerSnapshot) {
  auto index = create();
  ASSERT_TRUE(index->add(doc(R"({"_id":"1"})")).has_value());
  std::promise<void> reached, go;
  std::shared_future<void> go_signal = go.get_future().share();
  std::atomic<int> calls{0};
  index->test_set_before_refresh([&] {
    if (++calls != 1) return;
    reached.set_value();
    go_signal.wait();
  });
  auto late = std::async(std::launch::async, [&] { return index->count(doc(R"({"match_all":{}})")); });
  reached.get_future().wait();

  ASSERT_TRUE(index->add(doc(R"({"_id":"2"})")).has_value());
  ASSERT_TRUE(index->force_merge(1).has_value());
  EXPECT_EQ(index->count(doc(R"({"match_all":{}})")).value(), 2u);
  const std::shared_ptr<const ReaderSnapshot> newer = index->test_installed_snapshot();

  go.set_value();
  EXPECT_EQ(late.get().value(), 2u);  // answered from the newer snapshot it found
  EXPECT_EQ(index->test_installed_snapshot(), newer);
  EXPECT_EQ(index->delete_by_query(doc(R"({"match_all":{}})")).value(), 2u);
  EXPECT_EQ(live_count(*index), 0u);
}

}  // namespace
}  // namespace kest::index
