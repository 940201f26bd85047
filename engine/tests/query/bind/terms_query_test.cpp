#include "query/bind/terms_query.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "query/bind/bool_query.h"
#include "query/bind/boost_query.h"
#include "query/bind_context.h"
#include "query/term_query.h"
#include "test_index.h"

namespace kest::query {
namespace {

using testing::TestDoc;
using testing::TestIndex;
using Matches = std::map<DocId, float>;

TEST(SortedScoresScorer, WalksAdvancesAndBoundsItsEntries) {
  SortedScoresScorer s({2, 5, 9, 40}, {0.5f, 2.5f, -1.0f, 1.0f});
  EXPECT_EQ(s.doc_id(), 2u);
  EXPECT_EQ(s.max_score(), 2.5f);
  EXPECT_EQ(s.advance(2), 2u);  // at the target already: does not move
  EXPECT_EQ(s.advance(3), 5u);
  EXPECT_EQ(s.score(), 2.5f);
  EXPECT_EQ(s.advance(4), 5u);  // behind: stays
  EXPECT_EQ(s.next(), 9u);
  EXPECT_EQ(s.score(), -1.0f);
  EXPECT_EQ(s.advance(40), 40u);
  EXPECT_EQ(s.advance(41), kNoMoreDocs);
  EXPECT_EQ(s.next(), kNoMoreDocs);
  EXPECT_EQ(s.advance(1), kNoMoreDocs);

  SortedScoresScorer empty({}, {});
  EXPECT_EQ(empty.doc_id(), kNoMoreDocs);
  EXPECT_EQ(empty.next(), kNoMoreDocs);
}

std::vector<std::vector<TestDoc>> corpus() {
  std::mt19937_64 rng(41);
  const std::vector<std::string> words = {"a", "b", "c", "d", "e", "f", "g", "h"};
  std::vector<std::vector<TestDoc>> segments(3);
  for (std::vector<TestDoc>& segment : segments) {
    for (int i = 0; i < 300; ++i) {
      TestDoc d;
      const size_t length = std::uniform_int_distribution<size_t>(1, 12)(rng);
      for (size_t j = 0; j < length; ++j) {
        d.title.push_back(words[std::geometric_distribution<size_t>(0.3)(rng) % words.size()]);
      }
      d.tag = "k" + std::to_string(std::uniform_int_distribution<int>(0, 199)(rng));
      segment.push_back(std::move(d));
    }
  }
  return segments;
}

Matches drain(const BoundQuery& q, const segment::SegmentReader& segment) {
  Matches out;
  auto supplier = q.scorer_supplier(segment);
  EXPECT_TRUE(supplier.has_value());
  if (!supplier.has_value() || *supplier == nullptr) return out;
  auto scorer = std::move(**supplier).scorer();
  EXPECT_TRUE(scorer.has_value());
  for (DocId d = (*scorer)->doc_id(); d != kNoMoreDocs; d = (*scorer)->next()) {
    out[d] = (*scorer)->score();
  }
  return out;
}

// The union of a long list matches what the bool of its values' term
// queries matches, whether its entries are sorted or summed per document, each document scoring the values it holds summed: exactly
// where a document holds one value (a keyword), to the rounding of the sum's
// order where it holds several (words of a text). In filter context the
// matches alone count, each scoring 1.0.
TEST(TermsUnion, ScoresAsTheBoolOfItsTermQueries) {
  TestIndex index(corpus());
  struct Case {
    const char* name;
    std::string field;
    std::vector<std::pair<std::string, uint32_t>> values;
    bool exact;
  };
  std::vector<std::pair<std::string, uint32_t>> tags;
  for (int i = 0; i < 300; i += 2) tags.emplace_back("k" + std::to_string(i), 1 + i % 3);
  std::vector<std::pair<std::string, uint32_t>> title = {{"a", 1}, {"c", 3}, {"h", 1}, {"b", 2}};
  for (int i = 0; i < 100; ++i) title.emplace_back("absent" + std::to_string(i), 1);
  const std::vector<Case> cases = {
      {"keyword values, some absent, some repeated", "tag", tags, true},
      {"words of a text", "title", title, false},
      {"nothing present", "title", {{"x", 1}, {"y", 2}}, true},
      // Few entries next to the segment's documents: sorted, not summed per
      // document.
      {"a few keyword values", "tag", {{"k3", 1}, {"k7", 2}, {"k3", 1}}, true},
      {"the rarest words", "title", {{"g", 2}, {"h", 1}, {"absent", 1}}, false},
  };
  for (const Case& c : cases) {
    for (const Scoring scoring : {Scoring::Scores, Scoring::Filter}) {
      BindContext context(index.searcher());
      auto union_query = TermsUnionQuery(c.field, c.values).bind(context, scoring);
      ASSERT_TRUE(union_query.has_value()) << c.name;
      BoolClauses clauses;
      for (const auto& [value, count] : c.values) {
        clauses.should.push_back(
            repeated_clause(std::make_unique<TermQuery>(c.field, value), count));
      }
      auto bool_query = BoolQuery(std::move(clauses), std::nullopt).bind(context, scoring);
      ASSERT_TRUE(bool_query.has_value()) << c.name;
      for (size_t i = 0; i < index.segment_count(); ++i) {
        const Matches got = drain(**union_query, index.reader(i));
        const Matches want = drain(**bool_query, index.reader(i));
        ASSERT_EQ(got.size(), want.size()) << c.name;
        for (const auto& [doc, score] : want) {
          ASSERT_TRUE(got.contains(doc)) << c.name << " doc " << doc;
          if (scoring == Scoring::Filter) {
            EXPECT_EQ(got.at(doc), 1.0f);
          } else if (c.exact) {
            EXPECT_EQ(got.at(doc), score) << c.name << " doc " << doc;
          } else {
            EXPECT_FLOAT_EQ(got.at(doc), score) << c.name << " doc " << doc;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace kest::query
