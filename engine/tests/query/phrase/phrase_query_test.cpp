// match_phrase over a small analysed index.

#include "query/phrase/phrase_query.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "query/term_query.h"
#include "run_query.h"

namespace kest::query {
namespace {

using testing::bind_ok;
using testing::body_score;
using testing::docs_of;
using testing::hits;
using testing::PerSegment;
using testing::PositionalDoc;
using testing::PositionalIndex;
using testing::try_bind;

PositionalIndex make_index() {
  return PositionalIndex({{{"a b"},
                           {"b a"},
                           {"a a a"},
                           {"a b a b a b"},
                           {"quick the fox"},
                           {"fast brown fox"},
                           {"quick fox"},
                           {"x a b", "New York"}},
                          {{"a x b"}, {"c d"}, {"a b c"}}});
}

std::string phrase(std::string_view field, std::string_view text) {
  return R"({"match_phrase": {")" + std::string(field) + R"(": ")" + std::string(text) + R"("}})";
}

TEST(PhrasePlaces, OffsetsComeFromTheTokensPositions) {
  PositionalIndex index({});
  struct Case {
    const char* text;
    std::vector<PhrasePlace> places;
  };
  const Case cases[] = {
      {"a b", {{0, {"a"}}, {1, {"b"}}}},
      // The stop word leaves its gap.
      {"quick the fox", {{0, {"quick", "fast"}}, {2, {"fox"}}}},
      // A leading stop word does not shift the phrase.
      {"the a of b", {{0, {"a"}}, {2, {"b"}}}},
      // Repeated terms are places of their own.
      {"a a", {{0, {"a"}}, {1, {"a"}}}},
      {"fast fast", {{0, {"fast", "quick"}}, {1, {"fast", "quick"}}}},
      {"the of", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(phrase_places(index.analyzer().analyze(c.text)), c.places);
  }
}

TEST(PhraseQuery, HitsAndFrequencies) {
  PositionalIndex index = make_index();
  struct Case {
    const char* text;
    PerSegment docs;
    std::vector<std::vector<float>> freqs;
  };
  const Case cases[] = {
      {"a b", {{0, 3, 7}, {2}}, {{1, 3, 1}, {1}}},
      // Order matters.
      {"b a", {{1, 3}, {}}, {{1, 2}, {}}},
      // Occurrences overlap.
      {"a a", {{2}, {}}, {{2}, {}}},
      {"a b a b", {{3}, {}}, {{2}, {}}},
      // The stop word's gap takes any word; a synonym stands for its term.
      {"quick the fox", {{4, 5}, {}}, {{1, 1}, {}}},
      {"fast fox", {{6}, {}}, {{1}, {}}},
      {"fast of fox", {{4, 5}, {}}, {{1, 1}, {}}},
      {"a b c", {{}, {2}}, {{}, {1}}},
      // A term absent from a segment: that segment contributes nothing.
      {"c d", {{}, {1}}, {{}, {1}}},
      {"x b", {{}, {0}}, {{}, {1}}},
      {"x b a", {{}, {}}, {{}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto bound = bind_ok(index, phrase("body", c.text));
    const auto* p = dynamic_cast<const BoundPhraseQuery*>(bound.get());
    ASSERT_NE(p, nullptr);
    const auto got = hits(*bound, index);
    EXPECT_EQ(docs_of(got), c.docs);
    for (size_t s = 0; s < got.size(); ++s) {
      for (size_t i = 0; i < got[s].size() && i < c.freqs[s].size(); ++i) {
        EXPECT_EQ(got[s][i].score, body_score(index, s, got[s][i].doc, p->weight(), c.freqs[s][i]))
            << "segment " << s << " doc " << got[s][i].doc;
      }
    }
  }
}

TEST(PhraseQuery, CostHintSumsTheRarestPlacePerSegment) {
  PositionalIndex index = make_index();
  // "a": 5 documents in segment 1, 2 in segment 2; "b": 4 and 2; "c": 0
  // and 2.
  EXPECT_EQ(bind_ok(index, phrase("body", "a b"))->shape().cost, uint64_t{6});
  EXPECT_EQ(bind_ok(index, phrase("body", "b c"))->shape().cost, uint64_t{2});
  EXPECT_EQ(bind_ok(index, phrase("body", "zz a"))->shape().cost, uint64_t{0});
}

TEST(PhraseQuery, FewerThanTwoPlaces) {
  PositionalIndex index = make_index();
  // Only stop words: nothing matches, at no cost.
  auto none = bind_ok(index, phrase("body", "the of"));
  EXPECT_EQ(none->shape().cost, uint64_t{0});
  EXPECT_EQ(docs_of(hits(*none, index)), (PerSegment{{}, {}}));
  // One token is the term query for it: same hits, same scores.
  auto one = bind_ok(index, phrase("body", "the b"));
  auto term = TermQuery("body", "b").bind(*std::make_unique<BindContext>(index.searcher()),
                                          Scoring::Scores);
  ASSERT_TRUE(term.has_value());
  EXPECT_NE(dynamic_cast<const BoundTermQuery*>(one.get()), nullptr);
  EXPECT_EQ(hits(*one, index), hits(**term, index));
  // Stacked synonyms at one place need no second place to match.
  auto stacked = bind_ok(index, phrase("body", "fast"));
  EXPECT_EQ(docs_of(hits(*stacked, index)), (PerSegment{{4, 5, 6}, {}}));
}

TEST(PhraseQuery, KeywordFieldMatchesTheWholeValue) {
  PositionalIndex index = make_index();
  EXPECT_EQ(docs_of(hits(*bind_ok(index, phrase("tag", "New York")), index)),
            (PerSegment{{7}, {}}));
  EXPECT_EQ(docs_of(hits(*bind_ok(index, phrase("tag", "new york")), index)),
            (PerSegment{{}, {}}));
}

TEST(PhraseQuery, Errors) {
  PositionalIndex index = make_index();
  struct Case {
    const char* json;
    const char* message;
  };
  const Case cases[] = {
      {R"({"match_phrase": {"n": "a b"}})",
       "match_phrase query on [n]: match_phrase queries apply to text and keyword fields only, "
       "and [n] is a [integer] field"},
      {R"({"match_phrase": {"body": {"query": "a b", "analyzer": "nope"}}})",
       "unknown analyzer \"nope\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto bound = try_bind(index, c.json);
    ASSERT_FALSE(bound.has_value());
    EXPECT_EQ(bound.error().kind(), ErrorKind::InvalidQuery);
    EXPECT_NE(bound.error().message().find(c.message), std::string::npos)
        << bound.error().message();
  }
}

TEST(PhraseQuery, ExplainAndAdvance) {
  PositionalIndex index = make_index();
  auto bound = bind_ok(index, phrase("body", "a b"));
  const auto got = hits(*bound, index);
  const Explanation e = bound->explain(index.reader(0), 3).value();
  EXPECT_EQ(e.value, got[0][1].score);
  EXPECT_EQ(bound->explain(index.reader(0), 2).value().value, 0.0f);
  // A segment without the phrase's terms has no supplier.
  auto cd = bind_ok(index, phrase("body", "c d"));
  EXPECT_EQ(cd->explain(index.reader(0), 0).value().description, "no matching docs in segment");

  auto scorer = std::move(*bound->scorer_supplier(index.reader(0)).value()).scorer().value();
  EXPECT_EQ(scorer->advance(1), DocId{3});
  EXPECT_EQ(scorer->advance(2), DocId{3});  // no move backwards
  EXPECT_EQ(scorer->advance(4), DocId{7});
  EXPECT_EQ(scorer->next(), kNoMoreDocs);
  EXPECT_EQ(scorer->next(), kNoMoreDocs);
}

}  // namespace
}  // namespace kest::query

namespace kest::query::positional {
namespace {

TEST(FrequencyScoring, MayReachRulesOutOnlyScoresBelowTheMinimum) {
  // Norm bytes for a few lengths; documents past them score with length 0.
  const std::vector<uint8_t> norms = {0, 1, 7, 40, 120, 255};
  for (const float weight : {0.3f, 2.5f, 41.0f}) {
    const FrequencyScoring scoring(std::span<const uint8_t>(norms), weight, 9.5f);
    for (DocId d = 0; d <= norms.size(); ++d) {
      for (uint64_t most = 1; most <= 300; ++most) {
        float best = 0.0f;
        for (uint64_t f = 1; f <= most; ++f) {
          best = std::max(best, scoring.score(static_cast<float>(f), d));
        }
        // The best score of any frequency up to most stays reachable; a
        // minimum well above it is ruled out.
        EXPECT_TRUE(scoring.may_reach(most, d, best)) << weight << " " << d << " " << most;
        EXPECT_FALSE(scoring.may_reach(most, d, best * 1.001f)) << weight << " " << d << " " << most;
      }
    }
  }
  // A weight at or below 0, or NaN, gives scores that do not rise with the
  // frequency: nothing is ruled out.
  for (const float weight : {0.0f, -1.5f, std::numeric_limits<float>::quiet_NaN()}) {
    const FrequencyScoring scoring(std::span<const uint8_t>(norms), weight, 9.5f);
    EXPECT_TRUE(scoring.may_reach(1, 2, 1e30f)) << weight;
  }
}

}  // namespace
}  // namespace kest::query::positional
