#include "query/knn/knn_query.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kest::query
