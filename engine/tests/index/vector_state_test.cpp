// A snapshot's first knn after a commit takes a state made from an earlier
// one instead of reading the field's chain: the writer's own commit in this
// process makes it from the state of the commit before, and another
// process's blobs are applied to the latest state this process loaded. An
// older snapshot's first knn may come after a newer one's, and must not take
// the newer state for its own (a write may have replaced the chain's last
// delta, leaving a chain of the same length). Over random writes, merges,
// compactions and reopenings, each such state must equal the one read from
// the chain whole: vectors, lists, codes, owners, tombstones and the vectors
// a snapshot blocks.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <atomic>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "index/index.h"
#include "index/index_test_util.h"
#include "search/segment_store.h"
#include "support/test_support.h"
#include "vector/read/vector_views.h"

namespace kest::index {
namespace {

using testing::doc;
using vector::LoadedField;

constexpr uint64_t kDims = 6;
constexpr std::string_view kBody =
    R"({"mappings":{"properties":{"v":{"type":"dense_vector","dims":6},)"
    R"("q":{"type":"dense_vector","dims":6,"quantization":"none"},"n":{"type":"long"}}}})";

std::string vector_text(std::mt19937& rng, double spread) {
  std::uniform_real_distribution<double> x(-spread, spread);
  std::string out = "[";
  for (uint64_t i = 0; i < kDims; ++i) out += (i ? "," : "") + std::to_string(x(rng) + 0.01);
  return out + "]";
}

// Equal, field by field: what a search reads and what the next state is
// made from.
void expect_same(const LoadedField& a, const LoadedField& b, const std::string& where) {
  SCOPED_TRACE(where);
  ASSERT_EQ(a.count(), b.count());
  ASSERT_EQ(a.graph.count(), b.graph.count());
  EXPECT_EQ(a.at, b.at);
  EXPECT_EQ(a.standalone, b.standalone);
  EXPECT_EQ(a.graph.dims, b.graph.dims);
  EXPECT_EQ(a.graph.entry_point, b.graph.entry_point);
  EXPECT_EQ(a.graph.max_level, b.graph.max_level);
  EXPECT_EQ(a.graph.quantization, b.graph.quantization);
  for (uint64_t i = 0; i < a.count(); ++i) {
    ASSERT_EQ(std::memcmp(a.graph.vectors.row(i), b.graph.vectors.row(i), kDims * 4), 0) << i;
    ASSERT_EQ(a.graph.node(i), b.graph.node(i)) << i;
    ASSERT_EQ(a.owner_of(i), b.owner_of(i)) << i;
  }
  EXPECT_EQ(*a.tombstones, *b.tombstones);
  ASSERT_EQ(a.owners.size(), b.owners.size());
  for (const auto& [segment, list] : a.owners) {
    const auto it = b.owners.find(segment);
    ASSERT_NE(it, b.owners.end()) << segment.value;
    EXPECT_EQ(*list, *it->second) << segment.value;
  }
  ASSERT_EQ(a.graph.int8.has_value(), b.graph.int8.has_value());
  if (a.graph.int8) {
    const auto& x = *a.graph.int8;
    const auto& y = *b.graph.int8;
    EXPECT_EQ(x.mins, y.mins);
    EXPECT_EQ(x.maxs, y.maxs);
    EXPECT_EQ(x.scales, y.scales);
    ASSERT_EQ(x.codes.size(), y.codes.size());
    for (uint64_t i = 0; i < x.codes.size(); ++i) {
      ASSERT_EQ(std::memcmp(x.codes.row(i), y.codes.row(i), kDims), 0) << i;
      ASSERT_EQ(*x.norms.row(i), *y.norms.row(i)) << i;
    }
  }
}

void expect_same_blocked(const LoadedField& a, const LoadedField& b,
                         const vector::SnapshotOwners& owners) {
  uint64_t na = 0, nb = 0;
  const auto x = a.blocked(owners, na);
  const auto y = b.blocked(owners, nb);
  EXPECT_EQ(na, nb);
  EXPECT_EQ(x == nullptr, y == nullptr);
  if (x && y) {
    EXPECT_EQ(*x, *y);
  }
}

struct Scenario {
  std::mt19937 rng;
  std::string path;
  std::unique_ptr<Index> index;
  std::vector<std::string> ids;
  uint64_t next = 0;
  // Per field: the states read whole after earlier steps, newest last.
  std::map<FieldId, std::deque<std::shared_ptr<const LoadedField>>> history;
  std::map<FieldId, std::shared_ptr<const LoadedField>> previous;
  // Snapshots of earlier steps, newest last, with their states read whole.
  struct Older {
    std::shared_ptr<const ReaderSnapshot> snapshot;
    std::map<FieldId, std::shared_ptr<const LoadedField>> whole;
  };
  std::deque<Older> older;
  uint64_t shared_with_previous = 0;
  uint64_t extended = 0;
  uint64_t older_extended = 0;
  uint64_t checks = 0;

  std::string random_id() { return ids[std::uniform_int_distribution<size_t>(0, ids.size() - 1)(rng)]; }

  json::Value new_doc(bool with_vector) {
    const std::string id = "d" + std::to_string(next++);
    ids.push_back(id);
    std::string body = R"({"_id":")" + id + R"(","n":)" + std::to_string(next);
    if (with_vector) {
      body += R"(,"v":)" + vector_text(rng, 1.0) + R"(,"q":)" + vector_text(rng, 1.0);
    }
    return doc(body + "}");
  }

  void step() {
    const int op = std::uniform_int_distribution<int>(0, 19)(rng);
    if (op < 6 || ids.size() < 4) {
      std::vector<json::Value> docs;
      const int n = std::uniform_int_distribution<int>(1, op == 0 ? 40 : 3)(rng);
      for (int i = 0; i < n; ++i) docs.push_back(new_doc(rng() % 5 != 0));
      ASSERT_TRUE(index->bulk(docs).has_value());
    } else if (op < 10) {
      // Now and then a vector outside every range so far: int8 ranges widen.
      const double spread = op == 9 ? 4.0 : 1.0;
      const std::string partial = R"({"v":)" + vector_text(rng, spread) + R"(,"q":)" +
                                  vector_text(rng, spread) + "}";
      ASSERT_TRUE(index->update(random_id(), doc(partial)).has_value());
    } else if (op < 13) {
      ASSERT_TRUE(index->delete_by_id(random_id()).has_value());
    } else if (op == 13) {
      ASSERT_TRUE(index->update(random_id(), doc(R"({"n":1})")).has_value());
    } else if (op == 14) {
      ASSERT_TRUE(index->force_merge(1).has_value());
    } else if (op == 15) {
      // Enough deletions for a compaction of both fields.
      for (int i = 0; i < 1 + static_cast<int>(ids.size() / 3); ++i) {
        ASSERT_TRUE(index->delete_by_id(random_id()).has_value());
      }
    } else if (op == 16) {
      index.reset();
      index = Index::open(path).value();
    } else {
      ASSERT_TRUE(index->add(new_doc(true)).has_value());
    }
  }

  void check() {
    Result<std::shared_ptr<const ReaderSnapshot>> snap = index->reader_snapshot();
    ASSERT_TRUE(snap.has_value()) << snap.error().display();
    const vector::VectorViews* views = (*snap)->store()->vectors();
    ASSERT_NE(views, nullptr);
    const mapping::Mapping& mapping = *(*snap)->mapping();
    Older now{*snap, {}};
    for (const char* name : {"v", "q"}) {
      const FieldId field = *mapping.field_id(name);
      Result<std::shared_ptr<const LoadedField>> here = views->test_state(field);
      ASSERT_TRUE(here.has_value()) << here.error().display();
      Result<std::shared_ptr<const LoadedField>> whole =
          views->test_with_cache(nullptr)->test_state(field);
      ASSERT_TRUE(whole.has_value()) << whole.error().display();
      const std::string where = std::string(name) + " after step " + std::to_string(checks);
      expect_same(**here, **whole, where + " (this process)");
      expect_same_blocked(**here, **whole, views->test_owners());
      if (const auto prev = previous[field]; prev && prev->count() > 0 && (*here)->count() > 0 &&
                                             (*here)->graph.vectors.shares_row(prev->graph.vectors, 0)) {
        ++shared_with_previous;
      }
      previous[field] = *here;
      // As another process would: its latest state is an earlier commit's.
      auto& states = history[field];
      for (const auto& earlier : states) {
        auto cache = std::make_shared<vector::VectorCache>();
        cache->keep(field, earlier, 0);
        Result<std::shared_ptr<const LoadedField>> applied =
            views->test_with_cache(cache)->test_state(field);
        ASSERT_TRUE(applied.has_value()) << applied.error().display();
        expect_same(**applied, **whole, where + " (applied after seq " +
                                            std::to_string(earlier->at.seq) + ")");
        // Made from the earlier state, or from the state it kept before its
        // last delta when a write replaced that delta since (the state made
        // keeps that one as its own predecessor).
        if (((*applied)->count() > 0 && earlier->count() > 0 &&
             (*applied)->graph.vectors.shares_row(earlier->graph.vectors, 0)) ||
            (earlier->predecessor && (*applied)->predecessor == earlier->predecessor)) {
          ++extended;
        }
      }
      states.push_back(*whole);
      if (states.size() > 3) states.pop_front();
      // An older snapshot's first knn, after this newer state was kept (with
      // the state before its last delta, when it keeps one).
      for (const Older& o : older) {
        const vector::VectorViews* old_views = o.snapshot->store()->vectors();
        if (old_views == nullptr || !o.whole.contains(field)) continue;
        const std::shared_ptr<const LoadedField>& own = o.whole.at(field);
        auto cache = std::make_shared<vector::VectorCache>();
        cache->keep(field, *here, 0);
        Result<std::shared_ptr<const LoadedField>> taken =
            old_views->test_with_cache(cache)->test_state(field);
        ASSERT_TRUE(taken.has_value()) << taken.error().display();
        expect_same(**taken, *own, where + " (older snapshot of seq " +
                                       std::to_string(own->at.seq) + " after the newer state)");
        expect_same_blocked(**taken, *own, old_views->test_owners());
        if ((*taken)->count() > 0 && (*here)->count() > 0 && taken->get() != here->get() &&
            (*taken)->graph.vectors.shares_row((*here)->graph.vectors, 0)) {
          ++older_extended;
        }
      }
      now.whole[field] = *whole;
    }
    older.push_back(std::move(now));
    if (older.size() > 3) older.pop_front();
    ++checks;
  }
};

class VectorStateTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(VectorStateTest, IncrementalStatesEqualTheWholeChain) {
  kest::testing::TempDir tmp;
  Scenario run{std::mt19937(GetParam()), tmp.file("index.kest"), nullptr, {}, 0, {}, {}, {}, 0, 0, 0, 0};
  run.index = testing::create_index(run.path, kBody);
  for (int i = 0; i < 60 && !::testing::Test::HasFatalFailure(); ++i) {
    run.step();
    if (::testing::Test::HasFatalFailure()) break;
    run.check();
  }
  // Most steps took the earlier state's rows rather than reading the chain.
  EXPECT_GT(run.shared_with_previous, run.checks / 2);
  EXPECT_GT(run.extended, run.checks);
  // Some older snapshots took the newer state's predecessor.
  EXPECT_GT(run.older_extended, 0u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, VectorStateTest, ::testing::Values(1u, 2u, 3u));

// The writer keeps the state of each of its vector commits for the snapshots
// of its process: the first knn after a vector write takes it and reads no
// blob of the chain, whether the writer read the chain itself (an open,
// then a write) or took the state a knn had read (a knn, then a write).
TEST(VectorStateSharing, TheFirstKnnAfterAVectorWriteTakesTheWritersState) {
  kest::testing::TempDir tmp;
  const std::string path = tmp.file("index.kest");
  std::unique_ptr<Index> index = testing::create_index(path, kBody);
  std::mt19937 rng(5);
  std::vector<json::Value> first;
  for (int i = 0; i < 80; ++i) {
    first.push_back(doc(R"({"_id":"d)" + std::to_string(i) + R"(","v":)" + vector_text(rng, 1.0) +
                        R"(,"q":)" + vector_text(rng, 1.0) + "}"));
  }
  ASSERT_TRUE(index->bulk(first).has_value());
  for (const bool knn_first : {false, true}) {
    SCOPED_TRACE(knn_first ? "a knn, then a write" : "an open, then a write");
    // A new handle of the file alone: its process holds no state yet.
    index.reset();
    index = Index::open(path).value();
    if (knn_first) {
      std::shared_ptr<const ReaderSnapshot> snap = index->reader_snapshot().value();
      for (const char* name : {"v", "q"}) {
        const FieldId field = *snap->mapping()->field_id(name);
        ASSERT_TRUE(snap->store()->vectors()->search(field, std::vector<float>(kDims, 0.5f), 3, 10));
      }
    }
    const std::string body = R"({"_id":"w)" + std::to_string(knn_first) + R"(","v":)" +
                             vector_text(rng, 1.0) + R"(,"q":)" + vector_text(rng, 1.0) + "}";
    ASSERT_TRUE(index->add(doc(body)).has_value());
    std::shared_ptr<const ReaderSnapshot> snap = index->reader_snapshot().value();
    const vector::VectorViews* views = snap->store()->vectors();
    for (const char* name : {"v", "q"}) {
      SCOPED_TRACE(name);
      const FieldId field = *snap->mapping()->field_id(name);
      const std::shared_ptr<const LoadedField> kept = views->test_kept_state(field);
      ASSERT_NE(kept, nullptr);
      EXPECT_EQ(views->test_state(field).value(), kept);
      const std::shared_ptr<const LoadedField> whole =
          views->test_with_cache(nullptr)->test_state(field).value();
      expect_same(*kept, *whole, name);
      expect_same_blocked(*kept, *whole, views->test_owners());
    }
  }
}

// The owners of the k vectors nearest to query among those of `state` the
// snapshot does not block, nearest first, by trying every one.
std::vector<std::pair<uint64_t, uint32_t>> brute_force(const LoadedField& state,
                                                       const vector::SnapshotOwners& owners,
                                                       std::vector<float> query, size_t k) {
  float norm = 0;
  for (float x : query) norm += x * x;
  for (float& x : query) x /= std::sqrt(norm);
  uint64_t blocked_count = 0;
  const auto blocked = state.blocked(owners, blocked_count);
  std::vector<std::pair<float, uint64_t>> all;
  for (uint64_t i = 0; i < state.count(); ++i) {
    if (blocked && blocked->contains(static_cast<uint32_t>(i))) continue;
    float dot = 0;
    for (uint64_t j = 0; j < kDims; ++j) dot += query[j] * state.graph.vector(i)[j];
    all.emplace_back(1.0f - dot, i);
  }
  std::sort(all.begin(), all.end());
  std::vector<std::pair<uint64_t, uint32_t>> out;
  for (size_t r = 0; r < std::min(k, all.size()); ++r) {
    const vector::ResolverEntry& e = state.owner_of(all[r].second);
    out.emplace_back(e.segment.value, e.doc);
  }
  return out;
}

std::vector<std::pair<uint64_t, uint32_t>> knn(const vector::VectorViews& views, FieldId field,
                                               const std::vector<float>& query, size_t k) {
  Result<std::optional<vector::VectorSearchResult>> found = views.search(field, query, k, 2000);
  EXPECT_TRUE(found.has_value() && found->has_value());
  std::vector<std::pair<uint64_t, uint32_t>> out;
  if (!found || !*found) return out;
  for (const vector::VectorHit& hit : (*found)->hits) out.emplace_back(hit.segment.value, hit.doc);
  return out;
}

// A linking that rewrites lists across the whole graph (a bulk as large as
// the field) never writes into a state a snapshot searched: its lists stay
// as they were, and its searches give the answers they gave before, those
// of brute force over its own vectors. With or without such a snapshot, the
// commit's state is what its chain reads as. (The writer keeps the last
// commit's lists to tell the next delta's edits, so the pages are copied
// either way.)
TEST(VectorStateSharing, AWideLinkingNeverWritesIntoAStateASnapshotHolds) {
  constexpr int kBatch = 1200;
  const std::vector<std::vector<float>> queries = {{0.5f, -0.2f, 0.1f, 0.9f, -0.4f, 0.3f},
                                                   {-1.0f, 0.1f, 0.7f, 0.0f, 0.2f, -0.6f}};
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "a snapshot holds the state" : "no snapshot holds the state");
    kest::testing::TempDir tmp;
    std::unique_ptr<Index> index = testing::create_index(
        tmp.file("index.kest"),
        R"({"mappings":{"properties":{"v":{"type":"dense_vector","dims":6}}}})");
    std::mt19937 rng(11);
    const auto batch = [&](int round) {
      std::vector<json::Value> docs;
      for (int i = 0; i < kBatch; ++i) {
        docs.push_back(doc(R"({"_id":"d)" + std::to_string(round) + "-" + std::to_string(i) +
                           R"(","v":)" + vector_text(rng, 1.0) + "}"));
      }
      ASSERT_TRUE(index->bulk(docs).has_value());
    };
    batch(0);
    std::shared_ptr<const ReaderSnapshot> before = index->reader_snapshot().value();
    const FieldId field = *before->mapping()->field_id("v");
    std::shared_ptr<const LoadedField> old = before->store()->vectors()->test_kept_state(field);
    ASSERT_NE(old, nullptr);
    // The full pages: storing the next vectors copies a last page the state
    // holds before the linking lets the state go, to write its tail.
    constexpr uint64_t kPage = uint64_t{1} << vector::kListPageShift;
    std::vector<uintptr_t> pages;
    for (uint64_t i = 0; i + kPage <= old->count(); i += kPage) {
      pages.push_back(reinterpret_cast<uintptr_t>(old->graph.layer0.at(i)));
    }
    std::vector<vector::Node> lists;
    std::vector<std::vector<std::pair<uint64_t, uint32_t>>> answers;
    if (held) {
      for (const auto& q : queries) {
        answers.push_back(knn(*before->store()->vectors(), field, q, 5));
      }
      for (uint64_t i = 0; i < old->count(); ++i) lists.push_back(old->graph.node(i));
    } else {
      old.reset();
      before.reset();
    }
    batch(1);
    std::shared_ptr<const ReaderSnapshot> after = index->reader_snapshot().value();
    const vector::VectorViews* views = after->store()->vectors();
    const std::shared_ptr<const LoadedField> now = views->test_kept_state(field);
    ASSERT_NE(now, nullptr);
    ASSERT_EQ(now->count(), 2u * kBatch);
    expect_same(*now, *views->test_with_cache(nullptr)->test_state(field).value(), "new state");
    uint64_t moved = 0;
    for (size_t p = 0; p < pages.size(); ++p) {
      const uint64_t i = p * kPage;
      if (reinterpret_cast<uintptr_t>(now->graph.layer0.at(i)) != pages[p]) ++moved;
    }
    if (!held) continue;
    // The linking rewrote lists in every page: the held ones were copied.
    EXPECT_GT(moved, 0u);
    const vector::VectorViews* old_views = before->store()->vectors();
    ASSERT_EQ(old_views->test_state(field).value(), old);
    for (uint64_t i = 0; i < old->count(); ++i) ASSERT_EQ(old->graph.node(i), lists[i]) << i;
    expect_same(*old, *old_views->test_with_cache(nullptr)->test_state(field).value(), "held");
    for (size_t q = 0; q < queries.size(); ++q) {
      EXPECT_EQ(knn(*old_views, field, queries[q], 5), answers[q]);
      EXPECT_EQ(answers[q], brute_force(*old, old_views->test_owners(), queries[q], 5));
      EXPECT_EQ(knn(*views, field, queries[q], 5),
                brute_force(*now, views->test_owners(), queries[q], 5));
    }
  }
}

// A snapshot and the (segment, document) pairs whose vectors it may return.
struct Held {
  std::shared_ptr<const ReaderSnapshot> snapshot;
  std::set<std::pair<uint64_t, uint32_t>> live;
};

// Searches of snapshots taken after earlier commits go on while the writer
// links new vectors (rewriting the lists of old nodes) and commits, each
// commit making the next state from the one before: no search ever returns
// a vector its snapshot does not hold, or one twice.
TEST(VectorStateConcurrency, OlderSnapshotsSearchWhileTheWriterLinksAndCommits) {
  kest::testing::TempDir tmp;
  std::unique_ptr<Index> index = testing::create_index(tmp.file("index.kest"), kBody);
  std::mt19937 rng(7);
  std::vector<json::Value> first;
  for (int i = 0; i < 60; ++i) {
    first.push_back(doc(R"({"_id":"d)" + std::to_string(i) + R"(","v":)" + vector_text(rng, 1.0) + "}"));
  }
  ASSERT_TRUE(index->bulk(first).has_value());
  const FieldId field = *index->reader_snapshot().value()->mapping()->field_id("v");
  std::mutex mu;
  std::vector<Held> held;
  const auto hold = [&] {
    std::shared_ptr<const ReaderSnapshot> snap = index->reader_snapshot().value();
    const vector::VectorViews* views = snap->store()->vectors();
    std::shared_ptr<const LoadedField> whole =
        views->test_with_cache(nullptr)->test_state(field).value();
    uint64_t blocked_count = 0;
    const auto blocked = whole->blocked(views->test_owners(), blocked_count);
    Held h{snap, {}};
    for (uint64_t i = 0; i < whole->count(); ++i) {
      if (blocked && blocked->contains(static_cast<uint32_t>(i))) continue;
      h.live.emplace(whole->owner_of(i).segment.value, whole->owner_of(i).doc);
    }
    std::lock_guard lock(mu);
    held.push_back(std::move(h));
  };
  hold();
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> searches{0}, bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      std::mt19937 mine(100 + static_cast<uint32_t>(t));
      const std::vector<float> query(kDims, 0.5f);
      while (!stop.load()) {
        Held h;
        {
          std::lock_guard lock(mu);
          h = held[std::uniform_int_distribution<size_t>(0, held.size() - 1)(mine)];
        }
        const vector::VectorViews* views = h.snapshot->store()->vectors();
        Result<std::optional<vector::VectorSearchResult>> found =
            views->search(field, query, 400, 800);
        if (!found || !*found) {
          bad.fetch_add(1);
          continue;
        }
        std::set<std::pair<uint64_t, uint32_t>> seen;
        for (const vector::VectorHit& hit : (*found)->hits) {
          const std::pair<uint64_t, uint32_t> owner(hit.segment.value, hit.doc);
          if (!h.live.contains(owner) || !seen.insert(owner).second) bad.fetch_add(1);
        }
        searches.fetch_add(1);
      }
    });
  }
  for (int round = 0; round < 40; ++round) {
    std::vector<json::Value> docs;
    const int n = std::uniform_int_distribution<int>(1, 12)(rng);
    for (int i = 0; i < n; ++i) {
      docs.push_back(doc(R"({"_id":"r)" + std::to_string(round) + "-" + std::to_string(i) +
                         R"(","v":)" + vector_text(rng, 1.0) + "}"));
    }
    ASSERT_TRUE(index->bulk(docs).has_value());
    if (round % 3 == 0) {
      ASSERT_TRUE(index->delete_by_id("d" + std::to_string(round)).has_value());
    }
    hold();
  }
  stop.store(true);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0u);
  EXPECT_GT(searches.load(), 0u);
}

}  // namespace
}  // namespace kest::index
