#pragma once

// The whole form of a dense_vector field's graph and chain, kept for the
// tests and fuzz targets as an oracle beside the paged form that knn
// searches: every node's lists in one array, the layer-0 lists laid out for
// a walk in one piece, and a chain read by applying each delta to the whole
// state before it. Its walk is the paged graph's (the same kernels over
// other memory), so the two answer alike hit for hit; its applier and its
// encoder are written apart from the engine's, so that they check it.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "deletion/doc_bitmap.h"
#include "vector/format/hnsw_format.h"
#include "vector/format/hnsw_index.h"
#include "vector/format/index_chain.h"
#include "vector/kernels/visited.h"
#include "vector/writer_graph/hnsw_builder.h"

namespace kest::vector {
class Beam;
}

namespace kest::vector::testing {

// A decoded graph laid out for search. Never changes once made; any number
// of searches may run on it at once.
struct WholeGraph : HnswIndex {
  WholeGraph() = default;
  // Lays out g for search (its int8 codes as they are).
  explicit WholeGraph(HnswIndex g);

  std::unique_ptr<VisitedPool> visited = std::make_unique<VisitedPool>();
  // The layer-0 lists as the walk reads them, in one of two forms. Slots:
  // node i's list is layer0_slots[i × stride], its length, then the links.
  // Packed, when one long list would make every slot too wide: the lists
  // end to end, node i's being links[start[i] .. start[i + 1]).
  std::vector<uint32_t> layer0_slots;
  uint64_t layer0_stride = 0;  // 0 when the lists are packed
  std::vector<uint64_t> layer0_start;
  std::vector<uint32_t> layer0_links;
  uint64_t layer0_max_degree = 0;

  // Lays out the layer-0 lists from the nodes again.
  void pack_layer0();

  // The k nearest vectors to query, nearest first, restricted to allowed
  // when given: as PagedGraph::search leaving out the rest.
  Result<std::vector<Hit>> search_filtered(std::span<const float> query, uint64_t k,
                                           uint64_t num_candidates,
                                           const deletion::DocBitmap* allowed) const;

 private:
  struct QueryPair {
    std::vector<float> query;
    std::optional<PreparedQuery> prepared;
  };
  float quantized_dist(uint32_t ordinal, const QueryPair& q) const;
  void fetch_row(uint32_t ordinal, const QueryPair& q) const;
  std::vector<Hit> brute_force_search(const QueryPair& q, uint64_t k,
                                      const deletion::DocBitmap& allowed) const;
  uint32_t greedy_descent(const QueryPair& q) const;
  std::vector<Hit> beam_layer0(const QueryPair& q, uint32_t entry, uint64_t ef,
                               const deletion::DocBitmap* allowed) const;
  template <typename Dist, typename Fetch>
  void walk_layer0(const Dist& dist, const Fetch& fetch, uint32_t entry,
                   const deletion::DocBitmap* allowed, VisitedTracker& seen, Beam& beam,
                   uint32_t* fresh) const;
};

// The whole graph of a builder's nodes (only its linked prefix when
// linked_only), int8 codes made when the field asks for them.
WholeGraph whole_graph(const HnswBuilder& b, bool linked_only = false);
// A graph blob read and laid out for search.
Result<WholeGraph> whole_graph_from_bytes(std::span<const uint8_t> bytes);
// A builder holding g's nodes, all linked, as the writer thaws a state.
HnswBuilder builder_of(const HnswIndex& g);

// The graph blob of g ("LHNS", version 2; version 3 when its int8 block is
// longer than narrow_limit).
std::vector<uint8_t> graph_bytes(const HnswIndex& g,
                                 uint64_t narrow_limit = hnsw::kNarrowLengthLimit);
// The base blob of g with these owners and tombstones (version 4 when a
// length is past narrow_limit).
std::vector<uint8_t> base_bytes(const HnswIndex& g, std::span<const ResolverEntry> resolver,
                                const deletion::DocBitmap& tombstones,
                                uint64_t narrow_limit = hnsw::kNarrowLengthLimit);

// Applies a delta to the whole state it follows; refuses (IndexCorrupted)
// one that does not fit it. On error the state is unusable.
Result<void> apply_delta(const std::string& name, FieldState& state, const Delta& delta);
// Reads a whole chain (base first), every blob checked; after deltas, the
// int8 codes are made afresh for all the vectors, as a reader's are.
Result<FieldState> parse_chain(const std::string& name, std::span<const std::vector<uint8_t>> blobs,
                               uint64_t mapped_dims);

}  // namespace kest::vector::testing
