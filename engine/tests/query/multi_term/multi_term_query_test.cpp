// The prefix, wildcard, regexp, fuzzy and match_bool_prefix queries bound
// through the query tree and run against small indexes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/json.h"
#include "query/bind/bind.h"
#include "query/multi_term/multi_term_supplier.h"
#include "query/parser/parser.h"
#include "query/searcher_fixture.h"
#include "query/bind/test_index.h"
#include "scoring/list_scorer.h"
#include "scoring/top_docs_collector.h"
#include "segment/segment_reader.h"

namespace kest::query {
namespace {

using scoring::testing::drain;
using scoring::testing::Hit;
using testing::TestDoc;
using testing::TestIndex;
using PerSegment = std::vector<std::vector<DocId>>;

Result<std::unique_ptr<BoundQuery>> try_bind(search::Searcher& searcher, std::string_view text,
                                             Scoring scoring = Scoring::Scores) {
  auto tree = parser::parse_query(json::parse(text).value());
  EXPECT_TRUE(tree.has_value()) << text << ": " << tree.error().display();
  return bind_query(*tree, searcher, scoring);
}

std::unique_ptr<BoundQuery> bind_ok(TestIndex& index, std::string_view text,
                                    Scoring scoring = Scoring::Scores) {
  auto bound = try_bind(index.searcher(), text, scoring);
  EXPECT_TRUE(bound.has_value()) << text << ": " << bound.error().display();
  return std::move(bound).value();
}

std::vector<std::vector<Hit>> hits(const BoundQuery& q, const TestIndex& index) {
  std::vector<std::vector<Hit>> out;
  for (size_t s = 0; s < index.segment_count(); ++s) {
    auto supplier = q.scorer_supplier(index.reader(s)).value();
    out.push_back(supplier == nullptr ? std::vector<Hit>()
                                      : drain(*std::move(*supplier).scorer().value()));
  }
  return out;
}

PerSegment docs_of(const BoundQuery& q, const TestIndex& index) {
  PerSegment out;
  for (const auto& segment : hits(q, index)) {
    std::vector<DocId> docs;
    for (const Hit& h : segment) docs.push_back(h.doc);
    out.push_back(docs);
  }
  return out;
}

struct Case {
  const char* json;
  PerSegment docs;
};

void expect_docs(TestIndex& index, std::span<const Case> cases) {
  for (const Case& c : cases) {
    auto q = bind_ok(index, c.json);
    EXPECT_EQ(docs_of(*q, index), c.docs) << c.json;
  }
}

// Segment 1: documents 0 to 3 (document 1 has one nested comment, document
// 2). Segment 2: documents 0 and 1.
TestIndex make_index() {
  return TestIndex({{TestDoc{{"quick", "quiet", "fox"}, "New York", {}},
                     TestDoc{{"qu.ck", "a\\b"}, "new.york", {{"quack"}}},
                     TestDoc{{"é", "ab", "abc", "acb", "ba"}, std::nullopt, {}}},
                    {TestDoc{{"quiz", "日本"}, "paris", {}}, TestDoc{{"dog"}, std::nullopt, {}}}});
}

TEST(MultiTermQuery, WhatEachConditionSelects) {
  TestIndex index = make_index();
  const Case cases[] = {
      {R"({"prefix": {"title": "qui"}})", {{0}, {0}}},
      {R"({"prefix": {"title": ""}})", {{0, 1, 3}, {0, 1}}},
      {R"({"prefix": {"title": {"value": "QUI"}}})", {{}, {}}},  // texts are not lower-cased
      {R"({"prefix": {"tag": "new"}})", {{1}, {}}},
      {R"({"wildcard": {"title": "qu?ck"}})", {{0, 1}, {}}},
      {R"({"wildcard": {"title": "qu.ck"}})", {{1}, {}}},  // "." is a literal
      {R"({"wildcard": {"title": "a\\b"}})", {{1}, {}}},   // so is a backslash
      {R"({"wildcard": {"title": "*"}})", {{0, 1, 3}, {0, 1}}},
      {R"({"wildcard": {"title": "?"}})", {{3}, {}}},  // "é": one character, two bytes
      {R"({"wildcard": {"title": "??"}})", {{3}, {0}}},
      {R"({"wildcard": {"tag": "*York"}})", {{0}, {}}},
      {R"({"regexp": {"title": "^ab.*$"}})", {{3}, {}}},
      {R"({"regexp": {"title": "ab"}})", {{3}, {}}},  // the whole term, not part of abc
      {R"({"regexp": {"title": "ab\\$"}})", {{}, {}}},  // an escaped "$" is a literal
      {R"({"regexp": {"title": "a\\\\b$"}})", {{1}, {}}},  // a plain final "$" is dropped
      {R"({"regexp": {"title": "q[a-z]+"}})", {{0}, {0}}},
      {R"({"regexp": {"title": "\\p{Han}+"}})", {{}, {0}}},
      {R"({"regexp": {"comments.text": "qu.*"}})", {{2}, {}}},
      {R"({"fuzzy": {"title": {"value": "abc", "fuzziness": 1}}})", {{3}, {}}},
      {R"({"fuzzy": {"title": {"value": "quack", "fuzziness": 0}}})", {{}, {}}},
      {R"({"fuzzy": {"title": {"value": "quick", "fuzziness": 0}}})", {{0}, {}}},
      {R"({"fuzzy": {"title": {"value": "dgo", "fuzziness": 2}}})", {{}, {1}}},
      {R"({"fuzzy": {"title": "quirk"}})", {{0, 1}, {0}}},  // quick, quiet, qu.ck; quiz
      {R"({"prefix": {"unmapped": "a"}})", {{}, {}}},
  };
  expect_docs(index, cases);
}

TEST(MultiTermQuery, ScoresOneAndCostsPerTerm) {
  TestIndex index = make_index();
  for (const Scoring scoring : {Scoring::Scores, Scoring::Filter}) {
    auto q = bind_ok(index, R"({"regexp": {"title": "a[bc].*|ba"}})", scoring);
    auto supplier = q->scorer_supplier(index.reader(0)).value();
    ASSERT_NE(supplier, nullptr);
    // ab, abc, acb and ba, all in document 3: one hit, four terms' worth of cost.
    EXPECT_EQ(supplier->cost(), 4u);
    EXPECT_EQ(drain(*std::move(*supplier).scorer().value()), (std::vector<Hit>{{3, 1.0f}}));
  }
  auto boosted = bind_ok(index, R"({"prefix": {"title": {"value": "qu", "boost": 3}}})");
  EXPECT_EQ(hits(*boosted, index)[0], (std::vector<Hit>{{0, 3.0f}, {1, 3.0f}}));
}

TEST(MultiTermQuery, Refusals) {
  testing::SearcherFixture fixture(std::vector<testing::FieldSpec>{
      {"n", mapping::FieldKind::Long}, {"t", mapping::FieldKind::Text}});
  struct Refusal {
    const char* json;
    const char* message;
  };
  const Refusal cases[] = {
      {R"({"prefix": {"n": "1"}})",
       "prefix query on [n]: prefix queries apply to text and keyword fields only, and [n] is a "
       "[long] field"},
      {R"({"wildcard": {"n": "1*"}})",
       "wildcard query on [n]: wildcard queries apply to text and keyword fields only, and [n] "
       "is a [long] field"},
      {R"({"regexp": {"n": "1"}})",
       "regexp query on [n]: regexp queries apply to text and keyword fields only, and [n] is a "
       "[long] field"},
      {R"({"fuzzy": {"n": "1"}})",
       "fuzzy query on [n]: fuzzy queries apply to text and keyword fields only, and [n] is a "
       "[long] field"},
      {R"({"match_bool_prefix": {"n": "1"}})",
       "match_bool_prefix query on [n]: match_bool_prefix queries apply to text and keyword "
       "fields only, and [n] is a [long] field"},
      {R"({"regexp": {"t": "a["}})", "invalid regexp: "},
      {R"({"wildcard": {"t": "*a?????????????????????????"}})", "regexp too complex"},
      {R"({"regexp": {"t": ".*a.........................."}})", "regexp too complex"},
  };
  for (const Refusal& c : cases) {
    auto bound = try_bind(fixture.searcher(), c.json);
    ASSERT_FALSE(bound.has_value()) << c.json;
    EXPECT_EQ(bound.error().kind(), ErrorKind::InvalidQuery) << c.json;
    EXPECT_TRUE(bound.error().message().starts_with(c.message))
        << c.json << " -> " << bound.error().message();
  }
  std::string deep = R"({"regexp": {"t": ")" + std::string(251, '(') + "a" +
                     std::string(251, ')') + R"("}})";
  auto refused = try_bind(fixture.searcher(), deep);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message().starts_with("invalid regexp: nesting deeper than 250"));
  // A lone "$" is the pattern, not an anchor to drop; "^" alone is dropped.
  EXPECT_TRUE(try_bind(fixture.searcher(), R"({"regexp": {"t": "$"}})").has_value());
  EXPECT_TRUE(try_bind(fixture.searcher(), R"({"regexp": {"t": "^"}})").has_value());
}

TEST(MultiTermQuery, ManyTermsGoThroughTheBitsetWithTheSameResult) {
  // 1200 documents, each with its own term t0000..t1199 and every seventh
  // with a shared one; the prefix "t" selects more terms than the union
  // ever takes, "t000" few enough.
  std::vector<TestDoc> segment;
  for (int i = 0; i < 1200; ++i) {
    std::string term = std::to_string(i);
    term = "t" + std::string(4 - term.size(), '0') + term;
    TestDoc d{{term}, std::nullopt, {}};
    if (i % 7 == 0) d.title.push_back("tshared");
    // Ten lists sharing documents, long next to a top few: collected
    // without a total, only their first documents are read and merged.
    for (int j = 0; j < 10; ++j) {
      if (i % (j + 2) == 0) d.title.push_back("s" + std::to_string(j));
    }
    segment.push_back(d);
  }
  TestIndex index({segment});
  const struct {
    const char* json;
    size_t terms;
    bool bitset;
    bool (*matches)(DocId);
  } cases[] = {
      {R"({"prefix": {"title": "t"}})", 1201, true, [](DocId) { return true; }},
      {R"({"wildcard": {"title": "t*"}})", 1201, true, [](DocId) { return true; }},
      // Ten terms of one document each: the union's sweeps cost less.
      {R"({"prefix": {"title": "t000"}})", 10, false, [](DocId d) { return d < 10; }},
      // One term: its own list, offered and counted without a union.
      {R"({"regexp": {"title": "t0007"}})", 1, false, [](DocId d) { return d == 7; }},
      // Few terms, but one of them in every seventh document.
      {R"({"regexp": {"title": "t00[0-9][05]|tshared"}})", 21, true,
       [](DocId d) { return (d < 100 && d % 5 == 0) || d % 7 == 0; }},
      {R"({"prefix": {"title": "s"}})", 10, false,
       [](DocId d) {
         for (DocId j = 2; j < 12; ++j) {
           if (d % j == 0) return true;
         }
         return false;
       }},
  };
  for (const auto& c : cases) {
    auto q = bind_ok(index, c.json);
    auto supplier = q->scorer_supplier(index.reader(0)).value();
    ASSERT_NE(supplier, nullptr);
    auto* multi = dynamic_cast<multi_term::ConstantScoreMultiTermSupplier*>(supplier.get());
    ASSERT_NE(multi, nullptr);
    EXPECT_EQ(multi->terms().size(), c.terms) << c.json;
    EXPECT_EQ(multi->use_bitset(), c.bitset) << c.json;
    std::vector<DocId> got;
    for (const Hit& h : drain(*std::move(*supplier).scorer().value())) {
      EXPECT_EQ(h.score, 1.0f);
      got.push_back(h.doc);
    }
    std::vector<DocId> expected;
    for (DocId d = 0; d < 1200; ++d) {
      if (c.matches(d)) expected.push_back(d);
    }
    EXPECT_EQ(got, expected) << c.json;
    // advance lands on the next match at or after the target in both paths.
    if (expected.size() >= 2) {
      auto again = std::move(*q->scorer_supplier(index.reader(0)).value()).scorer().value();
      const DocId target = expected[expected.size() / 2];
      EXPECT_EQ(
          again->advance(target - 1 > expected[expected.size() / 2 - 1] ? target - 1 : target),
          target);
      EXPECT_EQ(again->advance(target), target);
      EXPECT_EQ(again->advance(expected.back() + 1), kNoMoreDocs);
    }

    // The bulk path, from the bound query and from a built supplier: the
    // first k matches collected, every match counted unless the collector
    // need not count past its k.
    for (const uint64_t k : {uint64_t{0}, uint64_t{1}, uint64_t{5}, uint64_t{5000}}) {
      for (const bool counts_all : {true, false}) {
        for (const bool from_supplier : {false, true}) {
          SCOPED_TRACE(::testing::Message() << c.json << " k " << k << " counts_all " << counts_all
                                          << " supplier " << from_supplier);
          scoring::TopDocsCollector collector(k, 1200);
          collector.set_counts_all(counts_all);
          std::optional<uint64_t> counted;
          if (from_supplier) {
            auto s = q->scorer_supplier(index.reader(0)).value();
            counted = s->bulk_score(index.reader(0), collector, SegmentId{3}).value();
          } else {
            counted = q->bulk_score(index.reader(0), collector, SegmentId{3}).value();
          }
          ASSERT_TRUE(counted.has_value());
          const size_t kept = std::min<size_t>(k, expected.size());
          if (counts_all || kept == expected.size()) {
            EXPECT_EQ(*counted, expected.size());
          } else {
            EXPECT_GE(*counted, kept);
            EXPECT_LE(*counted, expected.size());
          }
          std::vector<DocId> top;
          for (const auto& e : collector.entries()) {
            EXPECT_EQ(e.score, 1.0f);
            EXPECT_EQ(e.segment, SegmentId{3});
            top.push_back(e.doc);
          }
          std::sort(top.begin(), top.end());
          EXPECT_EQ(top, std::vector<DocId>(expected.begin(), expected.begin() + static_cast<long>(kept)));
        }
      }
    }
  }
}

TEST(MatchBoolPrefix, LastTokenIsAPrefix) {
  TestIndex index = make_index();
  const Case cases[] = {
      {R"({"match_bool_prefix": {"title": "fox qui"}})", {{0}, {0}}},
      {R"({"match_bool_prefix": {"title": "qui"}})", {{0}, {0}}},
      {R"({"match_bool_prefix": {"title": "dog ab"}})", {{3}, {1}}},
      {R"({"match_bool_prefix": {"title": "quiz d"}})", {{}, {0, 1}}},
      {R"({"match_bool_prefix": {"title": "  "}})", {{}, {}}},
  };
  expect_docs(index, cases);
  // A term and a prefix both matching score their sum.
  auto q = bind_ok(index, R"({"match_bool_prefix": {"title": "quiz qui"}})");
  const auto h = hits(*q, index);
  ASSERT_EQ(h[1].size(), 1u);
  EXPECT_GT(h[1][0].score, 1.0f);
}

}  // namespace
}  // namespace kest::query
