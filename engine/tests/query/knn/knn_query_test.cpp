#include "query/knn/knn_query.h"

#include <gtest/gtest.h>

#include "query/bind_context.h"
#include "query/searcher_fixture.h"
#include "vector/kernels/distance.h"

namespace kest::query {
namespace {

TEST(KnnSimilarity, ByMetric) {
  struct Case {
    uint8_t metric;
    float distance;
    float similarity;
  };
  for (const Case& c : {Case{vector::kMetricCosine, 0.0f, 1.0f},
                        Case{vector::kMetricCosine, 2.0f, 0.0f},
                        Case{vector::kMetricCosine, 0.1f, 0.95f},
                        Case{vector::kMetricCosine, 0.3f, 0.85f},
                        Case{vector::kMetricCosine, 2.5f, 0.0f},
                        // Unit vectors a little over length 1 (rounding, or
                        // kept within the unit tolerance) score at most 1.
                        Case{vector::kMetricCosine, -1e-4f, 1.0f},
                        Case{vector::kMetricCosine, -2e-7f, 1.0f},
                        Case{vector::kMetricDotProduct, -1.0f, 1.0f},
                        Case{vector::kMetricDotProduct, 3.0f, 0.0f},
                        Case{vector::kMetricL2, 0.0f, 1.0f},
                        Case{vector::kMetricL2, 1.0f, 0.5f}}) {
    EXPECT_FLOAT_EQ(knn_similarity(c.distance, c.metric), c.similarity)
        << int(c.metric) << " " << c.distance;
  }
}

// A vector in a document that no mapping declared becomes a numeric field:
// knn on a field dynamic mapping could have made that way says, as a
// condition, where a vector field comes from; on any other it says what the
// field is.
TEST(KnnQuery, RefusesAFieldThatHoldsNoVectors) {
  using mapping::FieldKind;
  testing::SearcherFixture fixture(std::vector<testing::FieldSpec>{
      {"n", FieldKind::Long}, {"x", FieldKind::Double}, {"tag", FieldKind::Keyword},
      {"i", FieldKind::Integer}, {"f", FieldKind::Float},
      {"quiet", FieldKind::Double, true, false}});
  struct Case {
    const char* field;
    const char* message;
  };
  const Case cases[] = {
      {"x", "knn query targets field 'x', which is not a dense_vector field but a double field; "
            "knn searches only dense_vector fields; if dynamic mapping made it from an array of "
            "numbers (such an array maps as numbers, never as a vector), declare it in the "
            "mapping when the index is created, such as {\"x\": {\"type\": \"dense_vector\", "
            "\"dims\": 3}}"},
      {"n", "knn query targets field 'n', which is not a dense_vector field but a long field; "
            "knn searches only dense_vector fields; if dynamic mapping made it from an array of "
            "numbers (such an array maps as numbers, never as a vector), declare it in the "
            "mapping when the index is created, such as {\"n\": {\"type\": \"dense_vector\", "
            "\"dims\": 3}}"},
      {"tag", "knn query targets field 'tag', which is not a dense_vector field but a keyword "
              "field; knn searches only dense_vector fields"},
      // Kinds or options dynamic mapping never gives: declared, not made.
      {"i", "knn query targets field 'i', which is not a dense_vector field but an integer "
            "field; knn searches only dense_vector fields"},
      {"f", "knn query targets field 'f', which is not a dense_vector field but a float field; "
            "knn searches only dense_vector fields"},
      {"quiet", "knn query targets field 'quiet', which is not a dense_vector field but a double "
                "field; knn searches only dense_vector fields"},
      {"nope", "knn query targets unknown field 'nope'"},
  };
  for (const Case& c : cases) {
    BindContext context(fixture.searcher());
    const KnnQuery query(c.field, {1.0f, 2.0f, 3.0f}, 3, 10, std::nullopt);
    const auto bound = query.bind(context, Scoring::Scores);
    ASSERT_FALSE(bound.has_value()) << c.field;
    EXPECT_EQ(bound.error().kind(), ErrorKind::InvalidQuery);
    EXPECT_EQ(bound.error().message(), c.message);
  }
}

}  // namespace
}  // namespace kest::query
