#include "exec/search_results.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/json.h"
#include "query/parser/parser.h"
#include "exec/execute.h"
#include "exec/inner_hits.h"
#include "storage/single_file_directory.h"
#include "store_fixture.h"
#include "support/test_support.h"

namespace kest::exec {
namespace {

constexpr const char* kMapping = R"({"properties": {
    "title": {"type": "text"},
    "tag": {"type": "keyword"},
    "n": {"type": "long"},
    "price": {"type": "double"},
    "ok": {"type": "boolean"},
    "comments": {"type": "nested", "properties": {
        "who": {"type": "keyword"},
        "said": {"type": "text"},
        "replies": {"type": "nested", "properties": {"text": {"type": "keyword"}}}}},
    "notes": {"type": "nested", "properties": {"x": {"type": "long"}}}}})";

std::string text(const json::Value& v) { return json::to_string(v); }
std::string text(const json::Object& v) { return json::to_string(json::Value(v)); }
std::string text(const std::optional<json::Value>& v) { return v ? json::to_string(*v) : "none"; }

SearchExpression request(std::string_view body, uint64_t size = 10) {
  return expression::parse_search(json::parse(body).value(), size).value();
}

query::QueryExpression parse_query(std::string_view body) {
  return query::parser::parse_query_expression_node(json::parse(body).value()).value();
}

// Document 0: everything; 1: a multi-valued keyword, no numbers; 2: stored
// bytes that are not JSON (damage: the writer stores only JSON); 3: deleted.
std::shared_ptr<const search::SegmentStore> flat_store() {
  return testing::StoreBuilder(kMapping)
      .segment(5,
               {R"({"_id": "a", "title": "hello world", "tag": "x", "n": -3, "price": 2.5,
                    "ok": true})",
                R"({"_id": "b", "tag": ["z", "y", "z"], "extra": {"deep": 1}})",
                R"({"_id": "c", "n": 9})", R"({"_id": "d", "tag": "gone"})"},
               {3}, {"", "", "{not json", ""})
      .build();
}

TEST(SearchResults, HitAccessors) {
  const std::shared_ptr<const search::SegmentStore> store = flat_store();
  results::SearchResults r = run_search(store, request(R"({"size": 10})")).value();
  ASSERT_EQ(r.hits().size(), 3u);  // the deleted document is no hit
  EXPECT_EQ(r.total(), (TotalHits{3, false}));
  const std::vector<std::string> names = {"n", "tag", "price", "ok", "title", "nope", "n"};
  struct Case {
    const char* id;
    const char* fields;
    const char* source;
  };
  const Case cases[] = {
      {"a", R"({"n":[-3],"tag":["x"],"price":[2.5],"ok":[true]})",
       R"({"_id":"a","title":"hello world","tag":"x","n":-3,"price":2.5,"ok":true})"},
      {"b", R"({"tag":["y","z"]})", R"({"_id":"b","tag":["z","y","z"],"extra":{"deep":1}})"},
      // Stored bytes that do not parse are damage, not a missing source; the
      // columns still read.
      {"c", R"({"n":[9]})", nullptr},
  };
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    results::Hit h = r.hit(i);
    EXPECT_EQ(h.id().value(), cases[i].id);
    EXPECT_EQ(text(h.fields(names).value()), cases[i].fields);
    const Result<std::optional<json::Value>> source =
        h.source_filtered(SourceFilter{SourceFilter::Whole{}});
    if (cases[i].source == nullptr) {
      ASSERT_FALSE(source.has_value()) << text(*source);
      EXPECT_EQ(source.error().kind(), ErrorKind::IndexCorrupted);
      EXPECT_EQ(source.error().message().rfind("stored source of segment 5 doc 2 does not parse",
                                               0),
                0u)
          << source.error().message();
    } else {
      EXPECT_EQ(text(source.value()), cases[i].source);
    }
    EXPECT_EQ(h.block().value(), (segment::DocRange{h.ref().doc, h.ref().doc + 1}));
  }
  results::Hit b = r.hit(1);
  EXPECT_EQ(text(b.source_filtered(SourceFilter{SourceFilter::Include{{"tag", "_id"}}}).value()),
            R"({"_id":"b","tag":["z","y","z"]})");
  EXPECT_EQ(
      text(b.source_filtered(SourceFilter{SourceFilter::IncludeExclude{{}, {"extra"}}}).value()),
      R"({"_id":"b","tag":["z","y","z"]})");
  EXPECT_EQ(text(b.source_filtered(SourceFilter{SourceFilter::None{}}).value()), "none");
}

// Ids are read a window of hits at a time, one pass per segment: whatever
// order they are asked in, over hits from three segments interleaved by a
// sort and more hits than one window, each hit gets its own id, again on a
// second read.
TEST(SearchResults, IdsOfHitsFromManySegments) {
  testing::StoreBuilder builder(kMapping);
  std::map<std::string, int64_t> ns;
  for (uint64_t seg = 0; seg < 3; ++seg) {
    std::vector<std::string> docs;
    for (int64_t k = 0; k < 15; ++k) {
      const std::string id = "s" + std::to_string(seg) + "-" + std::to_string(k);
      const int64_t n = k * 3 + static_cast<int64_t>(seg);
      ns[id] = n;
      docs.push_back(R"({"_id": ")" + id + R"(", "n": )" + std::to_string(n) + "}");
    }
    builder.segment(seg + 1, docs, {2});
  }
  const std::shared_ptr<const search::SegmentStore> store = builder.build();
  results::SearchResults r =
      testing::search_request(store, R"({"size": 50, "sort": [{"n": "desc"}]})").value();
  ASSERT_EQ(r.hits().size(), 42u);
  std::vector<size_t> order(r.hits().size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = (i * 17 + 5) % order.size();
  std::vector<std::string> got(order.size());
  for (const size_t i : order) got[i] = std::string(r.hit(i).id().value().value());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r.hit(i).id().value(), got[i]);
    // n runs down from 44, without the deleted 8, 7 and 6.
    const auto at = static_cast<int64_t>(i);
    EXPECT_EQ(ns.at(got[i]), at <= 35 ? 44 - at : 41 - at);
  }
}

// A hit's id, fields and whole source, each as the accessor answers it.
struct HitReads {
  Result<std::optional<std::string>> id;
  Result<std::string> fields;
  Result<std::string> source;
};

std::vector<HitReads> read_hits(results::SearchResults& r) {
  const std::vector<std::string> names = {"tag", "n"};
  std::vector<HitReads> out;
  for (size_t i = 0; i < r.hits().size(); ++i) {
    results::Hit h = r.hit(i);
    const Result<std::optional<std::string_view>> id = h.id();
    const Result<json::Object> fields = h.fields(names);
    const Result<std::optional<json::Value>> source = h.source_filtered({});
    using Text = Result<std::string>;
    out.push_back({id ? Result<std::optional<std::string>>(std::optional<std::string>(*id))
                      : Result<std::optional<std::string>>(id.error()),
                   fields ? Text(text(*fields)) : Text(fields.error()),
                   source ? Text(text(*source)) : Text(source.error())});
  }
  return out;
}

// A read over damaged bytes is IndexCorrupted, else it is the intact read.
template <typename T>
bool intact_or_corrupted(const Result<T>& got, const Result<T>& intact, bool& failed) {
  if (got) return *got == *intact;
  failed = true;
  return got.error().kind() == ErrorKind::IndexCorrupted;
}

// A byte flipped in the columns or the document store of a segment checked
// in small blocks is the error of the accessors of the hits whose blocks it
// lies in, on every asking, never a missing id, field or source; the other
// hits read as from the intact bytes.
TEST(SearchResults, DamageIsTheErrorOfTheHitsThatReadIt) {
  constexpr size_t kDocs = 120;
  constexpr uint32_t kBlock = 64;
  std::vector<std::string> docs;
  for (size_t i = 0; i < kDocs; ++i) {
    docs.push_back(R"({"_id": "id-)" + std::to_string(i * 7919 % 1000) + R"(", "tag": "t)" +
                   std::to_string(i) + R"(", "n": )" + std::to_string(i) + "}");
  }
  const std::string all = R"({"size": 200})";
  const std::shared_ptr<const search::SegmentStore> intact_store =
      testing::StoreBuilder(kMapping).assemble_with(kBlock).segment(1, docs).build();
  results::SearchResults intact_results = testing::search_request(intact_store, all).value();
  ASSERT_EQ(intact_results.hits().size(), kDocs);
  const std::vector<HitReads> intact = read_hits(intact_results);
  for (const HitReads& h : intact) {
    ASSERT_TRUE(h.id && *h.id && h.fields && h.source);
  }
  const segment::SegmentHeader& header = intact_store->segments().front().reader->header();
  for (const segment::ComponentKind kind :
       {segment::ComponentKind::Columnar, segment::ComponentKind::DocStore}) {
    const segment::ComponentEntry* component = header.find_component(kind);
    ASSERT_NE(component, nullptr);
    size_t partly = 0;  // flips that failed some hits but not all
    for (uint64_t at = 0; at < component->length; at += 29) {
      SCOPED_TRACE("component " + std::to_string(static_cast<int>(kind)) + " byte " +
                   std::to_string(at));
      const std::shared_ptr<const search::SegmentStore> store =
          testing::StoreBuilder(kMapping)
              .assemble_with(kBlock, [&](std::vector<uint8_t>& bytes) {
                bytes[component->offset + at] ^= 0x20;
              })
              .segment(1, docs)
              .build();
      results::SearchResults r = testing::search_request(store, all).value();
      ASSERT_EQ(r.hits().size(), kDocs);
      const std::vector<HitReads> got = read_hits(r);
      size_t failed_hits = 0;
      for (size_t i = 0; i < kDocs; ++i) {
        bool failed = false;
        EXPECT_TRUE(intact_or_corrupted(got[i].id, intact[i].id, failed)) << i;
        EXPECT_TRUE(intact_or_corrupted(got[i].fields, intact[i].fields, failed)) << i;
        EXPECT_TRUE(intact_or_corrupted(got[i].source, intact[i].source, failed)) << i;
        failed_hits += failed ? 1 : 0;
      }
      // Failures are not kept: asking again reads again, and fails again.
      const std::vector<HitReads> again = read_hits(r);
      for (size_t i = 0; i < kDocs; ++i) {
        EXPECT_EQ(again[i].id.has_value(), got[i].id.has_value()) << i;
        EXPECT_EQ(again[i].fields.has_value(), got[i].fields.has_value()) << i;
        EXPECT_EQ(again[i].source.has_value(), got[i].source.has_value()) << i;
      }
      if (failed_hits > 0 && failed_hits < kDocs) ++partly;
    }
    EXPECT_GT(partly, 0u);
  }
}

TEST(SearchResults, Explanations) {
  const std::shared_ptr<const search::SegmentStore> store = flat_store();
  results::SearchResults plain =
      run_search(store, request(R"({"query": {"match_all": {}}})")).value();
  const std::optional<query::Explanation> e = plain.hit(0).explain().value();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(text(explanation_to_json(*e)),
            R"j({"value":1.0,"description":"score(doc=0)","details":[]})j");

  // A scored hit explains its own score, from a fresh binding of the query.
  results::SearchResults term =
      run_search(store, request(R"({"query": {"term": {"title": "world"}}})")).value();
  ASSERT_EQ(term.hits().size(), 1u);
  const std::optional<query::Explanation> bm25 = term.hit(0).explain().value();
  ASSERT_TRUE(bm25.has_value());
  EXPECT_EQ(bm25->value, term.hits()[0].score);
  EXPECT_FALSE(bm25->details.empty());

  // No query: no explanation. A fusion: its score.
  results::SearchResults none({HitRef{SegmentId(5), 0, 1.0f, {}, {}}}, {}, store, std::nullopt);
  EXPECT_FALSE(none.hit(0).explain().value().has_value());
  results::SearchResults fused(
      {HitRef{SegmentId(5), 1, 0.25f, {}, {}}}, {}, store,
      parse_query(R"({"fusion": {"sources": [{"match_all": {}}, {"match_none": {}}]}})"));
  EXPECT_EQ(text(explanation_to_json(*fused.hit(0).explain().value())),
            R"({"value":0.25,"description":"fusion score","details":[]})");
  EXPECT_FALSE(fused.hit(0).inner_hits().value().has_value());
  // A hit of a segment the store does not hold has nothing to show.
  results::SearchResults stray({HitRef{SegmentId(99), 0, 1.0f, {}, {}}}, {}, store,
                               parse_query(R"({"match_all": {}})"));
  EXPECT_FALSE(stray.hit(0).explain().value().has_value());
  EXPECT_EQ(text(stray.hit(0).source_filtered({}).value()), "none");
  EXPECT_EQ(text(stray.hit(0).fields(std::vector<std::string>{"tag"}).value()), "{}");
}

// Results read their segments on after the process let go of the index
// file (their handle went): an explanation that finds the file changed under
// them says so rather than that there is none, while damage of a file that
// nobody changed still gives none. The query binds without reading the
// segments, and segment 5 is read before the change; only segment 6 is
// changed, and explaining its hit reads it (its column) for the first time.
TEST(SearchResults, ExplainingAHitOfAChangedFileSaysSo) {
  std::vector<std::vector<uint8_t>> segments;
  testing::StoreBuilder built(kMapping);
  built.assemble_with(0, [&](std::vector<uint8_t>& b) { segments.push_back(b); })
      .segment(5, {R"({"_id": "a", "title": "hello world", "n": 3})"})
      .segment(6, {R"({"_id": "b", "title": "hello there", "n": 4})"});
  const auto mapping = std::make_shared<const mapping::Mapping>(built.mapping());
  const auto analyzers = std::make_shared<const analysis::AnalyzerRegistry>();
  for (const bool committed : {false, true}) {
    SCOPED_TRACE(committed ? "another commit since" : "no commit since");
    kest::testing::TempDir dir;
    const std::string path = dir.file("changed");
    auto storage = storage::SingleFileDirectory::create(path).value();
    ASSERT_TRUE(storage->write_segment(SegmentId(5), segments[0]).has_value());
    ASSERT_TRUE(storage->write_segment(SegmentId(6), segments[1]).has_value());
    ASSERT_TRUE(storage->commit().has_value());
    std::vector<std::shared_ptr<const segment::SegmentReader>> readers;
    for (const uint64_t id : {5, 6}) {
      readers.push_back(std::make_shared<const segment::SegmentReader>(
          segment::SegmentReader::open(storage->open_segment(SegmentId(id)).value()).value()));
    }
    const auto store = std::make_shared<const search::SegmentStore>(
        search::SegmentStore::create(readers, mapping, analyzers).value());
    results::SearchResults r(
        {HitRef{SegmentId(5), 0, 1.0f, {}, {}}, HitRef{SegmentId(6), 0, 1.0f, {}, {}}}, {},
        store, parse_query(R"({"function_score": {"query": {"match_all": {}},
                                 "field_value_factor": {"field": "n", "missing": 1}}})"));
    ASSERT_TRUE(r.hit(0).explain().value().has_value());

    const storage::SegmentEntry entry = storage->segments()[1];
    const std::shared_ptr<storage::IndexFile> file = storage->file();
    storage.reset();
    const std::vector<uint8_t> other(entry.byte_length, 0x33);
    ASSERT_TRUE(storage::posix_file_io()
                    .write_at(file->fd(), storage::block_offset(entry.start_block), other)
                    .has_value());
    if (committed) {
      auto again = storage::SingleFileDirectory::open(path).value();
      ASSERT_TRUE(again->write_segment(SegmentId(7), std::vector<uint8_t>(10, 1)).has_value());
      ASSERT_TRUE(again->commit().has_value());
    }
    const Result<std::optional<query::Explanation>> e = r.hit(1).explain();
    if (committed) {
      ASSERT_FALSE(e.has_value());
      EXPECT_TRUE(storage::is_changed_since_read(e.error())) << e.error().display();
    } else {
      ASSERT_TRUE(e.has_value()) << e.error().display();
      EXPECT_FALSE(e->has_value());
    }
  }
}

TEST(SearchResults, PagingSizeZeroAndDeletions) {
  const std::shared_ptr<const search::SegmentStore> store = flat_store();
  const results::SearchResults counted = run_search(store, request(R"({"size": 0})")).value();
  EXPECT_TRUE(counted.hits().empty());
  EXPECT_EQ(counted.total(), (TotalHits{3, false}));
  const results::SearchResults beyond =
      run_search(store, request(R"({"size": 2, "from": 3})")).value();
  EXPECT_TRUE(beyond.hits().empty());
  EXPECT_EQ(beyond.total().value, 3u);
  const results::SearchResults off =
      run_search(store, request(R"({"size": 1, "track_total_hits": false})")).value();
  EXPECT_EQ(off.total(), (TotalHits{0, true}));
}

TEST(SearchResults, AggregationsOverAFusionAndEmptyRequestParts) {
  const std::shared_ptr<const search::SegmentStore> store = flat_store();
  // The fused list is a, b, c (match_all's order); the aggregation sees
  // the list cut to size + from, before paging.
  const auto fused = [&](std::string_view page) {
    const results::SearchResults r =
        run_search(store, request(R"({"query": {"fusion": {"sources": [{"match_all": {}},)"
                                  R"( {"match_none": {}}]}}, "aggs": {"t": {"terms": )"
                                  R"({"field": "tag"}}}, )" +
                                  std::string(page) + "}"))
            .value();
    return json::to_string(json::Value(r.aggregations()));
  };
  EXPECT_EQ(fused(R"("size": 1)"), R"({"t":{"buckets":[{"key":"x","doc_count":1}]}})");
  EXPECT_EQ(fused(R"("size": 1, "from": 2)"),
            R"({"t":{"buckets":[{"key":"x","doc_count":1},{"key":"y","doc_count":1},)"
            R"({"key":"z","doc_count":1}]}})");
  // An empty sort list is no sort; an empty aggs object no aggregation.
  EXPECT_EQ(run_search(store, request(R"({"sort": [], "aggs": {}})")).value().hits().size(), 3u);
}

// Root 0 "p": five comments, the second null, the fourth with two replies;
// root 1 "q": no comments; root 2 "r": notes only. alter, when set, gets the
// segment's bytes before they are opened.
std::shared_ptr<const search::SegmentStore> nested_store(
    std::function<void(std::vector<uint8_t>&)> alter = {}) {
  return testing::StoreBuilder(kMapping)
      .assemble_with(0, std::move(alter))
      .segment(3, {R"({"_id": "p", "comments": [
                        {"who": "a"}, null, {"who": "b"}, {"who": "c"},
                        {"who": "d", "replies": [{"text": "r1"}, {"text": "r2"}]},
                        {"who": "e"}]})",
                   R"({"_id": "q", "tag": "t"})", R"({"_id": "r", "notes": {"x": 1}})"})
      .build();
}

json::Value inner_hits_of(const std::shared_ptr<const search::SegmentStore>& store, DocId root,
                          std::string_view query) {
  results::SearchResults r({HitRef{SegmentId(3), root, 1.0f, {}, {}}}, {}, store,
                           parse_query(query));
  const std::optional<json::Object> v = r.hit(0).inner_hits().value();
  return v ? json::Value(*v) : json::Value(nullptr);
}

TEST(InnerHits, BestChildrenWithNestedMetadataAndSource) {
  const std::shared_ptr<const search::SegmentStore> store = nested_store();
  // Five children match with equal scores: document order, three of them.
  EXPECT_EQ(
      text(inner_hits_of(store, 0, R"({"nested": {"path": "comments",
          "query": {"match_all": {}}, "inner_hits": {}}})")),
      R"({"comments":{"hits":{"total":{"value":5,"relation":"eq"},"hits":[)"
      R"({"_nested":{"field":"comments","offset":0},"_score":1.0,"_source":{"who":"a"}},)"
      R"({"_nested":{"field":"comments","offset":1},"_score":1.0,"_source":{"who":"b"}},)"
      R"({"_nested":{"field":"comments","offset":2},"_score":1.0,"_source":{"who":"c"}}]}}})");
  // from and size page the children; a name replaces the path.
  EXPECT_EQ(text(inner_hits_of(store, 0, R"({"nested": {"path": "comments",
          "query": {"match_all": {}}, "inner_hits": {"name": "c", "from": 3, "size": 5}}})")),
            R"({"c":{"hits":{"total":{"value":5,"relation":"eq"},"hits":[)"
            R"({"_nested":{"field":"comments","offset":3},"_score":1.0,"_source":)"
            R"({"who":"d","replies":[{"text":"r1"},{"text":"r2"}]}},)"
            R"({"_nested":{"field":"comments","offset":4},"_score":1.0,)"
            R"("_source":{"who":"e"}}]}}})");
}

// The root's stored source that the children's sources are cut from: a
// damaged store block is the inner hits' error, not children without a
// source.
TEST(InnerHits, DamagedRootSourceIsTheError) {
  const std::string query =
      R"({"nested": {"path": "comments", "query": {"match_all": {}}, "inner_hits": {}}})";
  const std::shared_ptr<const search::SegmentStore> intact_store = nested_store();
  const std::string intact = text(inner_hits_of(intact_store, 0, query));
  const segment::ComponentEntry* store_bytes =
      intact_store->segments().front().reader->header().find_component(
          segment::ComponentKind::DocStore);
  ASSERT_NE(store_bytes, nullptr);
  size_t failed = 0;
  for (uint64_t at = 0; at < store_bytes->length; ++at) {
    SCOPED_TRACE(at);
    const std::shared_ptr<const search::SegmentStore> store = nested_store(
        [&](std::vector<uint8_t>& bytes) { bytes[store_bytes->offset + at] ^= 0x01; });
    results::SearchResults r({HitRef{SegmentId(3), 0, 1.0f, {}, {}}}, {}, store,
                             parse_query(query));
    const Result<std::optional<json::Object>> got = r.hit(0).inner_hits();
    if (!got) {
      ++failed;
      EXPECT_EQ(got.error().kind(), ErrorKind::IndexCorrupted);
    } else {
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ(text(**got), intact);
    }
  }
  EXPECT_GT(failed, 0u);
}

TEST(InnerHits, ScoredChildrenBestFirstTiesInDocumentOrder) {
  const std::shared_ptr<const search::SegmentStore> store =
      testing::StoreBuilder(kMapping)
          .segment(3, {R"({"comments": [{"said": "x y z"}, {"said": "x"}, {"said": "y"},
                                         {"said": "x y z"}, {"said": "x x"}, {"said": "x"}]})"})
          .build();
  const json::Value v = inner_hits_of(store, 0, R"({"nested": {"path": "comments",
      "query": {"term": {"comments.said": "x"}}, "inner_hits": {"size": 10}}})");
  const json::Object& hits = v.at("comments").at("hits").as_object();
  EXPECT_EQ(text(hits.at("total")), R"({"value":5,"relation":"eq"})");
  std::vector<int64_t> offsets;
  std::vector<double> scores;
  for (const json::Value& h : hits.at("hits").as_array()) {
    offsets.push_back(h.at("_nested").at("offset").to_number<int64_t>());
    scores.push_back(h.at("_score").as_double());
  }
  // "x x" scores best, then the two short "x", then the two "x y z" (ties
  // keep document order).
  EXPECT_EQ(offsets, (std::vector<int64_t>{4, 1, 5, 0, 3}));
  EXPECT_GT(scores[0], scores[1]);
  EXPECT_EQ(scores[1], scores[2]);
  EXPECT_GT(scores[2], scores[3]);
  EXPECT_EQ(scores[3], scores[4]);
}

TEST(InnerHits, TwoLevelChainAndRepeatedNames) {
  const std::shared_ptr<const search::SegmentStore> store = nested_store();
  EXPECT_EQ(text(inner_hits_of(store, 0, R"({"nested": {"path": "comments", "query":
          {"nested": {"path": "comments.replies", "query": {"match_all": {}},
                      "inner_hits": {"size": 1, "from": 1}}}}})")),
            R"({"comments.replies":{"hits":{"total":{"value":2,"relation":"eq"},"hits":[)"
            R"({"_nested":{"field":"comments","offset":3,)"
            R"("_nested":{"field":"replies","offset":1}},)"
            R"("_score":1.0,"_source":{"text":"r2"}}]}}})");
  // The later clause with the same name wins, at the earlier one's place.
  EXPECT_EQ(text(inner_hits_of(store, 0, R"({"bool": {"should": [
          {"nested": {"path": "notes", "query": {"match_all": {}}, "inner_hits": {"name": "n"}}},
          {"nested": {"path": "comments", "query": {"match_all": {}},
                      "inner_hits": {"name": "n", "size": 1}}}]}})")),
            R"({"n":{"hits":{"total":{"value":5,"relation":"eq"},"hits":[)"
            R"({"_nested":{"field":"comments","offset":0},"_score":1.0,)"
            R"("_source":{"who":"a"}}]}}})");
}

TEST(InnerHits, NothingToShow) {
  const std::shared_ptr<const search::SegmentStore> store = nested_store();
  const char* comments =
      R"({"nested": {"path": "comments", "query": {"match_all": {}}, "inner_hits": {}}})";
  EXPECT_EQ(text(inner_hits_of(store, 8, comments)), "null");  // a block of the root alone
  EXPECT_EQ(text(inner_hits_of(store, 9, comments)), "null");  // children of another path
  EXPECT_EQ(text(inner_hits_of(store, 0, R"({"match_all": {}})")), "null");
  EXPECT_EQ(text(inner_hits_of(store, 0, R"({"nested": {"path": "comments",
          "query": {"match_all": {}}}})")),
            "null");  // no inner_hits block
  results::SearchResults r({HitRef{SegmentId(3), 0, 1.0f, {}, {}}}, {}, store, std::nullopt);
  EXPECT_FALSE(r.hit(0).inner_hits().value().has_value());
  EXPECT_EQ(r.hit(0).block().value(), (segment::DocRange{0, 8}));  // root, 5 comments, 2 replies
}

TEST(InnerHits, WalkRefusals) {
  const std::shared_ptr<const search::SegmentStore> store = nested_store();
  struct Case {
    const char* query;
    const char* message;
  };
  const Case cases[] = {
      {R"({"nested": {"path": "tag", "query": {"match_all": {}}}})",
       "nested: \"tag\" is not a nested field"},
      {R"({"nested": {"path": "comments", "query": {"nested": {"path": "notes",
          "query": {"match_all": {}}}}}})",
       "nested: \"notes\" is not under the enclosing nested path \"comments\""},
      {R"({"nested": {"path": "comments", "inner_hits": {}, "query": {"nested": {
          "path": "comments.replies", "inner_hits": {}, "query": {"match_all": {}}}}}})",
       "inner_hits on nested \"comments.replies\": inner_hits inside a nested query that has "
       "inner_hits is not supported"},
      {R"({"fusion": {"sources": [{"match_all": {}}, {"fusion": {"sources": [{"match_all": {}},
          {"nested": {"path": "notes", "query": {"match_all": {}}, "inner_hits": {}}}]}}]}})",
       "inner_hits inside a fusion source is not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    search::Searcher searcher(*store);
    const Result<void> r = check_inner_hits(parse_query(c.query), searcher);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidQuery);
    EXPECT_EQ(r.error().message(), c.message);
  }
  search::Searcher searcher(*store);
  EXPECT_TRUE(check_inner_hits(parse_query(R"({"fusion": {"sources": [{"match_all": {}},
      {"nested": {"path": "notes", "query": {"match_all": {}}}}]}})"),
                               searcher)
                  .has_value());
  // The same refusal reaches a search before anything is searched.
  const Result<results::SearchResults> r = run_search(store, request(R"({"query":
      {"nested": {"path": "tag", "query": {"match_all": {}}}}})"));
  EXPECT_EQ(r.error().message(), "nested: \"tag\" is not a nested field");
}

}  // namespace
}  // namespace kest::exec
