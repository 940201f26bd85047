// A field's stored chain: a base and the deltas written after it read back
// to exactly the state a whole base of the same moment holds, whatever mix
// of writes, tombstones, merges and compactions made it; a delta that does
// not fit the chain it is read in is damage; and the delta's bytes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <memory>
#include <random>
#include <vector>
#include <tuple>

#include "core/bytes.h"
#include "storage/header.h"
#include "support/whole_graph.h"
#include "vector/format/index_chain.h"
#include "vector/read/loaded_field.h"
#include "vector/writer_graph/global_hnsw.h"

namespace kest::vector {
namespace {

constexpr FieldId kField{3};

// The stored chain as a container would keep it.
struct Chain {
  std::vector<std::vector<uint8_t>> blobs;

  CommittedChain committed() const {
    CommittedChain c;
    c.length = static_cast<uint32_t>(blobs.size());
    for (size_t i = 0; i < blobs.size(); ++i) {
      (i == 0 ? c.base_bytes : c.delta_bytes) += blobs[i].size();
    }
    if (!blobs.empty()) c.last_checksum = trailing_checksum(blobs.back());
    if (blobs.size() >= 2 && blobs.back().size() < storage::kBlockSize / 2) {
      c.last_delta = blobs.back();
    }
    return c;
  }
  void apply(const ChainWrite& w) {
    blobs.resize(w.keep);
    blobs.push_back(w.bytes);
  }
};

void expect_same_state(const FieldState& got, const FieldState& want) {
  EXPECT_EQ(got.graph.vectors, want.graph.vectors);
  EXPECT_EQ(got.graph.nodes, want.graph.nodes);
  EXPECT_EQ(got.graph.entry_point, want.graph.entry_point);
  EXPECT_EQ(got.graph.max_level, want.graph.max_level);
  EXPECT_EQ(got.graph.codes.has_value(), want.graph.codes.has_value());
  if (got.graph.codes && want.graph.codes) {
    EXPECT_EQ(*got.graph.codes, *want.graph.codes);
  }
  EXPECT_EQ(got.resolver, want.resolver);
  EXPECT_EQ(got.tombstones, want.tombstones);
}

// The base the writer would write of its field now; none when the field has
// not changed since its last write (or was not read), which writes nothing.
// It stages nothing: the commit's own write is asked for after it.
std::optional<std::vector<uint8_t>> writer_base(GlobalHnsw& g) {
  std::optional<ChainWrite> write = g.field_write(kField, CommittedChain{});
  g.clear_staged();
  if (!write) return std::nullopt;
  EXPECT_EQ(write->keep, 0u);
  return std::move(write->bytes);
}

Result<FieldState> read_both(const std::vector<std::vector<uint8_t>>& blobs, uint64_t dims);

// The chain reads back, through both appliers, as `base`, a base of the same
// moment.
void expect_reads_as_base(const std::vector<std::vector<uint8_t>>& blobs,
                          const std::vector<uint8_t>& base, uint64_t dims) {
  Result<FieldState> read = read_both(blobs, dims);
  ASSERT_TRUE(read.has_value()) << read.error().display();
  Result<FieldState> whole = parse_base("'v'", base, dims);
  ASSERT_TRUE(whole.has_value()) << whole.error().display();
  expect_same_state(*read, *whole);
}

class ChainModelTest : public ::testing::TestWithParam<Quantization> {};

// The writer is also started again now and then, reading the chain only when
// a write needs its graph: the merges it meets before that are written as
// document maps.
TEST_P(ChainModelTest, ChainReadsBackAsTheWholeBaseAfterEveryWrite) {
  const VectorFieldSpec specs[] = {{kField, 4, GetParam(), "v"}};
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<float> coord(-1, 1);
  auto g = std::make_unique<GlobalHnsw>(specs);
  Chain chain;
  const auto read_if_needed = [&] {
    if (g->needs_load(kField)) {
      ASSERT_TRUE(g->load_chain(kField, chain.blobs).has_value());
    }
  };
  uint64_t next_segment = 1;
  std::vector<std::pair<SegmentId, uint32_t>> segments;  // id, documents
  size_t longest = 0;
  for (int step = 0; step < 150; ++step) {
    SCOPED_TRACE(step);
    const int op = static_cast<int>(rng() % 12);
    if (op < 5 || segments.empty()) {
      // A segment of a few documents, each with a vector.
      read_if_needed();
      const SegmentId s(next_segment++);
      const uint32_t docs = 1 + static_cast<uint32_t>(rng() % (step < 3 ? 40 : 4));
      for (uint32_t d = 0; d < docs; ++d) {
        ASSERT_TRUE(g->store_vector(kField, s, d, {coord(rng), coord(rng), coord(rng), coord(rng)})
                        .has_value());
      }
      g->connect_pending(kField, 1);
      segments.emplace_back(s, docs);
    } else if (op < 7) {
      read_if_needed();
      const auto& [s, docs] = segments[rng() % segments.size()];
      const uint32_t d = static_cast<uint32_t>(rng() % docs);
      g->mark_linked_deleted(s, d, d + 1);
    } else if (op < 9 && segments.size() >= 2) {
      // Two segments merged into a new one, dropping one document.
      std::vector<DocMap> maps;
      const SegmentId into(next_segment++);
      uint32_t next_doc = 0;
      for (int i = 0; i < 2; ++i) {
        const size_t at = rng() % segments.size();
        const auto [s, docs] = segments[at];
        segments.erase(segments.begin() + static_cast<ptrdiff_t>(at));
        DocMap& m = maps.emplace_back(DocMap{s, into, {}});
        for (uint32_t d = 0; d < docs; ++d) {
          m.docs.push_back(d == 0 && i == 0 ? kDroppedDoc : next_doc++);
        }
      }
      g->rewrite_after_merge(maps);
      segments.emplace_back(into, next_doc);
    } else if (op < 11 && !chain.blobs.empty()) {
      g = std::make_unique<GlobalHnsw>(specs);
      g->defer_load(kField);
    } else {
      read_if_needed();
      ASSERT_TRUE(g->compact_field(kField, 1).has_value());
    }
    // A writer whose field did not change writes nothing: the chain is as
    // the last step checked it.
    const std::optional<std::vector<uint8_t>> fresh =
        g->needs_load(kField) ? std::nullopt : writer_base(*g);
    if (std::optional<ChainWrite> write = g->field_write(kField, chain.committed())) {
      chain.apply(*write);
      g->mark_clean();
    }
    longest = std::max(longest, chain.blobs.size());
    if (!fresh) continue;
    ASSERT_FALSE(chain.blobs.empty());
    expect_reads_as_base(chain.blobs, *fresh, 4);
    if (HasFailure()) return;
  }
  EXPECT_GE(longest, 3u);  // a base and deltas that could not be told as one
}

INSTANTIATE_TEST_SUITE_P(Quantizations, ChainModelTest,
                         ::testing::Values(Quantization::None, Quantization::Int8));

// A one-vector delta: every field of its layout, in order.
TEST(IndexChain, DeltaBytes) {
  Delta d;
  d.seq = 2;
  d.prev_checksum = 0x1122334455667788ull;
  d.dims = 2;
  d.count_before = 5;
  d.count_after = 6;
  d.entry_point = 5;
  d.max_level = 1;
  d.vectors = {1.0f, -2.0f};
  d.nodes.emplace_back(5, Node{{{4}, {}}, 1});
  d.owners.emplace_back(5, ResolverEntry{SegmentId(9), 7});
  d.tombstones = {3};
  d.doc_maps.push_back(DocMap{SegmentId(9), SegmentId(10), {1, kDroppedDoc}});
  const std::vector<uint8_t> want_body = {
      'V', 'I', 'D', 'L', 1,                             // magic, version
      2, 0, 0, 0,                                        // seq
      0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,    // previous blob's checksum
      2, 0, 0, 0, 5, 0, 0, 0, 6, 0, 0, 0,                // dims, count before, after
      5, 0, 0, 0, 1, 0, 0, 0,                            // entry point, top layer
      0, 0, 0x80, 0x3f, 0, 0, 0, 0xc0,                   // the new vector
      1, 0, 0, 0,                                        // one node:
      5, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0,                //   ordinal, level, layers
      1, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0,                //   [4], []
      1, 0, 0, 0,                                        // one owner:
      5, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0,    //   ordinal, segment, doc
      1, 0, 0, 0, 3, 0, 0, 0,                            // one tombstone
      1, 0, 0, 0,                                        // one document map:
      9, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0,   //   from, to
      2, 0, 0, 0, 1, 0, 0, 0, 0xff, 0xff, 0xff, 0xff,    //   [1, dropped]
  };
  const std::vector<uint8_t> bytes = delta_to_bytes(d);
  ASSERT_EQ(bytes.size(), want_body.size() + kVidxChecksumSize);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end() - 8), want_body);
  EXPECT_EQ(trailing_checksum(bytes), storage::header::xxh3_checksum(want_body));
  Result<Delta> back = parse_delta("'v'", bytes, 2, d.prev_checksum);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(back->nodes, d.nodes);
  EXPECT_EQ(back->doc_maps, d.doc_maps);
}

std::vector<uint8_t> resealed(std::vector<uint8_t> blob);

// A list edit of each kind, by hand: its values in the delta's one array.
ListEdit splice(Delta& d, uint32_t ordinal, uint32_t layer, uint32_t old_size,
                std::vector<uint64_t> dropped,
                std::vector<std::pair<uint64_t, uint64_t>> added) {
  ListEdit e{ordinal, layer, old_size, ListEditKind::Splice,
             static_cast<uint32_t>(dropped.size()), static_cast<uint32_t>(added.size()),
             d.edit_values.size()};
  d.edit_values.insert(d.edit_values.end(), dropped.begin(), dropped.end());
  for (const auto& [p, link] : added) {
    d.edit_values.push_back(p);
    d.edit_values.push_back(link);
  }
  return e;
}

ListEdit order(Delta& d, uint32_t ordinal, uint32_t layer, uint32_t old_size,
               std::vector<uint64_t> entries) {
  ListEdit e{ordinal, layer, old_size, ListEditKind::Order, 0,
             static_cast<uint32_t>(entries.size()), d.edit_values.size()};
  d.edit_values.insert(d.edit_values.end(), entries.begin(), entries.end());
  return e;
}

// A base of `n` nodes with these lists (the rest: one layer, no links), its
// vectors 0, 1, ... in one dimension.
std::vector<uint8_t> base_with(uint32_t n, const std::vector<std::pair<uint32_t, Node>>& nodes) {
  HnswIndex g;
  g.dims = 1;
  g.metric = kMetricL2;
  for (uint32_t i = 0; i < n; ++i) g.vectors.push_back(static_cast<float>(i));
  g.nodes.assign(n, Node{{{}}, 0});
  for (const auto& [o, node] : nodes) g.nodes[o] = node;
  g.entry_point = 200;
  g.max_level = 1;
  std::vector<ResolverEntry> resolver;
  for (uint32_t i = 0; i < n; ++i) resolver.push_back({SegmentId(1), i});
  return testing::base_bytes(g, resolver, deletion::DocBitmap());
}

// Reads a chain through both appliers: the whole form (parse_chain) and the
// paged form searches read (LoadedField::read_chain). Both agree; the whole
// form's state is returned.
Result<FieldState> read_both(const std::vector<std::vector<uint8_t>>& blobs, uint64_t dims) {
  Result<FieldState> whole = testing::parse_chain("'v'", blobs, dims);
  Result<std::shared_ptr<LoadedField>> paged = LoadedField::read_chain(
      "'v'", Result<std::vector<std::vector<uint8_t>>>(blobs), dims);
  EXPECT_EQ(whole.has_value(), paged.has_value());
  if (!paged) {
    EXPECT_EQ(paged.error().kind(), ErrorKind::IndexCorrupted) << paged.error().display();
    return KestError(paged.error());
  }
  if (!whole) return whole;
  const LoadedField& p = **paged;
  EXPECT_EQ(p.count(), whole->graph.count());
  EXPECT_EQ(p.graph.entry_point, whole->graph.entry_point);
  EXPECT_EQ(p.graph.max_level, whole->graph.max_level);
  EXPECT_EQ(p.resolver_entries(), whole->resolver);
  EXPECT_EQ(*p.tombstones, whole->tombstones);
  for (uint64_t i = 0; i < whole->graph.count(); ++i) {
    const std::span<const float> v = p.graph.vector(i);
    EXPECT_TRUE(std::equal(v.begin(), v.end(), whole->graph.vector(i).begin())) << i;
    EXPECT_EQ(p.graph.node(i), whole->graph.nodes[i]) << i;
  }
  // int8 codes: those a fresh quantization of the vectors gives, however
  // many deltas widened the ranges.
  EXPECT_EQ(p.graph.int8.has_value(), whole->graph.quantization == Quantization::Int8 &&
                                          whole->graph.count() > 0);
  if (p.graph.int8) {
    const PagedGraph fresh = PagedGraph::from_index(whole->graph);
    EXPECT_EQ(p.graph.int8->mins, fresh.int8->mins);
    EXPECT_EQ(p.graph.int8->scales, fresh.int8->scales);
    EXPECT_EQ(p.graph.int8->codes.size(), fresh.int8->codes.size());
    for (uint64_t i = 0; i < std::min(p.graph.int8->codes.size(), fresh.int8->codes.size()); ++i) {
      const uint8_t* a = p.graph.int8->codes.row(i);
      EXPECT_TRUE(std::equal(a, a + p.graph.dims, fresh.int8->codes.row(i))) << i;
      EXPECT_EQ(*p.graph.int8->norms.row(i), *fresh.int8->norms.row(i)) << i;
    }
  }
  return whole;
}

// A delta that edits lists: version 2, the edit section after the whole
// nodes, its ordinals, layers and positions as gaps from the one before.
// Both appliers read it to the lists it tells, and refuse edits that do not
// fit the lists they edit.
TEST(IndexChain, EditBytes) {
  const std::vector<uint8_t> base =
      base_with(300, {{4, Node{{{10, 11, 12}}, 0}}, {200, Node{{{1}, {8, 9}}, 1}}});
  Delta d;
  d.seq = 1;
  d.prev_checksum = trailing_checksum(base);
  d.dims = 1;
  d.count_before = 300;
  d.count_after = 300;
  d.entry_point = 200;
  d.max_level = 1;
  d.edits.push_back(splice(d, 4, 0, 3, {1}, {{0, 299}, {3, 7}}));
  d.edits.push_back(order(d, 200, 1, 2, {2, 11, 0}));
  std::vector<uint8_t> want_body = {
      'V', 'I', 'D', 'L', 2,                             // magic, version
      1, 0, 0, 0,                                        // seq
  };
  for (int i = 0; i < 8; ++i) want_body.push_back(static_cast<uint8_t>(d.prev_checksum >> (8 * i)));
  const std::vector<uint8_t> rest = {
      1, 0, 0, 0, 0x2c, 1, 0, 0, 0x2c, 1, 0, 0,          // dims, counts
      200, 0, 0, 0, 1, 0, 0, 0,                          // entry point, top layer
      0, 0, 0, 0,                                        // no whole node
      2,                                                 // two edited nodes:
      4, 1,                                              //   ordinal 4, one layer:
      0, 3, 0, 1, 1,                                     //     layer 0 of 3, drops [1]
      2, 0, 0xab, 0x02, 2, 7,                            //     adds 299 at 0, 7 at 3
      0xc3, 1, 1,                                        //   ordinal 200, one layer:
      1, 2, 1, 3, 2, 11, 0,                              //     layer 1 of 2: [old 1, 5, old 0]
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                // no owner, tombstone, map
  };
  want_body.insert(want_body.end(), rest.begin(), rest.end());
  const std::vector<uint8_t> bytes = delta_to_bytes(d);
  ASSERT_EQ(bytes.size(), want_body.size() + kVidxChecksumSize);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end() - 8), want_body);
  Result<Delta> back = parse_delta("'v'", bytes, 1, d.prev_checksum);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(back->edits, d.edits);
  EXPECT_EQ(back->edit_values, d.edit_values);

  Result<FieldState> read = read_both({base, bytes}, 1);
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(read->graph.nodes[4], (Node{{{299, 10, 12, 7}}, 0}));
  EXPECT_EQ(read->graph.nodes[200], (Node{{{1}, {9, 5, 8}}, 1}));

  // Edits that the bytes allow but the lists they edit do not fit.
  struct Case {
    const char* name;
    std::function<ListEdit(Delta&)> edit;
  };
  const Case cases[] = {
      {"another list size", [](Delta& x) { return splice(x, 4, 0, 4, {}, {{0, 1}}); }},
      {"a layer the node lacks", [](Delta& x) { return splice(x, 4, 1, 3, {}, {{0, 1}}); }},
      {"an added position past the list", [](Delta& x) { return splice(x, 4, 0, 3, {}, {{5, 1}}); }},
      {"a link past the graph", [](Delta& x) { return splice(x, 4, 0, 3, {}, {{0, 300}}); }},
      {"a new link past the graph", [](Delta& x) { return order(x, 200, 1, 2, {601}); }},
      {"a node past the graph before", [](Delta& x) { return splice(x, 299, 0, 0, {}, {{0, 1}}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Delta bad = d;
    bad.edits.clear();
    bad.edit_values.clear();
    if (std::string(c.name) == "a node past the graph before") {
      bad.count_before = 299;
      bad.count_after = 300;
      bad.vectors = {299.0f};
      bad.nodes.emplace_back(299, Node{{{}}, 0});
      bad.owners.emplace_back(299, ResolverEntry{SegmentId(1), 299});
    }
    bad.edits.push_back(c.edit(bad));
    const std::vector<uint8_t> base_for =
        bad.count_before == 299
            ? base_with(299, {{4, Node{{{10, 11, 12}}, 0}}, {200, Node{{{1}, {8, 9}}, 1}}})
            : base;
    bad.prev_checksum = trailing_checksum(base_for);
    Result<FieldState> got = read_both({base_for, delta_to_bytes(bad)}, 1);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), ErrorKind::IndexCorrupted);
  }
  // Parsing refuses what it can tell from the bytes alone: a count, layer,
  // kind or position past its bound, each told for what it is.
  const std::pair<size_t, const char*> damage[] = {
      {41, "declares 126 edits with"},      // the edited nodes
      {42, "edits node 322 past 300"},      // the first ordinal pushes the second past
      {43, "declares 126 edits with"},      // its layers
      {44, "edits layer 126 past"},         //
      {46, "unknown kind 126"},             //
      {47, "declares 126 edits with"},      // its drops
      {49, "declares 126 edits with"},      // its adds
      {53, "edits position 127 past 4"},    // the second add's position
      {56, "edits node 16200 past 300"},    // the second ordinal gap's last byte
      {58, "edits layer 126 past"},         //
      {60, "unknown kind 126"},             //
      {61, "declares 126 edits with"},      // the entries of an order
      {62, "by a damaged entry"},           // an entry past the old list
  };
  for (const auto& [at, told] : damage) {
    SCOPED_TRACE(at);
    std::vector<uint8_t> broken(want_body);
    broken[at] = 0x7e;
    broken.resize(broken.size() + 8);
    Result<Delta> parsed = parse_delta("'v'", resealed(broken), 1, d.prev_checksum);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().kind(), ErrorKind::IndexCorrupted) << parsed.error().display();
    EXPECT_NE(parsed.error().message().find(told), std::string::npos) << parsed.error().message();
  }
  // A count that claims more edits than the blob has bytes allocates
  // nothing for them.
  std::vector<uint8_t> huge(want_body);
  huge[41] = 0xff;
  huge.insert(huge.begin() + 42, {0xff, 0xff, 0xff, 0x0f});
  huge.resize(huge.size() + 8);
  Result<Delta> parsed = parse_delta("'v'", resealed(huge), 1, d.prev_checksum);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().kind(), ErrorKind::IndexCorrupted);
}

// A delta editing lists across many pages (a bulk's) is applied in runs of
// pages on the workers: the lists are those one pass gives, and of two
// damaged edits in different runs the one first in the delta is told.
TEST(IndexChain, EditsAcrossManyPagesApplyAsOnePass) {
  constexpr uint32_t kNodes = 4096;
  std::vector<std::pair<uint32_t, Node>> lists;
  for (uint32_t i = 0; i < kNodes; ++i) {
    lists.emplace_back(i, Node{{{(i + 1) % kNodes, (i + 2) % kNodes}}, 0});
  }
  lists[200].second = Node{{{201, 202}, {8, 9}}, 1};
  const std::vector<uint8_t> base = base_with(kNodes, lists);
  const auto delta = [&](uint32_t damaged_size_at, uint32_t damaged_link_at) {
    Delta d;
    d.seq = 1;
    d.prev_checksum = trailing_checksum(base);
    d.dims = 1;
    d.count_before = kNodes;
    d.count_after = kNodes;
    d.entry_point = 200;
    d.max_level = 1;
    for (uint32_t i = 0; i < kNodes; ++i) {
      // Every other node drops its first link; each takes a new last one.
      const uint32_t size = i == damaged_size_at ? 3 : 2;
      const uint32_t link = i == damaged_link_at ? kNodes + 7 : (i + 3) % kNodes;
      std::vector<uint64_t> drops;
      if (i % 2 == 0) drops.push_back(0);
      d.edits.push_back(splice(d, i, 0, size, drops, {{2 - drops.size(), link}}));
      if (i == 200) d.edits.push_back(order(d, 200, 1, 2, {2, 2 * 4000 + 1}));
    }
    return delta_to_bytes(d);
  };
  Result<FieldState> read = read_both({base, delta(kNodes, kNodes)}, 1);
  ASSERT_TRUE(read.has_value()) << read.error().display();
  for (const uint32_t i : {0u, 1u, 127u, 128u, 1500u, 4095u}) {
    SCOPED_TRACE(i);
    std::vector<uint32_t> want;
    if (i % 2 == 1) want.push_back((i + 1) % kNodes);
    want.push_back((i + 2) % kNodes);
    want.push_back((i + 3) % kNodes);
    EXPECT_EQ(read->graph.nodes[i], (Node{{want}, 0}));
  }
  EXPECT_EQ(read->graph.nodes[200], (Node{{{202, 203}, {9, 4000}}, 1}));

  for (const auto& [size_at, link_at, told] :
       {std::tuple{100u, 4000u, "of node 100 "}, std::tuple{4000u, 100u, "link 4103 "}}) {
    SCOPED_TRACE(told);
    Result<FieldState> bad = read_both({base, delta(size_at, link_at)}, 1);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), ErrorKind::IndexCorrupted);
    EXPECT_NE(bad.error().message().find(told), std::string::npos) << bad.error().message();
  }
}

// A splice made one link at a time: the model edit_list's runs of kept
// links must agree with, on any values (nullopt: refused).
std::optional<std::vector<uint32_t>> splice_by_links(const std::vector<uint64_t>& dropped,
                                                     const std::vector<uint64_t>& added,
                                                     const std::vector<uint32_t>& old) {
  const size_t adds = added.size() / 2;
  if (dropped.size() > old.size()) return std::nullopt;
  const size_t n = old.size() - dropped.size() + adds;
  std::vector<uint32_t> out;
  size_t from = 0;
  size_t drop = 0;
  size_t add = 0;
  for (size_t k = 0; k < n; ++k) {
    if (add < adds && added[2 * add] == k) {
      out.push_back(static_cast<uint32_t>(added[2 * add + 1]));
      ++add;
      continue;
    }
    while (drop < dropped.size() && dropped[drop] == from) ++drop, ++from;
    if (from >= old.size()) return std::nullopt;
    out.push_back(old[from++]);
  }
  while (drop < dropped.size() && dropped[drop] == from) ++drop, ++from;
  if (add != adds || drop != dropped.size() || from != old.size()) return std::nullopt;
  return out;
}

// Splices with positions anywhere (ascending or not, past the list or not)
// give the model's list or are refused where it refuses them.
TEST(IndexChain, SplicesAgreeWithLinkByLinkModel) {
  std::mt19937 rng(11);
  for (int round = 0; round < 20000; ++round) {
    std::vector<uint32_t> old(rng() % 12);
    for (uint32_t& x : old) x = 100 + static_cast<uint32_t>(rng() % 50);
    // Mostly valid: ascending positions within the lists; else any.
    const bool wild = rng() % 4 == 0;
    std::vector<uint64_t> dropped;
    for (size_t p = 0; p < old.size(); ++p) {
      if (rng() % 4 == 0) dropped.push_back(p);
    }
    if (wild && rng() % 2) {
      for (uint64_t& p : dropped) p = rng() % (old.size() + 3);
    }
    const size_t adds = rng() % 4;
    const size_t n = old.size() - dropped.size() + adds;
    std::vector<uint64_t> positions;
    for (size_t p = 0; p < n && positions.size() < adds; ++p) {
      if (rng() % 2) positions.push_back(p);
    }
    while (positions.size() < adds) positions.push_back(wild ? rng() % (n + 2) : n + 1);
    if (wild) std::shuffle(positions.begin(), positions.end(), rng);
    std::vector<uint64_t> added;
    for (uint64_t p : positions) {
      added.push_back(p);
      added.push_back(rng() % 1000);
    }
    Delta d;
    const ListEdit e = splice(d, 3, 0, static_cast<uint32_t>(old.size()), dropped,
                              [&] {
                                std::vector<std::pair<uint64_t, uint64_t>> pairs;
                                for (size_t k = 0; k < adds; ++k) pairs.emplace_back(added[2 * k], added[2 * k + 1]);
                                return pairs;
                              }());
    std::vector<uint32_t> got;
    const Result<void> edited = edit_list("'v'", e, d.edit_values, old, got);
    const std::optional<std::vector<uint32_t>> want = splice_by_links(dropped, added, old);
    ASSERT_EQ(edited.has_value(), want.has_value()) << round;
    if (want) {
      ASSERT_EQ(got, *want) << round;
      uint32_t top = 0;
      for (size_t k = 0; k < adds; ++k) top = std::max(top, static_cast<uint32_t>(added[2 * k + 1]));
      EXPECT_EQ(highest_new_link(e, d.edit_values), adds ? std::optional(top) : std::nullopt);
    } else {
      EXPECT_EQ(edited.error().kind(), ErrorKind::IndexCorrupted);
    }
  }
}

// Any change of a list told as an edit reads back as the list.
TEST(IndexChain, EditsReadBackAsTheLists) {
  std::mt19937 rng(5);
  for (int round = 0; round < 3000; ++round) {
    const auto list = [&](size_t n) {
      std::vector<uint32_t> out(n);
      for (uint32_t& x : out) x = static_cast<uint32_t>(rng() % 40);
      return out;
    };
    const std::vector<uint32_t> before = list(rng() % 33);
    std::vector<uint32_t> after = before;
    switch (rng() % 5) {
      case 0: after.insert(after.begin() + static_cast<ptrdiff_t>(rng() % (after.size() + 1)),
                           static_cast<uint32_t>(rng() % 40)); break;
      case 1: if (!after.empty()) after.erase(after.begin() + static_cast<ptrdiff_t>(rng() % after.size())); break;
      case 2: std::shuffle(after.begin(), after.end(), rng); break;
      case 3: after.push_back(1u << 31); break;
      default: after = list(rng() % 33);
    }
    Delta d;
    add_list_edit(d, 9, 0, before, after);
    if (before == after) {
      EXPECT_TRUE(d.edits.empty());
      continue;
    }
    ASSERT_EQ(d.edits.size(), 1u);
    std::vector<uint32_t> got;
    ASSERT_TRUE(edit_list("'v'", d.edits[0], d.edit_values, before, got).has_value());
    ASSERT_EQ(got, after) << round;
    EXPECT_EQ(d.edit_values.size(), d.edits[0].value_count());
  }
}

// A delta's magic and version: under a valid checksum, another version is a
// format this build does not know rather than damage.
constexpr size_t kDeltaMagicAndVersion = 5;

// A delta's bytes fit the room reserved for them and read back as written,
// whatever it holds: varints at their widest, values past 32 bits, every
// section.
TEST(IndexChain, DeltaBytesHoldTheirBoundAndReadBackAsWritten) {
  std::mt19937_64 rng(17);
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    Delta d;
    d.dims = 1 + static_cast<uint32_t>(rng() % 8);
    d.count_before = static_cast<uint32_t>(rng() % 2 ? rng() % 100 : (1u << 31) + rng() % 1000);
    const uint32_t added = static_cast<uint32_t>(rng() % 5);
    d.count_after = d.count_before + added;
    d.vectors.assign(uint64_t{added} * d.dims, 0.5f);
    for (uint32_t k = 0; k < added; ++k) {
      Node node;
      node.level = static_cast<uint32_t>(rng() % 3);
      node.layers.resize(node.level + 1);
      for (auto& list : node.layers) list.assign(rng() % 33, static_cast<uint32_t>(rng()));
      d.nodes.emplace_back(d.count_before + k, std::move(node));
    }
    // Edits on ordinals far apart and near the top of the range, each
    // ordinal's layers ascending: ordinal and layer gaps at their widest.
    uint32_t ordinal = static_cast<uint32_t>(rng() % 3);
    for (int e = static_cast<int>(rng() % 40); e > 0 && ordinal < d.count_before; --e) {
      for (uint32_t layer = 0; layer < 1 + rng() % 3; ++layer) {
        std::vector<uint32_t> before(rng() % 4 ? 32 : rng() % 33);
        for (uint32_t& x : before) x = static_cast<uint32_t>(rng());
        std::vector<uint32_t> after = before;
        if (rng() % 2) {
          // New links past 2^31: every value at its widest.
          for (uint32_t& x : after) x = 0x80000000u | static_cast<uint32_t>(rng());
          std::shuffle(after.begin(), after.end(), rng);
          after.push_back(0xFFFFFFFFu);
        } else if (!after.empty()) {
          after.erase(after.begin());
          after.push_back(static_cast<uint32_t>(rng()));
        }
        add_list_edit(d, ordinal, layer * 7, before, after);
      }
      ordinal += 1 + static_cast<uint32_t>(rng() % 4 ? rng() % 3 : rng() % (uint64_t{1} << 28));
    }
    for (int k = static_cast<int>(rng() % 4); k > 0; --k) {
      d.owners.emplace_back(static_cast<uint32_t>(rng()),
                            ResolverEntry{SegmentId(rng()), static_cast<uint32_t>(rng())});
      d.tombstones.push_back(static_cast<uint32_t>(rng()));
      d.doc_maps.push_back(DocMap{SegmentId(rng()), SegmentId(rng()),
                                  std::vector<uint32_t>(rng() % 9, kDroppedDoc)});
    }
    const std::vector<uint8_t> bytes = delta_to_bytes(d);
    EXPECT_GE(delta_bytes_bound(d), bytes.size());

    // It reads back as written, also into the arrays of a delta read before
    // (larger or smaller), and any byte changed under a valid checksum is
    // refused as damage or read as some other delta, never read past.
    for (bool with_spare : {false, true}) {
      Delta spare;
      if (with_spare) {
        spare.edit_values.assign(rng() % 2 ? 5 : 50000, 7);
        spare.edits.resize(rng() % 2 ? 1 : 5000);
        spare.vectors.assign(rng() % 2 ? 1 : 5000, 1.0f);
        // Nodes whose lists and layers are more or fewer than the delta's.
        spare.nodes.assign(rng() % 2 ? 1 : 40, {7u, Node{{{1, 2, 3}, std::vector<uint32_t>(40, 4)}, 1}});
      }
      Result<Delta> back = parse_delta("'v'", bytes, d.seq, d.prev_checksum, std::move(spare));
      ASSERT_TRUE(back.has_value()) << back.error().display();
      EXPECT_EQ(back->edits, d.edits);
      EXPECT_EQ(back->edit_values, d.edit_values);
      EXPECT_EQ(back->vectors, d.vectors);
      EXPECT_EQ(back->nodes, d.nodes);
      EXPECT_EQ(back->owners, d.owners);
      EXPECT_EQ(back->tombstones, d.tombstones);
      EXPECT_EQ(back->doc_maps, d.doc_maps);
    }
    for (int flip = 0; flip < 8; ++flip) {
      std::vector<uint8_t> broken = bytes;
      broken[kDeltaMagicAndVersion + rng() % (broken.size() - kDeltaMagicAndVersion -
                                              kVidxChecksumSize)] ^=
          static_cast<uint8_t>(1 + rng() % 255);
      const Result<Delta> parsed = parse_delta("'v'", resealed(broken), d.seq, d.prev_checksum);
      if (!parsed) {
        EXPECT_EQ(parsed.error().kind(), ErrorKind::IndexCorrupted) << parsed.error().display();
      }
    }
  }
}

std::vector<float> unit_vector(std::mt19937_64& rng, uint64_t dims) {
  std::normal_distribution<float> coord;
  std::vector<float> v(dims);
  float norm = 0;
  for (float& x : v) {
    x = coord(rng);
    norm += x * x;
  }
  for (float& x : v) x /= std::sqrt(norm);
  return v;
}

// Bulks of vectors, each linked into the graph before it (with deletions,
// and the writer started again now and then, reading the chain), are
// written as deltas in proportion to them: most lists of the graph take a
// link from a bulk, and written whole they made each delta weigh about as
// much as the graph, so that every bulk rewrote it. The chain reads back,
// through both appliers, as a base of the writer's graph does.
TEST(IndexChain, BulkWritesAreDeltasInProportionToTheBulk) {
  constexpr uint64_t kDims = 8;
  constexpr uint32_t kBulk = 300;
  for (const Quantization q : {Quantization::None, Quantization::Int8}) {
    SCOPED_TRACE(static_cast<int>(q));
    const VectorFieldSpec specs[] = {{kField, kDims, q, "v"}};
    auto g = std::make_unique<GlobalHnsw>(specs);
    std::mt19937_64 rng(21);
    Chain chain;
    uint64_t deltas = 0;
    // A base of the writer's graph as it stands after the bulk.
    std::vector<uint8_t> fresh;
    for (uint64_t bulk = 0; bulk < 10; ++bulk) {
      SCOPED_TRACE(bulk);
      if (bulk == 4 || bulk == 7) {
        g = std::make_unique<GlobalHnsw>(specs);
        g->defer_load(kField);
        ASSERT_TRUE(g->load_chain(kField, chain.blobs).has_value());
      }
      const SegmentId s(bulk + 1);
      for (uint32_t d = 0; d < kBulk; ++d) {
        // The first bulk holds each dimension's extremes, so that the
        // later bulks leave the int8 ranges as they are: their codes are
        // added to the earlier ones, not made anew.
        std::vector<float> v = unit_vector(rng, kDims);
        if (bulk == 0 && d < 2 * kDims) {
          std::fill(v.begin(), v.end(), 0.0f);
          v[d / 2] = d % 2 == 0 ? 1.0f : -1.0f;
        }
        ASSERT_TRUE(g->store_vector(kField, s, d, v).has_value());
      }
      g->connect_pending(kField, 1);
      if (bulk % 3 == 2) g->mark_linked_deleted(SegmentId(bulk), 5, 9);
      const std::optional<std::vector<uint8_t>> base = writer_base(*g);
      ASSERT_TRUE(base.has_value());
      fresh = *base;
      const std::optional<ChainWrite> write = g->field_write(kField, chain.committed());
      ASSERT_TRUE(write.has_value());
      if (bulk > 0) {
        EXPECT_EQ(write->keep, chain.blobs.size());
        ASSERT_EQ(write->bytes[4], kDeltaVersion);
        // The bulk's own vectors and lists, and an edit of a few bytes for
        // each list it changed: a fraction of the graph.
        EXPECT_LT(static_cast<double>(write->bytes.size()),
                  (0.05 + 1.3 / static_cast<double>(bulk + 1)) * static_cast<double>(fresh.size()));
        ++deltas;
      }
      chain.apply(*write);
      g->mark_clean();
      expect_reads_as_base(chain.blobs, fresh, kDims);
      if (HasFailure()) return;
    }
    EXPECT_EQ(deltas, 9u);
    uint64_t held = 0;
    for (const std::vector<uint8_t>& b : chain.blobs) held += b.size();
    EXPECT_LE(static_cast<double>(held), 1.3 * static_cast<double>(fresh.size()));
  }
}

// A chain whose deltas hold many edits per vector is read by applying each
// of them, where a base lays out each vector's lists once: it is rebased
// before its edits outweigh that, though its bytes would still allow deltas.
TEST(IndexChain, RebasedBeforeItsEditsOutweighABase) {
  constexpr uint64_t kDims = 96;  // bytes of vectors: the edits' bytes stay a small share
  const VectorFieldSpec specs[] = {{kField, kDims, Quantization::None, "v"}};
  GlobalHnsw g(specs);
  std::mt19937_64 rng(8);
  Chain chain;
  bool rebased = false;
  for (uint64_t bulk = 0; bulk < 40 && !rebased; ++bulk) {
    SCOPED_TRACE(bulk);
    const SegmentId s(bulk + 1);
    const uint32_t docs = bulk == 0 ? 600 : 40;
    for (uint32_t d = 0; d < docs; ++d) {
      ASSERT_TRUE(g.store_vector(kField, s, d, unit_vector(rng, kDims)).has_value());
    }
    g.connect_pending(kField, 1);
    const std::optional<ChainWrite> write = g.field_write(kField, chain.committed());
    ASSERT_TRUE(write.has_value());
    rebased = bulk > 0 && write->keep == 0;
    chain.apply(*write);
    g.mark_clean();
    Result<std::shared_ptr<LoadedField>> read = LoadedField::read_chain(
        "'v'", Result<std::vector<std::vector<uint8_t>>>(chain.blobs), kDims);
    ASSERT_TRUE(read.has_value()) << read.error().display();
    EXPECT_LE(static_cast<double>((*read)->held_edits),
              kEditsPerVector * static_cast<double>((*read)->count()));
    if (rebased) {
      EXPECT_EQ((*read)->held_edits, 0u);
    }
  }
  EXPECT_TRUE(rebased);
}

std::vector<uint8_t> resealed(std::vector<uint8_t> blob) {
  const size_t body = blob.size() - 8;
  store_le64(blob.data() + body,
             storage::header::xxh3_checksum(std::span<const uint8_t>(blob.data(), body)));
  return blob;
}

// A base whose graph is longer than a 32-bit length tells is written in the
// version whose graph length is 64-bit (the limit lowered here, so that no
// test writes gigabytes; at the lowest, the graph's int8 block is wide too).
// It reads back as the narrow base does, deltas follow it, and its length's
// high half is read: one 2^32 longer is damage, found before any allocation.
// A base written straight from the builder's rows and lists is, byte for
// byte, the one written from the frozen graph of its linked nodes: with and
// without int8 codes, with unlinked vectors behind (never written), and for
// a graph with upper layers and a node whose lists are empty.
TEST(IndexChain, BaseFromTheBuilderIsTheBaseOfItsFrozenGraph) {
  struct Case {
    const char* name;
    Quantization quantization;
    int linked;
    int pending;
  };
  const Case cases[] = {{"plain", Quantization::None, 300, 0},
                        {"int8", Quantization::Int8, 300, 0},
                        {"int8, pending tail", Quantization::Int8, 300, 7},
                        {"plain, pending tail", Quantization::None, 300, 7},
                        {"one vector", Quantization::Int8, 1, 0},
                        {"empty", Quantization::Int8, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HnswBuilder b(5, c.quantization, kMetricCosine);
    std::mt19937_64 rng(9);
    std::uniform_real_distribution<float> coord(-1, 1);
    const auto store = [&](int n) {
      for (int i = 0; i < n; ++i) {
        std::vector<float> v(5);
        for (float& x : v) x = coord(rng);
        ASSERT_TRUE(b.store_vector(std::move(v)).has_value());
      }
    };
    store(c.linked);
    b.connect_pending(1);
    store(c.pending);
    std::vector<ResolverEntry> resolver;
    for (int i = 0; i < c.linked; ++i) {
      resolver.push_back({SegmentId(1 + uint64_t(i % 3)), uint32_t(i)});
    }
    deletion::DocBitmap tombstones;
    if (c.linked > 2) tombstones.add(2);
    const HnswIndex frozen = testing::whole_graph(b, true);
    ASSERT_EQ(b.linked_graph_bytes(), testing::graph_bytes(frozen).size());
    const std::vector<uint8_t> want = testing::base_bytes(frozen, resolver, tombstones);
    const std::vector<uint8_t> got = base_to_bytes(
        b.linked_graph_bytes(), [&](ByteWriter& out) { b.write_linked_graph(out); }, resolver,
        tombstones);
    EXPECT_EQ(got, want);
  }
}

// A chain read blob by blob asks for each blob once, in order, and makes
// the state the chain read whole makes; a blob that cannot be read ends the
// read there, its damage named for the field and other errors unchanged.
TEST(IndexChain, ChainReadBlobByBlobStopsAtTheBlobThatFails) {
  std::vector<std::vector<uint8_t>> blobs{base_with(300, {{200, Node{{{}, {}}, 1}}})};
  for (uint32_t seq = 1; seq <= 4; ++seq) {
    Delta d;
    d.seq = seq;
    d.prev_checksum = trailing_checksum(blobs.back());
    d.dims = 1;
    d.count_before = 300;
    d.count_after = 300;
    d.entry_point = 200;
    d.max_level = 1;
    d.tombstones = {seq * 10};
    blobs.push_back(delta_to_bytes(d));
  }
  const Result<FieldState> want = read_both(blobs, 1);
  ASSERT_TRUE(want.has_value()) << want.error().display();

  struct Case {
    std::optional<size_t> fails_at;
    ErrorKind kind;
  };
  const Case cases[] = {{std::nullopt, ErrorKind::IndexCorrupted}, {0, ErrorKind::Io},
                        {2, ErrorKind::Io},       {4, ErrorKind::Io},
                        {0, ErrorKind::IndexCorrupted}, {3, ErrorKind::IndexCorrupted}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fails_at ? static_cast<int>(*c.fails_at) : -1);
    std::vector<size_t> asked;
    const LoadedField::BlobReader reader = [&](size_t i, std::vector<uint8_t>& out) -> Result<void> {
      asked.push_back(i);
      if (c.fails_at == i) {
        return c.kind == ErrorKind::Io ? KestError::io_text("disk gone")
                                       : KestError::corrupted("block checksum mismatch");
      }
      out = blobs[i];
      return ok();
    };
    const Result<std::shared_ptr<LoadedField>> read =
        LoadedField::read_chain("'v'", blobs.size(), reader, 1);
    std::vector<size_t> expected_asks;
    for (size_t i = 0; i <= c.fails_at.value_or(blobs.size() - 1); ++i) expected_asks.push_back(i);
    EXPECT_EQ(asked, expected_asks);
    if (!c.fails_at) {
      ASSERT_TRUE(read.has_value()) << read.error().display();
      EXPECT_EQ((*read)->resolver_entries(), want->resolver);
      for (uint32_t t : {10u, 20u, 30u, 40u}) EXPECT_TRUE((*read)->tombstones->contains(t)) << t;
      continue;
    }
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind(), c.kind);
    if (c.kind == ErrorKind::IndexCorrupted) {
      EXPECT_EQ(read.error().message(),
                "vector index blob for field 'v' unreadable: block checksum mismatch");
    } else {
      EXPECT_EQ(read.error().message(), "disk gone");
    }
  }
}

TEST(IndexChain, GraphPastA32BitLengthIsWrittenWide) {
  HnswBuilder b(3, Quantization::Int8, kMetricCosine);
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<float> coord(-1, 1);
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(b.store_vector({coord(rng), coord(rng), coord(rng)}).has_value());
  }
  b.connect_pending(1);
  const HnswIndex graph = testing::whole_graph(b);
  std::vector<ResolverEntry> resolver;
  for (uint32_t i = 0; i < 30; ++i) resolver.push_back({SegmentId(2), i});
  deletion::DocBitmap tombstones;
  tombstones.add(4);
  const std::vector<uint8_t> narrow = testing::base_bytes(graph, resolver, tombstones);
  ASSERT_EQ(narrow[4], kVidxVersion);
  const uint64_t graph_len = load_le32(narrow.data() + 5);
  EXPECT_EQ(testing::base_bytes(graph, resolver, tombstones, graph_len), narrow);
  const Result<FieldState> want = parse_base("'v'", narrow, 3);
  ASSERT_TRUE(want.has_value()) << want.error().display();

  for (uint64_t limit : {graph_len - 1, graph.codes->byte_size() - 1}) {
    SCOPED_TRACE(limit);
    std::vector<uint8_t> wide = testing::base_bytes(graph, resolver, tombstones, limit);
    EXPECT_EQ(wide[4], kVidxWideVersion);
    EXPECT_EQ(load_le64(wide.data() + 5), wide.size() - narrow.size() + graph_len - 4);
    const Result<FieldState> got = parse_base("'v'", wide, 3);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    expect_same_state(*got, *want);

    Delta d;
    d.seq = 1;
    d.prev_checksum = trailing_checksum(wide);
    d.dims = 3;
    d.count_before = d.count_after = 30;
    d.entry_point = graph.entry_point;
    d.max_level = graph.max_level;
    d.tombstones = {7};
    const Result<FieldState> chain = read_both({wide, delta_to_bytes(d)}, 3);
    ASSERT_TRUE(chain.has_value()) << chain.error().display();
    EXPECT_TRUE(chain->tombstones.contains(7));
    EXPECT_TRUE(chain->tombstones.contains(4));

    store_le64(wide.data() + 5, load_le64(wide.data() + 5) + (uint64_t{1} << 32));
    const Result<FieldState> damaged = parse_base("'v'", resealed(wide), 3);
    ASSERT_FALSE(damaged.has_value());
    EXPECT_EQ(damaged.error().kind(), ErrorKind::IndexCorrupted) << damaged.error().display();
  }
}

// Deltas that do not fit where they are read are damage, never misread.
TEST(IndexChain, MisplacedOrDamagedDeltasAreRefused) {
  const VectorFieldSpec specs[] = {{kField, 4, Quantization::None, "v"}};
  GlobalHnsw g(specs);
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<float> coord(-1, 1);
  const auto add = [&](SegmentId s, uint32_t docs) {
    for (uint32_t d = 0; d < docs; ++d) {
      ASSERT_TRUE(g.store_vector(kField, s, d, {coord(rng), coord(rng), coord(rng), coord(rng)})
                      .has_value());
    }
    g.connect_pending(kField, 1);
  };
  add(SegmentId(1), 60);
  Chain chain;
  chain.apply(*g.field_write(kField, chain.committed()));
  g.mark_clean();
  add(SegmentId(2), 1);
  const ChainWrite delta = *g.field_write(kField, chain.committed());
  ASSERT_EQ(delta.keep, 1u);
  const std::vector<uint8_t>& base = chain.blobs[0];
  ASSERT_TRUE(read_both({base, delta.bytes}, 4).has_value());

  std::vector<uint8_t> other_base = base;
  other_base[40] ^= 1;  // another base of the same size: its checksum differs
  other_base = resealed(other_base);
  std::vector<uint8_t> flipped = delta.bytes;
  flipped[30] ^= 1;
  std::vector<uint8_t> past = delta.bytes;
  store_le32(past.data() + 21, 61);  // count before: one more than the base holds
  std::vector<uint8_t> truncated(delta.bytes.begin(), delta.bytes.end() - 9);
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> blobs;
  };
  const Case cases[] = {
      {"after another base", {other_base, delta.bytes}},
      {"twice", {base, delta.bytes, delta.bytes}},
      {"flipped bit", {base, flipped}},
      {"other count", {base, resealed(past)}},
      {"truncated", {base, resealed(truncated)}},
      {"base in a delta's place", {base, base}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<FieldState> read = read_both(c.blobs, 4);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind(), ErrorKind::IndexCorrupted) << read.error().display();
  }
}

// Small writes whose deltas tell the lists they change by edits (a few
// documents each): each joins the last small delta, its edits and the
// earlier one's then told whole, and the chain still reads back as a base
// of the same moment after every write.
TEST(IndexChain, WritesThatEditListsJoinTheLastDelta) {
  const VectorFieldSpec specs[] = {{kField, 32, Quantization::None, "v"}};
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<float> coord(-1, 1);
  const auto random_vector = [&] {
    std::vector<float> v(32);
    for (float& x : v) x = coord(rng);
    return v;
  };
  GlobalHnsw g(specs);
  Chain chain;
  const SegmentId bulk(1);
  constexpr uint32_t kBulk = 2000;
  for (uint32_t d = 0; d < kBulk; ++d) {
    ASSERT_TRUE(g.store_vector(kField, bulk, d, random_vector()).has_value());
  }
  g.connect_pending(kField, 2);
  chain.apply(*g.field_write(kField, chain.committed()));
  g.mark_clean();
  int joined_edits = 0;
  for (uint64_t s = 2; s < 42; ++s) {
    SCOPED_TRACE(s);
    for (uint32_t d = 0; d < 3; ++d) {
      ASSERT_TRUE(g.store_vector(kField, SegmentId(s), d, random_vector()).has_value());
    }
    g.connect_pending(kField, 1);
    if (s % 7 == 0) {
      const uint32_t d = static_cast<uint32_t>(rng() % kBulk);
      g.mark_linked_deleted(bulk, d, d + 1);
    }
    const std::optional<std::vector<uint8_t>> fresh = writer_base(g);
    ASSERT_TRUE(fresh.has_value());
    const std::optional<ChainWrite> write = g.field_write(kField, chain.committed());
    ASSERT_TRUE(write.has_value());
    ASSERT_NE(write->keep, 0u) << "a small write rewrote the base";
    if (write->keep + 1 == chain.blobs.size() && chain.blobs.back()[4] == kDeltaVersion) {
      ++joined_edits;
    }
    chain.apply(*write);
    g.mark_clean();
    expect_reads_as_base(chain.blobs, *fresh, 32);
    if (HasFailure()) return;
  }
  EXPECT_GE(joined_edits, 1);
  // The base and deltas of half a block or more, but the last.
  for (size_t i = 1; i + 1 < chain.blobs.size(); ++i) {
    EXPECT_GE(chain.blobs[i].size(), storage::kBlockSize / 2) << i;
  }
}

}  // namespace
}  // namespace kest::vector
