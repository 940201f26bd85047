#include "vector/format/hnsw_index.h"

#include <algorithm>
#include <limits>
#include <string>

#include "core/check.h"
#include "core/prefetch.h"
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

}  // namespace kest::vector
