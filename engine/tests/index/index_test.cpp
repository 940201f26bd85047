#include "index/index.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "storage/storage_test_util.h"
#include "support/test_support.h"

namespace kest::index {
namespace {

using storage::testing::Pipe;
using storage::testing::spawn;
using storage::testing::wait_exit_code;

json::Value doc(std::string_view text) { return json::parse(text).value(); }
std::string text(const json::Value& v) { return json::to_string(v); }

constexpr std::string_view kBody =
    R"({"mappings":{"properties":{"title":{"type":"text"},"n":{"type":"long"},)"
    R"("tags":{"type":"nested"}}}})";

class IndexTest : public ::testing::Test {
 protected:
  std::unique_ptr<Index> create(std::string_view body = kBody) {
    auto created = Index::create_from_json(path_, doc(body));
    EXPECT_TRUE(created.has_value()) << created.error().display();
    return std::move(created).value();
  }
  std::unique_ptr<Index> open() {
    auto opened = Index::open(path_);
    EXPECT_TRUE(opened.has_value()) << opened.error().display();
    return std::move(opened).value();
  }
  static uint64_t live_count(Index& index) { return index.reader_snapshot().value()->live_count(); }
  static std::string get_text(Index& index, std::string_view id) {
    auto got = index.get(id);
    EXPECT_TRUE(got.has_value()) << got.error().display();
    return got->has_value() ? text(**got) : "none";
  }

  kest::testing::TempDir tmp_;
  std::string path_ = tmp_.file("index.kest");
};

// ---------------------------------------------------------------------------
// Create and open

// Create, add, bulk with automatic commits; then a fresh process opens the
// file and finds the same documents and mapping.
TEST_F(IndexTest, MainWriteRoadSurvivesReopenInAnotherProcess) {
  const std::vector<std::string> docs = {
      R"({"_id":"a","title":"hello world","n":1})",
      R"({"_id":"b","title":"second","tags":[{"t":"x"},{"t":"y"}]})",
      R"({"_id":"c","extra":{"deep":true},"n":3})",
  };
  std::string mapping;
  {
    auto index = create();
    EXPECT_EQ(index->test_commit_counter(), 0u);
    ASSERT_TRUE(index->add(doc(docs[0])).has_value());
    std::vector<json::Value> batch = {doc(docs[1]), doc(docs[2])};
    auto bulk = index->bulk(batch);
    ASSERT_TRUE(bulk.has_value()) << bulk.error().display();
    EXPECT_EQ(bulk->at("count").as_uint64(), 2u);
    EXPECT_TRUE(bulk->at("took").is_uint64());
    EXPECT_EQ(bulk->as_object().begin()->key(), "took");
    EXPECT_EQ(index->test_commit_counter(), 2u);
    EXPECT_EQ(live_count(*index), 3u);
    mapping = text(index->mapping_json());
    EXPECT_NE(mapping.find(R"("extra.deep":{"type":"boolean"})"), std::string::npos) << mapping;
  }
  const pid_t child = spawn([&] {
    auto index = Index::open(path_);
    if (!index) return 1;
    if ((*index)->reader_snapshot().value()->live_count() != 3) return 2;
    if (text((*index)->mapping_json()) != mapping) return 3;
    for (size_t i = 0; i < docs.size(); ++i) {
      auto got = (*index)->get(std::string(1, static_cast<char>('a' + i)));
      if (!got || !got->has_value() || text(**got) != docs[i]) return 4;
    }
    return 0;
  });
  EXPECT_EQ(wait_exit_code(child), 0);
}

TEST_F(IndexTest, CreateRefusesBadRequestsBeforeMakingTheFile) {
  struct Case {
    const char* name;
    const char* body;
    ErrorKind kind;
    const char* message_start;
  };
  const Case cases[] = {
      {"bad_mapping", R"({"mappings":{"properties":{"x":{"type":"nope"}}}})",
       ErrorKind::InvalidQuery, ""},
      {"bad_settings", R"({"mappings":{},"settings":{"analysis":{"normalizer":{}}}})",
       ErrorKind::InvalidQuery, "invalid analysis settings: "},
      {"unbuildable_analyzer",
       R"({"mappings":{},"settings":{"analysis":{"analyzer":{"a":{"type":"custom",)"
       R"("tokenizer":"nope"}}}}})",
       ErrorKind::InvalidQuery, ""},
      {"unknown_analyzer",
       R"({"mappings":{"properties":{"t":{"type":"text","analyzer":"nope"}}}})",
       ErrorKind::InvalidQuery, "field \"t\": \"analyzer\": unknown analyzer \"nope\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto created = Index::create_from_json(path_, doc(c.body));
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().kind(), c.kind);
    EXPECT_EQ(created.error().message().rfind(c.message_start, 0), 0u)
        << created.error().message();
    EXPECT_FALSE(std::filesystem::exists(path_));
  }
}

TEST_F(IndexTest, CreateOverAnExistingFileFailsAndLeavesItAlone) {
  { std::ofstream(path_) << "not an index"; }
  auto created = Index::create(path_);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().kind(), ErrorKind::Io);
  std::ifstream in(path_);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "not an index");
}

// Countdown over every file call of a create: a create that fails removes
// the file it made (left behind without its first commit, it would open as
// an index with an empty mapping); the first that succeeds opens with its
// mapping.
TEST_F(IndexTest, CreateFailingAtAnyCallLeavesNoFile) {
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    storage::FaultInjectingFileIo io;
    io.test_fail_nth(n);
    auto created = Index::test_create_with_io(path_, doc(kBody), io);
    const bool fired = io.test_fired();
    io.test_disarm();
    if (!created) {
      ASSERT_TRUE(fired) << created.error().display();
      EXPECT_FALSE(std::filesystem::exists(path_));
      continue;
    }
    created->reset();
    EXPECT_NE(open()->schema()->find("title"), nullptr);
    if (!fired) break;
    std::filesystem::remove(path_);
  }
}

TEST_F(IndexTest, CreateWithoutMappingIsDynamicWithOnlyId) {
  auto index = Index::create(path_).value();
  EXPECT_EQ(text(index->mapping_json()),
            R"({"mappings":{"properties":{"_id":{"type":"keyword","store":false}}}})");
  EXPECT_EQ(index->schema()->field_count(), 1u);
  ASSERT_TRUE(index->add(doc(R"({"x": 1})")).has_value());
  EXPECT_NE(index->schema()->find("x"), nullptr);
}

TEST_F(IndexTest, AnalysisSettingsSurviveReopen) {
  const char* body =
      R"({"mappings":{"properties":{"t":{"type":"text","analyzer":"folded"}}},)"
      R"("settings":{"analysis":{"analyzer":{"folded":{"type":"custom","tokenizer":"standard",)"
      R"("filter":["lowercase"]}}}}})";
  std::string before;
  {
    auto index = create(body);
    before = text(index->mapping_json());
    EXPECT_NE(before.find(R"(,"settings":{"analysis":{"analyzer":{"folded":)"), std::string::npos);
  }
  EXPECT_EQ(text(open()->mapping_json()), before);
  // "settings" without "analysis" is no settings at all.
  std::filesystem::remove(path_);
  auto plain = create(R"({"mappings":{},"settings":{}})");
  EXPECT_EQ(text(plain->mapping_json()).find("settings"), std::string::npos);
}

TEST_F(IndexTest, OpenReportsMissingAndDamagedFiles) {
  auto missing = Index::open(tmp_.file("missing.kest"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);

  // Persisted settings naming an analyzer the registry cannot build.
  create()->add(doc("{}")).value();
  {
    auto raw = storage::SingleFileDirectory::open(path_).value();
    const char* meta =
        R"({"mappings":{"properties":{"t":{"type":"text","analyzer":"gone"}}}})";
    raw->set_user_metadata(std::vector<uint8_t>(meta, meta + std::strlen(meta)));
    ASSERT_TRUE(raw->commit().has_value());
  }
  auto damaged = Index::open(path_);
  ASSERT_FALSE(damaged.has_value());
  EXPECT_EQ(damaged.error().kind(), ErrorKind::IndexCorrupted);
  EXPECT_EQ(damaged.error().message().rfind(
                "the persisted mapping names an analyzer the persisted settings do not declare: "
                "field \"t\": \"analyzer\": unknown analyzer \"gone\"",
                0),
            0u)
      << damaged.error().message();
}

// ---------------------------------------------------------------------------
// Writes

TEST_F(IndexTest, RefusedAddCommitsNothingAndKeepsTheMapping) {
  auto index = create();
  const std::string mapping = text(index->mapping_json());
  Result<void> refused = index->add(doc("[1, 2]"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "invalid query: document must be a JSON object");
  EXPECT_EQ(index->test_commit_counter(), 0u);
  EXPECT_EQ(text(index->mapping_json()), mapping);
}

// Item 1 is refused: the call fails without a commit, item 0 stays buffered
// and the next add commits it with its own document.
TEST_F(IndexTest, BulkStopsAtTheFirstRefusedItem) {
  auto index = create();
  std::vector<json::Value> batch = {doc(R"({"_id":"x0"})"), doc(R"({"n":"not a number"})"),
                                    doc(R"({"_id":"x2"})")};
  auto refused = index->bulk(batch);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidQuery);
  EXPECT_EQ(refused.error().message().rfind("bulk item 1: invalid value: field 'n'", 0), 0u)
      << refused.error().message();
  EXPECT_EQ(index->test_commit_counter(), 0u);
  EXPECT_EQ(index->buffered_doc_count(), 1u);

  ASSERT_TRUE(index->add(doc(R"({"_id":"x3"})")).has_value());
  EXPECT_EQ(live_count(*index), 2u);
  EXPECT_EQ(get_text(*index, "x0"), R"({"_id":"x0"})");
  EXPECT_EQ(get_text(*index, "x2"), "none");

  auto empty = index->bulk({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->at("count").as_uint64(), 0u);
  EXPECT_EQ(index->test_commit_counter(), 2u);
}

TEST_F(IndexTest, SmallMemoryBudgetMakesSeveralSegmentsAndLosesNothing) {
  auto index = create();
  index->set_memory_budget(2000);
  std::vector<json::Value> batch;
  for (int i = 0; i < 500; ++i) {
    batch.push_back(doc(R"({"_id":"d)" + std::to_string(i) + R"(","title":"word )" +
                        std::to_string(i % 7) + R"(","n":)" + std::to_string(i) + "}"));
  }
  ASSERT_TRUE(index->bulk(batch).has_value());
  auto snapshot = index->reader_snapshot().value();
  EXPECT_GT(snapshot->segments().size(), 5u);
  EXPECT_EQ(snapshot->live_count(), 500u);
  for (int i : {0, 1, 250, 499}) {
    EXPECT_EQ(get_text(*index, "d" + std::to_string(i)), text(batch[static_cast<size_t>(i)]));
  }
}

TEST_F(IndexTest, ZeroBudgetFlushesEveryDocumentWithItsChildren) {
  auto index = create();
  index->set_memory_budget(0);
  ASSERT_TRUE(index->add(doc(R"({"tags":[{"t":"a"},{"t":"b"}]})")).has_value());
  ASSERT_TRUE(index->add(doc(R"({"n":1})")).has_value());
  auto snapshot = index->reader_snapshot().value();
  ASSERT_EQ(snapshot->segments().size(), 2u);
  EXPECT_EQ(snapshot->segments()[0].doc_count(), 3u);
  EXPECT_EQ(snapshot->segments()[0].live_count(), 1u);  // children are not live roots
  EXPECT_EQ(snapshot->live_count(), 2u);
}

// A second process holds the write lock: the bulk's flush at the memory
// budget cannot write. The documents added up to the failure stay buffered
// and the next commit, once the lock is free, stores every one of them.
TEST_F(IndexTest, FlushRefusedByAnotherProcessLosesNoDocument) {
  create().reset();
  Pipe locked, release;
  const pid_t child = spawn([&] {
    auto dir = storage::SingleFileDirectory::open(path_);
    if (!dir || !(*dir)->refresh_committed()) return 1;
    locked.signal();
    release.wait();
    return 0;
  });
  ASSERT_TRUE(locked.wait());
  {
    auto index = open();
    index->set_write_timeout(storage::Duration{0, 20'000'000});
    index->set_memory_budget(300);
    std::vector<json::Value> batch;
    for (int i = 0; i < 40; ++i) {
      batch.push_back(doc(R"({"_id":"k)" + std::to_string(i) + R"(","title":"some words here"})"));
    }
    auto refused = index->bulk(batch);
    ASSERT_FALSE(refused.has_value());
    const std::string message = refused.error().message();
    EXPECT_NE(message.find(": another writer holds the lock"), std::string::npos) << message;
    const size_t item = std::stoul(message.substr(std::string("bulk item ").size()));
    EXPECT_EQ(index->test_commit_counter(), 0u);

    release.signal();
    EXPECT_EQ(wait_exit_code(child), 0);
    ASSERT_TRUE(index->add(doc(R"({"_id":"last"})")).has_value());
    // Items 0 to `item` were buffered (the refused flush came after its add).
    EXPECT_EQ(live_count(*index), item + 2);
    for (size_t i = 0; i <= item; ++i) {
      EXPECT_NE(get_text(*index, "k" + std::to_string(i)), "none") << i;
    }
  }
}

}  // namespace
}  // namespace kest::index
