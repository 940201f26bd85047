#include "vector/writer_graph/hnsw_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "core/worker_pool.h"
#include "support/whole_graph.h"
#include "vector_test_data.h"

namespace kest::vector {
namespace {

std::vector<float> basis(size_t dims, size_t i) {
  std::vector<float> v(dims, 0.0f);
  v[i] = 1.0f;
  return v;
}

std::vector<uint32_t> levels_of(const HnswBuilder& b, size_t from) {
  std::vector<uint32_t> out;
  for (size_t i = from; i < b.size(); ++i) out.push_back(b.node(i).level);
  return out;
}

TEST(HnswBuilder, FirstVectorIsTheEntryPointInBothForms) {
  for (std::optional<size_t> threads : {std::optional<size_t>(1), std::optional<size_t>(4)}) {
    HnswBuilder b(2, Quantization::None, kMetricCosine);
    ASSERT_TRUE(b.store_vector({1.0f, 0.0f}).has_value());
    b.connect_pending(threads);
    EXPECT_EQ(b.entry_word(), uint64_t{b.node(0).level});
    EXPECT_TRUE(b.linked(0));
    EXPECT_EQ(b.linked_count(), 1u);
    for (const auto& list : b.node(0).layers) EXPECT_TRUE(list.empty());
  }
}

TEST(HnswBuilder, StoreRefusesWhatItCannotNormaliseOrFit) {
  HnswBuilder b(2, Quantization::None, kMetricCosine);
  auto zero = b.store_vector({0.0f, 0.0f});
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().kind(), ErrorKind::InvalidQuery);
  EXPECT_EQ(zero.error().message(), kZeroVectorMessage);
  auto wrong = b.store_vector({1.0f, 0.0f, 0.0f});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind(), ErrorKind::InvalidValue);
  EXPECT_EQ(b.size(), 0u);
  ASSERT_TRUE(b.store_vector({3.0f, 4.0f}).has_value());
  EXPECT_FLOAT_EQ(b.vector(0)[0], 0.6f);
}

// Levels depend only on the seed: a fresh builder and one thawed from a
// frozen graph draw the same sequence.
TEST(HnswBuilder, LevelSequenceIsSeeded) {
  HnswBuilder fresh(1, Quantization::None, kMetricL2);
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(fresh.store_vector({float(i)}).has_value());
  const std::vector<uint32_t> levels = levels_of(fresh, 0);
  EXPECT_LE(*std::max_element(levels.begin(), levels.end()), 8u);
  EXPECT_GT(std::count_if(levels.begin(), levels.end(), [](uint32_t l) { return l > 0; }), 60);

  HnswBuilder thawed =
      testing::builder_of(testing::whole_graph(HnswBuilder(1, Quantization::None, kMetricL2)));
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(thawed.store_vector({float(i)}).has_value());
  EXPECT_EQ(levels_of(thawed, 0), levels);
}

TEST(HnswBuilder, HeuristicKeepsTiesAndRejectsShadowedCandidates) {
  // l2 on a line: base at 0 (ordinal 4), candidates at 1, 2 and -1.
  HnswBuilder b(1, Quantization::None, kMetricL2);
  for (float x : {1.0f, 2.0f, -1.0f, 1.5f, 0.0f}) ASSERT_TRUE(b.store_vector({x}).has_value());
  // Base distances as given. x=2 lies 1 from the chosen x=1 and 2 from the
  // base: rejected although the budget has room. x=-1 lies 2 from x=1: kept.
  EXPECT_EQ(b.select_neighbors_heuristic(4, {{0, 1.0f}, {1, 2.0f}, {2, 1.0f}}, 5),
            (std::vector<uint32_t>{0, 2}));
  // x=1 lies 0.5 from the chosen x=1.5: kept at base distance 0.5 (a tie),
  // rejected at 0.6.
  EXPECT_EQ(b.select_neighbors_heuristic(4, {{3, 0.5f}, {0, 0.5f}}, 5),
            (std::vector<uint32_t>{3, 0}));
  EXPECT_EQ(b.select_neighbors_heuristic(4, {{3, 0.5f}, {0, 0.6f}}, 5),
            (std::vector<uint32_t>{3}));
  EXPECT_EQ(b.select_neighbors_heuristic(4, {{0, 1.0f}, {2, 1.0f}}, 1),
            (std::vector<uint32_t>{0}));
}

// Copies of the base lie on a line of ordinals around it: the nearest copy
// below and the nearest above are chosen and hide the others, and no copy
// hides any other candidate (each is exactly as far from it as from base).
TEST(HnswBuilder, HeuristicChainsCopiesOfTheBase) {
  HnswBuilder b(1, Quantization::None, kMetricL2);
  for (float x : {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, -1.0f}) {
    ASSERT_TRUE(b.store_vector({x}).has_value());
  }
  EXPECT_EQ(b.select_neighbors_heuristic(
                2, {{0, 0.0f}, {4, 0.0f}, {5, 1.0f}, {1, 0.0f}, {6, 1.0f}, {3, 0.0f}}, 10),
            (std::vector<uint32_t>{1, 3, 5, 6}));
  // The first and last copies have one side each.
  EXPECT_EQ(b.select_neighbors_heuristic(0, {{4, 0.0f}, {2, 0.0f}, {1, 0.0f}}, 10),
            (std::vector<uint32_t>{1}));
  EXPECT_EQ(b.select_neighbors_heuristic(4, {{0, 0.0f}, {3, 0.0f}, {5, 1.0f}}, 10),
            (std::vector<uint32_t>{3, 5}));
}

// A hub at the origin with orthogonal unit vectors around it: every new
// vector links to the hub alone (the others are shadowed by it), so the hub
// takes one backlink per vector and its lists are pruned once they pass the
// budget, 2M on layer 0 and M above, dropping the latest backlinks.
TEST(HnswBuilder, PrunesAtThe33rdAnd17thBacklink) {
  const size_t dims = 600;
  HnswIndex seed;
  seed.vectors.assign(dims, 0.0f);
  seed.nodes = {Node{{{}, {}}, 1}};
  seed.entry_point = 0;
  seed.max_level = 1;
  seed.dims = dims;
  seed.metric = kMetricL2;
  HnswBuilder b = testing::builder_of(seed);
  for (size_t i = 0; i < dims; ++i) ASSERT_TRUE(b.store_vector(basis(dims, i)).has_value());
  b.connect_pending(1);

  std::vector<uint32_t> first32, first16_upper;
  for (uint32_t i = 1; i < b.size(); ++i) {
    EXPECT_LE(b.node(i).layers[0].size(), 32u);
    if (first32.size() < 32) first32.push_back(i);
    if (b.node(i).level >= 1 && first16_upper.size() < 16) first16_upper.push_back(i);
  }
  ASSERT_EQ(first16_upper.size(), 16u);  // enough level-1 vectors for the test to mean something
  EXPECT_EQ(b.node(0).layers[0], first32);
  EXPECT_EQ(b.node(0).layers[1], first16_upper);
  EXPECT_EQ(b.node(1).layers[0], (std::vector<uint32_t>{0}));
}

TEST(HnswBuilder, ConnectPendingTwiceLinksNothingNew) {
  HnswBuilder b(8, Quantization::None, kMetricCosine);
  for (auto& v : testing::clustered(300, 8, 3)) ASSERT_TRUE(b.store_vector(v).has_value());
  b.connect_pending(1);
  const HnswIndex first = testing::whole_graph(b);
  b.connect_pending(1);
  const HnswIndex second = testing::whole_graph(b);
  EXPECT_EQ(first.nodes, second.nodes);
  EXPECT_EQ(b.linked_count(), 300u);
}

TEST(HnswBuilder, ListsStayWithinBudgetAndInRange) {
  HnswBuilder b(8, Quantization::None, kMetricCosine);
  for (auto& v : testing::clustered(3000, 8, 4)) ASSERT_TRUE(b.store_vector(v).has_value());
  b.connect_pending(4);
  for (uint64_t i = 0; i < b.size(); ++i) {
    const Node& n = b.node(i);
    ASSERT_EQ(n.layers.size(), n.level + 1);
    for (size_t l = 0; l < n.layers.size(); ++l) {
      EXPECT_LE(n.layers[l].size(), l == 0 ? 32u : 16u);
      for (uint32_t x : n.layers[l]) EXPECT_LT(x, b.size());
    }
    EXPECT_TRUE(b.linked(i));
  }
}

// A loaded graph may list more layer-0 neighbours than its budget (a blob
// of another M, or a damaged one): thawing keeps the long list whole, and
// the next backlink it takes prunes it back within the budget.
TEST(HnswBuilder, ThawKeepsListsLongerThanTheBudget) {
  HnswIndex seed;
  seed.dims = 1;
  seed.m = 2;  // layer-0 budget 4
  seed.metric = kMetricL2;
  for (int i = 0; i < 7; ++i) seed.vectors.push_back(float(i));
  seed.nodes.push_back(Node{{{1, 2, 3, 4, 5, 6}}, 0});
  for (int i = 1; i < 7; ++i) seed.nodes.push_back(Node{{{0}}, 0});
  seed.entry_point = 0;
  const std::vector<Node> before = seed.nodes;
  HnswBuilder b = testing::builder_of(seed);
  for (uint32_t i = 0; i < before.size(); ++i) EXPECT_EQ(b.node(i), before[i]) << i;

  // 0.5 links to 0 and 1 (the rest lie behind 1), so the hub takes a 7th.
  ASSERT_TRUE(b.store_vector({0.5f}).has_value());
  b.connect_pending(1);
  EXPECT_LE(b.node(0).layers[0].size(), 4u);
  EXPECT_EQ(b.node(1).layers[0], (std::vector<uint32_t>{0, 7}));
  const HnswIndex frozen = testing::whole_graph(b);
  for (uint32_t i = 0; i < frozen.count(); ++i) EXPECT_EQ(frozen.nodes[i], b.node(i)) << i;
}

TEST(HnswBuilder, FreezeAndThaw) {
  HnswBuilder empty(4, Quantization::Int8, kMetricCosine);
  const HnswIndex frozen_empty = testing::whole_graph(empty);
  EXPECT_FALSE(frozen_empty.codes.has_value());
  EXPECT_FALSE(frozen_empty.entry_point.has_value());
  EXPECT_EQ(testing::builder_of(testing::whole_graph(empty)).entry_word(),
            HnswBuilder::kEmptyEntry);

  HnswBuilder b(4, Quantization::Int8, kMetricCosine);
  for (auto& v : testing::clustered(100, 4, 5)) ASSERT_TRUE(b.store_vector(v).has_value());
  b.connect_pending(1);
  const HnswIndex frozen = testing::whole_graph(b);
  ASSERT_TRUE(frozen.codes.has_value());
  EXPECT_EQ(frozen.codes->count, 100u);
  HnswBuilder thawed = testing::builder_of(testing::whole_graph(b));
  EXPECT_EQ(thawed.entry_word(), b.entry_word());
  EXPECT_EQ(thawed.linked_count(), 100u);
  EXPECT_EQ(testing::whole_graph(thawed).nodes, frozen.nodes);
}

// Pending vectors are withdrawn whole, and freezing the linked prefix never
// shows them.
TEST(HnswBuilder, DiscardPendingAndLinkedPrefix) {
  HnswBuilder b(4, Quantization::None, kMetricCosine);
  auto data = testing::clustered(130, 4, 6);
  for (size_t i = 0; i < 70; ++i) ASSERT_TRUE(b.store_vector(data[i]).has_value());
  b.connect_pending(1);
  const HnswIndex linked = testing::whole_graph(b);
  for (size_t i = 70; i < 130; ++i) ASSERT_TRUE(b.store_vector(data[i]).has_value());
  EXPECT_EQ(testing::whole_graph(b, true).nodes, linked.nodes);
  EXPECT_EQ(testing::whole_graph(b, true).vectors, linked.vectors);
  b.discard_pending();
  EXPECT_EQ(b.size(), 70u);
  EXPECT_EQ(testing::whole_graph(b).nodes, linked.nodes);
  ASSERT_TRUE(b.store_vector(data[100]).has_value());
  b.connect_pending(1);
  EXPECT_EQ(b.size(), 71u);
  EXPECT_TRUE(b.linked(70));
}

// The ordinals reached from the entry point along layer-0 links.
std::set<uint32_t> reachable(const HnswBuilder& b) {
  std::set<uint32_t> seen;
  if (b.entry_word() >> 32 == 0xFFFFFFFFu) return seen;
  std::vector<uint32_t> todo{static_cast<uint32_t>(b.entry_word() >> 32)};
  seen.insert(todo.back());
  while (!todo.empty()) {
    const uint32_t n = todo.back();
    todo.pop_back();
    const Node node = b.node(n);
    for (uint32_t x : node.layers[0]) {
      if (seen.insert(x).second) todo.push_back(x);
    }
  }
  return seen;
}

// Holds chosen insertions of a parallel batch once they have chosen their
// neighbours, before they link, until `others` other insertions have chosen
// their own: as if their threads had been preempted meanwhile.
class HoldInsertions {
 public:
  HoldInsertions(std::set<uint32_t> held, size_t others)
      : held_(std::move(held)), others_(others) {}

  void operator()(uint32_t q) {
    std::unique_lock<std::mutex> lock(mu_);
    if (held_.count(q) == 0) {
      if (++passed_ == others_) released_.notify_all();
      return;
    }
    // Bounded, so that a pool that cannot run the others never hangs.
    released_.wait_for(lock, std::chrono::seconds(30), [this] { return passed_ >= others_; });
  }

 private:
  std::set<uint32_t> held_;
  size_t others_;
  size_t passed_ = 0;
  std::mutex mu_;
  std::condition_variable released_;
};

// An insertion held up while much of its batch links has searched a graph
// far smaller than the one its links land in: its few backlinks reach lists
// the others have filled, where the rest of the batch prunes them away, and
// no other insertion has seen it to link to it. It must still end up
// reachable, whatever the batch holds and wherever it starts.
TEST(HnswBuilder, InsertionsHeldUpInAParallelBatchStayReachable) {
  constexpr size_t kHeld = 3;
  if (pool::num_threads() <= kHeld) GTEST_SKIP() << "needs more workers than held insertions";
  const std::vector<float> copy(8, 1.0f);
  struct Case {
    const char* what;
    size_t linked_before;  // vectors linked in a batch of their own first
    size_t copies_at;      // where a run of 300 copies starts, or SIZE_MAX
  };
  const Case cases[] = {
      {"first batch", 0, SIZE_MAX},
      {"first batch, starting with a run of copies", 0, 0},
      {"second batch, a run of copies across the two", 900, 800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto data = testing::clustered(1000, 8, 21);
    if (c.copies_at != SIZE_MAX) {
      data.insert(data.begin() + static_cast<ptrdiff_t>(c.copies_at), 300, copy);
    }
    HnswBuilder b(8, Quantization::None, kMetricL2);
    for (size_t i = 0; i < c.linked_before; ++i) ASSERT_TRUE(b.store_vector(data[i]).has_value());
    b.connect_pending(1);
    for (size_t i = c.linked_before; i < data.size(); ++i) {
      ASSERT_TRUE(b.store_vector(data[i]).has_value());
    }
    // The first insertions that are not copies of one met before in the
    // batch (those are linked apart): the batch's entry point aside, when
    // the graph is empty, the first few that search it.
    std::set<uint32_t> held;
    size_t parallel = 0;
    for (size_t i = c.linked_before; i < data.size(); ++i) {
      const bool later_copy = i > c.linked_before && data[i] == copy && data[i - 1] == copy;
      if (later_copy) continue;
      ++parallel;
      if (i > 0 && held.size() < kHeld) held.insert(static_cast<uint32_t>(i));
    }
    // Released with three quarters of the batch still to link after them.
    auto hold = std::make_shared<HoldInsertions>(held, (parallel - kHeld - 1) / 4);
    b.test_set_before_links([hold](uint32_t q) { (*hold)(q); });
    b.connect_pending(4);

    const std::set<uint32_t> reached = reachable(b);
    EXPECT_EQ(reached.size(), b.size());
    for (uint32_t q : held) EXPECT_EQ(reached.count(q), 1u) << q;
  }
}

// Waits (bounded, so that a pool that cannot run the others never hangs)
// until `ready` holds, polling: the insertions it waits for run on other
// threads of the batch and tell nobody when they end.
template <typename Ready>
void wait_until(Ready ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ready() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A late insertion linked again at the end of its batch merges its fresh
// neighbours into the links it has. The links it has include backlinks of
// nodes that chose it while it was the only one near them; one of those may
// be the sole way into such a node, so it must survive the merge even where
// the fresh neighbours shadow it. Here q is held until the batch has grown
// past twice what q saw (so it is linked again), then x and y, which see q
// but not each other, each choose q alone; q's fresh neighbours then put y
// between q and x, and x is reached only through q's link to it.
TEST(HnswBuilder, InsertionLinkedAgainKeepsTheLinksOthersAreReachedBy) {
  const size_t workers = pool::num_threads();
  if (workers < 2) GTEST_SKIP() << "needs a worker beside the calling thread";
  HnswBuilder b(2, Quantization::None, kMetricL2);
  ASSERT_TRUE(b.store_vector({0, 0}).has_value());  // the entry point, linked alone
  b.connect_pending(1);
  const uint32_t q = 1;
  ASSERT_TRUE(b.store_vector({10, 0}).has_value());
  // Far from q, x and y, so that their choices never take these.
  const auto far = [&](size_t i) {
    return b.store_vector({-10.0f - static_cast<float>(i), i % 2 ? 1.0f : -1.0f});
  };
  // Fillers end while q is held, so that q ends after the batch has more
  // than doubled what it saw; blockers then keep every other thread busy
  // until q is linked, so that x and y search a graph holding it.
  constexpr size_t kFillers = 4;
  std::vector<uint32_t> fillers, blockers;
  for (size_t i = 0; i < kFillers; ++i) {
    fillers.push_back(static_cast<uint32_t>(b.size()));
    ASSERT_TRUE(far(i).has_value());
  }
  for (size_t i = 0; i <= workers; ++i) {
    blockers.push_back(static_cast<uint32_t>(b.size()));
    ASSERT_TRUE(far(kFillers + i).has_value());
  }
  const auto x = static_cast<uint32_t>(b.size());
  ASSERT_TRUE(b.store_vector({12, 0}).has_value());
  const auto y = static_cast<uint32_t>(b.size());
  ASSERT_TRUE(b.store_vector({11, 0.9f}).has_value());

  std::atomic<bool> x_chose{false}, y_chose{false};
  b.test_set_before_links([&](uint32_t n) {
    if (n == q) {
      wait_until([&] {
        return std::all_of(fillers.begin(), fillers.end(), [&](uint32_t f) { return b.linked(f); });
      });
    } else if (std::count(blockers.begin(), blockers.end(), n) == 1) {
      wait_until([&] { return b.linked(q); });
    } else if (n == x || n == y) {
      // Neither links before the other has chosen: they never see each other.
      (n == x ? x_chose : y_chose).store(true);
      wait_until([&] { return x_chose.load() && y_chose.load(); });
    }
  });
  b.connect_pending(workers);
  b.test_set_before_links(nullptr);

  for (uint32_t n : {x, y}) EXPECT_EQ(b.node(n).layers[0], std::vector<uint32_t>{q}) << n;
  const std::set<uint32_t> reached = reachable(b);
  EXPECT_EQ(reached.size(), b.size());
  EXPECT_EQ(reached.count(x), 1u);
}

double recall_at_10(const PagedGraph& graph, const std::vector<std::vector<float>>& data,
                    const std::vector<std::vector<float>>& queries) {
  size_t found = 0, wanted = 0;
  for (const auto& raw : queries) {
    std::vector<float> q = raw;
    EXPECT_TRUE(normalize_unit(q).has_value());
    const auto exact = testing::exact_neighbours(data, q, 10, kMetricCosine);
    auto hits = graph.search(q, 10, 100, nullptr, graph.count());
    EXPECT_TRUE(hits.has_value());
    std::set<uint32_t> got;
    for (const Hit& h : *hits) got.insert(h.ordinal);
    for (uint32_t e : exact) found += got.count(e);
    wanted += exact.size();
  }
  return double(found) / double(wanted);
}

// Both linking forms build a graph whose searches find at least 95% of the
// exact 10 nearest neighbours.
TEST(HnswBuilder, RecallOfSequentialAndParallelBuilds) {
  const size_t n = 20000, dims = 24;
  auto data = testing::clustered(n + 200, dims, 11, 1.0f);
  const std::vector<std::vector<float>> queries(data.end() - 200, data.end());
  data.resize(n);
  for (auto& v : data) ASSERT_TRUE(normalize_unit(v).has_value());
  for (std::optional<size_t> threads : {std::optional<size_t>(1), std::optional<size_t>(4)}) {
    HnswBuilder b(dims, Quantization::None, kMetricCosine);
    for (const auto& v : data) ASSERT_TRUE(b.store_vector(v).has_value());
    b.connect_pending(threads);
    const double recall = recall_at_10(b.to_paged(), data, queries);
    EXPECT_GE(recall, 0.95) << "threads " << *threads;
  }
}

}  // namespace
}  // namespace kest::vector
