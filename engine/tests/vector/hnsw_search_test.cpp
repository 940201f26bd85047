#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <optional>
#include <queue>
#include <set>
#include <thread>

#include "vector/writer_graph/hnsw_builder.h"
#include "vector_test_data.h"

namespace kest::vector {
namespace {

// The paged graph (what knn searches) of data linked one by one.
PagedGraph graph_of(const std::vector<std::vector<float>>& data, Quantization quantization,
                    uint8_t metric = kMetricCosine) {
  HnswBuilder b(data.empty() ? 4 : data[0].size(), quantization, metric);
  for (const auto& v : data) EXPECT_TRUE(b.store_vector(v).has_value());
  b.connect_pending(1);
  return b.to_paged();
}

deletion::DocBitmap bitmap_of(const std::vector<uint32_t>& members) {
  deletion::DocBitmap b;
  for (uint32_t m : members) b.add(m);
  return b;
}

// The graph's search restricted to allowed (null: every vector), the rest
// blocked as a snapshot blocks what it may not return.
Result<std::vector<Hit>> search_allowed(const PagedGraph& g, std::span<const float> query,
                                        uint64_t k, uint64_t num_candidates,
                                        const deletion::DocBitmap* allowed) {
  if (allowed == nullptr) return g.search(query, k, num_candidates, nullptr, g.count());
  deletion::DocBitmap blocked;
  uint64_t live = 0;
  for (uint32_t i = 0; i < g.count(); ++i) {
    if (allowed->contains(i)) {
      ++live;
    } else {
      blocked.add(i);
    }
  }
  return g.search(query, k, num_candidates, &blocked, live);
}

// The int8 codes a fresh quantization of the graph's vectors makes.
QuantizedVectors codes_of(const PagedGraph& g) {
  std::vector<float> rows;
  for (uint64_t i = 0; i < g.count(); ++i) {
    rows.insert(rows.end(), g.vector(i).begin(), g.vector(i).end());
  }
  return QuantizedVectors::quantize(rows, g.dims, g.count(), g.metric);
}

// The search as a plain best-first walk: std heaps of hits, a set of
// visited ordinals, each node's lists copied out of the pages, and distances
// through vector::distance or QuantizedVectors. The graph's walk is tuned
// (slots in pages, prefetching, a reused visited tracker and beam) but must
// visit the same nodes in the same order and so return the same hits.
std::vector<Hit> reference_search(const PagedGraph& g, std::vector<float> query, uint64_t k,
                                  uint64_t num_candidates, const deletion::DocBitmap* allowed) {
  if (!g.entry_point) return {};
  if (g.metric == kMetricCosine) {
    EXPECT_TRUE(normalize_unit(query).has_value());
  }
  std::optional<QuantizedVectors> codes;
  std::optional<PreparedQuery> prepared;
  if (g.int8) {
    codes = codes_of(g);
    prepared = codes->prepare_query(query);
  }
  const auto dist = [&](uint32_t n) {
    return prepared ? codes->approx_distance(n, *prepared)
                    : distance(g.vector(n), query, g.metric);
  };
  uint32_t e = *g.entry_point;
  float best = dist(e);
  for (uint32_t layer = g.max_level; layer >= 1; --layer) {
    for (bool moved = true; moved;) {
      moved = false;
      const Node node = g.node(e);
      if (node.layers.size() <= layer) break;
      for (uint32_t n : node.layers[layer]) {
        const float d = dist(n);
        if (distance_less(d, best)) {
          best = d;
          e = n;
          moved = true;
        }
      }
    }
  }
  const auto closer = [](const Hit& a, const Hit& b) { return hit_closer(a, b); };
  const auto farther = [](const Hit& a, const Hit& b) { return hit_closer(b, a); };
  std::priority_queue<Hit, std::vector<Hit>, decltype(farther)> candidates(farther);
  std::priority_queue<Hit, std::vector<Hit>, decltype(closer)> results(closer);
  const uint64_t ef = std::min(std::max(k, num_candidates), g.count());
  const auto worst = [&] {
    return results.empty() ? std::numeric_limits<float>::max() : results.top().distance;
  };
  const auto admit = [&](const Hit& h) {
    if (allowed != nullptr && !allowed->contains(h.ordinal)) return;
    results.push(h);
    if (results.size() > ef) results.pop();
  };
  std::set<uint32_t> seen{e};
  candidates.push({e, dist(e)});
  admit(candidates.top());
  while (!candidates.empty()) {
    const Hit c = candidates.top();
    candidates.pop();
    if (distance_less(worst(), c.distance) && results.size() >= ef) break;
    const Node node = g.node(c.ordinal);
    for (uint32_t n : node.layers[0]) {
      if (!seen.insert(n).second) continue;
      const Hit h{n, dist(n)};
      if (distance_less(h.distance, worst()) || results.size() < ef) {
        candidates.push(h);
        admit(h);
      }
    }
  }
  std::vector<Hit> hits;
  for (; !results.empty(); results.pop()) hits.push_back(results.top());
  std::reverse(hits.begin(), hits.end());
  std::stable_sort(hits.begin(), hits.end(), hit_closer);
  if (codes) {
    for (Hit& h : hits) h.distance = distance(g.vector(h.ordinal), query, g.metric);
    std::stable_sort(hits.begin(), hits.end(), hit_closer);
  }
  if (hits.size() > k) hits.resize(k);
  return hits;
}

TEST(HnswSearch, EmptyGraphAnswersNothingEvenForAZeroQuery) {
  const PagedGraph empty = graph_of({}, Quantization::None);
  auto hits = search_allowed(empty, std::vector<float>{0, 0, 0, 0}, 10, 10, nullptr);
  ASSERT_TRUE(hits.has_value());
  EXPECT_TRUE(hits->empty());

  const PagedGraph g = graph_of(testing::clustered(10, 4, 1), Quantization::None);
  auto zero = search_allowed(g, std::vector<float>{0, 0, 0, 0}, 10, 10, nullptr);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().kind(), ErrorKind::InvalidQuery);
  EXPECT_EQ(zero.error().message(), kZeroVectorMessage);
}

// Results against brute force on the allowed ordinals: the exhaustive scan
// (below 1% of the graph) is exact; the walk finds the allowed neighbours
// and returns only allowed ordinals.
TEST(HnswSearch, AllowedSetTakesTheScanBelowOnePercentAndTheWalkAbove) {
  auto data = testing::clustered(1000, 8, 2);
  for (auto& v : data) ASSERT_TRUE(normalize_unit(v).has_value());
  const PagedGraph g = graph_of(data, Quantization::None);
  std::vector<float> q = data[17];

  struct Case {
    size_t allowed;
    bool exact_order;  // the scan returns exactly the brute-force list
  };
  for (const Case& c : {Case{0, true}, Case{9, true}, Case{10, false}, Case{300, false}}) {
    std::vector<uint32_t> members;
    for (uint32_t i = 0; i < c.allowed; ++i) members.push_back(i * 3 + 1);
    if (c.allowed == 0) members.push_back(5000);  // beyond the graph: ignored
    const deletion::DocBitmap allowed = bitmap_of(members);
    std::vector<std::vector<float>> allowed_vectors;
    for (uint32_t i = 0; i < c.allowed; ++i) allowed_vectors.push_back(data[i * 3 + 1]);
    auto hits = search_allowed(g, q, 5, 50, &allowed);
    ASSERT_TRUE(hits.has_value());
    EXPECT_LE(hits->size(), std::min<size_t>(5, c.allowed));
    for (const Hit& h : *hits) EXPECT_TRUE(allowed.contains(h.ordinal));
    if (c.exact_order) {
      EXPECT_EQ(hits->size(), std::min<size_t>(5, c.allowed));
      const auto exact = testing::exact_neighbours(allowed_vectors, q, 5, kMetricCosine);
      for (size_t i = 0; i < hits->size(); ++i) EXPECT_EQ((*hits)[i].ordinal, exact[i] * 3 + 1);
    }
  }
  // 10 of 1,000 allowed walks the graph: with one allowed vector equal to
  // the query, the walk still finds it first.
  std::vector<uint32_t> ten{17};
  for (uint32_t i = 0; i < 9; ++i) ten.push_back(900 + i);
  const deletion::DocBitmap allowed = bitmap_of(ten);
  auto hits = search_allowed(g, q, 1, 100, &allowed);
  ASSERT_TRUE(hits.has_value());
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].ordinal, 17u);
}

TEST(HnswSearch, BeamWidthIsTheLargerOfKAndCandidates) {
  auto data = testing::clustered(2000, 8, 3);
  for (auto& v : data) ASSERT_TRUE(normalize_unit(v).has_value());
  const PagedGraph g = graph_of(data, Quantization::None);
  const std::vector<float>& q = data[5];
  auto few = search_allowed(g, q, 3, 100, nullptr);
  ASSERT_TRUE(few.has_value());
  EXPECT_EQ(few->size(), 3u);
  auto many = search_allowed(g, q, 50, 10, nullptr);
  ASSERT_TRUE(many.has_value());
  EXPECT_EQ(many->size(), 50u);
  // k = 50 with ef 50: the top 3 agree with the wider search.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ((*many)[i].ordinal, (*few)[i].ordinal);
  EXPECT_TRUE(std::is_sorted(many->begin(), many->end(), hit_closer));
}

// Every metric, with and without int8 codes, with an odd length (the
// kernels' scalar tail) and a filter that keeps a third of the graph: the
// walk returns exactly the reference walk's hits, distances included.
TEST(HnswSearch, WalkMatchesThePlainReferenceWalk) {
  struct Case {
    uint8_t metric;
    Quantization quantization;
    size_t dims;
  };
  const Case cases[] = {
      {kMetricCosine, Quantization::None, 24},  {kMetricCosine, Quantization::Int8, 24},
      {kMetricDotProduct, Quantization::None, 13}, {kMetricL2, Quantization::None, 13},
      {kMetricL2, Quantization::Int8, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "metric " << int(c.metric) << " int8 "
                                    << (c.quantization == Quantization::Int8) << " dims " << c.dims);
    const auto data = testing::clustered(3000, c.dims, 11, 0.8f);
    const PagedGraph g = graph_of(data, c.quantization, c.metric);
    std::vector<uint32_t> thirds;
    for (uint32_t i = 0; i < 3000; i += 3) thirds.push_back(i);
    const deletion::DocBitmap allowed = bitmap_of(thirds);
    const auto queries = testing::clustered(40, c.dims, 12, 0.8f);
    for (size_t qi = 0; qi < queries.size(); ++qi) {
      const uint64_t ef = qi % 4 == 0 ? 10 : qi % 4 == 1 ? 40 : qi % 4 == 2 ? 100 : 300;
      const deletion::DocBitmap* filter = qi % 5 == 4 ? &allowed : nullptr;
      auto hits = search_allowed(g, queries[qi], 10, ef, filter);
      ASSERT_TRUE(hits.has_value());
      EXPECT_EQ(*hits, reference_search(g, queries[qi], 10, ef, filter)) << "query " << qi;
    }
  }
}

// A layer-0 list longer than a slot holds (another M, or a graph written
// otherwise) is kept whole with the node's upper lists: the walk reads it
// there as the others from their slots.
TEST(HnswSearch, ListsLongerThanASlotAreWalkedAsTheRest) {
  auto data = testing::clustered(2000, 16, 13);
  for (auto& v : data) ASSERT_TRUE(normalize_unit(v).has_value());
  PagedGraph g = graph_of(data, Quantization::None);
  const uint64_t slot_links = g.layer0.stride() - 1;

  // Every 20th node links to every other node: a hub is on every walk.
  const uint64_t owner = next_page_owner();
  for (uint32_t h = 0; h < 2000; h += 20) {
    Node hub = g.node(h);
    for (uint32_t i = 1; i < 2000; i += 2) hub.layers[0].push_back(i);
    ASSERT_GT(hub.layers[0].size(), slot_links);
    g.set_node(h, hub, owner);
    ASSERT_EQ(g.layer0.at(h)[0], PagedGraph::kLongList);
    ASSERT_EQ(g.node(h), hub);
  }
  EXPECT_GE(g.longest_list, 1000u);

  const auto queries = testing::clustered(20, 16, 14);
  for (size_t qi = 0; qi < queries.size(); ++qi) {
    auto hits = search_allowed(g, queries[qi], 10, 20 + 10 * qi, nullptr);
    ASSERT_TRUE(hits.has_value());
    EXPECT_EQ(*hits, reference_search(g, queries[qi], 10, 20 + 10 * qi, nullptr)) << "query " << qi;
  }
}

// With int8 codes, walked hits carry exact distances (and are ordered by
// them); scanned hits carry the approximation.
TEST(HnswSearch, Int8WalkRescoresExactlyAndTheScanDoesNot) {
  auto data = testing::clustered(1000, 16, 4);
  for (auto& v : data) ASSERT_TRUE(normalize_unit(v).has_value());
  const PagedGraph g = graph_of(data, Quantization::Int8);
  ASSERT_TRUE(g.int8.has_value());
  const QuantizedVectors codes = codes_of(g);
  std::vector<float> q = testing::clustered(1, 16, 99)[0];
  ASSERT_TRUE(normalize_unit(q).has_value());

  auto walked = search_allowed(g, q, 10, 64, nullptr);
  ASSERT_TRUE(walked.has_value());
  for (const Hit& h : *walked) EXPECT_EQ(h.distance, distance(g.vector(h.ordinal), q, kMetricCosine));
  EXPECT_TRUE(std::is_sorted(walked->begin(), walked->end(), hit_closer));

  const deletion::DocBitmap few = bitmap_of({1, 2, 3});
  auto scanned = search_allowed(g, q, 10, 64, &few);
  ASSERT_TRUE(scanned.has_value());
  ASSERT_EQ(scanned->size(), 3u);
  const PreparedQuery p = codes.prepare_query(q);
  for (const Hit& h : *scanned) EXPECT_EQ(h.distance, codes.approx_distance(h.ordinal, p));
}

TEST(HnswSearch, QueryIsScaledToUnitLengthUnderCosine) {
  auto data = testing::clustered(500, 8, 5);
  const PagedGraph g = graph_of(data, Quantization::None);
  std::vector<float> q = data[42];
  for (float& x : q) x *= 7.0f;
  auto hits = search_allowed(g, q, 1, 50, nullptr);
  ASSERT_TRUE(hits.has_value());
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].ordinal, 42u);
  EXPECT_NEAR((*hits)[0].distance, 0.0f, 1e-5f);
}

// Many searches at once on one graph each get their own tracker.
TEST(HnswSearch, ConcurrentSearchesAgree) {
  auto data = testing::clustered(2000, 8, 6);
  const PagedGraph g = graph_of(data, Quantization::None);
  auto expected = search_allowed(g, data[9], 10, 50, nullptr);
  ASSERT_TRUE(expected.has_value());
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto hits = search_allowed(g, data[9], 10, 50, nullptr);
        if (!hits.has_value() || *hits != *expected) ++mismatches;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace kest::vector
