#pragma once

// A graph blob ("LHNS") as it decodes: the header, the vectors, every
// node's lists and the int8 block. A stored base is read into this form on
// its way to the paged graph (PagedGraph::from_index), which is the graph
// knn searches; this form is laid out for nothing and searched by nothing.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/result.h"
#include "vector/format/quantize.h"
#include "vector/kernels/distance.h"
#include "vector/kernels/line_aligned.h"

namespace kest::vector {

// The highest layer a node may have. A fresh builder never draws above 8;
// the bound keeps a damaged blob or an odd M from asking for absurd layers.
inline constexpr uint32_t kMaxLevel = 64;

// The most vectors one field holds: the stored formats count them in 32
// bits and keep 0xFFFFFFFF to say "none" (no entry point, a delta that
// keeps the graph), so a count of it would read back as damage.
inline constexpr uint64_t kMaxFieldVectors = 0xFFFFFFFEu;

// The largest M a stored graph may declare (this system writes 16). A
// writer that loads a graph gives each node room for 2M + 1 links on layer
// 0, so a damaged M must not ask for gigabytes.
inline constexpr uint64_t kMaxM = 256;

// The links of one vector: one list of neighbour ordinals per layer.
struct Node {
  std::vector<std::vector<uint32_t>> layers;
  uint32_t level = 0;
  bool operator==(const Node&) const = default;
};

struct HnswIndex {
  LineVector<float> vectors;  // count × dims, ordinal order
  std::vector<Node> nodes;
  std::optional<QuantizedVectors> codes;
  std::optional<uint32_t> entry_point;
  uint64_t dims = 0;
  uint64_t m = 16;
  uint64_t ef_construction = 100;
  Quantization quantization = Quantization::None;
  uint8_t metric = kMetricCosine;
  uint32_t max_level = 0;

  uint64_t count() const { return nodes.size(); }
  std::span<const float> vector(uint64_t i) const { return {vectors.data() + i * dims, dims}; }

  // Reads a graph blob ("LHNS", versions 2 and 3, or a legacy one). Damage
  // is IndexCorrupted; nothing is allocated before the declared counts are
  // checked against the bytes.
  static Result<HnswIndex> from_bytes(std::span<const uint8_t> bytes);
};

}  // namespace kest::vector
