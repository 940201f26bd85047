#include "vector/hnsw_index.h"

#include <algorithm>
#include <limits>
#include <string>

#include "vector/beam.h"

namespace kest::vector {

namespace {

void sort_hits(std::vector<Hit>& hits) { std::stable_sort(hits.begin(), hits.end(), hit_closer); }

}  // namespace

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

std::vector<Hit> HnswIndex::beam_layer0(const QueryPair& q, uint32_t entry, uint64_t ef,
                                        const deletion::DocBitmap* allowed) const {
  VisitedGuard visited_guard(*visited, count());
  VisitedTracker& seen = *visited_guard;
  Beam beam(ef);
  // The allowed set decides only what may be returned: disallowed nodes are
  // still walked through and still extend the beam.
  const auto admit = [&](const Hit& hit) {
    if (allowed == nullptr || allowed->contains(hit.ordinal)) beam.push_result(hit);
  };
  seen.mark(entry);
  const Hit first{entry, quantized_dist(entry, q)};
  beam.push_candidate(first);
  admit(first);
  Hit c{};
  while (beam.next(c)) {
    const Node& node = nodes[c.ordinal];
    if (node.layers.empty()) continue;
    for (uint32_t n : node.layers[0]) {
      if (!seen.insert(n)) continue;
      const Hit hit{n, quantized_dist(n, q)};
      if (beam.admits(hit.distance)) {
        beam.push_candidate(hit);
        admit(hit);
      }
    }
  }
  return beam.take_sorted();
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
    for (Hit& hit : hits) hit.distance = distance(vector(hit.ordinal), q.query, metric);
    sort_hits(hits);
  }
  if (hits.size() > k) hits.resize(k);
  return hits;
}

}  // namespace kest::vector
