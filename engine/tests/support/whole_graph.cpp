/*
 * Wraps a whole in-memory HnswIndex for tests, copying its layer-0 lists into one of two flat
 * layouts at construction and searching with a greedy descent over the upper layers followed by a
 * beam walk over layer 0, or by scoring every allowed vector when the allowed set is small. Search
 * buffers live in thread-local scratch, so each thread reuses its own. Free functions build a
 * WholeGraph from a builder or from bytes, write an index back to bytes, and replay a base blob
 * and its deltas into a FieldState, checking each delta against the graph it claims to follow.
 */
#include "support/whole_graph.h"

#include <algorithm>
#include <limits>
#include <string>

#include "core/bytes.h"
#include "core/check.h"
#include "core/prefetch.h"
#include "vector/kernels/beam.h"
#include "vector/kernels/graph_walk.h"
#include "vector/kernels/simd.h"
#include "vector/read/paged_graph.h"

namespace kest::vector::testing {

namespace {

// Every edit-related failure becomes a corrupted error naming the field, with the given fault text
// appended.
KestError bad_edit(const std::string& name, const std::string& what) {
  return KestError::corrupted("vector index delta for field " + name + " " + what);
}

}  // namespace

// Layer-0 lists are copied here; a later change to nodes is not seen by the search until
// pack_layer0 runs again.
WholeGraph::WholeGraph(HnswIndex g) : HnswIndex(std::move(g)) { pack_layer0(); }

void WholeGraph::pack_layer0() {
  uint64_t total = 0;
  layer0_max_degree = 0;
  for (const Node& node : nodes) {
    // A node with no layers counts as an empty list.
    const uint64_t degree = node.layers.empty() ? 0 : node.layers[0].size();
    total += degree;
    layer0_max_degree = std::max(layer0_max_degree, degree);
  }
  const auto list_of = [](const Node& node) {
    return node.layers.empty() ? std::span<const uint32_t>() : std::span(node.layers[0]);
  };
  layer0_slots.clear();
  layer0_start.clear();
  layer0_links.clear();
  // Slots as wide as the longest list, unless that would take more than
  // four times the packed form (a graph whose lists are all about as long,
  // as a builder makes them, takes about twice).
  const uint64_t stride = layer0_max_degree + 1;
  // Example: 100 nodes, longest list 32, 1000 links in all: stride 33 needs 3300 words against
  // 4*(1000+101) = 4404, so slots. With one list of 500 and 99 of 10 (1490 links), 50100 words
  // exceed 4*1591 = 6364, so the lists are packed.
  if (stride * count() <= 4 * (total + count() + 1)) {
    layer0_stride = stride;
    layer0_slots.assign(stride * count(), 0);
    for (uint64_t i = 0; i < count(); ++i) {
      const std::span<const uint32_t> list = list_of(nodes[i]);
      uint32_t* slot = layer0_slots.data() + i * stride;
      // Word 0 of a slot holds the list's length and the links follow; words past the list stay
      // zero.
      slot[0] = static_cast<uint32_t>(list.size());
      std::copy(list.begin(), list.end(), slot + 1);
    }
  } else {
    // A stride of 0 marks the packed layout; walk_layer0 and the check in beam_layer0 both switch
    // on it.
    layer0_stride = 0;
    layer0_start.reserve(count() + 1);
    layer0_start.push_back(0);
    layer0_links.reserve(total);
    for (const Node& node : nodes) {
      const std::span<const uint32_t> list = list_of(node);
      layer0_links.insert(layer0_links.end(), list.begin(), list.end());
      // start ends with count()+1 entries, so node i's links lie in [start[i], start[i+1]).
      layer0_start.push_back(layer0_links.size());
    }
  }
}

float WholeGraph::quantized_dist(uint32_t ordinal, const QueryPair& q) const {
  // With int8 codes the distance is approximate, from the prepared query; otherwise it is the
  // exact float distance under the metric.
  if (q.prepared) return codes->approx_distance(ordinal, *q.prepared);
  return distance(vector(ordinal), q.query, metric);
}

std::vector<Hit> WholeGraph::brute_force_search(const QueryPair& q, uint64_t k,
                                                const deletion::DocBitmap& allowed) const {
  std::vector<Hit> hits;
  const uint64_t n = count();
  allowed.for_each_until([&](uint32_t ordinal) {
    // The first ordinal at or past count() ends the visit.
    if (ordinal >= n) return false;
    hits.push_back({ordinal, quantized_dist(ordinal, q)});
    return true;
  });
  detail::sort_hits(hits);
  // Fewer allowed vectors than k give fewer hits.
  if (hits.size() > k) hits.resize(k);
  return hits;
}

void WholeGraph::fetch_row(uint32_t ordinal, const QueryPair& q) const {
  if (q.prepared) {
    // Codes hold one byte per dimension, so row n starts n*dims bytes in; its norm is fetched as
    // well.
    simd::prefetch(codes->codes.data() + uint64_t{ordinal} * dims, dims);
    core::prefetch(codes->norms.data() + ordinal);
  } else {
    simd::prefetch(vector(ordinal).data(), dims * sizeof(float));
  }
}

uint32_t WholeGraph::greedy_descent(const QueryPair& q) const {
  // Requires an entry point; search_filtered returns early without one.
  uint32_t e = *entry_point;
  float best = quantized_dist(e, q);
  // Layers max_level down to 1 only; layer 0 is left to beam_layer0. With max_level 0 this loop
  // does nothing.
  for (uint32_t layer = max_level; layer >= 1; --layer) {
    bool moved = true;
    while (moved) {
      moved = false;
      const Node& node = nodes[e];
      // A node without a list at this layer ends the descent on this layer.
      if (node.layers.size() <= layer) break;
      // The rows of the whole list are asked for at once: measured one by
      // one, each would wait out its own miss.
      for (uint32_t n : node.layers[layer]) fetch_row(n, q);
      // Moves to whichever neighbour beats the best so far and repeats from there until a pass
      // over the list moves nowhere.
      for (uint32_t n : node.layers[layer]) {
        const float d = quantized_dist(n, q);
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

namespace {

// The buffers of one thread's walks, kept between searches so that a query
// allocates nothing but its result.
struct WalkScratch {
  Beam beam;
  std::vector<uint32_t> fresh;
};
// One per thread, so searches on different threads never share a beam or a fresh buffer.
thread_local WalkScratch t_walk;

// The layer-0 lists in slots: a list's place follows from its ordinal.
struct SlotLists {
  const uint32_t* slots;
  uint64_t stride;

  std::span<const uint32_t> links(uint32_t n) const {
    // With stride 33, node 2's slot starts at word 66, whose value is the list's length.
    const uint32_t* slot = slots + uint64_t{n} * stride;
    return {slot + 1, slot[0]};
  }
  void fetch(uint32_t n) const {
    // The whole slot is fetched, length word and links together.
    simd::prefetch(slots + uint64_t{n} * stride, stride * sizeof(uint32_t));
  }
};

// The layer-0 lists packed end to end.
struct PackedLists {
  const uint32_t* links_begin;
  const uint64_t* start;

  std::span<const uint32_t> links(uint32_t n) const {
    return {links_begin + start[n], links_begin + start[n + 1]};
  }
  // Only the list's first link is fetched.
  void fetch(uint32_t n) const { core::prefetch(links_begin + start[n]); }
};

}  // namespace

template <typename Dist, typename Fetch>
void WholeGraph::walk_layer0(const Dist& dist, const Fetch& fetch, uint32_t entry,
                             const deletion::DocBitmap* allowed, VisitedTracker& seen, Beam& beam,
                             uint32_t* fresh) const {
  // The allowed set decides only what may be returned.
  const auto admit = [allowed](uint32_t n) { return allowed == nullptr || allowed->contains(n); };
  // Both views offer links(n) and fetch(n), so walk_lists is built once per layout and the layout
  // test runs once per walk.
  if (layer0_stride != 0) {
    detail::walk_lists(SlotLists{layer0_slots.data(), layer0_stride}, dist, fetch, admit, entry,
                       seen, beam, fresh);
  } else {
    detail::walk_lists(PackedLists{layer0_links.data(), layer0_start.data()}, dist, fetch, admit,
                       entry, seen, beam, fresh);
  }
}

std::vector<Hit> WholeGraph::beam_layer0(const QueryPair& q, uint32_t entry, uint64_t ef,
                                         const deletion::DocBitmap* allowed) const {
  // Catches flat lists whose size no longer matches the node count.
  KEST_CHECK(layer0_stride != 0 ? layer0_slots.size() == layer0_stride * count()
                                 : layer0_start.size() == count() + 1);
  VisitedGuard visited_guard(*visited, count());
  WalkScratch& scratch = t_walk;
  scratch.beam.reset(ef);
  // fresh grows to the longest layer-0 list and never shrinks, so any single list fits in it
  // during the walk.
  if (scratch.fresh.size() < layer0_max_degree) scratch.fresh.resize(layer0_max_degree);
  uint32_t* fresh = scratch.fresh.data();
  if (q.prepared) {
    const PreparedQuery& prepared = *q.prepared;
    const uint8_t* rows = codes->codes.data();
    const float* norms = codes->norms.data();
    // The quantized walk reads code rows and norms straight from the flat arrays for both distance
    // and prefetch.
    walk_layer0([&](uint32_t n) { return codes->approx_distance(n, prepared); },
                [&](uint32_t n) {
                  simd::prefetch(rows + uint64_t{n} * dims, dims);
                  core::prefetch(norms + n);
                },
                entry, allowed, *visited_guard, scratch.beam, fresh);
  } else {
    const std::span<const float> query(q.query);
    const auto fetch = [&](uint32_t n) {
      simd::prefetch(vector(n).data(), dims * sizeof(float));
    };
    // The metric is chosen once per walk rather than once per distance;
    // each form computes exactly what vector::distance does.
    switch (metric) {
      case kMetricCosine:
        // The query is already unit length here, normalized in search_filtered.
        walk_layer0([&](uint32_t n) { return 1.0f - dot(vector(n), query); }, fetch, entry,
                    allowed, *visited_guard, scratch.beam, fresh);
        break;
      case kMetricDotProduct:
        walk_layer0([&](uint32_t n) { return -dot(vector(n), query); }, fetch, entry, allowed,
                    *visited_guard, scratch.beam, fresh);
        break;
      default:
        walk_layer0([&](uint32_t n) { return distance(vector(n), query, metric); }, fetch, entry,
                    allowed, *visited_guard, scratch.beam, fresh);
        break;
    }
  }
  const std::vector<Hit>& sorted = scratch.beam.sorted();
  // Copied because the sorted buffer belongs to this thread's beam and is overwritten by its next
  // search.
  return std::vector<Hit>(sorted.begin(), sorted.end());
}

Result<std::vector<Hit>> WholeGraph::search_filtered(std::span<const float> query, uint64_t k,
                                                     uint64_t num_candidates,
                                                     const deletion::DocBitmap* allowed) const {
  // A graph with no entry point answers with no hits, not an error.
  if (!entry_point) return std::vector<Hit>{};
  QueryPair q{std::vector<float>(query.begin(), query.end()), std::nullopt};
  // Cosine queries are normalized first; if that fails, its error is returned and nothing is
  // searched.
  if (metric == kMetricCosine) KEST_TRY(normalize_unit(q.query));
  if (codes) q.prepared = codes->prepare_query(q.query);
  // When fewer than kExhaustiveScanShare of the vectors are allowed, scoring all of them replaces
  // the graph walk; that path returns without finish_hits.
  if (allowed != nullptr && static_cast<double>(allowed->cardinality()) <
                                kExhaustiveScanShare * static_cast<double>(count())) {
    return brute_force_search(q, k, *allowed);
  }
  // ef is at least k and num_candidates but no more than count(), and never 0: k 10,
  // num_candidates 100, count 50 gives 50.
  const uint64_t ef = std::min(std::max(k, num_candidates), std::max<uint64_t>(count(), 1));
  std::vector<Hit> hits = beam_layer0(q, greedy_descent(q), ef, allowed);
  detail::finish_hits(hits, codes.has_value(), [&](uint32_t n) { return vector(n); }, q.query,
                      dims, metric, k);
  return hits;
}

WholeGraph whole_graph(const HnswBuilder& b, bool linked_only) {
  // linked_only takes only the first linked_count() vectors and nodes.
  const uint64_t n = linked_only ? b.linked_count() : b.size();
  const uint64_t dims = b.dims();
  HnswIndex g;
  g.vectors.resize(n * dims);
  // Vectors are laid out flat, row i starting at i*dims.
  for (uint64_t i = 0; i < n; ++i) std::ranges::copy(b.vector(i), g.vectors.data() + i * dims);
  g.nodes.reserve(n);
  for (uint64_t i = 0; i < n; ++i) g.nodes.push_back(b.node(i));
  // Codes are computed only for Int8 quantization and a non-empty graph.
  if (b.quantization() == Quantization::Int8 && n > 0) {
    g.codes = QuantizedVectors::quantize(g.vectors, dims, n, b.metric());
  }
  // The entry word: the entry's ordinal (all ones when there is none) over
  // the top layer.
  const uint64_t word = b.entry_word();
  // Example: word 0x0000000700000003 gives entry 7 and max_level 3; a high half of all ones leaves
  // entry_point empty.
  if ((word >> 32) != 0xFFFFFFFFu) g.entry_point = static_cast<uint32_t>(word >> 32);
  g.max_level = static_cast<uint32_t>(word);
  g.dims = dims;
  g.m = b.params().m;
  g.ef_construction = b.params().ef_construction;
  g.quantization = b.quantization();
  g.metric = b.metric();
  return WholeGraph(std::move(g));
}

Result<WholeGraph> whole_graph_from_bytes(std::span<const uint8_t> bytes) {
  KEST_ASSIGN_OR_RETURN(HnswIndex g, HnswIndex::from_bytes(bytes));
  return WholeGraph(std::move(g));
}

HnswBuilder builder_of(const HnswIndex& g) {
  return HnswBuilder::from_paged(PagedGraph::from_index(g));
}

std::vector<uint8_t> graph_bytes(const HnswIndex& g, uint64_t narrow_limit) {
  const uint64_t block = g.codes ? g.codes->byte_size() : 0;
  // Codes larger than narrow_limit select the wide version and a 64-bit block length.
  const bool wide = block > narrow_limit;
  // A capacity hint: header, 4 bytes per float, 16 per node, the codes, and 9 for the flag byte
  // plus the widest length.
  ByteWriter out(hnsw::kHeaderSize + g.vectors.size() * 4 + g.nodes.size() * 16 + block + 9);
  out.bytes(std::span<const uint8_t>(hnsw::kMagic, 4));
  out.u8(wide ? hnsw::kWideVersion : hnsw::kVersion);
  out.u32_le(static_cast<uint32_t>(g.dims));
  out.u32_le(static_cast<uint32_t>(g.m));
  out.u8(g.metric);
  out.u32_le(static_cast<uint32_t>(g.count()));
  // No entry point is written as all ones, which whole_graph reads back as none.
  out.u32_le(g.entry_point ? *g.entry_point : 0xFFFFFFFFu);
  out.u32_le(g.max_level);
  for (float x : g.vectors) out.f32_le(x);
  for (const Node& node : g.nodes) {
    out.u32_le(node.level);
    // Each node: its level, its layer count, then each list prefixed by its length.
    out.u32_le(static_cast<uint32_t>(node.layers.size()));
    for (const std::vector<uint32_t>& list : node.layers) {
      out.u32_le(static_cast<uint32_t>(list.size()));
      for (uint32_t n : list) out.u32_le(n);
    }
  }
  if (!g.codes) {
    // One flag byte: 0 ends the bytes, 1 is followed by the block length and the codes.
    out.u8(0);
    return out.take();
  }
  out.u8(1);
  if (wide) {
    out.u64_le(block);
  } else {
    out.u32_le(static_cast<uint32_t>(block));
  }
  g.codes->write(out);
  return out.take();
}

std::vector<uint8_t> base_bytes(const HnswIndex& g, std::span<const ResolverEntry> resolver,
                                const deletion::DocBitmap& tombstones, uint64_t narrow_limit) {
  const std::vector<uint8_t> bytes = graph_bytes(g, narrow_limit);
  // The graph is written first so base_to_bytes gets its exact length before the callback copies
  // it in.
  return base_to_bytes(
      bytes.size(), [&](ByteWriter& out) { out.bytes(bytes); }, resolver, tombstones,
      narrow_limit);
}

Result<void> apply_delta(const std::string& name, FieldState& state, const Delta& d) {
  HnswIndex& g = state.graph;
  // A delta marked kKeepsGraph changes only document mappings; the graph stays as it is.
  if (d.count_before == kKeepsGraph) {
    apply_doc_maps(d.doc_maps, state.resolver, state.tombstones);
    return ok();
  }
  // A delta must follow exactly the graph it was made against: same vector count and dimensions.
  if (d.count_before != g.count() || d.dims != g.dims) {
    return KestError::corrupted("vector index delta for field " + name + " follows a graph of " +
                                std::to_string(d.count_before) + " vectors of " +
                                std::to_string(d.dims) + " dimensions, not " +
                                std::to_string(g.count()) + " of " + std::to_string(g.dims));
  }
  const uint64_t count = d.count_after;
  g.vectors.insert(g.vectors.end(), d.vectors.begin(), d.vectors.end());
  // New nodes start empty until the delta's nodes fill them.
  g.nodes.resize(count);
  state.resolver.resize(count);
  // Each new vector needs its node and its owner.
  std::vector<uint8_t> seen(count - d.count_before, 0);
  // Edits tell lists against the state before the delta: they go first.
  std::vector<uint32_t> edited;
  for (const ListEdit& e : d.edits) {
    // Edits may only touch nodes that existed before the delta.
    if (e.ordinal >= d.count_before) {
      return delta_ordinal_past(name, "edited node", e.ordinal, d.count_before);
    }
    std::vector<std::vector<uint32_t>>& layers = g.nodes[e.ordinal].layers;
    if (e.layer >= layers.size()) {
      return bad_edit(name, "edits layer " + std::to_string(e.layer) + " of node " +
                                std::to_string(e.ordinal) + ", which has " +
                                std::to_string(layers.size()));
    }
    // edited is reused across edits; its links are checked against count_after because an edit may
    // link to a new vector.
    KEST_TRY(edit_list(name, e, d.edit_values, layers[e.layer], edited));
    for (uint32_t n : edited) {
      if (n >= count) return delta_ordinal_past(name, "link", n, count);
    }
    layers[e.layer].assign(edited.begin(), edited.end());
  }
  // A listed node replaces its old lists wholesale; only new ordinals are marked as seen.
  for (const auto& [ordinal, node] : d.nodes) {
    if (ordinal >= count) return delta_ordinal_past(name, "node", ordinal, count);
    for (const std::vector<uint32_t>& list : node.layers) {
      for (uint32_t n : list) {
        if (n >= count) return delta_ordinal_past(name, "link", n, count);
      }
    }
    g.nodes[ordinal] = node;
    if (ordinal >= d.count_before) seen[ordinal - d.count_before] |= 1;
  }
  for (const auto& [ordinal, owner] : d.owners) {
    if (ordinal >= count) return delta_ordinal_past(name, "owner", ordinal, count);
    state.resolver[ordinal] = owner;
    if (ordinal >= d.count_before) seen[ordinal - d.count_before] |= 2;
  }
  // Example: count_before 10, count_after 12, nodes for 10 and 11 but an owner only for 10 gives
  // seen {3, 1}, so the delta fails.
  if (std::any_of(seen.begin(), seen.end(), [](uint8_t s) { return s != 3; })) {
    return KestError::corrupted("vector index delta for field " + name +
                                " adds a vector without its links or its owner");
  }
  for (uint32_t t : d.tombstones) {
    if (t >= count) return delta_ordinal_past(name, "tombstone", t, count);
    state.tombstones.add(t);
  }
  // Document mappings are applied after the delta's tombstones are added.
  apply_doc_maps(d.doc_maps, state.resolver, state.tombstones);
  // Entry point and top layer come straight from the delta and are checked afterwards.
  g.entry_point = d.entry_point;
  g.max_level = d.max_level;
  if (g.entry_point) {
    if (*g.entry_point >= count) {
      return delta_ordinal_past(name, "entry point", *g.entry_point, count);
    }
    // max_level must index one of the entry node's layers.
    if (g.max_level >= g.nodes[*g.entry_point].layers.size()) {
      return KestError::corrupted("vector index delta for field " + name + " top layer " +
                                  std::to_string(g.max_level) +
                                  " exceeds the entry node's layers");
    }
  }
  return ok();
}

Result<FieldState> parse_chain(const std::string& name, std::span<const std::vector<uint8_t>> blobs,
                               uint64_t mapped_dims) {
  if (blobs.empty()) {
    return KestError::corrupted("vector index chain for field " + name + " is empty");
  }
  KEST_ASSIGN_OR_RETURN(FieldState state, parse_base(name, blobs[0], mapped_dims));
  // Byte 4 of the base blob decides whether deltas may follow it.
  if (blobs.size() > 1 && !base_takes_deltas(blobs[0][4])) {
    return KestError::corrupted("vector index blob for field " + name +
                                " stands alone, yet deltas follow it");
  }
  // Each delta is parsed with its index and the previous blob's trailing checksum, so the chain is
  // read strictly in order.
  uint64_t prev = trailing_checksum(blobs[0]);
  for (size_t i = 1; i < blobs.size(); ++i) {
    KEST_ASSIGN_OR_RETURN(const Delta d,
                          parse_delta(name, blobs[i], static_cast<uint32_t>(i), prev));
    KEST_TRY(apply_delta(name, state, d));
    prev = trailing_checksum(blobs[i]);
  }
  HnswIndex& g = state.graph;
  // After any delta the Int8 codes are recomputed from every vector, so appended vectors are
  // covered.
  if (blobs.size() > 1 && g.quantization == Quantization::Int8 && g.count() > 0) {
    g.codes = QuantizedVectors::quantize(g.vectors, g.dims, g.count(), g.metric);
  }
  return state;
}

}  // namespace kest::vector::testing
