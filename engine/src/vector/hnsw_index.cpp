#include "vector/hnsw_index.h"

#include <algorithm>
#include <limits>
#include <string>

#include "core/check.h"
#include "vector/beam.h"
#include "vector/huge_pages.h"
#include "vector/simd.h"

namespace kest::vector {

namespace {

void sort_hits(std::vector<Hit>& hits) { std::stable_sort(hits.begin(), hits.end(), hit_closer); }

}  // namespace

void HnswIndex::pack_layer0() {
  layer0_start.assign(1, 0);
  layer0_start.reserve(nodes.size() + 1);
  uint64_t total = 0;
  for (const Node& node : nodes) total += node.layers.empty() ? 0 : node.layers[0].size();
  layer0_links.clear();
  layer0_links.reserve(total);
  for (const Node& node : nodes) {
    if (!node.layers.empty()) {
      layer0_links.insert(layer0_links.end(), node.layers[0].begin(), node.layers[0].end());
    }
    layer0_start.push_back(layer0_links.size());
  }
  // The walk reads these in random order.
  back_with_huge_pages(vectors.data(), vectors.size() * sizeof(float));
  back_with_huge_pages(layer0_links.data(), layer0_links.size() * sizeof(uint32_t));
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
  sort_hits(hits);
  if (hits.size() > k) hits.resize(k);
  return hits;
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

// How many unvisited neighbours ahead of the one being measured have their
// rows fetched: enough to cover a memory access with the distances between.
constexpr size_t kPrefetchAhead = 3;

// The buffers of one thread's walks, kept between searches so that a query
// allocates nothing but its result.
struct WalkScratch {
  Beam beam;
  std::vector<uint32_t> fresh;
};
thread_local WalkScratch t_walk;

}  // namespace

template <typename Dist, typename Fetch>
void HnswIndex::walk_layer0(const Dist& dist, const Fetch& fetch, uint32_t entry, const deletion::DocBitmap* allowed,
                            VisitedTracker& seen, Beam& beam, std::vector<uint32_t>& fresh) const {
  // The allowed set decides only what may be returned: disallowed nodes are
  // still walked through and still extend the beam.
  const auto admit = [&](const Hit& hit) {
    if (allowed == nullptr || allowed->contains(hit.ordinal)) beam.push_result(hit);
  };
  seen.mark(entry);
  const Hit first{entry, dist(entry)};
  beam.push_candidate(first);
  admit(first);
  Hit c{};
  while (beam.next(c)) {
    const uint32_t* links_begin = layer0_links.data() + layer0_start[c.ordinal];
    const uint32_t* links_end = layer0_links.data() + layer0_start[c.ordinal + 1];
    // Marking the unvisited neighbours first (in list order, as the walk
    // would) lets their rows be fetched a few ahead of their distances.
    fresh.clear();
    for (const uint32_t* p = links_begin; p != links_end; ++p) {
      if (seen.insert(*p)) fresh.push_back(*p);
    }
    const size_t count = fresh.size();
    for (size_t i = 0; i < std::min(count, kPrefetchAhead); ++i) fetch(fresh[i]);
    for (size_t i = 0; i < count; ++i) {
      if (i + kPrefetchAhead < count) fetch(fresh[i + kPrefetchAhead]);
      const Hit hit{fresh[i], dist(fresh[i])};
      if (beam.admits(hit.distance)) {
        // Most candidates are expanded later: their list is fetched now,
        // while the other distances run (the start offsets stay cached).
        __builtin_prefetch(layer0_links.data() + layer0_start[hit.ordinal]);
        beam.push_candidate(hit);
        admit(hit);
      }
    }
  }
}

std::vector<Hit> HnswIndex::beam_layer0(const QueryPair& q, uint32_t entry, uint64_t ef,
                                        const deletion::DocBitmap* allowed) const {
  KEST_CHECK(layer0_start.size() == count() + 1);
  VisitedGuard visited_guard(*visited, count());
  WalkScratch& scratch = t_walk;
  scratch.beam.reset(ef);
  if (q.prepared) {
    const PreparedQuery& prepared = *q.prepared;
    const uint8_t* rows = codes->codes.data();
    const float* norms = codes->norms.data();
    walk_layer0([&](uint32_t n) { return codes->approx_distance(n, prepared); },
                [&](uint32_t n) {
                  simd::prefetch(rows + uint64_t{n} * dims, dims);
                  __builtin_prefetch(norms + n);
                },
                entry, allowed, *visited_guard, scratch.beam, scratch.fresh);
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
                    allowed, *visited_guard, scratch.beam, scratch.fresh);
        break;
      case kMetricDotProduct:
        walk_layer0([&](uint32_t n) { return -dot(vector(n), query); }, fetch, entry, allowed,
                    *visited_guard, scratch.beam, scratch.fresh);
        break;
      default:
        walk_layer0([&](uint32_t n) { return distance(vector(n), query, metric); }, fetch, entry,
                    allowed, *visited_guard, scratch.beam, scratch.fresh);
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
  if (codes) {
    // The float rows of the survivors were never read by the walk: ask for
    // them all before the first is measured.
    for (const Hit& hit : hits) simd::prefetch(vector(hit.ordinal).data(), dims * sizeof(float));
    for (Hit& hit : hits) hit.distance = distance(vector(hit.ordinal), q.query, metric);
    sort_hits(hits);
  }
  if (hits.size() > k) hits.resize(k);
  return hits;
}

}  // namespace kest::vector
