#pragma once

// The searchable graph of one committed state of a dense_vector field, kept
// in pieces that the states of one field share: vectors (and their int8
// codes) in chunks that never change once written, and the neighbour lists
// in pages copied only when a commit changes a node in them. The state of
// the next commit is made from this one in proportion to what the commit
// changed (apply), and shares everything else; a state never changes once
// made, so searches of older snapshots go on reading theirs.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "deletion/doc_bitmap.h"
#include "vector/format/hnsw_index.h"
#include "vector/format/index_chain.h"
#include "vector/kernels/chunked_rows.h"
#include "vector/kernels/cow_pages.h"
#include "vector/kernels/visited.h"

namespace kest::vector {

// A layer-0 slot holds at most this many links; a longer list (another M,
// or a graph written otherwise) is kept whole with the node's upper lists.
inline constexpr uint64_t kMaxSlotLinks = 256;
// Nodes per page of layer-0 slots, and entries per page of upper lists.
inline constexpr unsigned kListPageShift = 7;
// Below this share of the graph the vectors a search may return are
// scanned exhaustively: the walk would visit most of the graph to find so
// few of them.
inline constexpr double kExhaustiveScanShare = 0.01;
// A delta's edits go to the workers in runs of at least this many (fewer
// are not worth a hand-over), and in at most so many runs.
inline constexpr size_t kEditsPerRun = 1024;
inline constexpr size_t kMaxEditRuns = 64;

struct PagedGraph {
  // The slot length of a node whose layer-0 list is kept with its upper lists.
  static constexpr uint32_t kLongList = 0xFFFFFFFFu;

  uint64_t dims = 0;
  uint64_t m = 16;
  uint64_t ef_construction = 100;
  Quantization quantization = Quantization::None;
  uint8_t metric = kMetricCosine;
  std::optional<uint32_t> entry_point;
  uint32_t max_level = 0;
  ChunkedRows<float> vectors;
  // Node i's slot: its layer-0 list's length, then the links.
  CowPages<uint32_t> layer0;
  // The lists of nodes with more than one layer (or none, or a layer-0
  // list too long for a slot); null for the rest.
  CowPages<std::shared_ptr<const Node>> upper;
  uint64_t longest_list = 0;

  // int8 codes: with the per-dimension range of all the vectors, so that
  // the codes of a state made from another are those a fresh quantization
  // of its vectors gives.
  struct Int8 {
    ChunkedRows<uint8_t> codes;
    ChunkedRows<float> norms;
    std::vector<float> mins, maxs, scales;
  };
  std::optional<Int8> int8;
  // Shared by the states of one field: trackers grow with the graph.
  std::shared_ptr<VisitedPool> visited = std::make_shared<VisitedPool>();

  uint64_t count() const { return vectors.size(); }
  std::span<const float> vector(uint64_t i) const { return vectors.row_span(i); }
  // Node i's lists, layer 0 among them.
  Node node(uint64_t i) const;

  // The paged form of a decoded graph blob (its int8 codes made afresh
  // from the vectors).
  static PagedGraph from_index(const HnswIndex& g);

  // Turns this copy of a state into the state after d: the vectors it adds
  // (taken from `rows` when given: the same vectors, already in memory), the
  // lists it writes, its entry point. `owner` is the maker's page token.
  // d must follow this state: a delta whose count before is another is
  // refused. Damage is IndexCorrupted; the copy is then unusable. Without
  // `codes`, the int8 codes of the vectors d adds wait for update_codes.
  Result<void> apply(const std::string& name, const Delta& d, uint64_t owner,
                     const ChunkedRows<float>* rows, bool codes = true);

  // Writes node i's lists (its page copied first unless `owner` made it).
  void set_node(uint32_t ordinal, const Node& node, uint64_t owner);
  // Makes the int8 codes of every vector afresh.
  void quantize_all();
  // Codes for the vectors from `from` on (those before it coded), as a
  // fresh quantization of all of them gives.
  void update_codes(uint64_t from);

  // The k nearest vectors to query, nearest first, leaving out those in
  // blocked (live: how many are not). The beam is max(k, num_candidates)
  // wide; with int8 codes the walk ranks by them and the hits it keeps are
  // scored again exactly, while a scan (live below kExhaustiveScanShare of
  // the graph) keeps the codes' distances. A cosine query that cannot be
  // normalised is InvalidQuery (only when the graph is not empty).
  Result<std::vector<Hit>> search(std::span<const float> query, uint64_t k, uint64_t num_candidates,
                                  const deletion::DocBitmap* blocked, uint64_t live) const;

 private:
  struct QueryPair {
    std::vector<float> query;
    // int8: the query with the ranges folded in.
    std::vector<float> adjusted;
    float offset = 0;
  };
  uint64_t layer_count(uint32_t ordinal) const;
  Result<void> apply_edits(const std::string& name, const Delta& d, uint64_t owner);
  Result<void> apply_edit_run(const std::string& name, const Delta& d, size_t from, size_t to,
                              uint64_t owner, uint64_t& longest);
  // set_node without the longest list: that list's length.
  uint64_t write_node(uint32_t ordinal, const Node& node, uint64_t owner);
  float approx_distance(uint32_t ordinal, const QueryPair& q) const;
  float query_distance(uint32_t ordinal, const QueryPair& q) const;
  uint32_t greedy_descent(const QueryPair& q) const;
  std::vector<Hit> beam_layer0(const QueryPair& q, uint32_t entry, uint64_t ef,
                               const deletion::DocBitmap* blocked) const;
  std::vector<Hit> brute_force(const QueryPair& q, uint64_t k,
                               const deletion::DocBitmap& blocked) const;
};

// The damage of a delta that names an ordinal (what: "node", "owner" ...)
// at or past the count of vectors it leaves.
KestError delta_ordinal_past(const std::string& name, const std::string& what, uint64_t ordinal,
                             uint64_t count);

}  // namespace kest::vector
