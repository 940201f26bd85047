/*
 * Tests TermQuery binding and scoring over three segments built from seeded random documents. Each
 * scorer's document order and scores are compared against BM25 weights recomputed from the
 * fixture's own copy of the documents. The fixture keeps docs_ parallel to readers_, so matches()
 * and doc_freq() give the expected postings and document frequencies without reading the index.
 * Further tests cover filter scoring, absent terms and unmapped fields, explanations, integer
 * fields answered from columns, and the default explanation of a BoundQuery, using a list-backed
 * query.
 */
#include "query/term_query.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "analysis/analyzer.h"
#include "inverted/norms.h"
#include "mapping/mapping.h"
#include "query/bind_context.h"
#include "query/column_term_query.h"
#include "query/range_scorer.h"
#include "scoring/bm25_weight.h"
#include "search/searcher.h"
#include "search/segment_store.h"
#include "segment/segment_builder.h"
#include "segment/segment_reader.h"
#include "support/test_support.h"

namespace kest::query {
namespace {

using mapping::FieldKind;
using mapping::FieldMapping;

// These ids follow the order in which build() pushes the fields into the mapping builder.
constexpr FieldId kBody(0);  // text, with norms
constexpr FieldId kTag(1);   // keyword
constexpr FieldId kCount(2);  // integer
// Body positions with j % 3 == 0 draw from all eight words and the rest draw from the first three,
// so fox, dog and cat are frequent. Tags draw only from the first four, so the last four words
// never occur in tag and exercise the no-supplier path.
const char* const kWords[] = {"fox", "dog", "cat", "owl", "elk", "yak", "bee", "ant"};

struct Doc {
  std::vector<std::string> body;
  std::string tag;
};

// Segments built from generated documents, the store over them with the
// collection statistics computed directly from the documents, and the
// searcher.
class TermQueryTest : public ::testing::Test {
 protected:
  // Rebuilds the mapping, segments, store and searcher from a seed. It is called once per seed in
  // the loop test, which is why readers_ is cleared and docs_ reassigned first.
  void build(uint64_t seed) {
    std::mt19937_64 rng(seed);
    mapping::MappingBuilder mb;
    mb.fields.push_back(FieldMapping::with_defaults("body", FieldKind::Text));
    mb.fields.push_back(FieldMapping::with_defaults("tag", FieldKind::Keyword));
    mb.fields.push_back(FieldMapping::with_defaults("count", FieldKind::Integer));
    mapping_ = std::make_shared<const mapping::Mapping>(std::move(mb).build());
    // Segment 1: lengths vary (per-document norms); segment 2: every body has
    // five tokens (one norm byte: the uniform table); segment 3: no body at
    // all, so it lacks every body term.
    docs_.assign(3, {});
    readers_.clear();
    std::vector<search::StoreSegment> segments;
    for (size_t s = 0; s < 3; ++s) {
      auto b = segment::SegmentBuilder::create(SegmentId(s + 1), *mapping_).value();
      // Each segment gets between 50 and 349 documents.
      const size_t n = 50 + rng() % 300;
      for (size_t i = 0; i < n; ++i) {
        Doc d;
        // Segment 0 bodies have 1 to 40 tokens, segment 1 bodies exactly 5, and segment 2 bodies
        // none.
        const size_t len = s == 0 ? 1 + rng() % 40 : s == 1 ? 5 : 0;
        for (size_t j = 0; j < len; ++j) d.body.push_back(kWords[rng() % (j % 3 == 0 ? 8 : 3)]);
        d.tag = kWords[rng() % 4];
        std::vector<field_value::FieldTokens> toks;
        // A document with an empty body gets no kBody entry at all, so it has no body tokens and
        // no body norm.
        if (!d.body.empty()) {
          std::vector<analysis::Token> body;
          for (size_t j = 0; j < d.body.size(); ++j) {
            body.push_back({d.body[j], 0, 0, static_cast<uint32_t>(j)});
          }
          toks.push_back({kBody, std::move(body)});
        }
        toks.push_back({kTag, {analysis::Token{d.tag, 0, 0, 0}}});
        b.add_document(toks, "{}");
        b.mark_root();
        // Each document is a root with empty stored fields. matches() assumes document ids follow
        // insertion order, so id d is docs_[s][d].
        b.add_stores(b.doc_count() - 1, {});
        docs_[s].push_back(std::move(d));
      }
      auto parts = std::move(b).into_parts().value();
      auto reader = std::make_shared<const segment::SegmentReader>(
          segment::SegmentReader::open(segment::builder::assemble_segment(parts).value()).value());
      readers_.push_back(reader);
      // Segment ids run from 1 to 3. Index s in readers_ and in segments corresponds to docs_[s].
      segments.push_back({SegmentId(s + 1), reader->doc_count(), reader});
    }
    // N and avgdl of body: documents with a non-zero norm byte and the mean
    // of their decoded lengths; tag (no norms): every document, avgdl 1.
    uint32_t with_body = 0;
    uint32_t all = 0;
    double lengths = 0;
    for (const auto& seg : docs_) {
      for (const Doc& d : seg) {
        ++all;
        if (d.body.empty()) continue;
        ++with_body;
        // The length goes through encode_norm and decode_norm, so the average uses the same
        // lengths the scorer can recover from the stored norm byte.
        lengths += inverted::norms::decode_norm(
            inverted::norms::encode_norm(static_cast<uint32_t>(d.body.size())));
      }
    }
    // with_body is never zero, because segments 0 and 1 always hold at least 50 documents with
    // non-empty bodies.
    body_stats_ = {with_body, static_cast<float>(lengths / with_body)};
    store_ = std::make_unique<search::SegmentStore>(
        std::move(segments), mapping_, std::make_shared<const analysis::AnalyzerRegistry>(),
        std::map<std::string, scoring::FieldStats, std::less<>>{
            {"body", body_stats_}, {"tag", scoring::FieldStats{all, 1.0f}}});
    searcher_ = std::make_unique<search::Searcher>(*store_);
  }

  // try_bind returns the Result so that error cases can inspect it. bind unwraps it with value()
  // for tests that expect success.
  Result<std::unique_ptr<BoundQuery>> try_bind(const std::string& field, const std::string& value,
                                               Scoring scoring = Scoring::Scores) {
    BindContext context(*searcher_);
    return TermQuery(field, value).bind(context, scoring);
  }
  std::unique_ptr<BoundQuery> bind(const std::string& field, const std::string& value,
                                   Scoring scoring = Scoring::Scores) {
    return try_bind(field, value, scoring).value();
  }

  // (document, tf) of the term in a segment's documents, in order.
  std::vector<std::pair<DocId, uint32_t>> matches(size_t s, const std::string& field,
                                                  const std::string& term) const {
    std::vector<std::pair<DocId, uint32_t>> out;
    for (DocId d = 0; d < docs_[s].size(); ++d) {
      const Doc& doc = docs_[s][d];
      uint32_t tf = 0;
      if (field == "body") {
        // Adding the comparison counts each occurrence of the term in the body.
        for (const auto& w : doc.body) tf += w == term;
      } else {
        tf = doc.tag == term;
      }
      if (tf > 0) out.emplace_back(d, tf);
    }
    return out;
  }

  uint32_t doc_freq(const std::string& field, const std::string& term) const {
    uint32_t n = 0;
    // Sums the matches of all three segments; this is the docFreq that BM25 and the query's cost
    // use.
    for (size_t s = 0; s < 3; ++s) n += static_cast<uint32_t>(matches(s, field, term).size());
    return n;
  }

  std::shared_ptr<const mapping::Mapping> mapping_;
  std::vector<std::vector<Doc>> docs_;
  std::vector<std::shared_ptr<const segment::SegmentReader>> readers_;
  scoring::FieldStats body_stats_;
  std::unique_ptr<search::SegmentStore> store_;
  std::unique_ptr<search::Searcher> searcher_;
};

// For each seed, word and field, the bound query's cost must equal the document frequency. In each
// segment with no match there must be no supplier. Otherwise the supplier's cost is the match
// count, and the scorer visits exactly the expected documents in order with bit-exact BM25 scores.
TEST_F(TermQueryTest, ScoresEveryMatchOfEverySegmentAsBm25) {
  for (uint64_t seed : kest::testing::test_seeds(3)) {
    SCOPED_TRACE(seed);
    build(seed);
    for (const char* word : kWords) {
      for (const std::string field : {"body", "tag"}) {
        SCOPED_TRACE(field + ":" + word);
        auto q = bind(field, word);
        const uint32_t n = doc_freq(field, word);
        EXPECT_EQ(q->shape().cost, std::optional<uint64_t>(n));
        const scoring::FieldStats stats =
            field == "body" ? body_stats_ : store_->field_stats("tag");
        const scoring::Bm25Weight weight =
            scoring::Bm25Weight::for_term(stats.doc_count, n, stats.avg_length);
        for (size_t s = 0; s < 3; ++s) {
          const auto expected = matches(s, field, word);
          auto supplier = q->scorer_supplier(*readers_[s]).value();
          if (expected.empty()) {
            EXPECT_EQ(supplier, nullptr);
            continue;
          }
          ASSERT_NE(supplier, nullptr);
          EXPECT_EQ(supplier->cost(), expected.size());
          auto scorer = std::move(*supplier).scorer().value();
          // Keyword fields (no norms) and the five-token segment score from
          // the uniform table; the varied segment with per-document norms.
          const bool uniform = field == "tag" || s == 1;
          const uint32_t length = field == "tag" ? 1 : 5;
          const scoring::UniformBm25 table =
              scoring::UniformBm25::build(weight.weight, stats.avg_length, length);
          for (const auto& [doc, tf] : expected) {
            ASSERT_EQ(scorer->doc_id(), doc);
            // The norm is computed for every match but only used on the non-uniform path; for tag
            // matches it comes from the body length and is ignored.
            const uint8_t norm = inverted::norms::encode_norm(
                static_cast<uint32_t>(docs_[s][doc].body.size()));
            const float want = uniform ? table.score(tf) : weight.score(tf, norm);
            ASSERT_EQ(scorer->score(), want) << "doc " << doc;
            // max_score must bound every score the scorer yields.
            ASSERT_LE(scorer->score(), scorer->max_score());
            scorer->next();
          }
          // After the last expected document, the scorer must be exhausted.
          EXPECT_EQ(scorer->doc_id(), kNoMoreDocs);
        }
      }
    }
  }
}

// In filter mode every match scores 1 and max_score reports kNoBound instead of a BM25 bound.
TEST_F(TermQueryTest, FilterContextScoresOneWithoutBounds) {
  build(11);
  auto q = bind("body", "fox", Scoring::Filter);
  auto scorer = std::move(*q->scorer_supplier(*readers_[0]).value()).scorer().value();
  ASSERT_NE(scorer->doc_id(), kNoMoreDocs);
  EXPECT_EQ(scorer->score(), 1.0f);
  EXPECT_EQ(scorer->max_score(), scoring::kNoBound);
}

// An absent term binds with cost 0, no supplier in any segment, and a fixed explanation. An
// unmapped field also binds without error, with cost 0.
TEST_F(TermQueryTest, AbsentTermsAndFieldsHaveNoSupplierAndExplainWhy) {
  build(12);
  auto q = bind("body", "zebra");
  EXPECT_EQ(q->shape().cost, std::optional<uint64_t>(0));
  for (const auto& r : readers_) EXPECT_EQ(q->scorer_supplier(*r).value(), nullptr);
  EXPECT_EQ(q->explain(*readers_[0], 0).value(),
            (Explanation{0.0f, "term 'zebra' not found in field 'body' in this segment", {}}));
  auto unmapped = bind("nowhere", "fox");
  EXPECT_EQ(unmapped->shape().cost, std::optional<uint64_t>(0));
}

// Even a Filter binding explains with BM25. details[0] names the term's docFreq across all
// segments and the body doc count, and details[2] is the document's decoded length.
TEST_F(TermQueryTest, ExplainsAMatchWithTheSnapshotsStatistics) {
  build(13);
  const auto expected = matches(0, "body", "owl");
  ASSERT_FALSE(expected.empty());
  const auto [doc, tf] = expected.front();
  auto q = bind("body", "owl", Scoring::Filter);  // explains with BM25 all the same
  const Explanation e = q->explain(*readers_[0], doc).value();
  EXPECT_EQ(e.description,
            "score(freq=" + std::to_string(tf) + ") = idf * tf_norm, term=owl, field=body");
  ASSERT_EQ(e.details.size(), 4u);
  EXPECT_EQ(e.details[0].description, "idf(docFreq=" + std::to_string(doc_freq("body", "owl")) +
                                          ", docCount=" + std::to_string(body_stats_.doc_count) +
                                          ")");
  EXPECT_EQ(e.details[2].value, static_cast<float>(inverted::norms::decode_norm(
                                    inverted::norms::encode_norm(
                                        static_cast<uint32_t>(docs_[0][doc].body.size())))));
  EXPECT_GT(e.value, 0.0f);
}

// count is an Integer field. A non-numeric value fails to bind with a message naming the field and
// its kind. A numeric value binds as a BoundColumnTermQuery; build() never indexes count values,
// so there is no supplier, and the explanation says the column lacks the value.
TEST_F(TermQueryTest, ColumnFieldsAndResolutionErrors) {
  build(14);
  const Result<std::unique_ptr<BoundQuery>> bad = try_bind("count", "abc");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "term query on [count]: [abc] is not a number, and [count] is a [integer] field");
  // Integers are answered from the column; these segments hold none for the
  // field, so nothing matches and the explanation says so.
  const std::unique_ptr<BoundQuery> column = bind("count", "3");
  ASSERT_NE(dynamic_cast<const BoundColumnTermQuery*>(column.get()), nullptr);
  EXPECT_EQ(column->scorer_supplier(*readers_[0]).value(), nullptr);
  EXPECT_EQ(column->explain(*readers_[0], 2).value(),
            (Explanation{0.0f, "doc 2 does not hold 3 in column count", {}}));
}

// A bound query that keeps the default explanation.
class ListQuery final : public BoundQuery {
 public:
  // Supplies a RangeScorerSupplier over a fixed document list whatever the segment. An empty list
  // yields a null supplier, which the default explanation reports as having no matching docs.
  explicit ListQuery(std::vector<DocId> docs) : docs_(std::move(docs)) {}
  Result<std::unique_ptr<ScorerSupplier>> scorer_supplier(
      const segment::SegmentReader& segment) const override {
    (void)segment;
    if (docs_.empty()) return std::unique_ptr<ScorerSupplier>();
    return std::unique_ptr<ScorerSupplier>(std::make_unique<RangeScorerSupplier>(docs_));
  }

 private:
  std::vector<DocId> docs_;
};

// The default explanation gives score 1 and "score(doc=N)" for a listed document and "not matched"
// otherwise. kNoMoreDocs is printed as its numeric value, 4294967295. The other defaults checked
// are: not match-all, no cost estimate, and no window joins.
TEST_F(TermQueryTest, DefaultExplanationAdvancesAScorerToTheDocument) {
  build(15);
  const segment::SegmentReader& r = *readers_[0];
  EXPECT_EQ(ListQuery({}).explain(r, 3).value(),
            (Explanation{0.0f, "no matching docs in segment", {}}));
  EXPECT_EQ(ListQuery({2, 7}).explain(r, 5).value(),
            (Explanation{0.0f, "doc 5 not matched", {}}));
  EXPECT_EQ(ListQuery({2, 7}).explain(r, 7).value(), (Explanation{1.0f, "score(doc=7)", {}}));
  EXPECT_EQ(ListQuery({2, 7}).explain(r, kNoMoreDocs).value(),
            (Explanation{0.0f, "doc 4294967295 not matched", {}}));
  EXPECT_FALSE(ListQuery({1}).is_match_all());
  EXPECT_EQ(ListQuery({1}).shape().cost, std::nullopt);
  EXPECT_FALSE(ListQuery({1}).window_joins());
}

}  // namespace
}  // namespace kest::query
