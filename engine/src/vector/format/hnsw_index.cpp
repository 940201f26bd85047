#include "vector/format/hnsw_index.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <string>

#include "core/bytes.h"
#include "core/check.h"
#include "core/prefetch.h"
#include "vector/format/hnsw_format.h"
#include "vector/kernels/beam.h"
#include "vector/kernels/graph_walk.h"
#include "vector/kernels/huge_pages.h"
#include "vector/kernels/simd.h"

namespace kest::vector {

void HnswIndex::pack_layer0() {
  uint64_t total = 0;
  layer0_max_degree = 0;
  for (const Node& node : nodes) {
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
  if (stride * count() <= 4 * (total + count() + 1)) {
    layer0_stride = stride;
    layer0_slots.assign(stride * count(), 0);
    for (uint64_t i = 0; i < count(); ++i) {
      const std::span<const uint32_t> list = list_of(nodes[i]);
      uint32_t* slot = layer0_slots.data() + i * stride;
      slot[0] = static_cast<uint32_t>(list.size());
      std::copy(list.begin(), list.end(), slot + 1);
    }
    back_with_huge_pages(layer0_slots.data(), layer0_slots.size() * sizeof(uint32_t));
  } else {
    layer0_stride = 0;
    layer0_start.reserve(count() + 1);
    layer0_start.push_back(0);
    layer0_links.reserve(total);
    for (const Node& node : nodes) {
      const std::span<const uint32_t> list = list_of(node);
      layer0_links.insert(layer0_links.end(), list.begin(), list.end());
      layer0_start.push_back(layer0_links.size());
    }
    back_with_huge_pages(layer0_links.data(), layer0_links.size() * sizeof(uint32_t));
  }
  // The walk reads these in random order.
  back_with_huge_pages(vectors.data(), vectors.size() * sizeof(float));
  if (codes) back_with_huge_pages(codes->codes.data(), codes->codes.size());
}

float HnswIndex::quantized_dist(uint32_t ordinal, const QueryPair& q) const {
  if (q.prepared) return codes->approx_distance(ordinal, *q.prepared);
  return distance(vector(ordinal), q.query, metric);
}

std::vector<Hit> HnswIndex::brute_force_search(const QueryPair& q, uint64_t k,
                                               const deletion::DocBitmap& allowed) const {
  std::vector<Hit> hits;
  const uint64_t n = count();
  allowed.for_each_until([&](uint32_t ordinal) {
    if (ordinal >= n) return false;
    hits.push_back({ordinal, quantized_dist(ordinal, q)});
    return true;
  });
  detail::sort_hits(hits);
  if (hits.size() > k) hits.resize(k);
  return hits;
}

void HnswIndex::fetch_row(uint32_t ordinal, const QueryPair& q) const {
  if (q.prepared) {
    simd::prefetch(codes->codes.data() + uint64_t{ordinal} * dims, dims);
    core::prefetch(codes->norms.data() + ordinal);
  } else {
    simd::prefetch(vector(ordinal).data(), dims * sizeof(float));
  }
}

uint32_t HnswIndex::greedy_descent(const QueryPair& q) const {
  uint32_t e = *entry_point;
  float best = quantized_dist(e, q);
  for (uint32_t layer = max_level; layer >= 1; --layer) {
    bool moved = true;
    while (moved) {
      moved = false;
      const Node& node = nodes[e];
      if (node.layers.size() <= layer) break;
      // The rows of the whole list are asked for at once: measured one by
      // one, each would wait out its own miss.
      for (uint32_t n : node.layers[layer]) fetch_row(n, q);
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
thread_local WalkScratch t_walk;

// The layer-0 lists in slots: a list's place follows from its ordinal.
struct SlotLists {
  const uint32_t* slots;
  uint64_t stride;

  std::span<const uint32_t> links(uint32_t n) const {
    const uint32_t* slot = slots + uint64_t{n} * stride;
    return {slot + 1, slot[0]};
  }
  void fetch(uint32_t n) const { simd::prefetch(slots + uint64_t{n} * stride, stride * sizeof(uint32_t)); }
};

// The layer-0 lists packed end to end.
struct PackedLists {
  const uint32_t* links_begin;
  const uint64_t* start;

  std::span<const uint32_t> links(uint32_t n) const {
    return {links_begin + start[n], links_begin + start[n + 1]};
  }
  void fetch(uint32_t n) const { core::prefetch(links_begin + start[n]); }
};

}  // namespace

template <typename Dist, typename Fetch>
void HnswIndex::walk_layer0(const Dist& dist, const Fetch& fetch, uint32_t entry,
                            const deletion::DocBitmap* allowed, VisitedTracker& seen, Beam& beam,
                            uint32_t* fresh) const {
  // The allowed set decides only what may be returned.
  const auto admit = [allowed](uint32_t n) { return allowed == nullptr || allowed->contains(n); };
  if (layer0_stride != 0) {
    detail::walk_lists(SlotLists{layer0_slots.data(), layer0_stride}, dist, fetch, admit, entry,
                       seen, beam, fresh);
  } else {
    detail::walk_lists(PackedLists{layer0_links.data(), layer0_start.data()}, dist, fetch, admit,
                       entry, seen, beam, fresh);
  }
}

std::vector<Hit> HnswIndex::beam_layer0(const QueryPair& q, uint32_t entry, uint64_t ef,
                                        const deletion::DocBitmap* allowed) const {
  KEST_CHECK(layer0_stride != 0 ? layer0_slots.size() == layer0_stride * count()
                                 : layer0_start.size() == count() + 1);
  VisitedGuard visited_guard(*visited, count());
  WalkScratch& scratch = t_walk;
  scratch.beam.reset(ef);
  if (scratch.fresh.size() < layer0_max_degree) scratch.fresh.resize(layer0_max_degree);
  uint32_t* fresh = scratch.fresh.data();
  if (q.prepared) {
    const PreparedQuery& prepared = *q.prepared;
    const uint8_t* rows = codes->codes.data();
    const float* norms = codes->norms.data();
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
  return std::vector<Hit>(sorted.begin(), sorted.end());
}

Result<std::vector<Hit>> HnswIndex::search_filtered(std::span<const float> query, uint64_t k,
                                                    uint64_t num_candidates,
                                                    const deletion::DocBitmap* allowed) const {
  if (!entry_point) return std::vector<Hit>{};
  QueryPair q{std::vector<float>(query.begin(), query.end()), std::nullopt};
  if (metric == kMetricCosine) KEST_TRY(normalize_unit(q.query));
  if (codes) q.prepared = codes->prepare_query(q.query);
  if (allowed != nullptr && static_cast<double>(allowed->cardinality()) <
                                kExhaustiveScanShare * static_cast<double>(count())) {
    return brute_force_search(q, k, *allowed);
  }
  const uint64_t ef = std::min(std::max(k, num_candidates), std::max<uint64_t>(count(), 1));
  std::vector<Hit> hits = beam_layer0(q, greedy_descent(q), ef, allowed);
  detail::finish_hits(hits, codes.has_value(), [&](uint32_t n) { return vector(n); }, q.query,
                      dims, metric, k);
  return hits;
}

std::vector<uint8_t> HnswIndex::to_bytes(uint64_t narrow_limit) const {
  const uint64_t block = codes ? codes->byte_size() : 0;
  const bool wide = block > narrow_limit;
  ByteWriter out(hnsw::kHeaderSize + vectors.size() * 4 + nodes.size() * 16 + block + 9);
  out.bytes(std::span<const uint8_t>(hnsw::kMagic, 4));
  out.u8(wide ? hnsw::kWideVersion : hnsw::kVersion);
  out.u32_le(static_cast<uint32_t>(dims));
  out.u32_le(static_cast<uint32_t>(m));
  out.u8(metric);
  out.u32_le(static_cast<uint32_t>(count()));
  out.u32_le(entry_point ? *entry_point : 0xFFFFFFFFu);
  out.u32_le(max_level);
  for (float x : vectors) out.f32_le(x);
  for (const Node& node : nodes) {
    out.u32_le(node.level);
    out.u32_le(static_cast<uint32_t>(node.layers.size()));
    for (const std::vector<uint32_t>& list : node.layers) {
      out.u32_le(static_cast<uint32_t>(list.size()));
      for (uint32_t n : list) out.u32_le(n);
    }
  }
  if (!codes) {
    out.u8(0);
    return out.take();
  }
  out.u8(1);
  if (wide) {
    out.u64_le(block);
  } else {
    out.u32_le(static_cast<uint32_t>(block));
  }
  codes->write(out);
  return out.take();
}

namespace {

Result<std::vector<uint32_t>> read_list(std::span<const uint8_t> bytes, size_t& pos) {
  KEST_ASSIGN_OR_RETURN(const uint32_t n, hnsw::read_u32(bytes, pos));
  KEST_TRY(hnsw::checked_len(bytes, pos, n, 4));
  std::vector<uint32_t> list(n);
  for (uint32_t& x : list) {
    x = load_le32(bytes.data() + pos);
    pos += 4;
  }
  return list;
}

// Refuses what would make a search or a later insertion misbehave: counts,
// links and levels that point outside the graph.
Result<void> check_graph(const HnswIndex& g) {
  const uint64_t count = g.count();
  if (g.entry_point) {
    if (*g.entry_point >= count) {
      return KestError::corrupted("HNSW entry_point " + std::to_string(*g.entry_point) +
                                  " out of range (num_vectors " + std::to_string(count) + ")");
    }
    if (g.max_level >= g.nodes[*g.entry_point].layers.size()) {
      return KestError::corrupted("HNSW max level " + std::to_string(g.max_level) +
                                  " exceeds the entry node's layers");
    }
  }
  for (uint64_t i = 0; i < count; ++i) {
    for (const std::vector<uint32_t>& list : g.nodes[i].layers) {
      for (uint32_t n : list) {
        if (n >= count) {
          return KestError::corrupted("HNSW node " + std::to_string(i) + " neighbour id " +
                                      std::to_string(n) + " out of range (num_vectors " +
                                      std::to_string(count) + ")");
        }
      }
    }
  }
  if (g.codes && (g.codes->dims != g.dims || g.codes->count != count)) {
    return KestError::corrupted("HNSW int8 block holds " + std::to_string(g.codes->count) +
                                " vectors of " + std::to_string(g.codes->dims) +
                                " dimensions, the graph " + std::to_string(count) + " of " +
                                std::to_string(g.dims));
  }
  return ok();
}

}  // namespace

Result<HnswIndex> HnswIndex::from_bytes(std::span<const uint8_t> bytes, Layout layout) {
  size_t pos = 0;
  KEST_ASSIGN_OR_RETURN(const hnsw::Header h, hnsw::read_header(bytes, pos));
  if (h.m < 2) return KestError::corrupted("HNSW M " + std::to_string(h.m) + " is below 2");
  if (h.m > kMaxM) {
    return KestError::corrupted("HNSW M " + std::to_string(h.m) + " exceeds " +
                                std::to_string(kMaxM));
  }
  if (h.max_level > kMaxLevel) {
    return KestError::corrupted("HNSW max level " + std::to_string(h.max_level) +
                                " exceeds " + std::to_string(kMaxLevel));
  }
  const uint64_t dims = h.dims;
  KEST_TRY(hnsw::checked_len(bytes, pos, h.count, dims * 4 + 8));
  HnswIndex g;
  g.dims = dims;
  g.m = h.m;
  g.metric = h.metric;
  g.max_level = h.max_level;
  if (h.entry != -1) g.entry_point = std::bit_cast<uint32_t>(h.entry);
  g.vectors.resize(uint64_t{h.count} * dims);
  for (float& x : g.vectors) {
    x = std::bit_cast<float>(load_le32(bytes.data() + pos));
    pos += 4;
  }
  g.nodes.resize(h.count);
  for (Node& node : g.nodes) {
    KEST_ASSIGN_OR_RETURN(node.level, hnsw::read_u32(bytes, pos));
    KEST_ASSIGN_OR_RETURN(const uint32_t layers, hnsw::read_u32(bytes, pos));
    KEST_TRY(hnsw::checked_len(bytes, pos, layers, 4));
    // As a delta's node is held to: a writer that loads the graph links
    // from a node's level, and writes the node into its next delta.
    if (node.level > kMaxLevel || layers > kMaxLevel + 1) {
      return KestError::corrupted("HNSW node " + std::to_string(&node - g.nodes.data()) +
                                  " of level " + std::to_string(node.level) + " with " +
                                  std::to_string(layers) + " layers");
    }
    node.layers.resize(layers);
    for (std::vector<uint32_t>& list : node.layers) {
      KEST_ASSIGN_OR_RETURN(list, read_list(bytes, pos));
    }
  }
  if (pos < bytes.size() && bytes[pos] == 1) {
    ++pos;
    uint64_t length = 0;
    if (h.wide) {
      KEST_ASSIGN_OR_RETURN(length, hnsw::read_u64(bytes, pos));
    } else {
      KEST_ASSIGN_OR_RETURN(length, hnsw::read_u32(bytes, pos));
    }
    KEST_ASSIGN_OR_RETURN(auto block, hnsw::take_bytes(bytes, pos, length));
    KEST_ASSIGN_OR_RETURN(g.codes, QuantizedVectors::from_bytes(block));
    g.quantization = Quantization::Int8;
  }
  KEST_TRY(check_graph(g));
  if (layout == Layout::Searchable) g.pack_layer0();
  return g;
}

}  // namespace kest::vector
