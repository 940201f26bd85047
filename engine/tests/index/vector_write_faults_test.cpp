// Writes of documents with vectors that fail, every way they can, once the
// vectors were stored: each failure takes its vectors back, in the writer
// and in the file, so that the retried write holds each vector once and a
// knn query asking for every document finds every one of them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "index/index.h"
#include "index/index_test_util.h"
#include "index/transaction.h"
#include "storage/file_io.h"
#include "storage/single_file_directory.h"
#include "storage/storage_test_util.h"
#include "support/test_support.h"
#include "writer/index_writer.h"
#include "writer/user_metadata.h"

namespace kest::index {
namespace {

using testing::create_index;
using testing::doc;

using storage::testing::Pipe;
using storage::testing::spawn;
using storage::testing::wait_exit_code;

constexpr std::string_view kVectorBody =
    R"({"mappings":{"properties":{"v":{"type":"dense_vector","dims":4},"n":{"type":"long"}}}})";
// Documents the index holds before the failing write, and documents the
// write adds: as many as make the writer flush twice within the write under
// kSmallBudget.
constexpr int kBefore = 1;
constexpr int kWritten = 8;
constexpr uint64_t kSmallBudget = 150;
constexpr storage::Duration kShortWait{0, 20'000'000};

std::string vector_text(int i) {
  // Distinct directions, none of them zero, so cosine keeps them apart.
  const double a = 0.7 * i + 0.3;
  return "[" + std::to_string(std::cos(a)) + "," + std::to_string(std::sin(a)) + "," +
         std::to_string(0.5 + 0.1 * i) + "," + std::to_string(i % 3 == 0 ? -1.0 : 1.0) + "]";
}

json::Value vector_doc(int i) {
  return doc(R"({"_id":"d)" + std::to_string(i) + R"(","n":)" + std::to_string(i) +
             R"(,"v":)" + vector_text(i) + "}");
}

std::vector<json::Value> written_docs() {
  std::vector<json::Value> docs;
  for (int i = kBefore; i < kBefore + kWritten; ++i) docs.push_back(vector_doc(i));
  return docs;
}

std::vector<std::string> all_ids() {
  std::vector<std::string> ids;
  for (int i = 0; i < kBefore + kWritten; ++i) ids.push_back("d" + std::to_string(i));
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The ids of the knn query's hits, k the number of documents, sorted.
std::vector<std::string> knn_ids(Index& index, int k) {
  const json::Value request = doc(R"({"query":{"knn":{"field":"v","query_vector":)" +
                                  vector_text(3) + R"(,"k":)" + std::to_string(k) +
                                  R"(}},"size":100})");
  auto parsed = exec::SearchExpression::from_json(request, 10);
  EXPECT_TRUE(parsed.has_value()) << parsed.error().display();
  auto results = index.search(*parsed);
  EXPECT_TRUE(results.has_value()) << results.error().display();
  std::vector<std::string> ids;
  for (size_t i = 0; i < results->hits().size(); ++i) {
    ids.emplace_back(results->hit(i).id().value().value());
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The writer's vector count of "v" and how many of them are tombstoned.
std::pair<uint64_t, uint64_t> graph(Index& index) {
  const auto counts = index.test_vector_counts("v");
  EXPECT_TRUE(counts.has_value());
  return counts.value_or(std::pair<uint64_t, uint64_t>{0, 0});
}

class VectorWriteFaultsTest : public ::testing::Test {
 protected:
  std::unique_ptr<Index> create(storage::FileIo* io = nullptr) {
    std::filesystem::remove(path_);
    auto index = create_index(path_, kVectorBody, io);
    if (index) {
      EXPECT_TRUE(index->add(vector_doc(0)).has_value());
    }
    return index;
  }
  std::unique_ptr<Index> open() {
    auto opened = Index::open(path_);
    EXPECT_TRUE(opened.has_value()) << opened.error().display();
    return opened ? std::move(opened).value() : nullptr;
  }

  // The index holds every document once, and its graph one vector per
  // document (plus `tombstoned` of replaced versions): in this handle, in
  // the file, and after a merge into one segment.
  void expect_each_vector_once(Index& index, uint64_t tombstoned = 0) {
    const int docs = kBefore + kWritten;
    EXPECT_EQ(index.count(doc(R"({"match_all":{}})")).value(), uint64_t(docs));
    EXPECT_EQ(graph(index), std::pair(uint64_t(docs) + tombstoned, tombstoned));
    EXPECT_EQ(knn_ids(index, docs), all_ids());
    auto reopened = open();
    ASSERT_NE(reopened, nullptr);
    EXPECT_EQ(graph(*reopened), std::pair(uint64_t(docs) + tombstoned, tombstoned));
    EXPECT_EQ(knn_ids(*reopened, docs), all_ids());
    ASSERT_TRUE(reopened->force_merge(1).has_value());
    EXPECT_EQ(knn_ids(*reopened, docs), all_ids());
  }

  kest::testing::TempDir tmp_;
  std::string path_ = tmp_.file("index.kest");
};

// The writes that store vectors: a bulk and a transaction, each flushing
// segments of its own on the way under a small memory budget, and an update
// of a document the bulk stored.
struct VectorWrite {
  const char* name;
  std::function<Result<void>(Index&)> write;
  bool after_the_bulk;  // runs on an index the bulk filled
  uint64_t tombstoned;  // replaced versions the graph keeps once it succeeded
};

std::vector<VectorWrite> vector_writes() {
  auto bulk = [](Index& index) -> Result<void> {
    index.set_memory_budget(kSmallBudget);
    Result<json::Value> out = index.bulk(written_docs());
    index.set_memory_budget(writer::kDefaultMemoryBudget);
    if (!out) return std::move(out).error();
    return ok();
  };
  auto transaction = [](Index& index) -> Result<void> {
    index.set_memory_budget(kSmallBudget);
    Result<void> out = [&]() -> Result<void> {
      KEST_ASSIGN_OR_RETURN(std::unique_ptr<Transaction> txn, Transaction::begin(index));
      for (json::Value& d : written_docs()) KEST_TRY(txn->add(std::move(d)));
      return txn->commit();
    }();
    index.set_memory_budget(writer::kDefaultMemoryBudget);
    return out;
  };
  auto update = [](Index& index) -> Result<void> {
    KEST_ASSIGN_OR_RETURN(bool found, index.update("d3", doc(R"({"n":30})")));
    if (!found) return KestError::invalid_value("d3 not found");
    return ok();
  };
  return {{"bulk", bulk, false, 0}, {"transaction", transaction, false, 0},
          {"update", update, true, 1}};
}

// Three attempts of the write while another process holds what it needs,
// each refused with the message; then, once the process lets go, a retry
// that commits.
void refuse_three_times_then_retry(Index& index, const VectorWrite& c, Pipe& release,
                                   pid_t child, std::string_view message) {
  index.set_write_timeout(kShortWait);
  for (int attempt = 0; attempt < 3; ++attempt) {
    const Result<void> refused = c.write(index);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().display().find(message), std::string::npos)
        << refused.error().display();
  }
  release.signal();
  EXPECT_EQ(wait_exit_code(child), 0);
  index.set_write_timeout(storage::kDefaultWriteTimeout);
  ASSERT_TRUE(c.write(index).has_value());
}


void prepare(const VectorWrite& c, Index& index) {
  if (c.after_the_bulk) {
    ASSERT_TRUE(index.bulk(written_docs()).has_value());
  }
}

// Every file write or sync of the write fails in turn: a failed flush, a
// failed vector-index write, a failed commit. After each failure and the
// write's retry, the graph holds each vector once.
TEST_F(VectorWriteFaultsTest, WriteFailingAtAnyFileCallStoresEachVectorOnceWhenRetried) {
  for (const VectorWrite& c : vector_writes()) {
    SCOPED_TRACE(c.name);
    for (uint64_t n = 1;; ++n) {
      SCOPED_TRACE(n);
      storage::FaultInjectingFileIo io;
      auto index = create(&io);
      ASSERT_NE(index, nullptr);
      prepare(c, *index);
      io.test_fail_nth(n, storage::FaultInjectingFileIo::kWrite |
                              storage::FaultInjectingFileIo::kSync);
      const Result<void> written = c.write(*index);
      const bool fired = io.test_fired();
      io.test_disarm();
      if (!written) {
        // Another write commits in between: it must not commit the failed
        // write's vectors.
        ASSERT_TRUE(index->add(doc(R"({"_id":"plain","n":1})")).has_value());
        ASSERT_TRUE(index->delete_by_id("plain").value());
        const Result<void> retried = c.write(*index);
        ASSERT_TRUE(retried.has_value()) << retried.error().display();
      }
      expect_each_vector_once(*index, c.tombstoned);
      if (written && !fired) break;
      ASSERT_LT(n, 300u) << "the write never succeeded";
    }
  }
}

// Another process keeps the file open: each commit gives up at the write
// timeout after linking its vectors. Retried until the process is gone, the
// write stores each vector once.
TEST_F(VectorWriteFaultsTest, CommitGivenUpForAnOpenFileStoresEachVectorOnceWhenRetried) {
  for (const VectorWrite& c : vector_writes()) {
    SCOPED_TRACE(c.name);
    auto index = create();
    ASSERT_NE(index, nullptr);
    prepare(c, *index);
    Pipe opened, release;
    const pid_t child = spawn([&] {
      auto dir = storage::SingleFileDirectory::open(path_);
      if (!dir) return 1;
      opened.signal();
      release.wait();
      return 0;
    });
    ASSERT_TRUE(opened.wait());
    refuse_three_times_then_retry(*index, c, release, child, storage::kFileKeptOpen);
    expect_each_vector_once(*index, c.tombstoned);
  }
}

// Another process holds the write lock past the write timeout: the write
// fails before it commits anything, and its retry stores each vector once.
TEST_F(VectorWriteFaultsTest, WriteRefusedForTheLockStoresEachVectorOnceWhenRetried) {
  for (const VectorWrite& c : vector_writes()) {
    SCOPED_TRACE(c.name);
    auto index = create();
    ASSERT_NE(index, nullptr);
    prepare(c, *index);
    Pipe locked, release;
    const pid_t child = spawn([&] {
      auto dir = storage::SingleFileDirectory::open(path_);
      if (!dir || !(*dir)->refresh_committed()) return 1;
      locked.signal();
      release.wait();
      return 0;
    });
    ASSERT_TRUE(locked.wait());
    refuse_three_times_then_retry(*index, c, release, child, "another writer holds the lock");
    expect_each_vector_once(*index, c.tombstoned);
  }
}

// A write refused part way, after the documents before the refused one
// stored their vectors, and a transaction rolled back: nothing of their
// vectors stays.
TEST_F(VectorWriteFaultsTest, RefusedAndRolledBackWritesLeaveNoVectors) {
  std::vector<json::Value> with_refused = written_docs();
  with_refused.push_back(doc(R"({"_id":"bad","v":[1,2]})"));  // two of four dimensions
  const struct {
    const char* name;
    std::function<void(Index&)> fail;
  } cases[] = {
      {"bulk item",
       [&](Index& index) {
         index.set_memory_budget(kSmallBudget);
         EXPECT_FALSE(index.bulk(with_refused).has_value());
         index.set_memory_budget(writer::kDefaultMemoryBudget);
       }},
      {"transaction document",
       [&](Index& index) {
         auto txn = Transaction::begin(index).value();
         for (const json::Value& d : with_refused) ASSERT_TRUE(txn->add(d).has_value());
         EXPECT_FALSE(txn->commit().has_value());
       }},
      {"transaction rollback",
       [&](Index& index) {
         auto txn = Transaction::begin(index).value();
         for (json::Value& d : written_docs()) ASSERT_TRUE(txn->add(std::move(d)).has_value());
         txn->rollback();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto index = create();
    ASSERT_NE(index, nullptr);
    c.fail(*index);
    EXPECT_EQ(graph(*index), std::pair(uint64_t{kBefore}, uint64_t{0}));
    ASSERT_TRUE(index->bulk(written_docs()).has_value());
    expect_each_vector_once(*index);
  }
}

// A file written before failed commits took their vectors back holds linked
// vectors whose owners never committed, exact copies of live ones. A knn
// query never counts them; a writer that reads the field for a vector
// write tombstones them, and its commit stores that (compacting them away).
TEST_F(VectorWriteFaultsTest, VectorsOfDocumentsThatNeverCommittedGoAtTheNextCommit) {
  create().reset();
  {
    auto index = open();
    ASSERT_TRUE(index->bulk(written_docs()).has_value());
  }
  {
    // Three failed attempts' worth of copies, owned by a segment that
    // never committed, linked and stored as such a commit did.
    auto dir = storage::SingleFileDirectory::open(path_).value();
    mapping::Mapping mapping = writer::parse_user_metadata(dir->user_metadata()).value().mapping;
    ASSERT_TRUE(mapping.ensure_id_field().has_value());
    const FieldId v = mapping.field_id("v").value();
    writer::IndexWriter writer(std::move(dir), mapping,
                               std::make_shared<const analysis::AnalyzerRegistry>());
    ASSERT_TRUE(writer.load_vector_indexes().has_value());
    ASSERT_TRUE(writer.read_vector_fields().has_value());
    writer.release_unused_lock();
    for (uint32_t copy = 0; copy < 3; ++copy) {
      for (int i = 0; i < kBefore + kWritten; ++i) {
        std::vector<float> values;
        const json::Value parsed = doc(vector_text(i));
        for (const json::Value& x : parsed.as_array()) {
          values.push_back(static_cast<float>(x.as_double()));
        }
        ASSERT_TRUE(writer.vectors()
                        .store_vector(v, SegmentId(1000 + copy), uint32_t(i), std::move(values))
                        .has_value());
      }
    }
    ASSERT_TRUE(writer.commit().has_value());
  }
  const int docs = kBefore + kWritten;
  auto damaged = open();
  ASSERT_NE(damaged, nullptr);
  // Reads never count a vector whose owner the commit does not hold.
  EXPECT_EQ(knn_ids(*damaged, docs), all_ids());
  // Writes without vectors leave the field alone; the next vector write
  // tombstones the copies, and its commit compacts them away.
  ASSERT_TRUE(damaged->add(doc(R"({"_id":"plain"})")).has_value());
  ASSERT_TRUE(damaged->delete_by_id("plain").value());
  EXPECT_EQ(knn_ids(*damaged, docs), all_ids());
  ASSERT_TRUE(damaged->add(vector_doc(50)).has_value());
  ASSERT_TRUE(damaged->delete_by_id("d50").value());
  expect_each_vector_once(*damaged, 1);
}

}  // namespace
}  // namespace kest::index
