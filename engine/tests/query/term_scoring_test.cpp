/*
 * Tests make_term_scorer and explain_term on one fixed list of four postings. The tests check that
 * the scorer class follows from the norms supplied, that filter mode scores a constant 1 with no
 * bound, how short or absent posting data is handled, and that explanations reproduce the scorer's
 * score bit for bit. Expected scores come from Bm25Weight and UniformBm25 built from the same
 * statistics the scorer receives.
 */
#include "query/term_scoring.h"

#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include "scoring/posting_lists.h"
#include "scoring/term_scorers.h"

namespace kest::query::term {
namespace {

using scoring::testing::TestPosting;

// Postings are (doc, tf) pairs. The highest document is 20, so norm vectors of 21 bytes cover
// every posting.
const std::vector<TestPosting> kPostings = {{1, 1}, {4, 3}, {9, 12}, {20, 2}};

TEST(TermScoring, ChoosesTheScorerByTheSegmentsNormBytes) {
  const std::vector<uint8_t> list = scoring::testing::encode_positions(kPostings);
  // Going by the matching Bm25Weight::for_term(100, 4, 5.0f) call, the statistics are doc count
  // 100, average length 5 and doc freq 4.
  const TermStatistics stats{100, 5.0f, 4};
  struct Case {
    const char* name;
    std::optional<std::vector<uint8_t>> norms;
    bool uniform;
    uint32_t length;  // of the uniform scorer
  };
  // Cases marked uniform expect a UniformBm25Scorer built for the listed length, with length 1
  // when there are no norms. The others expect a Bm25Scorer that reads each document's norm byte.
  const Case cases[] = {
      {"no_norms", std::nullopt, true, 1},
      {"one_byte_among_zeros", std::vector<uint8_t>{0, 40, 0, 0, 40, 40, 0, 0, 0, 40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 40}, true, 32},
      {"all_zero", std::vector<uint8_t>(21, 0), false, 0},
      {"two_bytes", std::vector<uint8_t>{3, 3, 3, 3, 4, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::span<const uint8_t>> norms;
    if (c.norms) norms = std::span<const uint8_t>(*c.norms);
    auto scorer = make_term_scorer(std::span<const uint8_t>(list), norms, stats, Scoring::Scores).value();
    const auto weight = scoring::Bm25Weight::for_term(100, 4, 5.0f);
    if (c.uniform) {
      ASSERT_NE(dynamic_cast<scoring::UniformBm25Scorer*>(scorer.get()), nullptr);
      const auto uniform = scoring::UniformBm25::build(weight.weight, 5.0f, c.length);
      for (const TestPosting& p : kPostings) {
        ASSERT_EQ(scorer->doc_id(), p.doc);
        // tf 1 to 8 from the table, 12 beyond it.
        EXPECT_EQ(scorer->score(), uniform.score(p.tf));
        scorer->next();
      }
    } else {
      ASSERT_NE(dynamic_cast<scoring::Bm25Scorer*>(scorer.get()), nullptr);
      for (const TestPosting& p : kPostings) {
        ASSERT_EQ(scorer->doc_id(), p.doc);
        // The expected score uses the norm byte at the posting's own document index.
        EXPECT_EQ(scorer->score(), weight.score(p.tf, (*c.norms)[p.doc]));
        scorer->next();
      }
    }
    EXPECT_EQ(scorer->doc_id(), kNoMoreDocs);
  }
}

TEST(TermScoring, FilterContextScoresOneAndReportsNoBound) {
  const std::vector<uint8_t> list = scoring::testing::encode_block_max(kPostings);
  auto scorer = make_term_scorer(std::span<const uint8_t>(list), std::nullopt, {10, 1.0f, 4},
                                 Scoring::Filter)
                    .value();
  // Filter mode yields a FilterScorer whatever the list encoding.
  ASSERT_NE(dynamic_cast<scoring::FilterScorer*>(scorer.get()), nullptr);
  EXPECT_EQ(scorer->score(), 1.0f);
  EXPECT_EQ(scorer->max_score(), scoring::kNoBound);
  // advance(10) lands on 20, the first posting at or after 10.
  EXPECT_EQ(scorer->advance(10), 20u);
}

// A 3-byte list yields an empty scorer rather than an error. A missing list (nullopt) is reported
// as IndexCorrupted. Both rules hold in both scoring modes.
TEST(TermScoring, ShortListsAreEmptyAndMissingPostingsAreCorruption) {
  const std::vector<uint8_t> short_list = {1, 0, 0};
  for (Scoring s : {Scoring::Scores, Scoring::Filter}) {
    auto scorer = make_term_scorer(std::span<const uint8_t>(short_list), std::nullopt, {}, s).value();
    EXPECT_EQ(scorer->doc_id(), kNoMoreDocs);
    const auto missing = make_term_scorer(std::nullopt, std::nullopt, {}, s);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), ErrorKind::IndexCorrupted);
  }
}

// With doc count 0 and doc freq 4, the weight comes out negative. max_score must still be at least
// the score, even though both are below zero.
TEST(TermScoring, WeightIsNegativeWhenTheFieldCountsFewerDocumentsThanHoldTheTerm) {
  const std::vector<uint8_t> list = scoring::testing::encode_block_max(kPostings);
  auto scorer = make_term_scorer(std::span<const uint8_t>(list), std::nullopt, {0, 1.0f, 4},
                                 Scoring::Scores)
                    .value();
  EXPECT_LT(scorer->score(), 0.0f);
  EXPECT_LT(scorer->max_score(), 0.0f);
  EXPECT_GE(scorer->max_score(), scorer->score());
}

// The explanation's value is the scorer's score to the bit, whether the
// scorer reads the norms or the uniform-length table.
TEST(TermScoring, ExplanationEqualsTheScore) {
  const std::vector<uint8_t> list = scoring::testing::encode_positions(kPostings);
  // In the uniform run every norm byte is 9. The other run changes document 4's byte so that norms
  // differ. Both runs are tried at three average lengths.
  for (const bool uniform : {false, true}) {
    std::vector<uint8_t> norms(21, 9);  // a norm for every document
    if (!uniform) norms[4] = 7;
    for (const float avgdl : {0.7f, 3.0f, 12.34f}) {
      const TermStatistics stats{100, avgdl, 10};
      auto scorer = make_term_scorer(std::span<const uint8_t>(list),
                                     std::span<const uint8_t>(norms), stats, Scoring::Scores)
                        .value();
      for (DocId d = scorer->doc_id(); d != kNoMoreDocs; d = scorer->next()) {
        const Explanation e = explain_term(std::span<const uint8_t>(list),
                                           std::span<const uint8_t>(norms), d, "fox", "body",
                                           stats);
        // Comparing bit patterns catches rounding differences between the explanation's arithmetic
        // and the scorer's.
        EXPECT_EQ(std::bit_cast<uint32_t>(e.value), std::bit_cast<uint32_t>(scorer->score()))
            << "doc " << d << " avgdl " << avgdl << (uniform ? " uniform" : "");
      }
    }
  }
}

TEST(TermScoring, ExplainsWithIdfTfDlAndAvgdl) {
  // Document 4: tf 3, norm byte 7.
  const std::vector<uint8_t> list = scoring::testing::encode_positions(kPostings);
  std::vector<uint8_t> norms(10, 9);
  norms[4] = 7;
  const TermStatistics stats{100, 12.34f, 10};
  const Explanation e = explain_term(std::span<const uint8_t>(list), std::span<const uint8_t>(norms),
                                     4, "fox", "body", stats);
  // The expected values are fixed float bit patterns, so any change in the order of operations
  // shows up.
  EXPECT_EQ(std::bit_cast<uint32_t>(e.value), 0x407AEFFFu);
  EXPECT_EQ(e.description, "score(freq=3) = idf * tf_norm, term=fox, field=body");
  ASSERT_EQ(e.details.size(), 4u);
  EXPECT_EQ(std::bit_cast<uint32_t>(e.details[0].value), 0x4010E134u);
  EXPECT_EQ(e.details[0].description, "idf(docFreq=10, docCount=100)");
  EXPECT_EQ(e.details[1].value, 3.0f);
  EXPECT_EQ(e.details[1].description, "tf(freq=3 in doc 4)");
  EXPECT_EQ(e.details[2].value, 7.0f);
  EXPECT_EQ(e.details[2].description, "dl(fieldLength=7)");
  EXPECT_EQ(e.details[3].value, 12.34f);
  // The average length is printed with one decimal, so 12.34 appears as 12.3.
  EXPECT_EQ(e.details[3].description, "avgdl(avgFieldLength=12.3)");
  for (const Explanation& d : e.details) EXPECT_TRUE(d.details.empty());

  struct Miss {
    const char* name;
    DocId doc;
    const char* description;
  };
  // Misses before the first posting, between postings and past the last all give the same "does
  // not contain" text with value 0.
  const Miss misses[] = {
      {"between_postings", 5, "doc 5 does not contain term 'fox'"},
      {"before_first", 0, "doc 0 does not contain term 'fox'"},
      {"past_last", 21, "doc 21 does not contain term 'fox'"},
  };
  for (const Miss& m : misses) {
    SCOPED_TRACE(m.name);
    const Explanation miss = explain_term(std::span<const uint8_t>(list), std::nullopt, m.doc, "fox",
                                          "body", stats);
    EXPECT_EQ(miss, (Explanation{0.0f, m.description, {}}));
  }
  // With no posting list at all, the explanation says the term was not found instead of failing.
  EXPECT_EQ(explain_term(std::nullopt, std::nullopt, 4, "fox", "body", stats),
            (Explanation{0.0f, "term 'fox' not found", {}}));
  EXPECT_EQ(term_not_in_segment("fox", "body"),
            (Explanation{0.0f, "term 'fox' not found in field 'body' in this segment", {}}));
}

TEST(TermScoring, ExplainUsesLengthZeroPastTheNormsAndOneWithoutNorms) {
  const std::vector<uint8_t> list = scoring::testing::encode_positions(kPostings);
  // Only documents 0 to 4 have norm bytes, so the posting at document 9 has none.
  const std::vector<uint8_t> norms(5, 3);  // document 9 lies beyond
  const TermStatistics stats{50, 2.0f, 4};
  const Explanation past = explain_term(std::span<const uint8_t>(list), std::span<const uint8_t>(norms),
                                        9, "t", "f", stats);
  // A document past the end of the norms is explained with length 0.
  EXPECT_EQ(past.details[2].description, "dl(fieldLength=0)");
  EXPECT_EQ(past.details[2].value, 0.0f);
  const Explanation none = explain_term(std::span<const uint8_t>(list), std::nullopt, 9, "t", "f", stats);
  // Without any norms, the length is taken as 1.
  EXPECT_EQ(none.details[2].description, "dl(fieldLength=1)");
  EXPECT_EQ(none.details[3].description, "avgdl(avgFieldLength=2.0)");
}

}  // namespace
}  // namespace kest::query::term
