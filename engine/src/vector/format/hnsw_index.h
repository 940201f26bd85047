#pragma once

// The frozen, searchable HNSW graph of one dense_vector field. It never
// changes once made; any number of searches may run on it at once.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/result.h"
#include "deletion/doc_bitmap.h"
#include "vector/format/hnsw_format.h"
#include "vector/format/quantize.h"
#include "vector/kernels/distance.h"
#include "vector/kernels/line_aligned.h"
#include "vector/kernels/visited.h"

namespace kest::vector {

class Beam;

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

// k and the number of candidates of one search are capped here, so that a
// request cannot make a beam (and its heaps) as large as the whole graph.
inline constexpr uint64_t kMaxKnnCandidates = 10000;

// Below this share of the graph an allowed set is scanned exhaustively: the
// walk would visit most of the graph to find so few allowed vectors.
inline constexpr double kExhaustiveScanShare = 0.01;

// Whether a graph read from bytes is laid out for HnswIndex's search, or
// left as nodes to a caller that lays it out in its own form.
enum class Layout : uint8_t { Searchable, Nodes };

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
  std::unique_ptr<VisitedPool> visited = std::make_unique<VisitedPool>();
  // The layer-0 lists as the walk reads them, made by pack_layer0 in one of
  // two forms. Slots: node i's list is layer0_slots[i × stride], its length,
  // then the links, so that the walk finds (and fetches) a list from the
  // ordinal alone rather than through an offset that may miss the cache.
  // Packed, when one long list would make every slot too wide: the lists
  // end to end, node i's being links[start[i] .. start[i + 1]).
  std::vector<uint32_t> layer0_slots;
  uint64_t layer0_stride = 0;  // 0 when the lists are packed
  std::vector<uint64_t> layer0_start;
  std::vector<uint32_t> layer0_links;
  uint64_t layer0_max_degree = 0;

  // Lays out the layer-0 lists from the nodes (and asks for huge pages
  // under the buffers the walk reads); every maker of a searchable graph
  // calls it, after the codes are made.
  void pack_layer0();

  uint64_t count() const { return nodes.size(); }
  std::span<const float> vector(uint64_t i) const { return {vectors.data() + i * dims, dims}; }

  // The k nearest vectors to query, nearest first, restricted to allowed
  // when given. ef is max(k, num_candidates). A cosine query that cannot be
  // normalised is InvalidQuery (only when the graph is not empty).
  Result<std::vector<Hit>> search_filtered(std::span<const float> query, uint64_t k,
                                           uint64_t num_candidates,
                                           const deletion::DocBitmap* allowed) const;

  // The graph blob ("LHNS", version 2; version 3 when its int8 block is
  // longer than narrow_limit, which tests lower).
  std::vector<uint8_t> to_bytes(uint64_t narrow_limit = hnsw::kNarrowLengthLimit) const;
  // Reads a graph blob (or a legacy one). Damage is IndexCorrupted; nothing
  // is allocated before the declared counts are checked against the bytes.
  static Result<HnswIndex> from_bytes(std::span<const uint8_t> bytes,
                                      Layout layout = Layout::Searchable);

 private:
  struct QueryPair {
    std::vector<float> query;
    std::optional<PreparedQuery> prepared;
  };
  float quantized_dist(uint32_t ordinal, const QueryPair& q) const;
  // Asks for the memory quantized_dist(ordinal, q) reads.
  void fetch_row(uint32_t ordinal, const QueryPair& q) const;
  std::vector<Hit> brute_force_search(const QueryPair& q, uint64_t k,
                                      const deletion::DocBitmap& allowed) const;
  uint32_t greedy_descent(const QueryPair& q) const;
  std::vector<Hit> beam_layer0(const QueryPair& q, uint32_t entry, uint64_t ef,
                               const deletion::DocBitmap* allowed) const;
  // The layer-0 beam, dist(n) being the distance of ordinal n to the query
  // and fetch(n) asking for the memory that distance reads.
  template <typename Dist, typename Fetch>
  void walk_layer0(const Dist& dist, const Fetch& fetch, uint32_t entry,
                   const deletion::DocBitmap* allowed, VisitedTracker& seen, Beam& beam,
                   uint32_t* fresh) const;
};

}  // namespace kest::vector
