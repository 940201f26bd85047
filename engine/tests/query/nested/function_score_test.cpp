// function_score: the modifier, score-mode and boost-mode tables, the random
// score, and the column decoding of field_value_factor through searches.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "query/function_score/column_values.h"
#include "query/function_score/score_functions.h"
#include "search_helpers.h"

namespace kest::query {
namespace {

using function_score::SegmentFunction;
using testing::hits;
using testing::IdScore;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr double kDInf = std::numeric_limits<double>::infinity();

// EXPECT_EQ never holds for NaN, since NaN equals nothing, so when NaN is expected it is enough
// that got is NaN.
void expect_same(float got, float want) {
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << got;
  } else {
    EXPECT_EQ(got, want);
  }
}

// The factor multiplies the modified value, not the input. Ln2p of e - 2 is ln e = 1, times 2
// gives 2, and Reciprocal of 4 with factor 2 is 0.25 × 2 = 0.5, not 1/8. Log1p and Log2p are base
// 10, while Ln1p and Ln2p are natural logarithms.
TEST(FunctionScore, Modifiers) {
  struct Case {
    double value;
    FactorModifier modifier;
    float factor;
    float score;
  };
  const Case cases[] = {
      {3, FactorModifier::None, 1, 3},
      {3, FactorModifier::None, 1.5f, 4.5f},
      {9, FactorModifier::Log1p, 1, 1},
      {8, FactorModifier::Log2p, 1, 1},
      {1, FactorModifier::Log1p, 1, static_cast<float>(std::log10(2.0))},  // the default missing
      {std::exp(1.0) - 1, FactorModifier::Ln1p, 1, 1},
      {std::exp(1.0) - 2, FactorModifier::Ln2p, 2, 2},
      {9, FactorModifier::Sqrt, 1, 3},
      {-3, FactorModifier::Square, 1, 9},
      {4, FactorModifier::Reciprocal, 2, 0.5f},
      // 1/0 and negative values divide by the smallest normal double: about
      // 4.49e307, beyond every 32-bit float.
      {0, FactorModifier::Reciprocal, 1, kInf},
      {-2, FactorModifier::Reciprocal, 1, kInf},
      {0, FactorModifier::Reciprocal, -1, -kInf},
      {0, FactorModifier::Reciprocal, 0, 0},
      // No guard on the domains.
      {-1, FactorModifier::Sqrt, 1, kNaN},
      {-1, FactorModifier::Log1p, 1, -kInf},
      {-1, FactorModifier::Ln1p, 1, -kInf},
      {-5, FactorModifier::Ln1p, 1, kNaN},
      {-kDInf, FactorModifier::None, 1, -kInf},
      {-kDInf, FactorModifier::Square, 1, kInf},
      {-kDInf, FactorModifier::Reciprocal, 1, kInf},
      {kDInf, FactorModifier::Reciprocal, 1, 0},
      {std::nan(""), FactorModifier::None, 1, kNaN},
      {std::nan(""), FactorModifier::Reciprocal, 1, kInf},  // the maximum ignores NaN
      {1e300, FactorModifier::None, 1, kInf},               // narrowed to 32 bits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.value << " " << name(c.modifier) << " " << c.factor);
    // The factor is applied before narrowing to float: the huge reciprocal times 0 stays 0 and
    // times -1 becomes -inf, while 1e300 becomes inf.
    expect_same(function_score::field_value_factor(c.value, c.modifier, c.factor), c.score);
  }
}

// A Weight function scoring w; every other field keeps its default.
SegmentFunction weight(float w) {
  SegmentFunction f;
  f.kind = SegmentFunction::Kind::Weight;
  f.weight = w;
  return f;
}

// A FieldValueFactor over the one value -1 with Sqrt, so it yields NaN. The array is static, so
// the values stay alive after the function returns.
SegmentFunction nan_function() {  // sqrt of -1
  static const double kMinusOne[] = {-1.0};
  SegmentFunction f;
  f.kind = SegmentFunction::Kind::FieldValueFactor;
  f.modifier = FactorModifier::Sqrt;
  f.values = kMinusOne;
  return f;
}

// For 2 and 3: multiply gives 6, sum 5, avg 2.5, first 2, max 3 and min 2. With no functions every
// mode gives 1. Max and min pass over NaN, so NaN beside 2 gives 2, and a lone NaN leaves -inf for
// max and +inf for min. Sum, multiply and first carry the NaN through.
TEST(FunctionScore, ScoreModes) {
  struct Case {
    std::vector<SegmentFunction> functions;
    ScoreMode mode;
    float value;
  };
  const std::vector<SegmentFunction> two = {weight(2), weight(3)};
  const std::vector<SegmentFunction> with_nan = {nan_function(), weight(2)};
  const Case cases[] = {
      {two, ScoreMode::Multiply, 6},     {two, ScoreMode::Sum, 5},
      {two, ScoreMode::Avg, 2.5f},       {two, ScoreMode::First, 2},
      {two, ScoreMode::Max, 3},          {two, ScoreMode::Min, 2},
      {{}, ScoreMode::Multiply, 1},      {{}, ScoreMode::Sum, 1},
      {{}, ScoreMode::Avg, 1},           {{}, ScoreMode::First, 1},
      {{}, ScoreMode::Max, 1},           {{}, ScoreMode::Min, 1},
      {with_nan, ScoreMode::Max, 2},     {with_nan, ScoreMode::Min, 2},
      {with_nan, ScoreMode::Sum, kNaN},  {with_nan, ScoreMode::Multiply, kNaN},
      {with_nan, ScoreMode::First, kNaN},
      {{nan_function()}, ScoreMode::Max, -kInf},
      {{nan_function()}, ScoreMode::Min, kInf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.functions.size() << " " << name(c.mode));
    expect_same(function_score::combine(c.functions, c.mode, 0), c.value);
  }
  // A sum of nothing but negative zeros stays negative zero.
  EXPECT_TRUE(std::signbit(function_score::combine({{weight(-0.0f)}}, ScoreMode::Sum, 0)));
}

// merge combines the query score q with the function score f: replace keeps f, and avg takes (2 +
// 3) / 2 = 2.5. Max and min ignore a NaN f and keep q, while sum carries the NaN through.
TEST(FunctionScore, BoostModes) {
  struct Case {
    float q;
    float f;
    BoostMode mode;
    float score;
  };
  const Case cases[] = {
      {2, 3, BoostMode::Multiply, 6}, {2, 3, BoostMode::Replace, 3}, {2, 3, BoostMode::Sum, 5},
      {2, 3, BoostMode::Avg, 2.5f},   {2, 3, BoostMode::Max, 3},     {2, 3, BoostMode::Min, 2},
      {2, kNaN, BoostMode::Max, 2},   {2, kNaN, BoostMode::Min, 2},  {2, kNaN, BoostMode::Sum, kNaN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(name(c.mode));
    expect_same(function_score::merge(c.q, c.f, c.mode), c.score);
  }
}

TEST(FunctionScore, RandomScoreIsAFixedHashOfSeedAndDocument) {
  // The seed's halves are XORed first: 7 << 32 | 7 mixes like seed 0.
  const uint32_t mix = 7u ^ 7u;
  EXPECT_EQ(function_score::random_score(mix, 5), function_score::random_score(0, 5));
  EXPECT_EQ(function_score::random_score(0, 0), 0.0f);
  // Exact values pin the hash, so any change to its mixing shows up here even when the values stay
  // within [0, 1).
  EXPECT_EQ(function_score::random_score(0, 1), 0.3053087592124939f);
  EXPECT_EQ(function_score::random_score(42, 3), 0x1.398p-12f);
  for (DocId d = 0; d < 1000; ++d) {
    const float v = function_score::random_score(12345, d);
    ASSERT_GE(v, 0.0f);
    ASSERT_LT(v, 1.0f);
  }
}

// The mapping holds text, long, double and boolean fields and a keyword field; nums is a long
// field that the documents fill with several values.
constexpr const char* kMapping = R"({"properties": {
    "title": {"type": "text"},
    "likes": {"type": "long"},
    "price": {"type": "double"},
    "nums": {"type": "long"},
    "kind": {"type": "keyword"},
    "ok": {"type": "boolean"}}})";

// Every document has likes (a dense column); price is sparse; nums has
// several values per document; kind holds keywords.
std::shared_ptr<const search::SegmentStore> make_store() {
  // Documents a, b and c go in that order, which fixes their column positions 0, 1 and 2. b lacks
  // price and kind, and c lacks nums and ok, so missing values show.
  return exec::testing::StoreBuilder(kMapping)
      .segment(1,
               {R"({"_id": "a", "title": "fox", "likes": 10, "price": 2.5, "nums": [5, 1, 9],
                    "kind": "x", "ok": true})",
                R"({"_id": "b", "title": "fox fox", "likes": 3, "nums": 4, "ok": false})",
                R"({"_id": "c", "title": "dog", "likes": 7, "price": 4, "kind": ["y", "z"]})"})
      .build();
}

// With no query every document matches, and boost_mode replace drops the query score, so each hit
// scores the function's value alone, listed by score.
std::vector<IdScore> replaced_by(const std::shared_ptr<const search::SegmentStore>& store,
                                 const std::string& function) {
  return hits(store, R"({"function_score": {"field_value_factor": )" + function +
                         R"(, "boost_mode": "replace"}})");
}

// Booleans read as 1 and 0, and the missing value stands in wherever a document lacks the field.
// With no "missing" given, "nope" scores 1 for every document.
TEST(FunctionScore, ReadsEachColumnKind) {
  const auto store = make_store();
  EXPECT_EQ(replaced_by(store, R"({"field": "likes"})"),
            (std::vector<IdScore>{{"a", 10}, {"c", 7}, {"b", 3}}));
  EXPECT_EQ(replaced_by(store, R"({"field": "price", "missing": 0.5})"),
            (std::vector<IdScore>{{"c", 4}, {"a", 2.5f}, {"b", 0.5f}}));
  // The first of a document's values in index order: the smallest.
  EXPECT_EQ(replaced_by(store, R"({"field": "nums", "missing": 0})"),
            (std::vector<IdScore>{{"b", 4}, {"a", 1}, {"c", 0}}));
  EXPECT_EQ(replaced_by(store, R"({"field": "ok", "missing": 7})"),
            (std::vector<IdScore>{{"c", 7}, {"a", 1}, {"b", 0}}));
  // Keywords and unknown fields take the missing value.
  EXPECT_EQ(replaced_by(store, R"({"field": "kind", "missing": 2})"),
            (std::vector<IdScore>{{"a", 2}, {"b", 2}, {"c", 2}}));
  EXPECT_EQ(replaced_by(store, R"({"field": "nope"})"),
            (std::vector<IdScore>{{"a", 1}, {"b", 1}, {"c", 1}}));
  // The score is sqrt(10) × 2, with the factor applied after the modifier; "a" leads because it
  // has the largest likes.
  EXPECT_EQ(replaced_by(store, R"({"field": "likes", "modifier": "sqrt", "factor": 2})")[0],
            (IdScore{"a", static_cast<float>(std::sqrt(10.0) * 2)}));
}

// column_values decodes the leading documents up to the limit, so a limit of 2 gives "a" and "b"
// only. column_value_at past the last document gives the missing value. An unknown field yields a
// successful result that holds no value.
TEST(FunctionScore, ColumnValuesStopAtTheLimit) {
  const auto store = make_store();
  const segment::SegmentReader& reader = *store->segments()[0].reader;
  const FieldId likes = reader.find_field("likes")->id;
  const columnar::ColumnReader column = reader.column(likes).value().value();
  EXPECT_EQ(function_score::column_values(column, -1, 2), (std::vector<double>{10, 3}));
  EXPECT_EQ(function_score::column_values(column, -1, 100), (std::vector<double>{10, 3, 7}));
  EXPECT_EQ(function_score::column_value_at(column, 3, -1), -1);
  EXPECT_FALSE(function_score::field_values(reader, "nope", 1, 3).value().has_value());
}

// Reading one document at a time must match the bulk decode at every position, for every column
// kind including keyword and _id. The two positions past the end give the missing -5.
TEST(FunctionScore, ReadingPerDocumentGivesTheDecodedValues) {
  const auto store = make_store();
  const segment::SegmentReader& reader = *store->segments()[0].reader;
  for (const char* field : {"likes", "price", "nums", "kind", "ok", "_id"}) {
    SCOPED_TRACE(field);
    const columnar::ColumnReader column =
        reader.column(reader.find_field(field)->id).value().value();
    const std::vector<double> decoded = function_score::column_values(column, -5, 100);
    for (DocId d = 0; d < decoded.size() + 2; ++d) {
      EXPECT_EQ(function_score::column_value_at(column, d, -5),
                d < decoded.size() ? decoded[d] : -5);
    }
  }
}

TEST(FunctionScore, SelectiveQueriesReadTheirDocumentsOnly) {
  // 64 documents, two of them "rare": a query for those reads the column per
  // document instead of decoding it. Odd documents have a price; nums holds
  // i and 100 - i.
  std::vector<std::string> docs;
  for (int i = 0; i < 64; ++i) {
    docs.push_back(R"({"_id": "d)" + std::to_string(i) + R"(", "title": ")" +
                   (i == 20 || i == 37 ? "rare" : "common") + R"(", "nums": [)" +
                   std::to_string(i) + ", " + std::to_string(100 - i) + "]" +
                   (i % 2 ? R"(, "price": )" + std::to_string(i) : "") + "}");
  }
  const auto store = exec::testing::StoreBuilder(kMapping).segment(1, docs).build();
  const segment::SegmentReader& reader = *store->segments()[0].reader;
  // The last argument decides whether field_values keeps a column: it does for 3 and does not for
  // 4.
  EXPECT_TRUE(function_score::field_values(reader, "price", 1, 3).value()->column.has_value());
  EXPECT_FALSE(function_score::field_values(reader, "price", 1, 4).value()->column.has_value());
  const auto sqrt_of = [](double v) { return static_cast<float>(std::sqrt(v)); };
  struct Case {
    const char* field;
    std::vector<IdScore> want;
  };
  // d37 has price 37, while even-numbered d20 has none and takes the missing 2. For nums each
  // takes the smaller of its two values: 37 of 37 and 63, and 20 of 20 and 80.
  const Case cases[] = {
      {"price", {{"d37", sqrt_of(37)}, {"d20", sqrt_of(2)}}},  // d20 takes the missing 2
      {"nums", {{"d37", sqrt_of(37)}, {"d20", sqrt_of(20)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    const std::string fvf = R"("field_value_factor": {"field": ")" + std::string(c.field) +
                            R"(", "modifier": "sqrt", "missing": 2}, "boost_mode": "replace")";
    EXPECT_EQ(hits(store, R"({"function_score": {"query": {"term": {"title": "rare"}}, )" + fvf +
                              "}}"),
              c.want);
  }
}

TEST(FunctionScore, ModesAgainstTheInnerScore) {
  const auto store = make_store();
  // Both "fox" documents match, so plain holds the two hits that the function_score variants below
  // are checked against.
  const std::vector<IdScore> plain = hits(store, R"({"match": {"title": "fox"}})");
  ASSERT_EQ(plain.size(), 2u);
  const auto with = [&](const std::string& body) {
    return hits(store, R"({"function_score": {"query": {"match": {"title": "fox"}}, )" + body +
                           "}}");
  };
  // No function: the inner score; with replace 1 (ties in document order),
  // with sum the score plus 1.
  EXPECT_EQ(with(R"("score_mode": "max")"), plain);
  EXPECT_EQ(with(R"("boost_mode": "replace")"), (std::vector<IdScore>{{"a", 1}, {"b", 1}}));
  EXPECT_EQ(with(R"("boost_mode": "sum")"),
            (std::vector<IdScore>{{plain[0].id, plain[0].score + 1},
                                  {plain[1].id, plain[1].score + 1}}));
  // "boost" doubles every final score.
  EXPECT_EQ(with(R"("weight": 3, "boost": 2)"),
            (std::vector<IdScore>{{plain[0].id, plain[0].score * 3 * 2},
                                  {plain[1].id, plain[1].score * 3 * 2}}));
  // Functions of "functions" come before the top-level ones; an element
  // with a null weight adds none.
  EXPECT_EQ(with(R"("functions": [{"weight": 5}, {"weight": null}], "weight": 2,
                    "score_mode": "first", "boost_mode": "replace")"),
            (std::vector<IdScore>{{"a", 5}, {"b", 5}}));
  // avg gives 4, not 2, because the null-weight element adds no function to average over. In the
  // case above, first yields 5 rather than the top-level 2 because 5 comes first.
  EXPECT_EQ(with(R"("functions": [{"weight": 4}, {"weight": null}], "score_mode": "avg",
                    "boost_mode": "replace")"),
            (std::vector<IdScore>{{"a", 4}, {"b", 4}}));
}

TEST(FunctionScore, AWeightBesideAFunctionMultipliesItsValue) {
  const auto store = make_store();
  const auto scored = [&](const std::string& functions, const char* mode) {
    return hits(store, R"({"function_score": {"functions": )" + functions +
                           R"(, "score_mode": ")" + mode + R"(", "boost_mode": "replace"}})");
  };
  // likes: a 10, c 7, b 3.
  EXPECT_EQ(scored(R"([{"field_value_factor": {"field": "likes"}, "weight": 2}])", "multiply"),
            (std::vector<IdScore>{{"a", 20}, {"c", 14}, {"b", 6}}));
  // sum adds -sqrt(likes) to 5, which reverses the likes order: b with 3 leads and a with 10 comes
  // last.
  EXPECT_EQ(scored(R"([{"field_value_factor": {"field": "likes", "modifier": "sqrt"},
                        "weight": -1}, {"weight": 5}])",
                   "sum"),
            (std::vector<IdScore>{{"b", 5 - static_cast<float>(std::sqrt(3.0))},
                                  {"c", 5 - static_cast<float>(std::sqrt(7.0))},
                                  {"a", 5 - static_cast<float>(std::sqrt(10.0))}}));
  // A null weight scores as if no weight had been given.
  EXPECT_EQ(scored(R"([{"field_value_factor": {"field": "likes"}, "weight": null}])", "multiply"),
            replaced_by(store, R"({"field": "likes"})"));
  const std::vector<IdScore> plain = scored(R"([{"random_score": {"seed": 3}}])", "multiply");
  std::vector<IdScore> times_four = plain;
  for (IdScore& hit : times_four) hit.score *= 4;
  // With a single function, first and multiply both give its value, so only the weight of 4
  // separates the two lists.
  EXPECT_EQ(scored(R"([{"random_score": {"seed": 3}, "weight": 4}])", "first"), times_four);
}

// Scores from a seed repeat across searches, a missing seed acts as seed 0, and a negative seed is
// refused with its value in the message.
TEST(FunctionScore, RandomScoreRepeatsAcrossSearches) {
  const auto store = make_store();
  const char* seeded = R"({"function_score": {"random_score": {"seed": 9}, "boost_mode": "replace"}})";
  const std::vector<IdScore> first = hits(store, seeded);
  EXPECT_EQ(hits(store, seeded), first);
  EXPECT_EQ(hits(store, R"({"function_score": {"random_score": {}, "boost_mode": "replace"}})"),
            hits(store, R"({"function_score": {"random_score": {"seed": 0},
                                                "boost_mode": "replace"}})"));
  EXPECT_EQ(testing::error_of(store, R"({"function_score": {"random_score": {"seed": -1}}})"),
            "random_score: \"seed\" must be a non-negative integer, got -1");
  // A function restricted by a query of its own stays refused.
  EXPECT_EQ(testing::error_of(store, R"({"function_score": {"functions": [
                {"query": {"match_all": {}}, "weight": 2}]}})"),
            "function_score.functions[]: option \"query\" is recognized but not yet supported");
}

}  // namespace
}  // namespace kest::query
