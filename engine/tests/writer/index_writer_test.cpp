#include "writer/index_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "writer/writer_test_util.h"

namespace kest::writer {
namespace {

using testing::committed_knn;
using testing::committed_metadata;
using testing::committed_segments;
using testing::committed_sources;
using testing::doc;
using testing::mapping_of;
using testing::writer_over;

class IndexWriterTest : public ::testing::Test {
 protected:
  // "n" and "from" are mapped up front where two writers of one file write
  // them: a field one writer adds dynamically would refuse the other's commit.
  static constexpr std::string_view kBody =
      R"({"properties":{"n":{"type":"long"},"from":{"type":"keyword"}}})";
  std::unique_ptr<IndexWriter> create(std::string_view body = kBody) {
    return writer_over(storage::SingleFileDirectory::create(path_).value(), mapping_of(body));
  }
  // Another writer of the same file, as a second handle would have it.
  std::unique_ptr<IndexWriter> open() {
    auto dir = storage::SingleFileDirectory::open(path_).value();
    UserMetadata meta = parse_user_metadata(dir->user_metadata()).value();
    EXPECT_TRUE(meta.mapping.ensure_id_field().has_value());
    auto w = writer_over(std::move(dir), meta.mapping);
    w->load_deletions(std::move(meta.deletions));
    return w;
  }

  // A writer of the file as Index::open makes one: with its vector graphs.
  std::unique_ptr<IndexWriter> open_loaded() {
    auto w = open();
    EXPECT_TRUE(w->load_vector_indexes().has_value());
    EXPECT_TRUE(w->read_vector_fields().has_value());
    w->release_unused_lock();
    return w;
  }
  std::unique_ptr<storage::SingleFileDirectory> reopen() {
    return storage::SingleFileDirectory::open(path_).value();
  }

  kest::testing::TempDir tmp_;
  std::string path_ = tmp_.file("index.kest");
};

TEST_F(IndexWriterTest, RefusesDocumentsThatAreNotObjects) {
  auto w = create();
  for (const char* text : {"[1]", "\"text\"", "1", "null", "true"}) {
    SCOPED_TRACE(text);
    Result<void> r = w->add(doc(text));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "invalid query: document must be a JSON object");
  }
  EXPECT_EQ(w->buffered_doc_count(), 0u);
  EXPECT_EQ(w->mapping().field_count(), 3u);
}

// A failure before anything is buffered takes back the fields the document
// added; one after the builder has them (an _id over the keyword limit)
// keeps them.
TEST_F(IndexWriterTest, FailedDocumentLeavesTheMappingAsTheFailureRequires) {
  auto w = create();
  Result<void> bad_id = w->add(doc(R"({"m": 1, "words": "a b", "_id": {"x": 1}})"));
  ASSERT_FALSE(bad_id.has_value());
  EXPECT_EQ(bad_id.error().kind(), ErrorKind::InvalidValue);
  EXPECT_EQ(w->mapping().field_count(), 3u);
  EXPECT_EQ(w->buffered_doc_count(), 0u);

  json::Object huge;
  huge.emplace("m", 1);
  huge.emplace("_id", std::string(65536, 'x'));
  Result<void> long_id = w->add(json::Value(huge));
  ASSERT_FALSE(long_id.has_value());
  EXPECT_EQ(long_id.error().display(),
            "invalid value: keyword value is 65536 bytes, exceeds the maximum of 65535 bytes");
  EXPECT_NE(w->mapping().find("m"), nullptr);
  EXPECT_EQ(w->buffered_doc_count(), 0u);

  // Both writes leave a writer that commits what it is given next.
  ASSERT_TRUE(w->add(doc(R"({"n": 2})")).has_value());
  ASSERT_TRUE(w->commit().has_value());
  EXPECT_EQ(committed_sources(w->storage()), std::vector<std::string>{R"({"n":2})"});
}

TEST_F(IndexWriterTest, StoredSourceIsTheDocumentAsAddedWithItsOwnIdOnly) {
  auto w = create(R"({"properties":{"tags":{"type":"nested"}}})");
  ASSERT_TRUE(w->add(doc(R"({"b": {"c": 1}, "a": 2})")).has_value());
  ASSERT_TRUE(w->add(doc(R"({"_id": "k1", "tags": [{"t": "x"}, {"t": "y"}]})")).has_value());
  EXPECT_EQ(w->buffered_doc_count(), 4u);  // the second root and its two children
  ASSERT_TRUE(w->commit().has_value());
  auto segments = committed_segments(w->storage());
  ASSERT_EQ(segments.size(), 1u);
  const std::vector<std::string> expected = {
      R"({"b":{"c":1},"a":2})", R"({"_id":"k1","tags":[{"t":"x"},{"t":"y"}]})", "{}", "{}"};
  EXPECT_EQ(segments[0].sources, expected);
  // Objects under unmapped keys were read as dotted leaves.
  EXPECT_NE(w->mapping().find("b.c"), nullptr);
  EXPECT_EQ(w->buffered_bytes(), 0u);
}

TEST_F(IndexWriterTest, LargeSourcesAreStoredWholeThroughAddAndAddAll) {
  // Sources over a megabyte are handed to the builder rather than copied:
  // between small ones, by add() and by add_all(), each reads back whole.
  auto w = create(R"({"properties":{"body":{"type":"text"}}})");
  w->set_memory_budget(UINT64_MAX);
  std::vector<json::Value> docs;
  std::vector<std::string> expected;
  for (size_t i = 0; i < 6; ++i) {
    const std::string body =
        i % 3 == 1 ? std::string((size_t{3} << 19) + i, static_cast<char>('a' + i)) : "small";
    json::Object d;
    d.emplace("body", body);
    docs.emplace_back(std::move(d));
    expected.push_back(R"({"body":")" + body + R"("})");
  }
  for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(w->add(docs[i]).has_value());
  EXPECT_FALSE(w->add_all(std::span(docs).subspan(3)).error.has_value());
  ASSERT_TRUE(w->commit().has_value());
  EXPECT_EQ(committed_sources(w->storage()), expected);
}

// The stored source is counted before it is written: every kind of value
// and every escape counts as json::write writes it.
TEST_F(IndexWriterTest, StoredSourceOfEveryKindOfValueIsWrittenAsCounted) {
  auto w = create(R"({"dynamic":false,"properties":{}})");
  std::string every_byte;
  for (int c = 1; c < 0x80; ++c) every_byte.push_back(static_cast<char>(c));
  every_byte += "\xc3\xa9\xf0\x9f\x8c\x8d";
  every_byte.push_back('\0');
  json::Object d;
  d.emplace(every_byte, every_byte);
  d.emplace("numbers", json::Array{0, -1, uint64_t{18446744073709551615u}, 2.0, -1.5e-7, 1e21});
  d.emplace("empty", json::Array{json::Object{}, json::Array{}, nullptr, true, false});
  d.emplace("nested", json::Object{{"a", json::Array{json::Object{{"b", "c"}}}}});
  const json::Value document(std::move(d));
  ASSERT_TRUE(w->add(document).has_value());
  ASSERT_TRUE(w->commit().has_value());
  EXPECT_EQ(committed_sources(w->storage()), std::vector<std::string>{json::to_string(document)});
}

// A document whose stored source would pass the per-document limit is
// refused before anything of it is written, whether its raw text or only
// its escapes take it over; nothing is buffered.
TEST_F(IndexWriterTest, DocumentOverTheSizeLimitIsRefused) {
  // Only stored: the test is about the source, not about analysing it.
  auto w = create(
      R"({"properties":{"body":{"type":"keyword","index":false,"doc_values":false}}})");
  w->set_memory_budget(UINT64_MAX);
  const std::string message =
      "invalid value: document is larger than the limit of 67108864 bytes (64 MiB) per "
      "document, counted as compact JSON";
  const size_t wrapper = std::string_view(R"({"body":""})").size();
  struct Case {
    const char* name;
    std::string body;
    bool refused;
  };
  const Case cases[] = {
      {"at the limit", std::string(kMaxDocumentSourceBytes - wrapper, 'a'), false},
      {"one byte over", std::string(kMaxDocumentSourceBytes - wrapper + 1, 'a'), true},
      // Half the limit in raw bytes, each written as two.
      {"escapes over", std::string(kMaxDocumentSourceBytes / 2, '"'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Object d;
    d.emplace("body", c.body);
    Result<void> added = w->add(json::Value(std::move(d)));
    if (c.refused) {
      ASSERT_FALSE(added.has_value());
      EXPECT_EQ(added.error().display(), message);
      EXPECT_EQ(w->buffered_doc_count(), 0u);
    } else {
      ASSERT_TRUE(added.has_value()) << added.error().display();
      EXPECT_EQ(w->buffered_bytes(), kMaxDocumentSourceBytes);
      w->discard_buffered();
    }
  }
}

TEST_F(IndexWriterTest, MemoryBudgetFlushesSegmentsWithoutLosingDocuments) {
  auto w = create();
  w->set_memory_budget(100);
  std::vector<std::string> added;
  for (int i = 0; i < 40; ++i) {
    added.push_back(R"({"i":)" + std::to_string(i) + R"(,"pad":"0123456789"})");
    ASSERT_TRUE(w->add(doc(added.back())).has_value());
  }
  ASSERT_TRUE(w->commit().has_value());
  auto segments = committed_segments(w->storage());
  EXPECT_GT(segments.size(), 5u);
  EXPECT_EQ(committed_sources(w->storage()), added);
  std::set<uint64_t> ids;
  for (const auto& s : segments) ids.insert(s.id.value);
  EXPECT_EQ(ids.size(), segments.size());
}

// Documents for add_all against add(): dynamic fields appearing anywhere,
// objects to flatten, nested children, and (when `refuse` is set) one
// document at a random place that is refused in one of the ways that run
// through different steps of add().
// Commits both writers and compares their segments byte for byte.
void expect_same_commits(IndexWriter& a, IndexWriter& b) {
  ASSERT_TRUE(a.commit().has_value());
  ASSERT_TRUE(b.commit().has_value());
  const auto& segments = b.storage().segments();
  ASSERT_EQ(a.storage().segments().size(), segments.size());
  for (size_t k = 0; k < segments.size(); ++k) {
    EXPECT_EQ(a.storage().read_segment(segments[k].id).value(),
              b.storage().read_segment(segments[k].id).value());
  }
}

std::vector<json::Value> mixed_documents(std::mt19937_64& rng, size_t count, bool refuse) {
  std::vector<json::Value> docs;
  const size_t refused = refuse ? rng() % count : count;
  size_t fields = 0;
  for (size_t i = 0; i < count; ++i) {
    json::Object d;
    d.emplace("_id", "d" + std::to_string(i));
    d.emplace("n", static_cast<int64_t>(rng() % 1000));
    std::string body;
    for (size_t w = rng() % 12; w > 0; --w) body += "w" + std::to_string(rng() % 50) + " ";
    d.emplace("body", body);
    // A new dynamic field now and then, old ones more often.
    if (rng() % 40 == 0) ++fields;
    if (fields > 0 && rng() % 3 == 0) {
      d.emplace("f" + std::to_string(rng() % fields), "v" + std::to_string(rng() % 9));
    }
    if (rng() % 10 == 0) d.emplace("o", doc(R"({"p": 1, "q": {"r": "s"}})"));
    if (rng() % 10 == 0) d.emplace("tags", doc(R"([{"t": "a"}, {"t": "b"}])"));
    if (i == refused) {
      switch (rng() % 4) {
        case 0: docs.push_back(doc("[1]")); continue;
        case 1: d["n"] = "not a number"; break;
        case 2: d["_id"] = std::string(65536, 'x'); break;
        default: d["tags"] = "not objects"; break;
      }
      d.emplace("new" + std::to_string(i), "a field only the refused document has");
    }
    docs.push_back(json::Value(std::move(d)));
  }
  return docs;
}

// add_all takes documents as add() would one after the other: the same
// outcome, mapping and buffered documents, and segments of the same bytes,
// across batches, flushes at the memory budget and refused documents.
TEST_F(IndexWriterTest, AddAllMatchesAddingOneByOne) {
  constexpr std::string_view kMixed =
      R"({"properties":{"n":{"type":"long"},"body":{"type":"text"},"tags":{"type":"nested"}}})";
  for (uint64_t seed : kest::testing::test_seeds(6)) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    const size_t count = 1 + rng() % 1300;
    const uint64_t budget = rng() % 2 ? kDefaultMemoryBudget : 2000 + rng() % 20000;
    const std::vector<json::Value> docs = mixed_documents(rng, count, rng() % 3 != 0);

    kest::testing::TempDir tmp;
    auto all = writer_over(storage::SingleFileDirectory::create(tmp.file("all")).value(),
                           mapping_of(kMixed));
    auto one = writer_over(storage::SingleFileDirectory::create(tmp.file("one")).value(),
                           mapping_of(kMixed));
    all->set_memory_budget(budget);
    one->set_memory_budget(budget);

    std::vector<json::Value> taken = docs;
    const IndexWriter::AddAllOutcome outcome = all->add_all(taken);
    size_t added = 0;
    std::optional<KestError> error;
    for (; added < docs.size(); ++added) {
      if (Result<void> r = one->add(docs[added]); !r) {
        error = std::move(r).error();
        break;
      }
    }
    EXPECT_EQ(outcome.added, added);
    ASSERT_EQ(outcome.error.has_value(), error.has_value());
    if (error) {
      EXPECT_EQ(outcome.error->display(), error->display());
    }
    ASSERT_EQ(all->mapping().field_count(), one->mapping().field_count());
    for (size_t f = 0; f < one->mapping().field_count(); ++f) {
      EXPECT_EQ(all->mapping().fields()[f].name, one->mapping().fields()[f].name);
    }
    EXPECT_EQ(all->buffered_doc_count(), one->buffered_doc_count());
    EXPECT_EQ(all->buffered_bytes(), one->buffered_bytes());
    // What add_all took in it freed, all of it when nothing failed; the
    // refused document and those after it are as they were given.
    if (!error) {
      for (size_t i = 0; i < taken.size(); ++i) ASSERT_TRUE(taken[i].is_null()) << i;
    }
    for (size_t i = added; i < taken.size(); ++i) ASSERT_EQ(taken[i], docs[i]) << i;

    expect_same_commits(*all, *one);
  }
}

TEST_F(IndexWriterTest, PackedWalkWritesTheSameSegments) {
  // Every document packed against none: text in the root, copied to another
  // field, and in nested children; some values long enough to be analysed
  // in pieces.
  constexpr std::string_view kMapping = R"({"properties":{"n":{"type":"long"},
      "body":{"type":"text","copy_to":"all"},"all":{"type":"text"},
      "tags":{"type":"nested","properties":{"t":{"type":"text"}}}}})";
  for (uint64_t seed : kest::testing::test_seeds(4)) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    std::vector<json::Value> docs = mixed_documents(rng, 300, false);
    for (json::Value& d : docs) {
      if (rng() % 50 != 0) continue;
      std::string body;
      while (body.size() < 200000) body += "Long" + std::to_string(rng() % 5000) + " the ";
      d.get_object()["body"] = json::Array{json::Value(body), json::Value("after")};
    }
    kest::testing::TempDir tmp;
    auto packed = writer_over(storage::SingleFileDirectory::create(tmp.file("packed")).value(),
                              mapping_of(kMapping));
    auto lists = writer_over(storage::SingleFileDirectory::create(tmp.file("lists")).value(),
                             mapping_of(kMapping));
    packed->set_packed_tokens_from(0);
    lists->set_packed_tokens_from(UINT64_MAX);
    std::vector<json::Value> taken = docs;
    EXPECT_FALSE(packed->add_all(taken).error.has_value());
    for (const json::Value& d : docs) ASSERT_TRUE(lists->add(d).has_value());
    expect_same_commits(*packed, *lists);
  }
}

// A flush that fails at the memory budget fails the document that filled
// it, as add() does: that document stays buffered and the rest wait.
TEST_F(IndexWriterTest, AddAllStopsAtTheDocumentWhoseFlushFails) {
  create();
  auto other = reopen();
  ASSERT_TRUE(other->refresh_committed().has_value());  // takes the write lock

  auto w = open();
  w->set_write_timeout(storage::Duration{0, 0});
  w->set_memory_budget(5 * std::string_view(R"({"i":0})").size());
  std::vector<json::Value> docs;
  for (int i = 0; i < 9; ++i) docs.push_back(doc(R"({"i":)" + std::to_string(i) + "}"));
  const IndexWriter::AddAllOutcome outcome = w->add_all(docs);
  EXPECT_EQ(outcome.added, 4u);
  ASSERT_TRUE(outcome.error.has_value());
  EXPECT_EQ(outcome.error->kind(), ErrorKind::WriterLocked);

  ASSERT_TRUE(other->release_write().has_value());
  ASSERT_TRUE(w->commit().has_value());
  EXPECT_EQ(committed_sources(w->storage()),
            (std::vector<std::string>{R"({"i":0})", R"({"i":1})", R"({"i":2})", R"({"i":3})",
                                      R"({"i":4})"}));
}

TEST_F(IndexWriterTest, ZeroBudgetGivesEachDocumentItsOwnSegment) {
  auto w = create(R"({"properties":{"tags":{"type":"nested"}}})");
  w->set_memory_budget(0);
  ASSERT_TRUE(w->add(doc(R"({"tags": [{"t": 1}, {"t": 2}]})")).has_value());
  EXPECT_EQ(w->buffered_doc_count(), 0u);
  ASSERT_TRUE(w->add(doc(R"({"x": 1})")).has_value());
  ASSERT_TRUE(w->commit().has_value());
  auto segments = committed_segments(w->storage());
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].id, SegmentId(1));
  EXPECT_EQ(segments[0].doc_count, 3u);
  EXPECT_EQ(segments[1].id, SegmentId(2));
  EXPECT_EQ(segments[1].doc_count, 1u);
}

TEST_F(IndexWriterTest, FlushOfAnEmptyBuilderUsesNoSegmentId) {
  auto w = create();
  ASSERT_TRUE(w->flush().has_value());
  ASSERT_TRUE(w->commit().has_value());
  EXPECT_TRUE(w->storage().segments().empty());
  ASSERT_TRUE(w->add(doc(R"({"x": 1})")).has_value());
  ASSERT_TRUE(w->commit().has_value());
  ASSERT_EQ(w->storage().segments().size(), 1u);
  EXPECT_EQ(w->storage().segments()[0].id, SegmentId(1));
}

// Another handle holds the write lock, so the budget flush cannot write: the
// documents wait and the next commit after the lock came free stores all.
TEST_F(IndexWriterTest, FlushRefusedByTheWriteLockLosesNoDocument) {
  create();
  auto other = reopen();
  ASSERT_TRUE(other->refresh_committed().has_value());  // takes the write lock

  auto w = open();
  w->set_write_timeout(storage::Duration{0, 0});
  w->set_memory_budget(0);
  Result<void> first = w->add(doc(R"({"i": 1})"));
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().kind(), ErrorKind::WriterLocked);
  ASSERT_FALSE(w->add(doc(R"({"i": 2})")).has_value());
  ASSERT_FALSE(w->commit().has_value());

  ASSERT_TRUE(other->release_write().has_value());
  ASSERT_TRUE(w->commit().has_value());
  EXPECT_EQ(committed_sources(w->storage()),
            (std::vector<std::string>{R"({"i":1})", R"({"i":2})"}));
}

TEST_F(IndexWriterTest, CommitStoresMappingAndAnalysisInTheUserMetadata) {
  auto w = create(R"({"properties":{"title":{"type":"text","analyzer":"simple"}}})");
  w->set_analysis_json(doc(R"({"analyzer":{}})"));
  ASSERT_TRUE(w->add(doc(R"({"title": "x", "n": 1})")).has_value());
  ASSERT_TRUE(w->commit().has_value());
  UserMetadata meta = committed_metadata(w->storage());
  EXPECT_EQ(meta.mapping, w->mapping());
  ASSERT_TRUE(meta.analysis.has_value());
  EXPECT_EQ(json::to_string(*meta.analysis), R"({"analyzer":{}})");
  EXPECT_EQ(w->committed_field_count(), w->mapping().field_count());
}

TEST_F(IndexWriterTest, CommitRefusesAMappingAnotherWriterExtended) {
  create()->commit().value();
  auto a = open();
  auto b = open();
  ASSERT_TRUE(a->add(doc(R"({"price": 1, "qty": 2})")).has_value());
  ASSERT_TRUE(a->commit().has_value());

  ASSERT_TRUE(b->add(doc(R"({"other": 1})")).has_value());
  Result<void> refused = b->commit();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "invalid value: cannot commit: the index mapping gained 2 field(s) (price, qty) from "
            "another writer since this writer last committed; reopen the index and add the "
            "documents again");
  // The refusal gave the write lock back.
  a->set_write_timeout(storage::Duration{0, 0});
  ASSERT_TRUE(a->add(doc(R"({"price": 3})")).has_value());
  ASSERT_TRUE(a->commit().has_value());
}

TEST_F(IndexWriterTest, CommitRefusesAReplacedMapping) {
  create()->commit().value();
  auto w = open();
  {
    auto raw = reopen();
    mapping::Mapping other = mapping_of(R"({"properties":{}})");
    other.truncate(0);
    raw->set_user_metadata(encode_user_metadata(other, nullptr, {}).value());
    ASSERT_TRUE(raw->commit().has_value());
  }
  Result<void> refused = w->commit();
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("mapping was replaced since"), std::string::npos);
}

// Two handles that opened the same empty index both start their builders
// at segment 1; the second to write must not reuse the id.
TEST_F(IndexWriterTest, WritersOfOneFileNeverShareASegmentId) {
  create()->commit().value();
  auto a = open();
  auto b = open();
  ASSERT_TRUE(a->add(doc(R"({"from": "a"})")).has_value());
  ASSERT_TRUE(b->add(doc(R"({"from": "b"})")).has_value());
  ASSERT_TRUE(a->commit().has_value());
  ASSERT_TRUE(b->commit().has_value());
  auto segments = committed_segments(b->storage());
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_NE(segments[0].id, segments[1].id);
  EXPECT_EQ(segments[0].sources, std::vector<std::string>{R"({"from":"a"})"});
  EXPECT_EQ(segments[1].sources, std::vector<std::string>{R"({"from":"b"})"});
}

// A writer whose deletions are older than another writer's commit must not
// write its old map back over the newer one.
TEST_F(IndexWriterTest, CommitKeepsDeletionsAnotherWriterCommitted) {
  {
    auto w = create();
    ASSERT_TRUE(w->add(doc(R"({"n": 1})")).has_value());
    ASSERT_TRUE(w->add(doc(R"({"n": 2})")).has_value());
    ASSERT_TRUE(w->commit().has_value());
  }
  auto a = open();
  auto b = open();
  ASSERT_TRUE(a->mark_deleted(SegmentId(1), 0, 1).has_value());
  ASSERT_TRUE(a->commit().has_value());
  ASSERT_TRUE(b->mark_deleted(SegmentId(1), 1, 2).has_value());
  ASSERT_TRUE(b->commit().has_value());
  const UserMetadata committed = committed_metadata(*reopen());
  const deletion::DocBitmap* deleted = committed.deletions.deleted(SegmentId(1));
  ASSERT_NE(deleted, nullptr);
  EXPECT_EQ(deleted->to_vector(), (std::vector<uint32_t>{0, 1}));
}

// Another writer merged away a segment in which this writer has deletion
// marks it did not commit yet: the marks cannot follow the documents, so
// the commit says so once instead of dropping them silently.
TEST_F(IndexWriterTest, CommitReportsMarksOnASegmentAnotherWriterMergedAway) {
  {
    auto w = create();
    ASSERT_TRUE(w->add(doc(R"({"n": 1})")).has_value());
    ASSERT_TRUE(w->commit().has_value());
  }
  auto b = open();
  ASSERT_TRUE(b->mark_deleted(SegmentId(1), 0, 1).has_value());
  {
    auto raw = reopen();  // stands for a writer whose merge removed segment 1
    const SegmentId gone[] = {SegmentId(1)};
    raw->remove_segments(gone);
    std::vector<uint8_t> meta(raw->user_metadata().begin(), raw->user_metadata().end());
    raw->set_user_metadata(std::move(meta));
    ASSERT_TRUE(raw->commit().has_value());
  }
  Result<void> refused = b->commit();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "invalid value: cannot commit: segment(s) 1 holding documents this writer deleted "
            "were merged by another writer since this writer last committed; delete those "
            "documents again");
  ASSERT_TRUE(b->commit().has_value());
  EXPECT_TRUE(committed_metadata(*reopen()).deletions.empty());
}

// Each segment merged away under uncommitted marks is named, in one message.
TEST_F(IndexWriterTest, CommitNamesEverySegmentAnotherWriterMergedAway) {
  {
    auto w = create();
    for (int n = 0; n < 2; ++n) {
      ASSERT_TRUE(w->add(doc(R"({"n": 1})")).has_value());
      ASSERT_TRUE(w->commit().has_value());
    }
  }
  auto b = open();
  const SegmentId gone[] = {SegmentId(1), SegmentId(2)};
  for (SegmentId segment : gone) ASSERT_TRUE(b->mark_deleted(segment, 0, 1).has_value());
  {
    auto raw = reopen();
    raw->remove_segments(gone);
    std::vector<uint8_t> meta(raw->user_metadata().begin(), raw->user_metadata().end());
    raw->set_user_metadata(std::move(meta));
    ASSERT_TRUE(raw->commit().has_value());
  }
  Result<void> refused = b->commit();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "invalid value: cannot commit: segment(s) 1, 2 holding documents this writer "
            "deleted were merged by another writer since this writer last committed; delete "
            "those documents again");
}

TEST_F(IndexWriterTest, MarkDeletedFindsSegmentsCommittedSinceTheWriterLastLooked) {
  create()->commit().value();
  auto a = open();
  auto b = open();
  ASSERT_TRUE(a->add(doc(R"({"n": 1})")).has_value());
  ASSERT_TRUE(a->commit().has_value());
  // b's committed state predates segment 1 until it reloads it.
  ASSERT_TRUE(b->mark_deleted(SegmentId(1), 0, 1).has_value());
  Result<void> unknown = b->mark_deleted(SegmentId(9), 5, 8);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().display(),
            "invalid value: cannot delete docs 5..8 of segment 9: not a committed segment");
  ASSERT_TRUE(b->commit().has_value());
  EXPECT_TRUE(committed_metadata(*reopen()).deletions.is_deleted(SegmentId(1), 0));
}

// The segment id a writer gave the documents it buffers may be committed by
// another writer meanwhile, and that segment's documents deleted: the
// deletion is about the committed documents, never about the buffered
// ones' vectors, whose owners move to the id their segment finally gets.
TEST_F(IndexWriterTest, DeletionInAnotherWritersSegmentOfTheBufferedIdKeepsVectorsLive) {
  static constexpr std::string_view kVectors =
      R"({"properties":{"n":{"type":"long"},"v":{"type":"dense_vector","dims":4}}})";
  struct Case {
    const char* name;
    bool other_deletes;  // else this writer deletes the other's document
    size_t live;         // live vectors once this writer committed
  };
  const Case cases[] = {{"deleted by the other writer", true, 3},
                        {"deleted by this writer", false, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path_);
    {
      auto w = create(kVectors);
      ASSERT_TRUE(w->add(doc(R"({"n":0,"v":[1,0,0,0]})")).has_value());
      ASSERT_TRUE(w->commit().has_value());
    }
    auto a = open_loaded();
    auto b = open_loaded();
    // Both have segment 2 in mind for their next documents; b commits it.
    ASSERT_TRUE(b->add(doc(R"({"n":1})")).has_value());
    ASSERT_TRUE(b->commit().has_value());
    ASSERT_EQ(committed_segments(b->storage()).back().id, SegmentId(2));
    if (c.other_deletes) {
      // With a vector of its own, so that a reads the committed graphs back.
      ASSERT_TRUE(b->add(doc(R"({"n":2,"v":[0,1,0,0]})")).has_value());
      ASSERT_TRUE(b->mark_deleted(SegmentId(2), 0, 1).has_value());
      ASSERT_TRUE(b->commit().has_value());
    }
    ASSERT_TRUE(a->add(doc(R"({"n":3,"v":[0,0,1,0]})")).has_value());
    if (!c.other_deletes) {
      ASSERT_TRUE(a->mark_deleted(SegmentId(2), 0, 1).has_value());
    }
    ASSERT_TRUE(a->commit().has_value());

    auto fresh = open_loaded();
    const FieldId v = *fresh->mapping().field_id("v");
    const std::vector<vector::VectorHit> found =
        committed_knn(*fresh, v, std::vector<float>{1, 1, 1, 0}, 10);
    EXPECT_EQ(found.size(), c.live);
    EXPECT_EQ(fresh->vectors().deleted_count(v).value_or(0), 0u);
  }
}

// A writer holds a vector field as read without reading it when the file
// has no chain for it: it wrote the field's first chain, or opened the file
// before any. Another writer then commits to the field while this one has
// the file open (as after this process lost its locks), and this writer
// deletes a document and adds a vector: its commit reads the other's chain
// back rather than writing its own view over it.
TEST_F(IndexWriterTest, WriterThatNeverReadTheFieldKeepsTheChainAnotherCommitted) {
  static constexpr std::string_view kVectors =
      R"({"properties":{"n":{"type":"long"},"v":{"type":"dense_vector","dims":4}}})";
  struct Case {
    const char* name;
    bool writes_first_chain;  // else this writer opens a file with no chain
  };
  const Case cases[] = {{"wrote the first chain", true}, {"no chain at open", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path_);
    std::unique_ptr<IndexWriter> a = create(kVectors);
    const char* first[] = {R"({"n":0,"v":[1,0,0,0]})", R"({"n":1,"v":[0,1,0,0]})"};
    const char* plain[] = {R"({"n":0})", R"({"n":1})"};
    for (const char* d : c.writes_first_chain ? first : plain) {
      ASSERT_TRUE(a->add(doc(d)).has_value());
    }
    ASSERT_TRUE(a->commit().has_value());
    if (!c.writes_first_chain) a = open_loaded();
    const SegmentId first_segment = a->storage().segments()[0].id;

    auto b = open_loaded();
    ASSERT_TRUE(b->add(doc(R"({"n":2,"v":[0,0,1,0]})")).has_value());
    ASSERT_TRUE(b->mark_deleted(first_segment, 0, 1).has_value());
    ASSERT_TRUE(b->commit().has_value());
    b.reset();

    ASSERT_TRUE(a->mark_deleted(first_segment, 1, 2).has_value());
    ASSERT_TRUE(a->add(doc(R"({"n":3,"v":[0,0,0,1]})")).has_value());
    ASSERT_TRUE(a->commit().has_value());

    auto fresh = open_loaded();
    const FieldId v = *fresh->mapping().field_id("v");
    const std::vector<vector::VectorHit> found =
        committed_knn(*fresh, v, std::vector<float>{1, 1, 1, 1}, 10);
    ASSERT_EQ(found.size(), 2u);  // b's and a's last: both live
    for (const vector::VectorHit& hit : found) EXPECT_NE(hit.segment, first_segment);
  }
}

// A commit leaves the vector field due for compaction, and another writer
// of the file commits first (from this writer's merge step, which runs
// between the two), compacting the field itself. This writer reads the
// compacted blob back and finds nothing left to compact: it must give the
// write lock back all the same, or every other writer of the process waits
// for it until its timeout.
TEST_F(IndexWriterTest, CompactionAnotherWriterDidFirstGivesTheLockBack) {
  static constexpr std::string_view kVectors =
      R"({"properties":{"n":{"type":"long"},"v":{"type":"dense_vector","dims":4}}})";
  {
    auto w = create(kVectors);
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(w->add(doc(R"({"n":)" + std::to_string(i) + R"(,"v":[1,)" +
                             std::to_string(i) + ",0,1]}"))
                      .has_value());
    }
    ASSERT_TRUE(w->commit().has_value());
  }
  auto a = open_loaded();
  auto b = open_loaded();
  const FieldId v = *a->mapping().field_id("v");
  a->set_merge_step([&](IndexWriter&) { return b->commit(); });
  // Two of five tombstoned: due, since 2 > 0.2 * 5.
  ASSERT_TRUE(a->mark_deleted(a->storage().segments()[0].id, 0, 2).has_value());
  ASSERT_TRUE(a->commit().has_value());
  ASSERT_FALSE(a->maintenance_error().has_value()) << a->maintenance_error()->display();
  EXPECT_EQ(b->vectors().deleted_count(v), 0u);  // b compacted
  EXPECT_EQ(a->vectors().deleted_count(v), 0u);  // a read b's blob back
  EXPECT_LE(a->storage().lock_state(), storage::LockState::Shared);
}

// A merge step reads the committed state back under the lock and then
// fails, as a merge whose sources another writer merged away first does.
// The commit stays durable and reports the failure as its maintenance's,
// and the lock goes back.
TEST_F(IndexWriterTest, MaintenanceFailingAfterTakingTheLockGivesItBack) {
  auto w = create();
  w->set_merge_step([](IndexWriter& writer) -> Result<void> {
    KEST_TRY(writer.refuse_stale_mapping());
    return KestError::index_not_found("segment 1");
  });
  ASSERT_TRUE(w->add(doc(R"({"n":1})")).has_value());
  ASSERT_TRUE(w->commit().has_value());
  ASSERT_TRUE(w->maintenance_error().has_value());
  EXPECT_EQ(w->maintenance_error()->kind(), ErrorKind::IndexNotFound);
  EXPECT_LE(w->storage().lock_state(), storage::LockState::Shared);
  EXPECT_EQ(committed_sources(*reopen()), (std::vector<std::string>{R"({"n":1})"}));
}

// Describing the committed segments comes after the container commit: a
// damaged segment is reported as the commit's maintenance failure, and the
// commit itself, already durable, succeeds.
TEST_F(IndexWriterTest, DamagedSegmentPrefixFailsMaintenanceNotTheCommit) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string message;
  };
  const Case cases[] = {
      {"short", std::vector<uint8_t>(10, 'M'), "index corrupted: segment header too short"},
      {"bad_magic", std::vector<uint8_t>(32, 'X'),
       "index corrupted: invalid segment magic: expected [77, 83, 69, 71], got [88, 88, 88, 88]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kest::testing::TempDir tmp;
    const std::string path = tmp.file("damaged.kest");
    const mapping::Mapping mapping = mapping_of(R"({"properties":{}})");
    {
      auto raw = storage::SingleFileDirectory::create(path).value();
      ASSERT_TRUE(raw->write_segment(SegmentId(5), c.bytes).has_value());
      raw->set_user_metadata(encode_user_metadata(mapping, nullptr, {}).value());
      ASSERT_TRUE(raw->commit().has_value());
    }
    auto w = writer_over(storage::SingleFileDirectory::open(path).value(), mapping);
    ASSERT_TRUE(w->add(doc(R"({"n": 1})")).has_value());
    const uint64_t generation = w->storage().generation();
    ASSERT_TRUE(w->commit().has_value());
    EXPECT_GT(w->storage().generation(), generation);
    ASSERT_TRUE(w->maintenance_error().has_value());
    EXPECT_EQ(w->maintenance_error()->display(), c.message);
    EXPECT_EQ(w->storage().segments().back().id, SegmentId(6));
  }
}

// Countdown over every container call of a commit: whatever call fails, the
// file keeps its previous commit intact, and the same writer then commits
// every document.
TEST_F(IndexWriterTest, CommitFailingAtAnyCallLosesNothing) {
  create()->commit().value();
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    kest::testing::TempDir tmp;
    const std::string path = tmp.file("fault.kest");
    std::filesystem::copy_file(path_, path);
    storage::FaultInjectingFileIo io;
    auto w = writer_over(storage::SingleFileDirectory::open(path, io).value(), mapping_of(kBody));
    w->set_memory_budget(60);
    std::vector<std::string> added;
    io.test_fail_nth(n);
    bool refused = false;
    for (int i = 0; i < 6; ++i) {
      added.push_back(R"({"i":)" + std::to_string(i) + R"(,"pad":"0123456789abcdef"})");
      refused |= !w->add(doc(added.back())).has_value();
    }
    refused |= !w->commit().has_value();
    const bool fired = io.test_fired();
    io.test_disarm();
    if (refused) {
      auto check = storage::SingleFileDirectory::open(path).value();
      const auto sources = committed_sources(*check);
      EXPECT_TRUE(sources.empty() || sources == added) << sources.size();
      Result<void> retried = w->commit();
      ASSERT_TRUE(retried.has_value()) << retried.error().display();
    }
    auto check = storage::SingleFileDirectory::open(path).value();
    EXPECT_EQ(committed_sources(*check), added);
    if (!fired) break;
  }
}

// One-document writes with a vector join the chain's last small delta
// rather than each taking a blob (and a block) of its own: the chain's
// count of blobs follows its bytes, so that no such write rewrites the base
// of the whole graph, however many of them there are.
TEST_F(IndexWriterTest, OneDocumentVectorWritesJoinTheLastDeltaAndKeepTheBase) {
  static constexpr std::string_view kVectors =
      R"({"properties":{"n":{"type":"long"},"v":{"type":"dense_vector","dims":32}}})";
  constexpr int kBulk = 20000;
  constexpr int kAdds = 300;
  std::mt19937 rng(7);
  std::normal_distribution<float> normal;
  const auto vector_doc = [&](int n) {
    std::string text = R"({"n":)" + std::to_string(n) + R"(,"v":[)";
    for (int i = 0; i < 32; ++i) text += (i ? "," : "") + std::to_string(normal(rng));
    return doc(text + "]}");
  };
  auto w = create(kVectors);
  const FieldId v = *w->mapping().field_id("v");
  for (int n = 0; n < kBulk; ++n) ASSERT_TRUE(w->add(vector_doc(n)).has_value());
  ASSERT_TRUE(w->commit().has_value());
  const storage::VectorIndexEntry base = w->storage().vector_chain(v).at(0);
  for (int n = kBulk; n < kBulk + kAdds; ++n) {
    ASSERT_TRUE(w->add(vector_doc(n)).has_value());
    const Result<void> committed = w->commit();
    ASSERT_TRUE(committed.has_value()) << committed.error().display();
    const std::vector<storage::VectorIndexEntry> chain = w->storage().vector_chain(v);
    ASSERT_EQ(chain.at(0), base) << "add " << n - kBulk << " rewrote the base";
    // Every delta but the last had grown to half a block before the next
    // write started another.
    for (size_t i = 1; i + 1 < chain.size(); ++i) {
      ASSERT_GE(chain[i].byte_length, storage::kBlockSize / 2) << "delta " << i << " of "
                                                               << chain.size();
    }
  }
  w.reset();
  auto fresh = open_loaded();
  ASSERT_FALSE(fresh->vectors().damage(v).has_value()) << fresh->vectors().damage(v)->display();
  EXPECT_EQ(fresh->vectors().len(v), uint64_t{kBulk + kAdds});
  EXPECT_EQ(fresh->vectors().deleted_count(v), 0u);
}

}  // namespace
}  // namespace kest::writer
