#include "index/index.h"
#include "index/index_test_util.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "analysis/config.h"
#include "index/transaction.h"
#include "mapping/mapping_json.h"
#include "storage/single_file_directory.h"
#include "storage/storage_test_util.h"
#include "writer/index_writer.h"
#include "writer/user_metadata.h"
#include "support/test_support.h"

namespace kest::index {
namespace {

using storage::testing::Pipe;
using storage::testing::spawn;
using storage::testing::wait_exit_code;

using testing::doc;
using testing::text;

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
  // n small documents, enough to keep a few deletions in their segment
  // below the share at which the merge policy rewrites it.
  static std::vector<json::Value> filler(int n) {
    std::vector<json::Value> out;
    for (int i = 0; i < n; ++i) out.push_back(doc(R"({"_id":"f)" + std::to_string(i) + R"("})"));
    return out;
  }
  // The committed deletions of the segment listed at `position`.
  std::vector<uint32_t> committed_deletions(size_t position) {
    auto dir = storage::SingleFileDirectory::open(path_).value();
    auto meta = writer::parse_user_metadata(dir->user_metadata()).value();
    const deletion::DocBitmap* bitmap = meta.deletions.deleted(dir->segments().at(position).id);
    return bitmap ? bitmap->to_vector() : std::vector<uint32_t>{};
  }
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

// Settings an earlier version took at creation: options it did not read
// (a misspelt "filters" and "langauge", floats nothing reads), an analyzer
// type of any value and a definition of an unknown type that no analyzer
// names. New settings refuse each; a file that stores them still opens and
// reads them as that version did.
TEST_F(IndexTest, StoredSettingsThatNewSettingsRefuseStillOpenAndReadAsBefore) {
  const std::string settings =
      R"({"filter":{"stem":{"type":"stemmer","langauge":"french"},)"
      R"("unused":{"type":"nope","weights":[0.1,123456789.12345679,5e-324]}},)"
      R"("analyzer":{"raw":{"type":"standard","tokenizer":"standard","filters":["lowercase"]},)"
      R"("stemmed":{"tokenizer":"standard","filter":["lowercase","stem"]}}})";
  const std::string properties =
      R"({"properties":{"raw":{"type":"text","analyzer":"raw"},)"
      R"("stemmed":{"type":"text","analyzer":"stemmed"}}})";
  auto refused = Index::create_from_json(
      path_, doc(R"({"mappings":)" + properties + R"(,"settings":{"analysis":)" + settings + "}}"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "analyzer 'raw': unknown field `filters`, expected one of `tokenizer`, "
            "`char_filter`, `filter`, `type`");
  EXPECT_FALSE(std::filesystem::exists(path_));

  // The file as the earlier version's creation wrote it: the settings
  // stored as given, the mapping with them.
  {
    const auto config = analysis::AnalysisConfig::from_json(doc(settings));
    ASSERT_TRUE(config) << config.message();
    auto registry = config->build_registry(analysis::SettingsSource::Stored);
    ASSERT_TRUE(registry) << registry.message();
    mapping::Mapping m = mapping::from_json(doc(properties)).value();
    ASSERT_TRUE(m.ensure_id_field().has_value());
    writer::IndexWriter writer(
        storage::SingleFileDirectory::create(path_).value(), std::move(m),
        std::make_shared<const analysis::AnalyzerRegistry>(std::move(registry).value()));
    writer.set_analysis_json(config->to_json());
    ASSERT_TRUE(writer.commit().has_value());
  }
  auto index = open();
  EXPECT_NE(text(index->mapping_json()).find(R"("settings":{"analysis":)" + settings + "}"),
            std::string::npos)
      << text(index->mapping_json());
  ASSERT_TRUE(index->add(doc(R"({"raw": "Running Foxes", "stemmed": "Running Foxes"})")));
  // "filters" was never read: "raw" keeps its case. "langauge" was never
  // read: "stemmed" stems English.
  EXPECT_EQ(index->count(doc(R"({"term": {"raw": "Running"}})")).value(), 1u);
  EXPECT_EQ(index->count(doc(R"({"term": {"raw": "running"}})")).value(), 0u);
  EXPECT_EQ(index->count(doc(R"({"term": {"stemmed": "run"}})")).value(), 1u);
  EXPECT_EQ(index->count(doc(R"({"match": {"stemmed": "runs"}})")).value(), 1u);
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

// Item 1 is refused: the call fails without a commit and leaves nothing of
// itself buffered (its new fields included); the next add commits only its
// own document, and the corrected bulk stores each document once.
TEST_F(IndexTest, BulkStopsAtTheFirstRefusedItem) {
  auto index = create();
  std::vector<json::Value> batch = {doc(R"({"_id":"x0","fresh":1})"),
                                    doc(R"({"n":"not a number"})"), doc(R"({"_id":"x2"})")};
  auto refused = index->bulk(batch);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidQuery);
  EXPECT_EQ(refused.error().message().rfind("bulk item 1: invalid value: field 'n'", 0), 0u)
      << refused.error().message();
  EXPECT_EQ(index->test_commit_counter(), 0u);
  EXPECT_EQ(index->buffered_doc_count(), 0u);

  ASSERT_TRUE(index->add(doc(R"({"_id":"x3"})")).has_value());
  EXPECT_EQ(live_count(*index), 1u);
  EXPECT_EQ(get_text(*index, "x0"), "none");
  EXPECT_EQ(index->schema()->find("fresh"), nullptr);

  batch[1] = doc(R"({"_id":"x1","n":1})");
  ASSERT_TRUE(index->bulk(batch).has_value());
  EXPECT_EQ(live_count(*index), 4u);
  EXPECT_EQ(get_text(*index, "x0"), R"({"_id":"x0","fresh":1})");

  auto empty = index->bulk({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->at("count").as_uint64(), 0u);
  EXPECT_EQ(index->test_commit_counter(), 3u);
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

// ---------------------------------------------------------------------------
// Delete and update by _id

// Ids that would break a query built by pasting text.
const char* const kAwkwardIds[] = {R"(q"uote)", R"(back\slash)", R"({"term":{"_id":"x"}})",
                                   "}{", "", "\xc3\xa9t\xc3\xa9 \xf0\x9f\x8c\x8d"};

TEST_F(IndexTest, AwkwardIdsWorkForGetDeleteAndUpdate) {
  auto index = create();
  for (const char* id : kAwkwardIds) {
    json::Object d;
    d.emplace("_id", id);
    d.emplace("n", 1);
    ASSERT_TRUE(index->add(json::Value(d)).has_value()) << id;
  }
  for (const char* id : kAwkwardIds) {
    SCOPED_TRACE(id);
    auto got = index->get(id);
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ((**got).at("_id").as_string(), id);
    ASSERT_TRUE(index->update(id, doc(R"({"n": 2})")).value());
    EXPECT_EQ(index->get(id).value()->at("n").as_int64(), 2);
    ASSERT_TRUE(index->delete_by_id(id).value());
    EXPECT_FALSE(index->get(id).value().has_value());
  }
  EXPECT_EQ(live_count(*index), 0u);
}

TEST_F(IndexTest, DeleteRemovesOneDocumentWithItsChildren) {
  auto index = create();
  std::vector<json::Value> batch = {doc(R"({"_id":"f","n":0})"),
                                    doc(R"({"_id":"p","tags":[{"t":"a"},{"t":"b"}]})"),
                                    doc(R"({"_id":"twin","n":1})"), doc(R"({"_id":"twin","n":2})")};
  for (json::Value& f : filler(20)) batch.push_back(std::move(f));
  ASSERT_TRUE(index->bulk(batch).has_value());
  const uint64_t counter = index->test_commit_counter();

  EXPECT_FALSE(index->delete_by_id("missing").value());
  EXPECT_EQ(index->test_commit_counter(), counter);  // nothing found, no commit

  // The root (document 1) and both its children are marked.
  ASSERT_TRUE(index->delete_by_id("p").value());
  EXPECT_EQ(committed_deletions(0), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(live_count(*index), 23u);

  // Two documents share an id: each delete removes one.
  ASSERT_TRUE(index->delete_by_id("twin").value());
  EXPECT_EQ(get_text(*index, "twin"), R"({"_id":"twin","n":2})");
  ASSERT_TRUE(index->delete_by_id("twin").value());
  EXPECT_FALSE(index->delete_by_id("twin").value());
  EXPECT_EQ(live_count(*index), 21u);
}

TEST_F(IndexTest, UpdateMergesShallowlyAndKeepsMemberOrder) {
  auto index = create();
  ASSERT_TRUE(index->add(doc(R"({"_id":"u","n":0,"o":{"x":1,"y":2},"z":[1,2]})")).has_value());
  EXPECT_FALSE(index->update("missing", doc(R"({"n":1})")).value());
  ASSERT_TRUE(index->update("u", doc(R"({"n":1,"o":{"x":9},"z":[3],"new":null})")).value());
  EXPECT_EQ(get_text(*index, "u"), R"({"_id":"u","n":1,"o":{"x":9},"z":[3],"new":null})");
  EXPECT_EQ(live_count(*index), 1u);
  // A partial document that is not an object changes nothing but "_id".
  ASSERT_TRUE(index->update("u", doc("[1]")).value());
  EXPECT_EQ(get_text(*index, "u"), R"({"_id":"u","n":1,"o":{"x":9},"z":[3],"new":null})");
}

// A document added without _id keeps its generated id through an update,
// which writes that id into the new version.
TEST_F(IndexTest, UpdateKeepsAGeneratedId) {
  auto index = create();
  ASSERT_TRUE(index->add(doc(R"({"n":5})")).has_value());
  auto snapshot = index->reader_snapshot().value();
  const SnapshotSegment& s = snapshot->segments()[0];
  auto column = s.reader->column(s.reader->find_field("_id")->id).value();
  ASSERT_TRUE(column.has_value());
  ASSERT_EQ(column->dict().term_count(), 1u);
  const std::string id(column->dict().term(0).value());
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(get_text(*index, id), R"({"n":5})");
  ASSERT_TRUE(index->update(id, doc(R"({"n":6})")).value());
  EXPECT_EQ(get_text(*index, id), R"({"n":6,"_id":")" + id + R"("})");
}

// The new version is buffered before the old one is marked: when the writer
// refuses it, the document stays as it was, now and after later commits.
TEST_F(IndexTest, RefusedUpdateLeavesTheDocumentInPlace) {
  auto index = create();
  ASSERT_TRUE(index->add(doc(R"({"_id":"u","n":1})")).has_value());
  auto refused = index->update("u", doc(R"({"n":"not a number"})"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidValue);
  ASSERT_TRUE(index->add(doc(R"({"_id":"other"})")).has_value());
  EXPECT_EQ(get_text(*index, "u"), R"({"_id":"u","n":1})");
  EXPECT_EQ(live_count(*index), 2u);
}

// ---------------------------------------------------------------------------
// Searches, count and delete by query

TEST_F(IndexTest, CountAndDeleteByQueryReturnExactValues) {
  auto index = create();
  std::vector<json::Value> batch = {
      doc(R"({"_id":"1","title":"red apple"})"),
      doc(R"({"_id":"2","title":"red car","tags":[{"t":"a"},{"t":"b"}]})"),
      doc(R"({"_id":"3","title":"green apple"})"),
  };
  for (json::Value& f : filler(20)) batch.push_back(std::move(f));
  ASSERT_TRUE(index->bulk(batch).has_value());
  const json::Value red = doc(R"({"term":{"title":"red"}})");
  EXPECT_EQ(index->count(red).value(), 2u);
  EXPECT_EQ(index->count(doc(R"({"match_all":{}})")).value(), 23u);
  EXPECT_EQ(index->count(doc(R"({"term":{"title":"blue"}})")).value(), 0u);

  const uint64_t counter = index->test_commit_counter();
  EXPECT_EQ(index->delete_by_query(doc(R"({"term":{"title":"blue"}})")).value(), 0u);
  EXPECT_EQ(index->test_commit_counter(), counter);

  auto bad = index->delete_by_query(doc(R"({"no_such_query":{}})"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidQuery);
  EXPECT_EQ(index->count(red).value(), 2u);

  // Two root hits; the nested children of "2" go with it.
  EXPECT_EQ(index->delete_by_query(red).value(), 2u);
  EXPECT_EQ(index->test_commit_counter(), counter + 1);
  EXPECT_EQ(index->count(doc(R"({"match_all":{}})")).value(), 21u);
  EXPECT_EQ(get_text(*index, "3"), R"({"_id":"3","title":"green apple"})");
  // Documents: 1, then 2 with its two children, then 3.
  EXPECT_EQ(committed_deletions(0), (std::vector<uint32_t>{0, 1, 2, 3}));
}

// get finds its document by the _id term's postings; a search for the same
// term query must name the same document, whatever the id's characters.
TEST_F(IndexTest, GetAgreesWithTheIdTermQuery) {
  auto index = create();
  index->set_memory_budget(0);
  for (const char* id : kAwkwardIds) {
    for (int copy = 0; copy < 2; ++copy) {
      json::Object d;
      d.emplace("_id", id);
      d.emplace("n", copy);
      ASSERT_TRUE(index->add(json::Value(d)).has_value());
    }
    ASSERT_TRUE(index->delete_by_id(id).value());  // the first copy goes
  }
  for (const char* id : kAwkwardIds) {
    SCOPED_TRACE(id);
    json::Object term;
    term.emplace("_id", id);
    json::Object query;
    query.emplace("term", std::move(term));
    auto request = exec::SearchExpression::from_json(json::Value(std::move(query)), 10).value();
    auto results = index->search(request).value();
    ASSERT_EQ(results.hits().size(), 1u);
    auto source = results.hit(0).source_filtered(exec::SourceFilter{}).value();
    ASSERT_TRUE(source.has_value());
    EXPECT_EQ(text(*source), get_text(*index, id));
    EXPECT_EQ(source->at("n").as_int64(), 1);
  }
}

// The request as the caller wrote it: the facade parses it with the
// caller's default size and keeps its "_source" and "fields" for the hits.
TEST_F(IndexTest, SearchRequestCarriesSourceAndFieldsToTheHits) {
  using exec::SourceFilter;
  using exec::HitOutput;
  auto index = create();
  const std::vector<json::Value> docs{doc(R"({"_id":"a","title":"red fox","n":1,"extra":"x"})"),
                                      doc(R"({"_id":"b","title":"red dog","n":2})"),
                                      doc(R"({"_id":"c","title":"blue cat","n":3})")};
  ASSERT_TRUE(index->bulk(docs).has_value());
  const HitOutput whole;
  const std::vector<std::string> n_only{"n"};
  struct Case {
    const char* request;
    uint64_t default_size;
    size_t hits;
    HitOutput output;
    const char* first_source;  // the first hit's source under output.source
  };
  const Case cases[] = {
      {"{}", 2, 2, whole, R"({"_id":"a","title":"red fox","n":1,"extra":"x"})"},
      {R"({"size":1})", 2, 1, whole, R"({"_id":"a","title":"red fox","n":1,"extra":"x"})"},
      {R"({"size":null})", 2, 2, whole, R"({"_id":"a","title":"red fox","n":1,"extra":"x"})"},
      {R"({"size":3})", 0, 3, whole, R"({"_id":"a","title":"red fox","n":1,"extra":"x"})"},
      // A bare query takes the default size and asks for everything.
      {R"({"match_all":{}})", 1, 1, whole, R"({"_id":"a","title":"red fox","n":1,"extra":"x"})"},
      {R"({"query":{"match":{"title":"red"}},"_source":["title"],"fields":["n"]})", 10, 2,
       HitOutput{SourceFilter{SourceFilter::Include{{"title"}}}, n_only}, R"({"title":"red fox"})"},
      {R"({"_source":false,"fields":null})", 10, 3,
       HitOutput{SourceFilter{SourceFilter::None{}}, {}}, "none"},
      {R"({"_source":{"excludes":["extra"]},"fields":[]})", 10, 3,
       HitOutput{SourceFilter{SourceFilter::IncludeExclude{{}, {"extra"}}},
                 std::vector<std::string>{}},
       R"({"_id":"a","title":"red fox","n":1})"},
      {R"({"_source":"title","size":0})", 10, 0,
       HitOutput{SourceFilter{SourceFilter::Include{{"title"}}}, {}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    auto found = index->search(doc(c.request), c.default_size);
    ASSERT_TRUE(found.has_value()) << found.error().display();
    ASSERT_EQ(found->hits().size(), c.hits);
    EXPECT_TRUE(found->hit_output() == c.output);
    if (c.hits == 0) continue;
    exec::results::Hit first = found->hit(0);
    const std::optional<json::Value> source =
        first.source_filtered(found->hit_output().source).value();
    EXPECT_EQ(source ? text(*source) : "none", c.first_source);
    if (found->hit_output().fields) {
      EXPECT_EQ(text(first.fields(*found->hit_output().fields).value()),
                found->hit_output().fields->empty() ? "{}" : R"({"n":[1]})");
    }
  }
  // The parsed form carries its hit output to the results too.
  auto parsed = exec::SearchExpression::from_json(doc(R"({"_source":false})"), 10).value();
  const HitOutput none{SourceFilter{SourceFilter::None{}}, {}};
  EXPECT_TRUE(index->search(parsed).value().hit_output() == none);
}

TEST_F(IndexTest, SearchRequestRefusedAsTheParserRefusesIt) {
  auto index = create();
  ASSERT_TRUE(index->add(doc(R"({"title":"red fox"})")).has_value());
  const char* const bad[] = {
      R"({"size":-1})",
      R"({"size":10.0,"_source":false})",
      R"({"match_all":{},"size":1})",
      R"({"query":{"match_all":{}},"fields":["n"],"from":"2"})",
      R"([1])",
  };
  for (const char* request : bad) {
    SCOPED_TRACE(request);
    const KestError expected = exec::SearchExpression::from_json(doc(request), 10).error();
    auto found = index->search(doc(request), 10);
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().kind(), ErrorKind::InvalidQuery);
    EXPECT_EQ(found.error().display(), expected.display());
  }
  EXPECT_EQ(index->search(doc(R"({"size":-1})"), 10).error().display(),
            R"(invalid query: search: "size" must be a non-negative integer, got -1)");
}

// "_source" and "fields" values the hits cannot honour are refused before
// anything is searched, never read as the whole source or no fields.
TEST_F(IndexTest, SearchRequestRefusesSourceAndFieldsItCannotRead) {
  auto index = create();
  ASSERT_TRUE(index->add(doc(R"({"title":"red fox"})")).has_value());
  struct Case {
    const char* request;
    const char* message;
  };
  const Case cases[] = {
      {R"({"fields":"n"})", R"(search: "fields" must be a list of field names, got "n")"},
      {R"({"fields":["n",7]})", "search: fields[] entries must be field names, got 7"},
      {R"({"_source":5,"size":1})",
       R"(search: "_source" must be a boolean, a field name, a list of field names or an )"
       R"(object of "includes" and "excludes", got 5)"},
      {R"({"_source":{"include":["title"]}})",
       "_source: unknown field `include`, expected one of `includes`, `excludes`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    auto found = index->search(doc(c.request), 10);
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().kind(), ErrorKind::InvalidQuery);
    EXPECT_EQ(found.error().message(), c.message);
  }
}

// ---------------------------------------------------------------------------
// The transaction gate in the write path

TEST_F(IndexTest, WritesWaitForAnotherThreadsTransaction) {
  auto index = create();
  ASSERT_TRUE(index->add(doc(R"({"_id":"x"})")).has_value());
  auto txn = Transaction::begin(*index).value();
  // The owner's own writes would wait for itself: refused instead.
  EXPECT_EQ(index->add(doc("{}")).error().kind(), ErrorKind::TransactionActive);
  EXPECT_EQ(index->bulk({}).error().kind(), ErrorKind::TransactionActive);
  EXPECT_EQ(index->delete_by_id("x").error().kind(), ErrorKind::TransactionActive);
  EXPECT_EQ(index->update("x", doc("{}")).error().kind(), ErrorKind::TransactionActive);
  EXPECT_EQ(Transaction::begin(*index).error().kind(), ErrorKind::TransactionActive);

  std::atomic<bool> done{false};
  std::thread other([&] {
    EXPECT_TRUE(index->add(doc(R"({"_id":"other"})")).has_value());
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done.load());
  EXPECT_EQ(get_text(*index, "x"), R"({"_id":"x"})");  // reads pass the gate
  ASSERT_TRUE(txn->add(doc(R"({"_id":"txn"})")).has_value());
  ASSERT_TRUE(txn->commit().has_value());
  other.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(live_count(*index), 3u);
}

// ---------------------------------------------------------------------------
// Handles, commits and what reads see

TEST_F(IndexTest, ReadsDoNotMoveTheCounterAndReuseTheSnapshot) {
  auto index = create();
  auto empty = index->reader_snapshot().value();  // the first read builds one
  EXPECT_TRUE(empty->segments().empty());
  EXPECT_EQ(index->reader_snapshot().value(), empty);
  ASSERT_TRUE(index->add(doc(R"({"n":1})")).has_value());
  auto after = index->reader_snapshot().value();
  EXPECT_NE(after, empty);
  EXPECT_EQ(index->get("x").value(), std::nullopt);
  EXPECT_EQ(index->reader_snapshot().value(), after);
  EXPECT_EQ(index->test_commit_counter(), 1u);
  EXPECT_TRUE(empty->segments().empty());  // a replaced snapshot stays as it was
}

// Two handles of one process: B reads, A commits; B sees A's document only
// once its own counter moves (its own next commit), and then also gets A's
// mapping as its schema.
TEST_F(IndexTest, OtherHandlesCommitsShowAfterThisHandlesNextCommit) {
  create().reset();
  auto a = open();
  auto b = open();
  EXPECT_EQ(live_count(*b), 0u);
  ASSERT_TRUE(a->add(doc(R"({"_id":"from_a","n":1})")).has_value());
  EXPECT_EQ(b->get("from_a").value(), std::nullopt);
  ASSERT_TRUE(b->add(doc(R"({"_id":"from_b","n":2})")).has_value());
  EXPECT_EQ(get_text(*b, "from_a"), R"({"_id":"from_a","n":1})");
  EXPECT_EQ(live_count(*b), 2u);
}

// The first read after open starts from the commit open read, unless the
// file moved on in between: another handle's commit (with a new field), or
// this handle's own.
TEST_F(IndexTest, FirstReadAfterOpenSeesCommitsMadeSinceTheOpen) {
  {
    auto index = create();
    ASSERT_TRUE(index->add(doc(R"({"_id":"old","n":1})")).has_value());
  }
  auto untouched = open();
  EXPECT_EQ(get_text(*untouched, "old"), R"({"_id":"old","n":1})");
  EXPECT_EQ(live_count(*untouched), 1u);

  auto b = open();
  auto a = open();
  ASSERT_TRUE(a->add(doc(R"({"_id":"from_a","price":2})")).has_value());
  EXPECT_EQ(get_text(*b, "from_a"), R"({"_id":"from_a","price":2})");
  EXPECT_NE(b->schema()->find("price"), nullptr);
  EXPECT_EQ(live_count(*b), 2u);

  auto c = open();
  ASSERT_TRUE(c->add(doc(R"({"_id":"from_c"})")).has_value());
  EXPECT_EQ(live_count(*c), 3u);
  EXPECT_EQ(get_text(*c, "from_c"), R"({"_id":"from_c"})");
}

// Handles of one process share the file's writer, so a field another handle
// added is the writer's own: no handle's commit is refused for it, and each
// handle's schema shows it once that handle committed.
TEST_F(IndexTest, HandlesOfOneProcessCommitOverEachOthersNewFields) {
  create().reset();
  auto a = open();
  auto b = open();
  ASSERT_TRUE(a->add(doc(R"({"price":1})")).has_value());
  EXPECT_EQ(b->schema()->find("price"), nullptr);  // b reads what it read
  const Result<void> added = b->add(doc(R"({"n":1})"));
  ASSERT_TRUE(added.has_value()) << added.error().display();
  EXPECT_NE(b->schema()->find("price"), nullptr);
  EXPECT_NE(b->schema()->find("n"), nullptr);
  EXPECT_EQ(live_count(*b), 2u);
  EXPECT_EQ(live_count(*open()), 2u);
}

// A commit completes only when no other process has the file open: the
// child's add waits until this process drops its handle, and a handle
// opened afterwards sees the child's document.
TEST_F(IndexTest, CommitWaitsForOtherProcessesToCloseTheFile) {
  create().reset();
  auto reader = open();
  EXPECT_EQ(live_count(*reader), 0u);
  Pipe started;
  const pid_t child = spawn([&] {
    auto index = Index::open(path_);
    if (!index) return 1;
    started.signal();
    return (*index)->add(doc(R"({"_id":"child"})")) ? 0 : 2;
  });
  ASSERT_TRUE(started.wait());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), 0);  // still waiting
  EXPECT_EQ(reader->get("child").value(), std::nullopt);
  reader.reset();
  EXPECT_EQ(wait_exit_code(child), 0);
  EXPECT_EQ(get_text(*open(), "child"), R"({"_id":"child"})");
}

// Several processes add and delete through their own handles, each retrying
// a write refused for the lock (or given up while the others kept the file
// open, or refused while another's commit waited for it) with a fresh
// handle: every add that reported
// success is there, every delete that did is gone.
TEST_F(IndexTest, ConcurrentProcessesLoseNoDocumentAndNoDeletion) {
  // Seeded in a child of its own, so that this process has not started the
  // worker pool when it forks the writers: a pool worker waking at the fork
  // may hold AddressSanitizer's allocator lock, which that allocator does not
  // take around fork, and a child would then hang on an allocation.
  const pid_t seeder = spawn([&] {
    auto index = Index::create_from_json(path_, doc(kBody));
    if (!index) return 1;
    std::vector<json::Value> seed;
    for (int p = 0; p < 3; ++p) {
      for (int i = 0; i < 4; ++i) {
        seed.push_back(doc(R"({"_id":"old-)" + std::to_string(p) + "-" + std::to_string(i) +
                           R"(","n":1})"));
      }
    }
    return (*index)->bulk(seed) ? 0 : 2;
  });
  ASSERT_EQ(wait_exit_code(seeder), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < 3; ++p) {
    children.push_back(spawn([&, p] {
      auto write = [&](auto&& op) {
        for (int attempt = 0; attempt < 200; ++attempt) {
          auto index = Index::open(path_);
          if (!index) return false;
          (*index)->set_write_timeout(storage::Duration{0, 30'000'000});
          auto r = op(**index);
          if (r) return true;
          // Each attempt drops its handle, as a write refused because
          // another process's commit waits for this one asks.
          const std::string& message = r.error().message();
          const bool retry = r.error().kind() == ErrorKind::WriterLocked ||
                             (r.error().kind() == ErrorKind::Io &&
                              (message.starts_with(storage::kFileKeptOpen) ||
                               message.starts_with(storage::kWaitedOnByCommit)));
          if (!retry) return false;
        }
        return false;
      };
      for (int i = 0; i < 4; ++i) {
        const std::string suffix = std::to_string(p) + "-" + std::to_string(i);
        auto added = [&](Index& x) {
          return x.add(doc(R"({"_id":"new-)" + suffix + R"(","n":2})"));
        };
        if (!write(added)) return 10 + i;
        auto deleted = [&](Index& x) -> Result<void> {
          KEST_ASSIGN_OR_RETURN(bool found, x.delete_by_id("old-" + suffix));
          if (!found) return KestError::invalid_value("nothing to delete");
          return ok();
        };
        if (!write(deleted)) return 20 + i;
      }
      return 0;
    }));
  }
  for (pid_t child : children) EXPECT_EQ(wait_exit_code(child), 0);
  auto index = open();
  EXPECT_EQ(live_count(*index), 12u);
  for (int p = 0; p < 3; ++p) {
    for (int i = 0; i < 4; ++i) {
      const std::string suffix = std::to_string(p) + "-" + std::to_string(i);
      EXPECT_EQ(get_text(*index, "new-" + suffix), R"({"_id":"new-)" + suffix + R"(","n":2})");
      EXPECT_EQ(get_text(*index, "old-" + suffix), "none");
    }
  }
}

}  // namespace
}  // namespace kest::index
