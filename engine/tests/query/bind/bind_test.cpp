#include "query/bind/bind.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "analysis/analyzer.h"
#include "core/json.h"
#include "mapping/mapping.h"
#include "query/bind/match_all_query.h"
#include "query/parser/parser.h"
#include "search/searcher.h"
#include "search/segment_store.h"
#include "segment/segment_builder.h"
#include "segment/segment_reader.h"

namespace kest::query {
namespace {

ScoringExpression parse(std::string_view text) {
  auto tree = parser::parse_query(json::parse(text).value());
  EXPECT_TRUE(tree.has_value()) << text << ": " << tree.error().display();
  return std::move(tree).value();
}

// A snapshot of empty segments that claim the given document counts: enough
// for everything binding decides before a segment is searched.
class BindFixture {
 public:
  explicit BindFixture(std::vector<uint32_t> doc_counts) {
    mapping::MappingBuilder b;
    b.fields.push_back(mapping::FieldMapping::with_defaults("title", mapping::FieldKind::Text));
    b.fields.push_back(mapping::FieldMapping::with_defaults("tag", mapping::FieldKind::Keyword));
    b.fields.push_back(mapping::FieldMapping::with_defaults("n", mapping::FieldKind::Nested));
    b.fields.push_back(mapping::FieldMapping::with_defaults("year", mapping::FieldKind::Integer));
    const mapping::Mapping mapping = std::move(b).build();
    std::vector<search::StoreSegment> segments;
    for (size_t i = 0; i < doc_counts.size(); ++i) {
      const SegmentId id(i + 1);
      segment::SegmentParts parts =
          segment::SegmentBuilder::create(id, mapping).value().into_parts().value();
      auto reader = std::make_shared<const segment::SegmentReader>(
          segment::SegmentReader::open(segment::builder::assemble_segment(parts).value()).value());
      segments.push_back({id, doc_counts[i], std::move(reader)});
    }
    store_ = std::make_unique<search::SegmentStore>(
        std::move(segments), std::make_shared<const mapping::Mapping>(mapping),
        std::make_shared<const analysis::AnalyzerRegistry>(),
        std::map<std::string, scoring::FieldStats, std::less<>>{});
    searcher_ = std::make_unique<search::Searcher>(*store_);
  }

  search::Searcher& searcher() { return *searcher_; }

  // Binds at the root level, or inside the scope of a nested field.
  Result<std::unique_ptr<BoundQuery>> bind(std::string_view json,
                                           Scoring scoring = Scoring::Scores,
                                           std::optional<FieldId> scope = std::nullopt) {
    BindContext context(*searcher_);
    std::optional<NestedScopeGuard> guard;
    if (scope) guard.emplace(context.enter_nested(*scope));
    return bind_query(parse(json), context, scoring);
  }

 private:
  std::unique_ptr<search::SegmentStore> store_;
  std::unique_ptr<search::Searcher> searcher_;
};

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
  EXPECT_EQ(error_of(f.bind(R"({"geo_shape": {"p": {"shape": {"type": "Point"}}}})")),
            "geo_shape: invalid shape for field 'p'");
  using E = ScoringExpression;
  EXPECT_EQ(error_of(bind_query(E(E::GeoDistance{"p", "1ft", {}}), f.searcher(), Scoring::Scores)),
            "geo_distance: invalid distance '1ft'");
  EXPECT_EQ(error_of(bind_query(E(E::GeoDistance{"p", "-1mi", {}}), f.searcher(), Scoring::Scores)),
            "geo_distance: invalid distance '-1mi': a distance must not be negative");
}

TEST(Bind, TheFirstFailingClauseDecidesAndItsErrorPassesUnchanged) {
  struct Case {
    const char* json;
    const char* message;
  };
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
  BindFixture f({10});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(error_of(f.bind(c.json)), c.message);
  }
}

// Hints known before any segment is searched; the searcher schedules by them.
TEST(Bind, CostHints) {
  struct Case {
    const char* json;
    std::optional<uint64_t> hint;
  };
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
  BindFixture f({0xFFFFFFFFu, 2});
  auto top = f.bind(R"({"match_all": {}})");
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ((*top)->shape().cost, 1u);  // the sum wraps
  EXPECT_TRUE((*top)->is_match_all());

  auto nested =
      f.bind(R"({"bool": {"must_not": {"match_none": {}}}})", Scoring::Filter, FieldId(2));
  ASSERT_TRUE(nested.has_value());
  auto inner = f.bind(R"({"match_all": {}})", Scoring::Scores, FieldId(2));
  ASSERT_TRUE(inner.has_value());
  EXPECT_FALSE((*inner)->is_match_all());
  const auto* all = dynamic_cast<const BoundMatchAllQuery*>(inner->get());
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(all->scope(), FieldId(2));
}

// Clauses written n times: "t0 t0 ..." for a match text, the term clause of
// tag "t0" repeated for a list; distinct: t0, t1, ...
std::string words(size_t n, bool distinct) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ' ';
    out += "t" + std::to_string(distinct ? i : 0);
  }
  return out;
}

std::string clauses(size_t n, bool distinct, std::string_view field = "tag") {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += R"({"term": {")" + std::string(field) + R"(": "t)" +
           std::to_string(distinct ? i : 0) + R"("}})";
  }
  return out;
}

std::string values(size_t n, bool distinct) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += R"("t)" + std::to_string(distinct ? i : 0) + R"(")";
  }
  return out;
}

std::string refusal(size_t count) {
  return "query expands to " + std::to_string(count) +
         " clauses, more than max_clause_count (1024); a terms query takes many values of one "
         "field as one clause";
}

// The clauses a request expands to are summed over its tree; repeats that
// add their scores count once; a terms list counts as one clause.
TEST(Bind, ClausesPastMaxClauseCountAreRefusedNamingTheCount) {
  ASSERT_EQ(kMaxClauseCount, 1024u);
  BindFixture f({10, 20});
  struct Case {
    std::string name;
    std::string query;
    std::string want;  // "bound" or the refusal
  };
  const std::string bound = "bound";
  const std::vector<Case> cases = {
      {"match at the limit", R"({"match": {"title": ")" + words(1024, true) + R"("}})", bound},
      {"match past it", R"({"match": {"title": ")" + words(1025, true) + R"("}})",
       refusal(1025)},
      {"match repeating one word", R"({"match": {"title": ")" + words(20000, false) + R"("}})",
       bound},
      {"match_bool_prefix past it",
       R"({"match_bool_prefix": {"title": ")" + words(1025, true) + R"("}})", refusal(1025)},
      {"should at the limit", R"({"bool": {"should": [)" + clauses(1024, true) + "]}}", bound},
      {"should past it", R"({"bool": {"should": [)" + clauses(1025, true) + "]}}",
       refusal(1025)},
      {"filter past it", R"({"bool": {"filter": [)" + clauses(1025, true) + "]}}",
       refusal(1025)},
      {"should repeating one term", R"({"bool": {"should": [)" + clauses(20000, false) + "]}}",
       bound},
      {"repeats counted one by one under minimum 2",
       R"({"bool": {"minimum_should_match": 2, "should": [)" + clauses(1025, false) + "]}}",
       refusal(1025)},
      {"must repeating one term", R"({"bool": {"must": [)" + clauses(1025, false) + "]}}",
       refusal(1025)},
      {"dis_max past it", R"({"dis_max": {"queries": [)" + clauses(1025, true) + "]}}",
       refusal(1025)},
      {"terms of many values", R"({"terms": {"tag": [)" + values(20000, true) + "]}}", bound},
      {"terms repeating one value", R"({"terms": {"tag": [)" + values(20000, false) + "]}}",
       bound},
      // 2 + 600 counted, then the second bool's 600.
      {"two bools summed",
       R"({"bool": {"should": [{"bool": {"should": [)" + clauses(600, true) +
           R"(]}}, {"bool": {"should": [)" + clauses(600, true, "title") + "]}}]}}",
       refusal(1202)},
      {"a match inside a bool", R"({"bool": {"must": [{"match": {"title": ")" +
                                     words(1023, true) + R"("}}]}})",
       bound},
      {"a match inside a bool, one word more",
       R"({"bool": {"must": [{"match": {"title": ")" + words(1024, true) + R"("}}]}})",
       refusal(1025)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(f.bind(c.query)), c.want) << c.name;
    EXPECT_EQ(error_of(f.bind(c.query, Scoring::Filter)), c.want) << c.name;
  }
}

}  // namespace
}  // namespace kest::query
