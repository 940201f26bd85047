#pragma once

// What the writer's graphs (global_hnsw.h) and the readers' states
// (vector_views.h) of a dense_vector field both speak of: the field's
// settings and what a knn search of it answers. Kept apart from both so
// that the writer may include the readers' headers (it makes the states its
// commits leave) without the readers including the writer's.

#include <cstdint>
#include <string>
#include <vector>

#include "core/ids.h"
#include "vector/format/quantize.h"
#include "vector/kernels/distance.h"

namespace kest::vector {

// k and the number of candidates of one search are capped here, so that a
// request cannot make a beam (and its heaps) as large as the whole graph.
inline constexpr uint64_t kMaxKnnCandidates = 10000;

struct VectorFieldSpec {
  FieldId field;
  uint64_t dims = 0;
  Quantization quantization = Quantization::None;
  // The mapped name, for messages about the field's stored blob; empty
  // shows the field by its id.
  std::string name;
};

struct VectorHit {
  SegmentId segment;
  uint32_t doc = 0;
  float distance = 0;
};

struct VectorSearchResult {
  std::vector<VectorHit> hits;  // ascending distance
  uint8_t metric = kMetricCosine;
};

}  // namespace kest::vector
