/*
 * Tests binding and clause counting against a fixture of empty segments that only claim document
 * counts, so every result here comes from decisions made before any segment is searched.
 * BindFixture builds a four-field mapping, one empty segment per count, a segment store and a
 * searcher over it; its bind method parses JSON, opens a fresh BindContext, optionally enters a
 * nested scope and calls bind_query. error_of turns a binding result into either "bound" or its
 * message, so a table can list successes and failures side by side. The words, clauses and values
 * helpers produce long or repeated inputs for the clause-count tests, which call count_clauses and
 * RequestClauses directly on the fixture's searcher.
 */
#include "query/bind/bind.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "analysis/analyzer.h"
#include "core/json.h"
#include "mapping/mapping.h"
#include "query/bind/clause_count.h"
#include "query/bind/match_all_query.h"
#include "query/parser/parser.h"
#include "search/searcher.h"
#include "search/segment_store.h"
#include "segment/segment_builder.h"
#include "segment/segment_reader.h"

namespace kest::query {
namespace {

// Parses the JSON first and then the query tree; a parser error is reported together with the text
// that caused it.
ScoringExpression parse(std::string_view text) {
  auto tree = parser::parse_query(json::parse(text).value());
  EXPECT_TRUE(tree.has_value()) << text << ": " << tree.error().display();
  return std::move(tree).value();
}

// A snapshot of empty segments that claim the given document counts: enough
// for everything binding decides before a segment is searched.
class BindFixture {
 public:
  // The mapping holds a text field title, a keyword field tag, a nested field n and an integer
  // field year, pushed in that order; field names used in tests but absent here, such as a or p,
  // reach binding unmapped.
  explicit BindFixture(std::vector<uint32_t> doc_counts) {
    mapping::MappingBuilder b;
    b.fields.push_back(mapping::FieldMapping::with_defaults("title", mapping::FieldKind::Text));
    b.fields.push_back(mapping::FieldMapping::with_defaults("tag", mapping::FieldKind::Keyword));
    b.fields.push_back(mapping::FieldMapping::with_defaults("n", mapping::FieldKind::Nested));
    b.fields.push_back(mapping::FieldMapping::with_defaults("year", mapping::FieldKind::Integer));
    const mapping::Mapping mapping = std::move(b).build();
    std::vector<search::StoreSegment> segments;
    for (size_t i = 0; i < doc_counts.size(); ++i) {
      // Segment ids start at 1, so the first segment of doc_counts gets id 1.
      const SegmentId id(i + 1);
      segment::SegmentParts parts =
          segment::SegmentBuilder::create(id, mapping).value().into_parts().value();
      auto reader = std::make_shared<const segment::SegmentReader>(
          segment::SegmentReader::open(segment::builder::assemble_segment(parts).value()).value());
      // The stored document count is the one passed in, not what the segment holds: an empty
      // segment can claim 10 or even 0xFFFFFFFF documents, which is all the cost hints read.
      segments.push_back({id, doc_counts[i], std::move(reader)});
    }
    // The store gets a default analyzer registry and no field statistics.
    store_ = std::make_unique<search::SegmentStore>(
        std::move(segments), std::make_shared<const mapping::Mapping>(mapping),
        std::make_shared<const analysis::AnalyzerRegistry>(),
        std::map<std::string, scoring::FieldStats, std::less<>>{});
    // The searcher keeps a reference to the store, so store_ must outlive searcher_.
    searcher_ = std::make_unique<search::Searcher>(*store_);
  }

  search::Searcher& searcher() { return *searcher_; }

  // Binds at the root level, or inside the scope of a nested field.
  Result<std::unique_ptr<BoundQuery>> bind(std::string_view json,
                                           Scoring scoring = Scoring::Scores,
                                           std::optional<FieldId> scope = std::nullopt) {
    // A new context on every call keeps a nested scope entered for one binding from reaching the
    // next.
    BindContext context(*searcher_);
    std::optional<NestedScopeGuard> guard;
    // The guard lives until the function returns, so the scope stays entered for the whole of
    // bind_query.
    if (scope) guard.emplace(context.enter_nested(*scope));
    return bind_query(parse(json), context, scoring);
  }

 private:
  std::unique_ptr<search::SegmentStore> store_;
  std::unique_ptr<search::Searcher> searcher_;
};

// Success maps to "bound", which lets error tables include clauses that should bind; any failure
// must also be of kind InvalidQuery.
std::string error_of(const Result<std::unique_ptr<BoundQuery>>& r) {
  if (r.has_value()) return "bound";
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidQuery);
  return r.error().message();
}

// Geo clauses bind without looking at the mapping; a shape that is not
// GeoJSON, or a distance a tree built in code carries unread, is refused.
TEST(Bind, GeoClauses) {
  BindFixture f({10});
  EXPECT_TRUE(f.bind(R"({"geo_shape": {"p": {"shape": {"type": "Point", "coordinates": [0, 0]}}}})")
                  .has_value());
  EXPECT_TRUE(f.bind(R"({"geo_distance": {"p": "1,2", "distance": "3km"}})").has_value());
  EXPECT_TRUE(
      f.bind(R"({"geo_bounding_box": {"p": {"top_left": "1,2", "bottom_right": "0,3"}}})")
          .has_value());
  // A Point without coordinates is not valid GeoJSON, so binding refuses it even though the field
  // p is not in the mapping.
  EXPECT_EQ(error_of(f.bind(R"({"geo_shape": {"p": {"shape": {"type": "Point"}}}})")),
            "geo_shape: invalid shape for field 'p'");
  using E = ScoringExpression;
  // A tree built in code skips the parser, so the distance string reaches binding exactly as
  // written and binding itself must reject it.
  EXPECT_EQ(error_of(bind_query(E(E::GeoDistance{"p", "1ft", {}}), f.searcher(), Scoring::Scores)),
            "geo_distance: invalid distance '1ft'");
  EXPECT_EQ(error_of(bind_query(E(E::GeoDistance{"p", "-1mi", {}}), f.searcher(), Scoring::Scores)),
            "geo_distance: invalid distance '-1mi': a distance must not be negative");
}

// Each row carries several faulty clauses, and the message expected is that of the clause bound
// first, passed through unchanged.
TEST(Bind, TheFirstFailingClauseDecidesAndItsErrorPassesUnchanged) {
  struct Case {
    const char* json;
    const char* message;
  };
  // Each of the first three rows drops the list that failed in the row before, so must, should and
  // must_not fail in turn and the order must, should, must_not, filter is pinned down.
  const Case cases[] = {
      // Binding order: must, should, must_not, filter.
      {R"({"bool": {"filter": [{"range": {"a": {"gt": 1}}}], "must_not": [{"fuzzy": {"year": "x"}}],
          "should": [{"match_all": {}}, {"wildcard": {"year": "x"}}], "must": {"prefix": {"year": "x"}}}})",
       "prefix query on [year]: prefix queries apply to text and keyword fields only, and [year] is "
       "a [integer] field"},
      {R"({"bool": {"filter": [{"range": {"a": {"gt": 1}}}], "must_not": [{"fuzzy": {"year": "x"}}],
          "should": [{"match_all": {}}, {"wildcard": {"year": "x"}}]}})",
       "wildcard query on [year]: wildcard queries apply to text and keyword fields only, and [year] "
       "is a [integer] field"},
      {R"({"bool": {"filter": [{"range": {"a": {"gt": 1}}}], "must_not": {"fuzzy": {"year": "x"}}}})",
       "fuzzy query on [year]: fuzzy queries apply to text and keyword fields only, and [year] is a "
       "[integer] field"},
      {R"({"dis_max": {"queries": [{"match_all": {}}, {"regexp": {"a": "x("}},
          {"exists": {"field": "a"}}]}})",
       "invalid regexp: unclosed group at position 2"},
      {R"({"boosting": {"positive": {"match_all": {}}, "negative": {"range": {"tag": {"gt": 1}}}}})",
       "range query on [tag]: range queries are not supported on a [keyword] field"},
      {R"({"constant_score": {"filter": {"range": {"year": {"lt": "x"}}}, "boost": 2}})",
       "range query on [year]: [x] is not a number, and [year] is a [integer] field"},
      {R"({"match_all": {"boost": 3}})", "bound"},
      // On a field that is neither text nor keyword the whole text is one
      // unanalysed term.
      {R"({"match": {"year": "2024 sales"}})",
       "term query on [year]: [2024 sales] is not a number, and [year] is a [integer] field"},
      {R"({"multi_match": {"query": "x", "fields": ["title", "n"]}})",
       "term query on [n]: term queries are not supported on a [nested] field"},
      {R"({"match": {"title": {"query": "a b", "analyzer": "nope"}}})",
       "unknown analyzer \"nope\" (this index has: keyword, simple, standard, stop, whitespace)"},
      {R"({"multi_match": {"query": "a", "fields": ["title", "tag"], "analyzer": "nope"}})",
       "unknown analyzer \"nope\" (this index has: keyword, simple, standard, stop, whitespace)"},
  };
  // One segment of 10 documents is enough, since every case fails or binds before any segment is
  // searched.
  BindFixture f({10});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(error_of(f.bind(c.json)), c.message);
  }
}

// Hints known before any segment is searched; the searcher schedules by them.
TEST(Bind, CostHints) {
  // A hint of nullopt means the cost is unknown before searching, as with match_none.
  struct Case {
    const char* json;
    std::optional<uint64_t> hint;
  };
  // With segments of 10 and 3 documents, match_all hints 13 and a sum of two gives 26; an unknown
  // clause in a sum or a conjunction makes the whole hint unknown, except under must_not, and a
  // conjunction takes the smaller of its required hints, so 26 beside a filter of 13 gives 13.
  const Case cases[] = {
      {R"({"match_all": {}})", 13},
      {R"({"match_none": {}})", std::nullopt},
      {R"({"terms": {"tag": []}})", 0},
      {R"({"match": {"title": "!!! ..."}})", 0},
      {R"({"match": {"title": ""}})", 0},
      {R"({"multi_match": {"query": "--", "fields": ["title", "title"]}})", 0},
      {R"({"bool": {}})", 13},
      {R"({"bool": {"must_not": {"match_all": {}}}})", 13},
      {R"({"bool": {"must": {"match_all": {}}, "filter": {"match_none": {}}}})", std::nullopt},
      {R"({"bool": {"must": {"match_all": {}}, "filter": {"terms": {"tag": []}}}})", 0},
      {R"({"bool": {"should": [{"match_all": {}}, {"match_all": {}}], "must_not": {"match_none": {}}}})",
       26},
      {R"({"bool": {"should": [{"match_all": {}}, {"match_none": {}}]}})", std::nullopt},
      {R"({"dis_max": {"queries": []}})", 0},
      {R"({"dis_max": {"queries": [{"match_all": {}}, {"match_all": {}}]}})", 26},
      {R"({"dis_max": {"queries": [{"match_all": {}}, {"match_none": {}}]}})", std::nullopt},
      // A bool under a bool's must: the inner sum, then the smaller of it
      // and the filter's.
      {R"({"bool": {"must": {"bool": {"should": [{"match_all": {}}, {"match_all": {}}]}},)"
       R"( "filter": {"match_all": {}}}})",
       13},
      {R"({"bool": {"must": {"bool": {"should": [{"match_all": {}}, {"match_none": {}}]}},)"
       R"( "filter": {"match_all": {}}}})",
       std::nullopt},
      {R"({"match_all": {"boost": 2}})", 13},
      {R"({"constant_score": {"filter": {"match_all": {}}}})", 13},
      {R"({"boosting": {"positive": {"match_all": {}}, "negative": {"match_all": {}}}})",
       std::nullopt},
  };
  // The two segments' counts add to the 13 used throughout the table.
  BindFixture f({10, 3});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto bound = f.bind(c.json);
    ASSERT_TRUE(bound.has_value()) << bound.error().display();
    EXPECT_EQ((*bound)->shape().cost, c.hint);
  }
}

// Each level of nested bools asks its clauses' shapes once: asking twice
// (once for the kind, once for the cost) would double the work per level.
TEST(Bind, NestedBoolsGiveTheirCostInOnePass) {
  // Each of the 40 rounds wraps the previous query as the must of a new bool beside a match_all
  // filter, so every level costs min(13, 13) = 13 and a pass that asked its clauses twice would
  // double the work at every level.
  std::string json = R"({"match_all": {}})";
  for (int i = 0; i < 40; ++i) {
    json = R"({"bool": {"must": )" + json + R"(, "filter": {"match_all": {}}}})";
  }
  BindFixture f({10, 3});
  auto bound = f.bind(json);
  ASSERT_TRUE(bound.has_value()) << bound.error().display();
  EXPECT_EQ((*bound)->shape().cost, 13u);
}

TEST(Bind, MatchAllCountsDocumentsIn32BitsAndKeepsItsNestedScope) {
  // The claimed counts add to 0xFFFFFFFF + 2 = 0x100000001, which wraps in 32 bits to 1, the cost
  // expected below.
  BindFixture f({0xFFFFFFFFu, 2});
  auto top = f.bind(R"({"match_all": {}})");
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ((*top)->shape().cost, 1u);  // the sum wraps
  // Wrapping changes only the cost; the query is still recognised as match_all.
  EXPECT_TRUE((*top)->is_match_all());

  // Binding must_not of match_none inside the scope of FieldId(2) in filter context must also
  // succeed.
  auto nested =
      f.bind(R"({"bool": {"must_not": {"match_none": {}}}})", Scoring::Filter, FieldId(2));
  ASSERT_TRUE(nested.has_value());
  auto inner = f.bind(R"({"match_all": {}})", Scoring::Scores, FieldId(2));
  ASSERT_TRUE(inner.has_value());
  // Inside a nested scope match_all covers only that level's documents, so it is not reported as
  // match_all, yet the cast shows it is still a BoundMatchAllQuery carrying the scope it was bound
  // in.
  EXPECT_FALSE((*inner)->is_match_all());
  const auto* all = dynamic_cast<const BoundMatchAllQuery*>(inner->get());
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(all->scope(), FieldId(2));
}

// Clauses written n times: "t0 t0 ..." for a match text, the term clause of
// tag "t0" repeated for a list; distinct: t0, t1, ...
std::string words(size_t n, bool distinct) {
  // For example, words(3, true) gives "t0 t1 t2" and words(3, false) gives "t0 t0 t0".
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ' ';
    out += "t" + std::to_string(distinct ? i : 0);
  }
  return out;
}

// For example, clauses(2, true) gives {"term": {"tag": "t0"}},{"term": {"tag": "t1"}}; with
// distinct false every clause uses t0.
std::string clauses(size_t n, bool distinct, std::string_view field = "tag") {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += R"({"term": {")" + std::string(field) + R"(": "t)" +
           std::to_string(distinct ? i : 0) + R"("}})";
  }
  return out;
}

// For example, values(2, false) gives "t0","t0", the quoted items of a JSON array.
std::string values(size_t n, bool distinct) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += R"("t)" + std::to_string(distinct ? i : 0) + R"(")";
  }
  return out;
}

// One rule for every clause form: the scorers its binding reads postings
// through, at least one; a word repeated where repeats add their scores,
// and a long terms list, cost one scorer each.
TEST(ClauseCount, EveryFormCountsTheScorersItBindsAsByOneRule) {
  // The cases around 1024 and 1025 below rely on this limit.
  ASSERT_EQ(kMaxClauseCount, 1024u);
  BindFixture f({10, 20});
  struct Case {
    std::string name;
    std::string query;
    size_t count;
  };
  // Worked counts: a terms list is capped at 64 and its repeats collapse to 1; "t0 t1 T0 t0"
  // counts 2 because T0 and t0 repeat after analysis; multi_match of "a b c" over title, tag,
  // title counts 3 + 1 + 3 = 7, a listed field counting each time; match_phrase "a b a" counts 3
  // because every word has its own position; under minimum_should_match 2 or in must, repeated
  // terms count one by one; empty forms still count 1.
  const std::vector<Case> cases = {
      {"term", R"({"term": {"tag": "a"}})", 1},
      {"one-value terms", R"({"terms": {"tag": ["a"]}})", 1},
      {"one-word match", R"({"match": {"title": "a"}})", 1},
      {"one-word match_bool_prefix", R"({"match_bool_prefix": {"title": "a"}})", 1},
      {"one-field multi_match", R"({"multi_match": {"query": "a", "fields": ["title"]}})", 1},
      {"one-word match_phrase", R"({"match_phrase": {"title": "a"}})", 1},
      {"terms of 64 values", R"({"terms": {"tag": [)" + values(64, true) + "]}}", 64},
      {"terms of 65 values", R"({"terms": {"tag": [)" + values(65, true) + "]}}", 64},
      {"terms of 20,000 values", R"({"terms": {"tag": [)" + values(20000, true) + "]}}", 64},
      {"terms repeating one value", R"({"terms": {"tag": [)" + values(20000, false) + "]}}", 1},
      {"terms of no value", R"({"terms": {"tag": []}})", 1},
      {"match of distinct words", R"({"match": {"title": ")" + words(1500, true) + R"("}})",
       1500},
      {"match repeating words", R"({"match": {"title": "t0 t1 T0 t0"}})", 2},
      {"match repeating one word", R"({"match": {"title": ")" + words(20000, false) + R"("}})",
       1},
      {"match of no word", R"({"match": {"title": "!!"}})", 1},
      {"match on a number field", R"({"match": {"year": "2024"}})", 1},
      {"match on a keyword field", R"({"match": {"tag": "a b c"}})", 1},
      {"match_bool_prefix, its last word apart", R"({"match_bool_prefix": {"title": "a a b"}})",
       2},
      {"multi_match over fields", R"({"multi_match": {"query": "a b c", "fields": ["title",
          "tag", "title"]}})", 7},
      {"multi_match bool_prefix", R"({"multi_match": {"query": "a b", "type": "bool_prefix",
          "fields": ["title"]}})", 2},
      {"match_phrase words", R"({"match_phrase": {"title": ")" + words(3000, true) + R"("}})",
       3000},
      {"match_phrase repeating a word", R"({"match_phrase": {"title": "a b a"}})", 3},
      {"span_term", R"({"span_term": {"title": "a"}})", 1},
      {"span_near", R"({"span_near": {"clauses": [)" + [] {
         // Builds 3000 distinct span_term clauses w0 to w2999, one scorer each.
         std::string s;
         for (int i = 0; i < 3000; ++i) {
           s += (i ? "," : "") + std::string(R"({"span_term": {"title": "w)") +
                std::to_string(i) + R"("}})";
         }
         return s;
       }() + R"(], "slop": 1}})", 3000},
      {"span_not and span_first",
       R"({"span_not": {"include": {"span_first": {"match": {"span_near": {"clauses": [
          {"span_term": {"title": "a"}}, {"span_term": {"title": "b"}}]}}, "end": 3}},
          "exclude": {"span_term": {"title": "c"}}}})",
       3},
      {"bool of terms", R"({"bool": {"should": [)" + clauses(1025, true) + "]}}", 1025},
      {"bool of clauses in every list",
       R"({"bool": {"must": {"term": {"tag": "a"}}, "filter": {"match": {"title": "b c"}},
          "must_not": {"terms": {"tag": ["x", "y"]}}, "should": {"match_all": {}}}})",
       6},
      {"bool repeating a should term", R"({"bool": {"should": [)" + clauses(20000, false) +
                                            "]}}",
       1},
      {"repeats counted one by one under minimum 2",
       R"({"bool": {"minimum_should_match": 2, "should": [)" + clauses(30, false) + "]}}", 30},
      {"bool repeating a must term", R"({"bool": {"must": [)" + clauses(30, false) + "]}}", 30},
      {"empty bool", R"({"bool": {}})", 1},
      {"bools in a bool",
       R"({"bool": {"should": [{"bool": {"should": [)" + clauses(600, true) +
           R"(]}}, {"bool": {"should": [)" + clauses(600, true, "title") + "]}}]}}",
       1200},
      {"a bool of one-word matches", R"({"bool": {"should": [)" + [] {
         // Builds 600 one-word match clauses on distinct words, each counting 1.
         std::string s;
         for (int i = 0; i < 600; ++i) {
           s += (i ? "," : "") + std::string(R"({"match": {"title": "w)") + std::to_string(i) +
                R"("}})";
         }
         return s;
       }() + "]}}",
       600},
      {"dis_max", R"({"dis_max": {"queries": [)" + clauses(5, true) + "]}}", 5},
      {"empty dis_max", R"({"dis_max": {"queries": []}})", 1},
      {"wrappers count what they wrap",
       R"({"function_score": {"query": {"constant_score": {"filter": {"nested": {"path": "n",
          "query": {"script_score": {"query": {"match": {"title": "a b c"}},
          "script": {"source": "_score"}}}}}}}}})",
       3},
      {"boosting", R"({"boosting": {"positive": {"match": {"title": "a b"}},
          "negative": {"terms": {"tag": ["x", "y", "z"]}}, "negative_boost": 0.5}})",
       5},
      {"boost", R"({"term": {"tag": {"value": "a", "boost": 2}}})", 1},
      {"leaves", R"({"bool": {"filter": [{"range": {"year": {"gt": 1}}},
          {"exists": {"field": "tag"}}, {"prefix": {"tag": "a"}}, {"wildcard": {"tag": "a*"}},
          {"regexp": {"tag": "a.*"}}, {"fuzzy": {"tag": "abc"}},
          {"geo_distance": {"p": "1,2", "distance": "3km"}},
          {"knn": {"field": "v", "query_vector": [1, 2], "k": 3}},
          {"match_all": {}}, {"match_none": {}}]}})",
       10},
  };
  // Counting needs only the searcher, not a BindContext or a Scoring mode.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The count comes from the parsed tree and the searcher alone, without building a bound query.
    Result<size_t> got = count_clauses(parse(c.query), f.searcher());
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(*got, c.count);
  }
}

// When analysis fails, counting must fail with exactly the error that binding gives for the same
// text.
TEST(ClauseCount, AnalysisErrorsAreBindingsOwn) {
  BindFixture f({10});
  const char* cases[] = {
      R"({"match": {"title": {"query": "a b", "analyzer": "nope"}}})",
      R"({"match_phrase": {"year": "a b"}})",
      R"({"match_bool_prefix": {"year": "a"}})",
  };
  for (const char* json : cases) {
    SCOPED_TRACE(json);
    Result<size_t> counted = count_clauses(parse(json), f.searcher());
    Result<std::unique_ptr<BoundQuery>> bound = f.bind(json);
    ASSERT_FALSE(counted.has_value());
    ASSERT_FALSE(bound.has_value());
    EXPECT_EQ(counted.error().display(), bound.error().display());
  }
}

// The parts of one request share one count; the refusal names the sum and
// the part at which it passed the limit, and later parts are not counted.
TEST(ClauseCount, ARequestsPartsShareOneCount) {
  // Two parts of 512 distinct terms reach 1024, exactly the limit and still accepted; one more
  // term makes 1025 and is refused at the part that crossed it.
  BindFixture f({10});
  const ScoringExpression half = parse(R"({"bool": {"should": [)" + clauses(512, true) + "]}}");
  const ScoringExpression one = parse(R"({"term": {"tag": "x"}})");
  // One RequestClauses accumulates over every add call, so the parts of a request share a single
  // total.
  RequestClauses count(f.searcher());
  ASSERT_TRUE(count.add(half, "the query").has_value());
  ASSERT_TRUE(count.add(half, "aggregation `a`").has_value());
  EXPECT_EQ(count.total(), 1024u);
  // The refused part is named in the message together with the sum it reached.
  Result<void> past = count.add(one, "the rescore query");
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().kind(), ErrorKind::InvalidQuery);
  EXPECT_EQ(past.error().message(),
            "request expands to 1025 clauses, more than max_clause_count (1024): its query, "
            "aggregations and rescore count together, and the count passed the limit at the "
            "rescore query; a terms query counts at most 64 clauses however many values it "
            "takes");

  // A fusion's sources are numbered in the part's name.
  auto fusion = parser::parse_query_expression_node(json::parse(
      R"({"fusion": {"sources": [{"term": {"tag": "x"}}, {"bool": {"should": [)" +
      clauses(1024, true) + "]}}]}}").value());
  ASSERT_TRUE(fusion.has_value()) << fusion.error().display();
  RequestClauses fused(f.searcher());
  Result<void> refused = fused.add(*fusion, "the query");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("1025 clauses"), std::string::npos);
  EXPECT_NE(refused.error().message().find("at the query, fusion source 2;"), std::string::npos)
      << refused.error().message();
}

// Repeats count once across parts too: the parts a written count kept
// within the limit are counted again, exactly, once it would pass it.
TEST(ClauseCount, RepeatsCountOnceAcrossParts) {
  // twice(n) writes 2n term clauses but only n distinct ones, t0 to t(n-1) on tag.
  BindFixture f({10});
  // n should terms, each written twice.
  const auto twice = [](size_t n) {
    return parse(R"({"bool": {"should": [)" + clauses(n, true) + "," + clauses(n, true) + "]}}");
  };
  const ScoringExpression first = twice(512);
  const ScoringExpression terms = parse(R"({"terms": {"tag": ["a", "a", "a"]}})");
  const ScoringExpression last = twice(511);
  const ScoringExpression one = parse(R"({"term": {"tag": "x"}})");
  RequestClauses count(f.searcher());
  // The first part writes 1024 clauses yet counts 512, and the three equal terms values of the
  // next part count 1.
  ASSERT_TRUE(count.add(first, "the query").has_value());  // 1,024 written
  ASSERT_TRUE(count.add(terms, "aggregation `a`").has_value());
  ASSERT_TRUE(count.add(last, "aggregation `b`").has_value());
  // The last part's t0 to t510 also occur in the first part, yet the total of 512 + 1 + 511 = 1024
  // shows each part's distinct terms are counted on their own.
  EXPECT_EQ(count.total(), 512u + 1u + 511u);
  // One more distinct term brings the total to 1025, so the rescore part is refused.
  Result<void> past = count.add(one, "the rescore query");
  ASSERT_FALSE(past.has_value());
  EXPECT_NE(past.error().message().find("request expands to 1025 clauses"), std::string::npos)
      << past.error().message();
  EXPECT_NE(past.error().message().find("at the rescore query;"), std::string::npos);
}

}  // namespace
}  // namespace kest::query
