/*
 * Holds a navigable small-world graph in pages: each layer-0 list sits in a fixed-size slot of
 * `layer0`, while `upper` keeps a shared Node for any node with upper layers, a level its lists do
 * not show, or a layer-0 list too long for its slot. Vectors sit in chunked rows, and int8 codes
 * with per-dimension ranges are optional. from_index builds a graph whole, and apply moves it on
 * by one Delta. apply checks the delta, appends rows, grows the pages, applies list edits in
 * page-aligned runs on workers, writes the new nodes and then refreshes the codes. search runs a
 * greedy descent through the upper layers and a beam over layer 0, or scans every vector when few
 * are live.
 */
#include "vector/read/paged_graph.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/check.h"
#include "core/per_thread.h"
#include "core/prefetch.h"
#include "core/worker_pool.h"
#include "vector/format/quantize.h"
#include "vector/kernels/beam.h"
#include "vector/kernels/graph_walk.h"
#include "vector/kernels/simd.h"

namespace kest::vector {

namespace {

// One row's codes and the norm of what they decode to, as
// QuantizedVectors::quantize computes them.
float encode_row(const float* row, const PagedGraph::Int8& q, uint64_t dims, uint8_t* out) {
  // Returns the norm and writes `dims` codes to `out`, using the ranges' mins and scales; `q` must
  // already hold both for `dims` dimensions.
  return encode_int8_row(row, q.mins.data(), q.scales.data(), dims, out);
}

// Folds a row into the ranges in the order a fresh quantization does.
void widen(const float* row, uint64_t dims, std::vector<float>& mins, std::vector<float>& maxs) {
  // mins and maxs must each hold `dims` entries. For example, mins [1, 5], maxs [2, 6] and row [0,
  // 7] give mins [0, 5] and maxs [2, 7].
  for (uint64_t j = 0; j < dims; ++j) {
    mins[j] = std::min(mins[j], row[j]);
    maxs[j] = std::max(maxs[j], row[j]);
  }
}

// Compares bit patterns, not float values, so -0.0 and 0.0 count as different; any changed bit in
// a range makes update_codes quantize again.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// The walk's scratch, kept per thread between searches.
struct PagedScratch {
  // Reused by every search on a thread, so a query does not allocate its beam or its neighbor
  // buffer anew.
  Beam beam;
  std::vector<uint32_t> fresh;
};
PerThread<PagedScratch> g_paged;

// The layer-0 lists in pages of slots.
struct PagedLists {
  // Raw page table of `layer0`, captured once per search so the walk indexes it directly.
  const uint32_t* const* pages;
  unsigned shift;
  uint64_t mask;
  uint64_t stride;
  const PagedGraph* graph;

  // For example, with shift 10, mask 1023 and stride 33, node 1500 is on page 1 at word 476·33.
  const uint32_t* slot(uint32_t n) const { return pages[n >> shift] + (n & mask) * stride; }
  std::span<const uint32_t> links(uint32_t n) const {
    const uint32_t* s = slot(n);
    // The list did not fit the slot, so write_node kept the whole node in `upper`, layer 0
    // included.
    if (s[0] == PagedGraph::kLongList) [[unlikely]] {
      return graph->upper.at(n)[0]->layers[0];
    }
    // Word 0 of a slot is the list's length, and the links follow it.
    return {s + 1, s[0]};
  }
  // Fetches the whole slot, length and links together, before the walk reads it.
  void fetch(uint32_t n) const { simd::prefetch(slot(n), stride * sizeof(uint32_t)); }
};

}  // namespace

// Rebuilds a full Node by copying the upper entry and filling layer 0 from the slot. A node with
// no upper entry is level 0 with one layer. A long-list slot leaves layer 0 as the upper copy
// holds it.
Node PagedGraph::node(uint64_t i) const {
  const std::shared_ptr<const Node>& up = *upper.at(i);
  Node out;
  if (up) out = *up;
  if (!up) {
    out.layers.resize(1);
    out.level = 0;
  }
  const uint32_t* s = layer0.at(i);
  if (s[0] != kLongList && !out.layers.empty()) out.layers[0].assign(s + 1, s + 1 + s[0]);
  return out;
}

// A node with no upper entry has layer 0 alone.
uint64_t PagedGraph::layer_count(uint32_t ordinal) const {
  const std::shared_ptr<const Node>& up = *upper.at(ordinal);
  return up ? up->layers.size() : 1;
}

void PagedGraph::set_node(uint32_t ordinal, const Node& node, uint64_t owner) {
  // longest_list sizes the per-thread neighbor buffer in beam_layer0, so it must cover every
  // layer-0 list written.
  longest_list = std::max(longest_list, write_node(ordinal, node, owner));
}

uint64_t PagedGraph::write_node(uint32_t ordinal, const Node& node, uint64_t owner) {
  static const std::vector<uint32_t> kNone;
  const std::vector<uint32_t>& list = node.layers.empty() ? kNone : node.layers[0];
  uint32_t* s = layer0.write(ordinal, owner);
  // A slot holds stride − 1 links. With m = 16 that is 32, and a 33-link list is stored in `upper`
  // instead.
  const bool long_list = list.size() > layer0.stride() - 1;
  if (long_list) {
    s[0] = kLongList;
  } else {
    s[0] = static_cast<uint32_t>(list.size());
    std::copy(list.begin(), list.end(), s + 1);
  }
  std::shared_ptr<const Node> kept;
  // A node's level is kept too when its lists do not tell it (a graph
  // written otherwise): a writer thawed from this state links it from there.
  if (node.layers.size() != 1 || node.level != 0 || long_list) {
    auto copy = std::make_shared<Node>(node);
    // A list that fits its slot is cleared from the copy so that it is not stored twice.
    if (!long_list && !copy->layers.empty()) copy->layers[0] = {};
    kept = std::move(copy);
  }
  *upper.write(ordinal, owner) = std::move(kept);
  return list.size();
}

PagedGraph PagedGraph::from_index(const HnswIndex& g) {
  PagedGraph out;
  out.dims = g.dims;
  out.m = g.m;
  out.ef_construction = g.ef_construction;
  out.quantization = g.quantization;
  out.metric = g.metric;
  out.entry_point = g.entry_point;
  out.max_level = g.max_level;
  out.vectors = ChunkedRows<float>(g.dims);
  // Slot capacity is 2·m links clamped to [1, kMaxSlotLinks]; m = 0 still gets one link, and the
  // extra word holds the length.
  const uint64_t slot_links = std::clamp<uint64_t>(2 * g.m, 1, kMaxSlotLinks);
  out.layer0 = CowPages<uint32_t>(slot_links + 1, kListPageShift);
  out.upper = CowPages<std::shared_ptr<const Node>>(1, kListPageShift);
  // Every page grown here takes this one owner, the same one set_node writes under below.
  const uint64_t owner = next_page_owner();
  const uint64_t n = g.count();
  out.layer0.grow(n, owner);
  out.upper.grow(n, owner);
  for (uint64_t i = 0; i < n; ++i) {
    out.vectors.append(g.vectors.data() + i * g.dims);
    out.set_node(static_cast<uint32_t>(i), g.nodes[i], owner);
  }
  if (out.quantization == Quantization::Int8 && n > 0) out.quantize_all();
  return out;
}

// Two passes: the first takes every vector's range per dimension, and the second encodes each row
// against the resulting scales. Codes and norms are rebuilt from scratch, and the previous `int8`
// is replaced whole.
void PagedGraph::quantize_all() {
  Int8 q;
  q.codes = ChunkedRows<uint8_t>(dims);
  q.norms = ChunkedRows<float>(1);
  q.mins.assign(dims, std::numeric_limits<float>::max());
  q.maxs.assign(dims, -std::numeric_limits<float>::max());
  const uint64_t n = count();
  for (uint64_t i = 0; i < n; ++i) widen(vectors.row(i), dims, q.mins, q.maxs);
  q.scales.resize(dims);
  for (uint64_t j = 0; j < dims; ++j) {
    const float range = q.maxs[j] - q.mins[j];
    // 255 steps span the range: min −1 and max 1.55 give a scale of 0.01. A constant dimension
    // gets scale 0.
    q.scales[j] = range == 0.0f ? 0.0f : range / 255.0f;
  }
  std::vector<uint8_t> row(dims);
  for (uint64_t i = 0; i < n; ++i) {
    const float norm = encode_row(vectors.row(i), q, dims, row.data());
    q.codes.append(row.data());
    q.norms.append(&norm);
  }
  int8 = std::move(q);
}

// Codes for the vectors from `from` on. While they fall inside the ranges
// of the vectors before them, the ranges (and so every earlier code) stay as
// a fresh quantization would make them; otherwise every code is made anew.
void PagedGraph::update_codes(uint64_t from) {
  // Codes exist only under Int8, and any other quantization leaves `int8` untouched.
  if (quantization != Quantization::Int8) return;
  const uint64_t n = count();
  // With no codes yet, or with every vector new, there is nothing to extend.
  if (!int8 || from == 0) {
    if (n > 0) quantize_all();
    return;
  }
  // The new rows are widened into copies, so the kept ranges stay as they were unless every code
  // is rebuilt.
  std::vector<float> mins = int8->mins, maxs = int8->maxs;
  for (uint64_t i = from; i < n; ++i) widen(vectors.row(i), dims, mins, maxs);
  // Earlier codes depend on the ranges, so one moved bound re-encodes all of them. For example,
  // with range [0, 1] a new 0.5 appends one code, but a new 2 triggers quantize_all.
  if (!same_bits(mins, int8->mins) || !same_bits(maxs, int8->maxs)) {
    quantize_all();
    return;
  }
  // Appending assumes `int8` holds codes for exactly the first `from` vectors, so the new codes
  // line up with their ordinals.
  std::vector<uint8_t> row(dims);
  for (uint64_t i = from; i < n; ++i) {
    const float norm = encode_row(vectors.row(i), *int8, dims, row.data());
    int8->codes.append(row.data());
    int8->norms.append(&norm);
  }
}

KestError delta_ordinal_past(const std::string& name, const std::string& what, uint64_t ordinal,
                             uint64_t count) {
  // Reported as IndexCorrupted, naming the field, the kind of reference, the ordinal and the count
  // it passed.
  return KestError::corrupted("vector index delta for field " + name + " " + what + " " +
                              std::to_string(ordinal) + " past its " + std::to_string(count) +
                              " vectors");
}

Result<void> PagedGraph::apply(const std::string& name, const Delta& d, uint64_t owner,
                               const ChunkedRows<float>* rows, bool codes) {
  // A delta marked kKeepsGraph leaves the graph as it is.
  if (d.count_before == kKeepsGraph) return ok();
  const uint64_t before = count();
  // The delta must follow exactly this graph: the same vector count and the same dimensions.
  if (d.count_before != before || d.dims != dims) {
    return KestError::corrupted("vector index delta for field " + name + " follows a graph of " +
                                std::to_string(d.count_before) + " vectors of " +
                                std::to_string(d.dims) + " dimensions, not " +
                                std::to_string(before) + " of " + std::to_string(dims));
  }
  const uint64_t total = d.count_after;
  // For example, 3 added vectors of 4 dimensions must bring 12 values.
  if (d.vectors.size() != (total - d.count_before) * dims) {
    return KestError::corrupted("vector index delta for field " + name + " holds " +
                                std::to_string(d.vectors.size()) + " values for " +
                                std::to_string(total - d.count_before) + " vectors");
  }
  // Every node ordinal and link is checked against the new total before anything changes, so these
  // failures leave the graph untouched.
  for (const auto& [ordinal, node] : d.nodes) {
    if (ordinal >= total) return delta_ordinal_past(name, "node", ordinal, total);
    for (const std::vector<uint32_t>& list : node.layers) {
      for (uint32_t n : list) {
        if (n >= total) return delta_ordinal_past(name, "link", n, total);
      }
    }
  }
  // Each added ordinal must have a node entry. With before 10, total 13 and nodes only for 10 and
  // 12, slot 1 stays 0 and the delta is rejected.
  std::vector<uint8_t> seen(total - before, 0);
  for (const auto& [ordinal, node] : d.nodes) {
    if (ordinal >= before) seen[ordinal - before] = 1;
  }
  if (std::find(seen.begin(), seen.end(), uint8_t{0}) != seen.end()) {
    return KestError::corrupted("vector index delta for field " + name +
                                " adds a vector without its links or its owner");
  }
  if (d.entry_point && *d.entry_point >= total) {
    return delta_ordinal_past(name, "entry point", *d.entry_point, total);
  }
  // The writer's own rows, when they reach the total, stand in for the delta's values. Otherwise
  // the added rows are appended from the delta.
  if (rows != nullptr && rows->size() >= total) {
    vectors = rows->prefix(total);
  } else {
    for (uint64_t i = before; i < total; ++i) {
      vectors.append(d.vectors.data() + (i - d.count_before) * dims);
    }
  }
  // Pages are grown before edits and nodes are written, so every new ordinal has a slot and an
  // upper entry to write.
  layer0.grow(total, owner);
  upper.grow(total, owner);
  // Edits reach only nodes that existed before the delta; the nodes the delta carries whole are
  // written after them.
  KEST_TRY(apply_edits(name, d, owner));
  for (const auto& [ordinal, node] : d.nodes) set_node(ordinal, node, owner);
  entry_point = d.entry_point;
  max_level = d.max_level;
  // The entry node must have a layer at max_level. This check runs after the graph has already
  // been changed.
  if (entry_point && max_level >= layer_count(*entry_point)) {
    return KestError::corrupted("vector index delta for field " + name + " top layer " +
                                std::to_string(max_level) + " exceeds the entry node's layers");
  }
  // Left out when the caller passed codes = false; advance's callers then call update_codes
  // themselves.
  if (codes) update_codes(before);
  return ok();
}

// The edits of a run of whole pages, ascending by node: a layer-0 list in
// its slot is edited there, through one scratch list, so that a delta of
// many edits allocates nothing per edit; a node whose upper lists change
// (few have any) is made whole once for all its edits. A run writes only
// its own pages, so that runs of one delta may go on at once.
Result<void> PagedGraph::apply_edit_run(const std::string& name, const Delta& d, size_t from,
                                        size_t to, uint64_t owner, uint64_t& longest) {
  const uint64_t total = d.count_after;
  // One scratch list with room for a full slot, reused by every edit of the run.
  std::vector<uint32_t> list;
  list.reserve(layer0.stride());
  // The links a list kept are those of a state already checked: only the
  // ones an edit adds can lie past the graph.
  const auto check_links = [&](const ListEdit& e) -> Result<void> {
    const std::optional<uint32_t> top = highest_new_link(e, d.edit_values);
    if (top && *top >= total) return delta_ordinal_past(name, "link", *top, total);
    return ok();
  };
  const uint64_t slot_links = layer0.stride() - 1;
  // Each pass handles one node's consecutive edits. apply_edits has already checked that ordinals
  // ascend, so a node's edits are adjacent.
  for (size_t i = from; i < to;) {
    const ListEdit& first = d.edits[i];
    const uint32_t ordinal = first.ordinal;
    // Edits may touch only nodes that existed before the delta; new nodes arrive whole in d.nodes.
    if (ordinal >= d.count_before) {
      return delta_ordinal_past(name, "edited node", ordinal, d.count_before);
    }
    size_t end = i + 1;
    while (end < to && d.edits[end].ordinal == ordinal) ++end;
    const uint32_t* s = layer0.at(ordinal);
    // Fast path: a single layer-0 edit on a node stored wholly in its slot is done in the slot
    // itself. A result too long for the slot falls through to the whole-node path, where
    // write_node marks it long.
    const bool in_slot = s[0] != kLongList && *upper.at(ordinal) == nullptr;
    if (in_slot && end == i + 1 && first.layer == 0) {
      KEST_TRY(edit_list(name, first, d.edit_values, std::span<const uint32_t>(s + 1, s[0]), list));
      KEST_TRY(check_links(first));
      if (list.size() <= slot_links) {
        uint32_t* w = layer0.write(ordinal, owner);
        w[0] = static_cast<uint32_t>(list.size());
        std::copy(list.begin(), list.end(), w + 1);
        longest = std::max<uint64_t>(longest, list.size());
        i = end;
        continue;
      }
    }
    // Other cases work on a full copy of the node and apply all of its edits before one write.
    Node n = node(ordinal);
    for (; i < end; ++i) {
      const ListEdit& e = d.edits[i];
      if (e.layer >= n.layers.size()) {
        return KestError::corrupted("vector index delta for field " + name + " edits layer " +
                                    std::to_string(e.layer) + " of node " +
                                    std::to_string(ordinal) + ", which has " +
                                    std::to_string(n.layers.size()));
      }
      KEST_TRY(edit_list(name, e, d.edit_values, n.layers[e.layer], list));
      KEST_TRY(check_links(e));
      n.layers[e.layer].assign(list.begin(), list.end());
    }
    // write_node also decides afresh between slot and upper entry, so a list may move in either
    // direction.
    longest = std::max(longest, write_node(ordinal, n, owner));
  }
  return ok();
}

// A bulk's delta edits most lists of the graph, and a process's first read
// of a chain applies the edits of every delta: the edits go in runs of
// whole pages (layer-0 slots and upper lists page alike), each on a worker.
// Lists of different nodes are independent, and each run's error and
// longest list are taken in the order of the runs, so that the state and
// the damage found are those of one pass.
Result<void> PagedGraph::apply_edits(const std::string& name, const Delta& d, uint64_t owner) {
  const size_t n = d.edits.size();
  if (n == 0) return ok();
  // Edits must ascend by node for the runs to own their pages.
  for (size_t i = 1; i < n; ++i) {
    if (d.edits[i].ordinal < d.edits[i - 1].ordinal) {
      return KestError::corrupted("vector index delta for field " + name +
                                  " edits nodes out of order");
    }
  }
  // Fewer than kEditsPerRun edits make one run; otherwise there is one run per kEditsPerRun edits,
  // capped at kMaxEditRuns.
  const size_t runs_wanted = n < kEditsPerRun ? 1 : std::min<size_t>(n / kEditsPerRun, kMaxEditRuns);
  std::vector<size_t> bounds{0};
  for (size_t r = 1; r < runs_wanted; ++r) {
    // Each cut starts at an even share of the edits, and never before the previous cut.
    size_t at = std::max(bounds.back(), n * r / runs_wanted);
    // Moved on to the first edit of a page of its own.
    while (at < n && at > 0 &&
           (d.edits[at].ordinal >> kListPageShift) == (d.edits[at - 1].ordinal >> kListPageShift)) {
      ++at;
    }
    // A cut that reaches the previous cut or the end is dropped, so there may be fewer runs than
    // wanted.
    if (at > bounds.back() && at < n) bounds.push_back(at);
  }
  bounds.push_back(n);
  const size_t runs = bounds.size() - 1;
  std::vector<Result<void>> results(runs, ok());
  std::vector<uint64_t> longest(runs, 0);
  const auto run = [&](size_t r) {
    results[r] = apply_edit_run(name, d, bounds[r], bounds[r + 1], owner, longest[r]);
  };
  if (runs == 1) {
    run(0);
  } else {
    pool::parallel_for(runs, run);
  }
  // The first failing run in order decides the error, whichever worker finished first.
  for (size_t r = 0; r < runs; ++r) {
    KEST_TRY(std::move(results[r]));
    longest_list = std::max(longest_list, longest[r]);
  }
  return ok();
}

// Reads a node's codes and norm; only valid when `int8` holds codes for every vector.
float PagedGraph::approx_distance(uint32_t ordinal, const QueryPair& q) const {
  const std::span<const uint8_t> row(int8->codes.row(ordinal), dims);
  switch (metric) {
    case kMetricCosine: {
      const float norm = *int8->norms.row(ordinal);
      // search set offset and adjusted so that s is the sum over j of q_j·(mins_j +
      // scales_j·code_j), the query's dot product with the decoded row.
      const float s = q.offset + dot_u8_f32(row, q.adjusted);
      // A zero decoded norm scores 1, as if orthogonal, and avoids a division by zero.
      return norm == 0.0f ? 1.0f : 1.0f - s / norm;
    }
    case kMetricDotProduct:
      // Negated so that a larger dot product counts as nearer.
      return -(q.offset + dot_u8_f32(row, q.adjusted));
    default:
      // For other metrics, adjusted holds query − mins, which l2_u8_f32 pairs with the scales.
      return std::sqrt(l2_u8_f32(row, int8->scales, q.adjusted));
  }
}

float PagedGraph::query_distance(uint32_t ordinal, const QueryPair& q) const {
  if (int8) return approx_distance(ordinal, q);
  return distance(vector(ordinal), q.query, metric);
}

// Requires an entry point; search returns no hits before reaching here without one.
uint32_t PagedGraph::greedy_descent(const QueryPair& q) const {
  uint32_t e = *entry_point;
  float best = query_distance(e, q);
  const auto fetch_row = [&](uint32_t n) {
    if (int8) {
      simd::prefetch(int8->codes.row(n), dims);
      core::prefetch(int8->norms.row(n));
    } else {
      simd::prefetch(vector(n).data(), dims * sizeof(float));
    }
  };
  // Works from the top layer down to 1; with max_level 0 the loop is skipped and the entry point
  // goes to layer 0 as it is.
  for (uint32_t layer = max_level; layer >= 1; --layer) {
    bool moved = true;
    // Moves to any closer neighbor, scanning the list in order, and repeats until a whole list
    // brings no improvement.
    while (moved) {
      moved = false;
      const std::shared_ptr<const Node>& node = *upper.at(e);
      // A node with no upper entry, or with fewer layers, ends the descent on this layer.
      if (!node || node->layers.size() <= layer) break;
      const std::vector<uint32_t>& list = node->layers[layer];
      // All of the list's rows are prefetched before any is scored.
      for (uint32_t n : list) fetch_row(n);
      for (uint32_t n : list) {
        const float d = query_distance(n, q);
        if (distance_less(d, best)) {
          best = d;
          e = n;
          moved = true;
        }
      }
    }
  }
  return e;
}

std::vector<Hit> PagedGraph::beam_layer0(const QueryPair& q, uint32_t entry, uint64_t ef,
                                         const deletion::DocBitmap* blocked) const {
  // Visited marks cover every ordinal of the graph.
  VisitedGuard visited_guard(*visited, count());
  PagedScratch& scratch = g_paged.get();
  scratch.beam.reset(ef);
  // Grown to longest_list so that the buffer can hold any one layer-0 list.
  if (scratch.fresh.size() < longest_list) scratch.fresh.resize(longest_list);
  uint32_t* fresh = scratch.fresh.data();
  const PagedLists lists{layer0.table(), layer0.shift(), layer0.mask(), layer0.stride(), this};
  const auto walk = [&](const auto& dist, const auto& fetch) {
    // With no blocked set, an accept-all test saves a bitmap lookup per node.
    if (blocked == nullptr) {
      detail::walk_lists(lists, dist, fetch, [](uint32_t) { return true; }, entry, *visited_guard,
                         scratch.beam, fresh);
    } else {
      detail::walk_lists(lists, dist, fetch,
                         [blocked](uint32_t n) { return !blocked->contains(n); }, entry,
                         *visited_guard, scratch.beam, fresh);
    }
  };
  if (int8) {
    // Chunk tables are taken once, so the prefetch indexes rows without going through the chunked
    // containers.
    const uint8_t* const* code_chunks = int8->codes.table();
    const unsigned code_shift = int8->codes.shift();
    const uint64_t code_mask = int8->codes.mask();
    const float* const* norm_chunks = int8->norms.table();
    const unsigned norm_shift = int8->norms.shift();
    const uint64_t norm_mask = int8->norms.mask();
    const uint64_t d = dims;
    walk([&](uint32_t n) { return approx_distance(n, q); },
         [&](uint32_t n) {
           simd::prefetch(code_chunks[n >> code_shift] + (n & code_mask) * d, d);
           core::prefetch(norm_chunks[n >> norm_shift] + (n & norm_mask));
         });
  } else {
    const float* const* chunks = vectors.table();
    const unsigned shift = vectors.shift();
    const uint64_t mask = vectors.mask();
    const uint64_t d = dims;
    const auto row = [&](uint32_t n) { return chunks[n >> shift] + (n & mask) * d; };
    const std::span<const float> query(q.query);
    const auto fetch = [&](uint32_t n) { simd::prefetch(row(n), d * sizeof(float)); };
    switch (metric) {
      case kMetricCosine:
        // The query was normalized in search, so cosine distance is 1 minus the dot product.
        walk([&](uint32_t n) { return 1.0f - dot(std::span<const float>(row(n), d), query); },
             fetch);
        break;
      case kMetricDotProduct:
        walk([&](uint32_t n) { return -dot(std::span<const float>(row(n), d), query); }, fetch);
        break;
      default:
        walk([&](uint32_t n) { return distance(std::span<const float>(row(n), d), query, metric); },
             fetch);
        break;
    }
  }
  const std::vector<Hit>& sorted = scratch.beam.sorted();
  // Copied out because the beam belongs to the thread's scratch and the next search resets it.
  return std::vector<Hit>(sorted.begin(), sorted.end());
}

std::vector<Hit> PagedGraph::brute_force(const QueryPair& q, uint64_t k,
                                         const deletion::DocBitmap& blocked) const {
  std::vector<Hit> hits;
  const uint64_t n = count();
  // Scores every unblocked vector, then sorts and keeps the k nearest.
  for (uint64_t i = 0; i < n; ++i) {
    const auto ordinal = static_cast<uint32_t>(i);
    if (!blocked.contains(ordinal)) hits.push_back({ordinal, query_distance(ordinal, q)});
  }
  detail::sort_hits(hits);
  if (hits.size() > k) hits.resize(k);
  return hits;
}

Result<std::vector<Hit>> PagedGraph::search(std::span<const float> query, uint64_t k,
                                            uint64_t num_candidates,
                                            const deletion::DocBitmap* blocked,
                                            uint64_t live) const {
  // An empty graph has no entry point and gives no hits.
  if (!entry_point) return std::vector<Hit>{};
  QueryPair q;
  q.query.assign(query.begin(), query.end());
  // A normalization error is returned as it is.
  if (metric == kMetricCosine) KEST_TRY(normalize_unit(q.query));
  if (int8) {
    // Only as many dimensions as both the query and the graph have are prepared.
    const size_t n = std::min<size_t>(q.query.size(), dims);
    q.adjusted.resize(n);
    // Metrics numbered above dot product subtract the mins, for the L2 path of approx_distance.
    // Cosine and dot product fold the mins into a constant offset and scale the query.
    if (metric > kMetricDotProduct) {
      for (size_t j = 0; j < n; ++j) q.adjusted[j] = q.query[j] - int8->mins[j];
    } else {
      for (size_t j = 0; j < n; ++j) {
        q.adjusted[j] = int8->scales[j] * q.query[j];
        q.offset += int8->mins[j] * q.query[j];
      }
    }
  }
  // When the live vectors are too small a share of the graph, a walk would spend most of its steps
  // on blocked nodes, so every vector is scored instead.
  if (blocked != nullptr &&
      static_cast<double>(live) < kExhaustiveScanShare * static_cast<double>(count())) {
    return brute_force(q, k, *blocked);
  }
  // ef is the larger of k and num_candidates, capped at the count: k 10, num_candidates 100 and 40
  // vectors give 40.
  const uint64_t ef = std::min(std::max(k, num_candidates), std::max<uint64_t>(count(), 1));
  std::vector<Hit> hits = beam_layer0(q, greedy_descent(q), ef, blocked);
  // Gets whether distances came from codes, the exact rows by ordinal, the query, the metric and
  // k.
  detail::finish_hits(hits, int8.has_value(), [&](uint32_t n) { return vector(n); }, q.query,
                      dims, metric, k);
  return hits;
}

}  // namespace kest::vector
