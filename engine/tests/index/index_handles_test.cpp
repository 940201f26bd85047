// Several handles of one file in one process. They share the file's writer,
// so a write through one never acts on a segment list, deletion positions,
// vector ordinals or a lock that another made stale; each handle reads what
// it committed; and a call that fails leaves the write lock and the
// deletion marks as it found them.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "deletion/deletion_map.h"
#include "index/index.h"
#include "index/index_test_util.h"
#include "index/writer_core.h"
#include "mapping/mapping_json.h"
#include "storage/single_file_directory.h"
#include "storage/storage_test_util.h"
#include "support/test_support.h"
#include "writer/index_writer.h"
#include "writer/user_metadata.h"

// A namespace of its own: the unity build compiles this file with others
// whose helpers have the same names.
namespace kest::index::handles_test {
namespace {

using testing::doc;
using testing::text;

using storage::testing::Pipe;
using storage::testing::spawn;
using storage::testing::wait_exit_code;

constexpr std::string_view kVectorBody =
    R"({"mappings":{"properties":{"t":{"type":"text"},"n":{"type":"long"},)"
    R"("g":{"type":"geo_point"},"v":{"type":"dense_vector","dims":4}}}})";
constexpr std::string_view kPlainBody =
    R"({"mappings":{"properties":{"t":{"type":"text"},"n":{"type":"long"}}}})";

std::string vector_text(uint64_t i) {
  const double a = 0.61 * static_cast<double>(i) + 0.2;
  return "[" + std::to_string(std::cos(a)) + "," + std::to_string(std::sin(a)) + "," +
         std::to_string(0.3 + 0.05 * static_cast<double>(i % 7)) + "," +
         (i % 2 ? "1.0" : "-1.0") + "]";
}

std::string doc_text(std::string_view id, uint64_t n, bool with_vector) {
  std::string out = R"({"_id":")" + std::string(id) + R"(","t":"word","n":)" + std::to_string(n);
  if (with_vector) out += R"(,"v":)" + vector_text(n);
  return out + "}";
}

// Another process with the index open until close(): a commit here waits
// for it to close the file, up to the write timeout.
class OpenElsewhere {
 public:
  explicit OpenElsewhere(const std::string& path) {
    child_ = spawn([&] {
      auto other = Index::open(path);
      if (!other) return 1;
      opened_.signal();
      release_.wait();
      return 0;
    });
    EXPECT_TRUE(opened_.wait());
  }
  // The child's exit code.
  int close() {
    release_.signal();
    return wait_exit_code(child_);
  }

 private:
  Pipe opened_, release_;
  pid_t child_ = 0;
};

class IndexHandlesTest : public ::testing::Test {
 protected:
  std::unique_ptr<Index> create(std::string_view body) {
    return testing::create_index(path_, body);
  }
  std::unique_ptr<Index> open() {
    auto opened = Index::open(path_);
    EXPECT_TRUE(opened.has_value()) << opened.error().display();
    return opened ? std::move(opened).value() : nullptr;
  }
  static void bulk(Index& index, const std::vector<std::string>& ids, uint64_t first_n,
                   bool with_vector) {
    std::vector<json::Value> docs;
    for (size_t i = 0; i < ids.size(); ++i) {
      docs.push_back(doc(doc_text(ids[i], first_n + i, with_vector)));
    }
    Result<json::Value> done = index.bulk(docs);
    ASSERT_TRUE(done.has_value()) << done.error().display();
  }
  // The hits' ids of a search request, sorted, each as often as it is hit.
  static std::vector<std::string> hit_ids(Index& index, const std::string& request) {
    auto found = index.search(doc(request), 10);
    EXPECT_TRUE(found.has_value()) << found.error().display();
    std::vector<std::string> out;
    if (!found) return out;
    for (size_t i = 0; i < found->hits().size(); ++i) {
      out.emplace_back(found->hit(i).id().value().value());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Every live document.
  static std::vector<std::string> ids(Index& index) {
    return hit_ids(index, R"({"query":{"match_all":{}},"size":10000,"_source":false})");
  }
  static std::vector<std::string> knn_ids(Index& index, uint64_t k) {
    return hit_ids(index, R"({"query":{"knn":{"field":"v","query_vector":)" + vector_text(5) +
                              R"(,"k":)" + std::to_string(k) + R"(,"num_candidates":)" +
                              std::to_string(k) + R"(}},"size":)" + std::to_string(k) + "}");
  }
  static std::string source(Index& index, std::string_view id) {
    auto got = index.get(id);
    EXPECT_TRUE(got.has_value()) << got.error().display();
    return got && *got ? text(**got) : "none";
  }

  kest::testing::TempDir tmp_;
  std::string path_ = tmp_.file("index.kest");
};

std::vector<std::string> names(std::string_view prefix, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(std::string(prefix) + std::to_string(i));
  return out;
}

// The sequence that lost c0: b's update marked a position of a segment list
// that a's merge and c's segment had changed since.
TEST_F(IndexHandlesTest, UpdateThroughOneHandleDeletesOnlyItsDocument) {
  for (const bool with_vector : {false, true}) {
    SCOPED_TRACE(with_vector);
    std::filesystem::remove(path_);
    auto h0 = create(with_vector ? kVectorBody : kPlainBody);
    auto h1 = open();
    auto h2 = open();
    EXPECT_TRUE(h0->test_shares_writer_with(*h1));
    EXPECT_TRUE(h1->test_shares_writer_with(*h2));
    bulk(*h1, names("b", 5), 0, with_vector);
    ASSERT_TRUE(h1->update("b0", doc(R"({"n":100})")).value());
    bulk(*h0, names("a", 5), 10, with_vector);
    ASSERT_TRUE(h0->force_merge(1).has_value());
    bulk(*h2, names("c", 5), 20, with_vector);
    ASSERT_TRUE(h1->update("a4", doc(R"({"n":44})")).value());

    std::vector<std::string> all = names("a", 5);
    for (const auto& more : {names("b", 5), names("c", 5)}) {
      all.insert(all.end(), more.begin(), more.end());
    }
    std::sort(all.begin(), all.end());
    EXPECT_EQ(ids(*h1), all);
    auto reopened = open();
    EXPECT_EQ(ids(*reopened), all);
    if (with_vector) {
      EXPECT_EQ(knn_ids(*reopened, 15), all);
    }
  }
}

// Two handles updating vectors in turn left vectors of deleted documents
// without tombstones (knn came back short, and every merge was refused).
TEST_F(IndexHandlesTest, VectorUpdatesThroughTwoHandlesKeepEveryVectorAndMerge) {
  auto h1 = create(kVectorBody);
  auto h2 = open();
  bulk(*h1, names("d", 30), 0, true);
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(h2->update("d1", doc(R"({"n":)" + std::to_string(round) + "}")).value());
  }
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(h1->update("d2", doc(R"({"v":)" + vector_text(static_cast<uint64_t>(70 + round)) + "}")).value());
  }
  std::vector<std::string> all = names("d", 30);
  std::sort(all.begin(), all.end());
  auto fresh = open();
  EXPECT_EQ(knn_ids(*fresh, 30), all);
  EXPECT_EQ(h1->test_vector_counts("v"), (std::pair<uint64_t, uint64_t>{34, 4}));
  for (Index* handle : {h1.get(), h2.get(), fresh.get()}) {
    const Result<void> merged = handle->force_merge(1);
    ASSERT_TRUE(merged.has_value()) << merged.error().display();
    EXPECT_EQ(knn_ids(*handle, 30), all);
  }
}

// A file whose vector tombstones fell behind its deletions (as two writers
// of one process could leave it) is repaired: its deleted documents'
// vectors are tombstoned when the writer loads it, the next commit stores
// that, and merges work again.
TEST_F(IndexHandlesTest, FileWhoseVectorTombstonesFellBehindItsDeletionsIsRepaired) {
  {
    auto index = create(kVectorBody);
    bulk(*index, names("d", 10), 0, true);
  }
  {
    // A writer that marks documents deleted without touching their vectors.
    auto dir = storage::SingleFileDirectory::open(path_);
    ASSERT_TRUE(dir.has_value()) << dir.error().display();
    writer::UserMetadata persisted = writer::parse_user_metadata((*dir)->user_metadata()).value();
    ASSERT_TRUE(persisted.mapping.ensure_id_field().has_value());
    const SegmentId segment = (*dir)->segments().at(0).id;
    writer::IndexWriter raw(std::move(dir).value(), persisted.mapping,
                            std::make_shared<const analysis::AnalyzerRegistry>());
    deletion::DeletionMap deletions = persisted.deletions;
    deletions.mark_range(segment, 3, 5);
    raw.load_deletions(std::move(deletions));
    ASSERT_TRUE(raw.load_vector_indexes().has_value());
    ASSERT_TRUE(raw.commit().has_value());
  }
  auto index = open();
  std::vector<std::string> live = names("d", 10);
  live.erase(live.begin() + 3, live.begin() + 5);
  EXPECT_EQ(index->test_vector_counts("v"), (std::pair<uint64_t, uint64_t>{10, 2}));
  EXPECT_EQ(knn_ids(*index, 8), live);
  ASSERT_TRUE(index->add(doc(doc_text("e", 50, true))).has_value());
  const Result<void> merged = index->force_merge(1);
  ASSERT_TRUE(merged.has_value()) << merged.error().display();
  live.push_back("e");
  EXPECT_EQ(knn_ids(*index, 9), live);
  index.reset();
  auto reopened = open();
  EXPECT_EQ(knn_ids(*reopened, 9), live);
}

// force_merge starts from the file's latest commit, not from the segment
// list this process last read, and the handle then reads what it committed.
TEST_F(IndexHandlesTest, ForceMergeStartsFromTheLatestCommitAndReadsIt) {
  const std::vector<std::pair<const char*, std::function<void(Index&)>>> writes = {
      {"delete", [](Index& h) { ASSERT_TRUE(h.delete_by_id("a1").value()); }},
      {"delete_by_query",
       [](Index& h) { ASSERT_EQ(h.delete_by_query(doc(R"({"term":{"n":2}})")).value(), 1u); }},
      {"update", [](Index& h) { ASSERT_TRUE(h.update("a0", doc(R"({"n":99})")).value()); }},
      {"force_merge", [](Index& h) { ASSERT_TRUE(h.force_merge(1).has_value()); }},
  };
  for (const auto& [name, write] : writes) {
    SCOPED_TRACE(name);
    std::filesystem::remove(path_);
    auto h1 = create(kVectorBody);
    auto h2 = open();
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(h1->add(doc(doc_text("a" + std::to_string(i), static_cast<uint64_t>(i), true))).has_value());
    }
    EXPECT_EQ(source(*h1, "a0"), text(doc(doc_text("a0", 0, true))));
    write(*h2);
    bulk(*h2, {"c0"}, 20, true);
    const Result<void> merged = h1->force_merge(1);
    ASSERT_TRUE(merged.has_value()) << merged.error().display();
    auto fresh = open();
    EXPECT_EQ(ids(*h1), ids(*fresh));
    EXPECT_EQ(source(*h1, "a0"), source(*fresh, "a0"));
    EXPECT_EQ(knn_ids(*h1, 10), ids(*fresh));
    EXPECT_EQ(fresh->reader_snapshot().value()->segments().size(), 1u);
  }
}

// Every call that fails leaves the write lock as it found it: free, so that
// another process's writer is not kept waiting by a call that is over.
TEST_F(IndexHandlesTest, CallsThatFailGiveTheWriteLockBack) {
  const std::vector<std::pair<const char*, std::function<bool(Index&)>>> refused = {
      {"update: string into a long",
       [](Index& h) { return h.update("x", doc(R"({"n":"abc"})")).has_value(); }},
      {"update: integer out of range",
       [](Index& h) { return h.update("x", doc(R"({"n":1e300})")).has_value(); }},
      {"update: latitude 91",
       [](Index& h) { return h.update("x", doc(R"({"g":{"lat":91,"lon":0}})")).has_value(); }},
      {"update: vector dimensions",
       [](Index& h) { return h.update("x", doc(R"({"v":[1.0,2.0]})")).has_value(); }},
      {"update: not found", [](Index& h) { return !h.update("nobody", doc("{}")).has_value(); }},
      {"delete: not found", [](Index& h) { return !h.delete_by_id("nobody").has_value(); }},
      {"delete_by_query: bad query",
       [](Index& h) { return h.delete_by_query(doc(R"({"bogus":{}})")).has_value(); }},
      {"delete_by_query: no match",
       [](Index& h) { return !h.delete_by_query(doc(R"({"term":{"n":77}})")).has_value(); }},
      {"add: bad value", [](Index& h) { return h.add(doc(R"({"n":"abc"})")).has_value(); }},
      {"bulk: bad item",
       [](Index& h) {
         std::vector<json::Value> docs = {doc(R"({"_id":"y"})"), doc(R"({"n":"abc"})")};
         return h.bulk(docs).has_value();
       }},
  };
  auto h1 = create(kVectorBody);
  auto h2 = open();
  ASSERT_TRUE(h1->add(doc(doc_text("x", 1, true))).has_value());
  for (const auto& [name, call] : refused) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(call(*h1));
    EXPECT_FALSE(h1->test_holds_write_lock());
  }
  // A force_merge that fails for another process keeping the file open.
  ASSERT_TRUE(h1->add(doc(doc_text("y", 2, true))).has_value());
  OpenElsewhere other(path_);
  h1->set_write_timeout(storage::Duration{0, 50'000'000});
  const Result<void> merged = h1->force_merge(1);
  EXPECT_FALSE(merged.has_value());
  EXPECT_FALSE(h1->test_holds_write_lock());
  EXPECT_EQ(other.close(), 0);
  ASSERT_TRUE(h2->add(doc(doc_text("z", 3, true))).has_value());
  EXPECT_EQ(ids(*h2), (std::vector<std::string>{"x", "y", "z"}));
}

// A delete whose commit fails (another process keeps the file open past the
// write timeout) takes its marks back: the next unrelated write does not
// carry them out.
TEST_F(IndexHandlesTest, FailedDeleteLeavesNoMarkForTheNextWrite) {
  const std::vector<std::pair<const char*, std::function<bool(Index&)>>> deletes = {
      {"delete", [](Index& h) { return h.delete_by_id("a1").has_value(); }},
      {"delete_by_query",
       [](Index& h) { return h.delete_by_query(doc(R"({"term":{"n":1}})")).has_value(); }},
      {"update", [](Index& h) { return h.update("a1", doc(R"({"n":5})")).has_value(); }},
  };
  for (const auto& [name, call] : deletes) {
    SCOPED_TRACE(name);
    std::filesystem::remove(path_);
    auto index = create(kVectorBody);
    bulk(*index, names("a", 3), 0, true);
    OpenElsewhere other(path_);
    index->set_write_timeout(storage::Duration{0, 50'000'000});
    EXPECT_FALSE(call(*index));
    EXPECT_EQ(other.close(), 0);
    index->set_write_timeout(storage::kDefaultWriteTimeout);
    ASSERT_TRUE(index->add(doc(doc_text("b", 9, true))).has_value());
    const std::vector<std::string> all = {"a0", "a1", "a2", "b"};
    EXPECT_EQ(ids(*index), all);
    EXPECT_EQ(source(*index, "a1"), text(doc(doc_text("a1", 1, true))));
    EXPECT_EQ(knn_ids(*index, 4), all);
    index.reset();
    EXPECT_EQ(ids(*open()), all);
  }
}

// Threads writing through handles of their own: the shared writer takes
// their writes one at a time, and every handle reads each write it made.
TEST_F(IndexHandlesTest, ThreadsWritingThroughTheirOwnHandlesLoseNothing) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 15;
  auto first = create(kVectorBody);
  std::vector<std::unique_ptr<Index>> handles;
  for (int t = 0; t < kThreads; ++t) handles.push_back(open());
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Index& h = *handles[static_cast<size_t>(t)];
      const std::string prefix = "t" + std::to_string(t) + "-";
      for (int r = 0; r < kRounds; ++r) {
        const std::string id = prefix + std::to_string(r);
        const auto n = static_cast<uint64_t>(t * 100 + r);
        const auto yes = [](const Result<bool>& r) { return r.has_value() && *r; };
        if (!h.add(doc(doc_text(id, n, r % 2 == 0))).has_value()) ++failures;
        if (r % 3 == 1 && !yes(h.update(id, doc(R"({"t":"changed"})")))) ++failures;
        if (r % 5 == 4 && !yes(h.delete_by_id(prefix + std::to_string(r - 1)))) ++failures;
        if (r == 7 && !h.force_merge(2).has_value()) ++failures;
        const Result<std::optional<json::Value>> got = h.get(id);
        if (!got.has_value() || !got->has_value()) ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  std::vector<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int r = 0; r < kRounds; ++r) {
      if (r % 5 == 3) continue;  // deleted in the next round
      expected.push_back("t" + std::to_string(t) + "-" + std::to_string(r));
    }
  }
  std::sort(expected.begin(), expected.end());
  auto reopened = open();
  EXPECT_EQ(ids(*reopened), expected);
  EXPECT_TRUE(reopened->force_merge(1).has_value());
  EXPECT_EQ(ids(*reopened), expected);
}

// Handles keep their own settings: another handle's write timeout is not
// theirs. The writer is made anew once every handle of the file is gone.
TEST_F(IndexHandlesTest, HandlesShareTheWriterButNotTheirSettings) {
  auto h1 = create(kPlainBody);
  auto h2 = open();
  h1->set_write_timeout(storage::Duration{0, 20'000'000});
  OpenElsewhere other(path_);
  h2->set_write_timeout(storage::Duration{0, 600'000'000});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(h2->add(doc(R"({"_id":"a"})")).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(other.close(), 0);
  ASSERT_TRUE(h1->add(doc(R"({"_id":"b"})")).has_value());
  h1.reset();
  h2.reset();
  auto h3 = open();
  auto h4 = open();
  EXPECT_TRUE(h3->test_shares_writer_with(*h4));
  EXPECT_EQ(ids(*h3), std::vector<std::string>{"b"});
}

// Making the writer of one file (which reads the file) never holds up the
// opening of another file: the registry's lock covers the lookup only.
TEST_F(IndexHandlesTest, SlowOpenOfOneFileDoesNotHoldUpAnother) {
  const std::string other = tmp_.file("other.kest");
  ASSERT_NE(create(kPlainBody), nullptr);
  ASSERT_NE(testing::create_index(other, kPlainBody), nullptr);
  auto slow_file = storage::IndexFile::open(path_);
  auto quick_file = storage::IndexFile::open(other);
  ASSERT_TRUE(slow_file.has_value() && quick_file.has_value());
  std::promise<void> slow_entered, release_slow;
  std::shared_future<void> released = release_slow.get_future().share();
  std::thread slow([&] {
    auto core = share_writer_core(*slow_file, [&]() -> Result<std::unique_ptr<writer::IndexWriter>> {
      slow_entered.set_value();
      released.wait();
      return KestError::io_text("slow open gave up");
    });
    EXPECT_FALSE(core.has_value());
  });
  slow_entered.get_future().wait();
  auto quick = std::async(std::launch::async, [&] {
    return share_writer_core(*quick_file, []() -> Result<std::unique_ptr<writer::IndexWriter>> {
      return KestError::io_text("quick open made no writer");
    });
  });
  const bool done = quick.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  release_slow.set_value();
  slow.join();
  EXPECT_TRUE(done) << "the open of another file waited for the slow one";
  const auto made = quick.get();
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().message(), "quick open made no writer");
}

}  // namespace
}  // namespace kest::index::handles_test
