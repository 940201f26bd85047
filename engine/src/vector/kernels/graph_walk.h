#pragma once

// The layer-0 walk of a search, the hot loop of a knn query: the graph
// hands it how to find a node's list, how to measure a node and what to
// fetch ahead, all inlined, so that a graph whose lists are laid out
// otherwise (the tests' whole form) walks exactly as the paged graph does.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vector/kernels/beam.h"
#include "vector/kernels/distance.h"
#include "vector/kernels/simd.h"
#include "vector/kernels/visited.h"

namespace kest::vector::detail {

// How many unvisited neighbours ahead of the one being measured have their
// rows fetched: enough to cover a memory access with the distances between.
inline constexpr size_t kWalkPrefetchAhead = 3;

// Walks layer 0 from entry into beam. lists.links(n) is n's list and
// lists.fetch(n) asks for its memory; dist(n) is n's distance to the query
// and fetch(n) asks for the memory dist reads; admit(n) tells whether n may
// be returned. Nodes that may not are still walked through and still extend
// the beam. fresh has room for the longest list.
template <typename Lists, typename Dist, typename Fetch, typename Admit>
void walk_lists(const Lists& lists, const Dist& dist, const Fetch& fetch, const Admit& admit,
                uint32_t entry, VisitedTracker& seen, Beam& beam, uint32_t* fresh) {
  const auto offer = [&](const Hit& hit) {
    if (admit(hit.ordinal)) beam.push_result(hit);
  };
  seen.mark(entry);
  const Hit first{entry, dist(entry)};
  beam.push_candidate(first);
  offer(first);
  Hit c{};
  while (beam.next(c)) {
    const std::span<const uint32_t> links = lists.links(c.ordinal);
    // Marking the unvisited neighbours first (in list order, as the walk
    // would) lets their rows be fetched a few ahead of their distances.
    const size_t count = seen.insert_all(links.data(), links.size(), fresh);
    // The next node expanded is the nearest candidate once this hop's
    // neighbours are in: the nearest now, or one of them that beats it.
    // Only those lists are fetched, while the distances run; most other
    // candidates are never expanded.
    if (const Hit* next = beam.nearest_candidate()) lists.fetch(next->ordinal);
    for (size_t i = 0; i < std::min(count, kWalkPrefetchAhead); ++i) fetch(fresh[i]);
    for (size_t i = 0; i < count; ++i) {
      if (i + kWalkPrefetchAhead < count) fetch(fresh[i + kWalkPrefetchAhead]);
      const Hit hit{fresh[i], dist(fresh[i])};
      if (beam.admits(hit.distance)) {
        const Hit* next = beam.nearest_candidate();
        if (next == nullptr || distance_less(hit.distance, next->distance)) lists.fetch(hit.ordinal);
        beam.push_candidate(hit);
        offer(hit);
      }
    }
  }
}

inline void sort_hits(std::vector<Hit>& hits) {
  std::stable_sort(hits.begin(), hits.end(), hit_closer);
}

// The end of a search: on int8 codes (rerank) the survivors are measured
// again on their float rows, row(n), which the walk never read, so all are
// asked for before the first is measured; then the best k are kept.
template <typename Row>
void finish_hits(std::vector<Hit>& hits, bool rerank, const Row& row,
                 std::span<const float> query, uint64_t dims, uint8_t metric, uint64_t k) {
  if (rerank) {
    for (const Hit& hit : hits) simd::prefetch(row(hit.ordinal).data(), dims * sizeof(float));
    for (Hit& hit : hits) hit.distance = distance(row(hit.ordinal), query, metric);
    sort_hits(hits);
  }
  if (hits.size() > k) hits.resize(k);
}

}  // namespace kest::vector::detail
