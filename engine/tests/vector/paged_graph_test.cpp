// The paged graph searches as the whole graph does (same hits, same
// distances, at every ef, float and int8, with and without vectors left
// out), and the pieces its states share: rows and pages that two states
// made from one never write into each other's.

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "support/whole_graph.h"
#include "vector/writer_graph/hnsw_builder.h"
#include "vector/kernels/chunked_rows.h"
#include "vector/kernels/cow_pages.h"
#include "vector/read/paged_graph.h"
#include "vector/read/vector_views.h"
#include "vector/vector_test_data.h"

namespace kest::vector {
namespace {

std::vector<float> row_of(float x, uint64_t width) { return std::vector<float>(width, x); }

TEST(ChunkedRows, StoresSharingAPrefixNeverSeeEachOthersRows) {
  // Rows past the first chunk's first doublings, and past one full chunk
  // (a full chunk of 3-float rows holds 2^17 rows).
  for (const uint64_t shared : {uint64_t{0}, uint64_t{5}, uint64_t{64}, uint64_t{100},
                                uint64_t{131072}, uint64_t{131082}}) {
    SCOPED_TRACE(shared);
    ChunkedRows<float> a(3);
    for (uint64_t i = 0; i < shared; ++i) a.append(row_of(static_cast<float>(i), 3).data());
    ChunkedRows<float> b = a.prefix(shared);
    ChunkedRows<float> c = a.prefix(shared / 2);
    for (uint64_t i = 0; i < 70; ++i) {
      a.append(row_of(1e6f + static_cast<float>(i), 3).data());
      b.append(row_of(2e6f + static_cast<float>(i), 3).data());
      c.append(row_of(3e6f + static_cast<float>(i), 3).data());
    }
    for (uint64_t i = 0; i < shared; ++i) {
      ASSERT_EQ(a.row(i)[2], static_cast<float>(i));
      ASSERT_EQ(b.row(i)[0], static_cast<float>(i));
    }
    for (uint64_t i = 0; i < 70; ++i) {
      ASSERT_EQ(a.row(shared + i)[1], 1e6f + static_cast<float>(i));
      ASSERT_EQ(b.row(shared + i)[1], 2e6f + static_cast<float>(i));
      ASSERT_EQ(c.row(shared / 2 + i)[1], 3e6f + static_cast<float>(i));
    }
    // The rows of full chunks stay shared (a store that could not write in
    // place copied the last chunk only).
    if (shared >= 131072) {
      EXPECT_TRUE(a.shares_row(b, 0));
    }
    // Cut back and written again: the rows the others read stay as they were.
    a.truncate(shared / 2);
    a.append(row_of(-1.0f, 3).data());
    if (shared > 0) {
      EXPECT_EQ(b.row(shared / 2)[0], static_cast<float>(shared / 2));
    }
    EXPECT_EQ(c.row(shared / 2)[0], 3e6f);
    EXPECT_EQ(a.row(shared / 2)[0], -1.0f);
  }
}

TEST(CowPages, AWriteCopiesOnlyItsPageAndNeverChangesAnEarlierState) {
  CowPages<uint32_t> first(3, 2);  // 4 items of 3 words a page
  const uint64_t owner = next_page_owner();
  first.grow(10, owner);
  for (uint64_t i = 0; i < 10; ++i) first.write(i, owner)[0] = static_cast<uint32_t>(i);
  CowPages<uint32_t> second = first;
  const uint64_t other = next_page_owner();
  second.write(5, other)[0] = 500;
  second.grow(13, other);  // the last page, shared, is copied before it grows
  second.write(12, other)[2] = 7;
  EXPECT_EQ(first.at(5)[0], 5u);
  EXPECT_EQ(second.at(5)[0], 500u);
  EXPECT_FALSE(first.shares_item(second, 5));
  EXPECT_FALSE(first.shares_item(second, 4));  // 4 shares 5's page
  EXPECT_TRUE(first.shares_item(second, 0));
  EXPECT_FALSE(first.shares_item(second, 9));
  EXPECT_EQ(first.size(), 10u);
  EXPECT_EQ(second.at(9)[0], 9u);
  EXPECT_EQ(second.at(11)[0], 0u);
}

// A graph of n clustered vectors, built one batch at a time.
testing::WholeGraph graph_of(uint64_t n, uint64_t dims, Quantization q, uint8_t metric,
                             uint32_t seed) {
  HnswBuilder b(dims, q, metric, HnswParams{8, 60});
  for (const std::vector<float>& v : testing::clustered(n, dims, seed)) {
    EXPECT_TRUE(b.store_vector(v).has_value());
  }
  b.connect_pending(1);
  return testing::whole_graph(b);
}

TEST(PagedGraph, SearchesExactlyAsTheWholeGraph) {
  struct Case {
    Quantization q;
    uint8_t metric;
    double blocked_share;
  };
  const Case cases[] = {
      {Quantization::None, kMetricCosine, 0.0},  {Quantization::Int8, kMetricCosine, 0.0},
      {Quantization::None, kMetricCosine, 0.3},  {Quantization::Int8, kMetricCosine, 0.3},
      {Quantization::None, kMetricCosine, 0.995}, {Quantization::None, kMetricDotProduct, 0.1},
      {Quantization::Int8, kMetricL2, 0.1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.q) << " metric " << int(c.metric) << " blocked "
                                      << c.blocked_share);
    const testing::WholeGraph whole = graph_of(700, 12, c.q, c.metric, 3);
    const PagedGraph paged = PagedGraph::from_index(whole);
    std::mt19937 rng(11);
    deletion::DocBitmap blocked, allowed;
    for (uint32_t i = 0; i < whole.count(); ++i) {
      (std::uniform_real_distribution<double>(0, 1)(rng) < c.blocked_share ? blocked : allowed).add(i);
    }
    const bool filtered = c.blocked_share > 0;
    for (const std::vector<float>& query : testing::clustered(20, 12, 9)) {
      for (const uint64_t ef : {uint64_t{1}, uint64_t{10}, uint64_t{40}, uint64_t{200}}) {
        const auto want = whole.search_filtered(query, 10, ef, filtered ? &allowed : nullptr);
        const auto got = paged.search(query, 10, ef, filtered ? &blocked : nullptr,
                                      allowed.cardinality());
        ASSERT_TRUE(want.has_value() && got.has_value());
        ASSERT_EQ(*want, *got) << "ef " << ef;
      }
    }
  }
}

// The writer's builder and the frozen graphs of its commits hold one copy of
// the layer-0 lists: a frozen graph takes the builder's pages, a builder
// thawed from a frozen graph takes its pages, and either copies a page before
// writing into it, so linking more (one by one or in parallel) never changes
// a frozen graph, and a builder on shared pages links as one on its own.
TEST(PagedGraph, BuildersAndTheirFrozenGraphsShareListsAndNeverSeeEachOthersWrites) {
  for (const size_t threads : {size_t{1}, size_t{4}}) {
    SCOPED_TRACE(threads);
    const std::vector<std::vector<float>> data = testing::clustered(900, 12, 5);
    HnswBuilder b(12, Quantization::Int8, kMetricCosine, HnswParams{8, 60});
    for (size_t i = 0; i < 300; ++i) ASSERT_TRUE(b.store_vector(data[i]).has_value());
    b.connect_pending(threads);
    ASSERT_TRUE(b.store_vector(data[300]).has_value());  // pending: not in the frozen graph
    const PagedGraph frozen = b.to_paged();
    ASSERT_EQ(frozen.count(), 300u);
    ASSERT_TRUE(b.shares_lists());
    EXPECT_TRUE(frozen.layer0.shares_item(*b.linked_lists(), 0));
    // As the graph made from the whole form: lists, entry, codes.
    const PagedGraph made = PagedGraph::from_index(testing::whole_graph(b, true));
    ASSERT_EQ(frozen.entry_point, made.entry_point);
    ASSERT_EQ(frozen.max_level, made.max_level);
    ASSERT_EQ(frozen.longest_list, made.longest_list);
    std::vector<Node> want;
    for (uint64_t i = 0; i < 300; ++i) {
      want.push_back(frozen.node(i));
      ASSERT_EQ(want.back(), made.node(i)) << i;
      ASSERT_EQ(frozen.vector(i)[0], made.vector(i)[0]);
    }
    ASSERT_TRUE(frozen.int8 && made.int8);
    EXPECT_EQ(frozen.int8->scales, made.int8->scales);
    for (const std::vector<float>& q : testing::clustered(5, 12, 8)) {
      ASSERT_EQ(*frozen.search(q, 10, 40, nullptr, 300), *made.search(q, 10, 40, nullptr, 300));
    }
    HnswBuilder reference = testing::builder_of(testing::whole_graph(b, true));
    for (size_t i = 301; i < 600; ++i) ASSERT_TRUE(b.store_vector(data[i]).has_value());
    b.connect_pending(threads);
    for (uint64_t i = 0; i < 300; ++i) ASSERT_EQ(frozen.node(i), want[i]) << i;

    HnswBuilder thawed = HnswBuilder::from_paged(frozen);
    EXPECT_TRUE(thawed.linked_lists()->shares_item(frozen.layer0, 0));
    for (size_t i = 600; i < 900; ++i) {
      ASSERT_TRUE(thawed.store_vector(data[i]).has_value());
      ASSERT_TRUE(reference.store_vector(data[i]).has_value());
    }
    thawed.connect_pending(1);
    reference.connect_pending(1);
    for (uint64_t i = 0; i < 300; ++i) ASSERT_EQ(frozen.node(i), want[i]) << i;
    ASSERT_EQ(thawed.entry_word(), reference.entry_word());
    for (uint64_t i = 0; i < thawed.size(); ++i) ASSERT_EQ(thawed.node(i), reference.node(i)) << i;
  }
}

// Between two commits the builder writes in place the pages no published
// graph holds any more (and copies the others), while still telling each
// node's lists as they were at the last commit (what a delta's edits are
// told against), whether its page was copied or written over.
TEST(PagedGraph, PagesNoGraphHoldsAreWrittenInPlaceAndTheCommittedListsStayKnown) {
  for (const bool held : {false, true}) {
    for (const size_t threads : {size_t{1}, size_t{4}}) {
      SCOPED_TRACE(::testing::Message() << "held " << held << " threads " << threads);
      const std::vector<std::vector<float>> data = testing::clustered(900, 12, 7);
      HnswBuilder b(12, Quantization::None, kMetricCosine, HnswParams{8, 60});
      for (size_t i = 0; i < 600; ++i) ASSERT_TRUE(b.store_vector(data[i]).has_value());
      b.connect_pending(threads);
      b.clear_touched();
      std::optional<CowPages<uint32_t>> published = b.linked_lists();
      ASSERT_TRUE(published.has_value());
      std::vector<Node> committed;
      std::vector<const uint32_t*> where;
      for (uint64_t i = 0; i < 600; ++i) {
        committed.push_back(b.node(i));
        where.push_back(published->at(i));
      }
      if (!held) published.reset();
      for (size_t i = 600; i < 900; ++i) ASSERT_TRUE(b.store_vector(data[i]).has_value());
      b.connect_pending(threads);
      const std::vector<uint32_t> touched = b.touched_below(600);
      ASSERT_GT(touched.size(), 100u);
      const CowPages<uint32_t> now = *b.linked_lists();
      size_t in_place = 0, changed = 0;
      for (uint32_t i : touched) {
        if (now.at(i) == where[i]) ++in_place;
        if (b.node(i) != committed[i]) ++changed;
      }
      EXPECT_GT(changed, 100u);
      if (held) {
        EXPECT_EQ(in_place, 0u);
        for (uint64_t i = 0; i < 600; ++i) {
          const uint32_t* slot = published->at(i);
          ASSERT_EQ(std::vector<uint32_t>(slot + 1, slot + 1 + slot[0]), committed[i].layers[0]);
        }
      } else {
        EXPECT_EQ(in_place, touched.size());
      }
      for (uint32_t i = 0; i < 600; ++i) {
        const std::optional<Node> prior = b.prior_lists(i);
        ASSERT_TRUE(prior.has_value());
        ASSERT_EQ(*prior, committed[i]) << i;
      }
      EXPECT_FALSE(b.prior_lists(600).has_value());
    }
  }
}

// A writer that publishes frozen graphs, then adds and links as its commits
// do (the lists of the commit before kept for the next delta), while readers
// take the published graphs, search them and drop them: a page whose last
// reader dropped it is written in place, and that write must be ordered
// after the reader's reads (ThreadSanitizer builds report it otherwise).
// The readers drop outside the lock that hands the graphs over, as
// snapshots do, so nothing but the page's count orders the two.
TEST(PagedGraph, PagesTheLastReaderDroppedAreWrittenAfterItsReads) {
  constexpr uint64_t kDims = 8;
  constexpr size_t kReaders = 3;
  const std::vector<std::vector<float>> data = testing::clustered(1400, kDims, 21);
  HnswBuilder b(kDims, Quantization::None, kMetricCosine, HnswParams{4, 16});
  for (size_t i = 0; i < 400; ++i) ASSERT_TRUE(b.store_vector(data[i]).has_value());
  b.connect_pending(1);

  std::mutex mu;
  std::condition_variable published;
  std::shared_ptr<const PagedGraph> slot;
  bool done = false;
  std::vector<std::thread> readers;
  for (size_t r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      const std::vector<std::vector<float>> queries =
          testing::clustered(4, kDims, static_cast<uint32_t>(30 + r));
      for (size_t n = 0;; ++n) {
        std::shared_ptr<const PagedGraph> state;
        {
          std::unique_lock lock(mu);
          published.wait(lock, [&] { return slot != nullptr || done; });
          if (!slot) return;
          state = std::move(slot);
        }
        const std::vector<float>& q = queries[n % queries.size()];
        EXPECT_TRUE(state->search(q, 5, 20, nullptr, state->count()).has_value());
      }
    });
  }
  for (size_t next = 400; next < data.size(); next += 5) {
    {
      std::lock_guard lock(mu);
      slot = std::make_shared<const PagedGraph>(b.to_paged());
    }
    published.notify_one();
    b.clear_touched();
    for (size_t i = next; i < next + 5; ++i) ASSERT_TRUE(b.store_vector(data[i]).has_value());
    b.connect_pending(1);
  }
  {
    std::lock_guard lock(mu);
    done = true;
  }
  published.notify_all();
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(b.linked_count(), data.size());
}

// The cache's latest state is that of the newest commit, whatever order the
// states were kept in (a snapshot of an older commit may load after a newer
// one was kept).
TEST(VectorCache, LatestIsTheNewestCommitsState) {
  VectorCache cache;
  const FieldId field(3);
  const auto state = [](uint64_t checksum) {
    auto s = std::make_shared<LoadedField>();
    s->at.checksum = checksum;
    return std::shared_ptr<const LoadedField>(std::move(s));
  };
  EXPECT_EQ(cache.latest(field), nullptr);
  const auto newer = state(2), older = state(1), newest = state(3);
  cache.keep(field, newer, 7);
  cache.keep(field, older, 5);
  EXPECT_EQ(cache.latest(field), newer);
  EXPECT_EQ(cache.states(field).front(), older);
  cache.keep(field, newest, 8);
  EXPECT_EQ(cache.latest(field), newest);
  EXPECT_EQ(cache.find(field, 1), older);
}

}  // namespace
}  // namespace kest::vector
