/*
 * Builds an HNSW graph step by step. store_vector appends a row and a pending node with a random
 * level, connect_pending links the pending tail into the graph one by one or across the worker
 * pool, build exports an HnswIndex, and from_index reads one back as fully linked. Layer-0 lists
 * live in one flat array, in rows of level0_stride_ holding a count slot and then the entries;
 * upper layers stay in each node. During parallel linking, striped spin locks guard the lists, a
 * bitset marks the nodes other inserts may visit, and the entry point is a packed word changed by
 * compare-exchange.
 */
#include "vector/hnsw_builder.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "core/check.h"
#include "core/prefetch.h"
#include "core/worker_pool.h"
#include "vector/beam.h"
#include "vector/huge_pages.h"
#include "vector/simd.h"
#include "vector/visited.h"

namespace kest::vector {

namespace {

// Packs the entry ordinal into the high 32 bits and its top level into the low 32, so one atomic
// word changes both together. An ordinal of 0xFFFFFFFF means no entry; store_vector's cap keeps a
// real node from having it.
uint64_t pack_entry(uint32_t ordinal, uint32_t level) {
  return (uint64_t{ordinal} << 32) | level;
}
bool entry_empty(uint64_t word) { return (word >> 32) == 0xFFFFFFFFu; }
uint32_t entry_ordinal(uint64_t word) { return static_cast<uint32_t>(word >> 32); }
uint32_t entry_level(uint64_t word) { return static_cast<uint32_t>(word); }

// Unvisited neighbours whose rows are fetched ahead of their distances.
constexpr size_t kPrefetchAhead = 3;

// Pending nodes from which a link batch first moves the buffers onto huge
// pages; a smaller commit would pay the collapse for little walking.
constexpr uint64_t kHugePageBatch = 4096;

}  // namespace

// The buffers of one insertion, reused across its layers.
struct LinkScratch {
  Beam beam;
  std::vector<Hit> found;
  // Scratch for neighbour lists read by greedy_step and search_layer.
  std::vector<uint32_t> list;
  std::vector<uint32_t> fresh;
  // The neighbours chosen for the node being inserted on the current layer.
  std::vector<uint32_t> selected;
  // Scratch for add_backlink when a full layer-0 list is pruned.
  std::vector<uint32_t> pruned;
};

// level0_stride_ holds a count slot plus 2m entries. ml_ = 1/ln m shapes the level distribution; m
// must be at least 2, since ln 1 is 0.
HnswBuilder::HnswBuilder(uint64_t dims, Quantization quantization, uint8_t metric,
                         HnswParams params)
    : level0_stride_(2 * params.m + 1),
      locks_(std::make_unique<SpinSharedMutex[]>(kLockStripes)),
      dims_(dims),
      params_(params),
      quantization_(quantization),
      metric_(metric),
      ml_(1.0 / std::log(static_cast<double>(params.m))) {
  KEST_CHECK(params.m >= 2);
}

// Copies all graph state but creates fresh locks, since the spin mutexes are not copied.
HnswBuilder::HnswBuilder(const HnswBuilder& other)
    : vectors_(other.vectors_),
      nodes_(other.nodes_),
      level0_(other.level0_),
      level0_stride_(other.level0_stride_),
      locks_(std::make_unique<SpinSharedMutex[]>(kLockStripes)),
      linked_(other.linked_),
      dims_(other.dims_),
      params_(other.params_),
      quantization_(other.quantization_),
      metric_(other.metric_),
      entry_word_(other.entry_word_),
      linked_count_(other.linked_count_),
      ml_(other.ml_),
      rng_(other.rng_) {}

// Advances a xorshift64 state and maps it to u in [0,1), then takes level = floor(-ln u · ml_).
// With m 16, level 1 or more needs u ≤ 1/16, a chance of 1/16, while u 0.5 gives level 0. u is
// floored at 1e-10 to keep the log finite, and levels are capped at kMaxLevel.
uint32_t HnswBuilder::draw_level() {
  rng_ ^= rng_ << 13;
  rng_ ^= rng_ >> 7;
  rng_ ^= rng_ << 17;
  const double u = static_cast<double>(rng_) * 0x1p-64;
  const double level = std::floor(-std::log(std::max(u, 1e-10)) * ml_);
  return level >= kMaxLevel ? kMaxLevel : static_cast<uint32_t>(level);
}

Result<void> HnswBuilder::store_vector(std::vector<float> v) {
  if (v.size() != dims_) {
    return KestError::invalid_value("vector has " + std::to_string(v.size()) +
                                    " dimensions, the field has " + std::to_string(dims_));
  }
  if (nodes_.size() >= std::numeric_limits<uint32_t>::max()) {
    return KestError::invalid_value("too many vectors in one field");
  }
  // Cosine vectors are stored normalized, and a vector that cannot be normalized is refused before
  // any state changes.
  if (metric_ == kMetricCosine) KEST_TRY(normalize_unit(v));
  const uint32_t level = draw_level();
  const uint64_t ordinal = nodes_.size();
  vectors_.insert(vectors_.end(), v.begin(), v.end());
  // The node's layer-0 slot stays empty; its list lives in level0_, in a zeroed row whose count is
  // 0.
  nodes_.push_back(Node{std::vector<std::vector<uint32_t>>(level + 1), level});
  level0_.resize(level0_.size() + level0_stride_, 0);
  // One linked_ word covers 64 ordinals, so ordinal 64 opens the second word.
  if (ordinal / 64 >= linked_.size()) linked_.push_back(0);
  return ok();
}

// Returns a copy of the node with layer 0 filled in from its level0_ row.
Node HnswBuilder::node(uint64_t i) const {
  Node n = nodes_[i];
  const uint32_t* list = level0(i);
  if (!n.layers.empty()) n.layers[0].assign(list + 1, list + 1 + list[0]);
  return n;
}

bool HnswBuilder::linked(uint64_t i) const {
  // Linked bits are only ever set while other threads read them.
  auto& word = const_cast<uint64_t&>(linked_[i / 64]);
  return (std::atomic_ref<uint64_t>(word).load(std::memory_order_acquire) >> (i % 64)) & 1u;
}

void HnswBuilder::set_linked(uint32_t i) {
  std::atomic_ref<uint64_t>(linked_[i / 64]).fetch_or(uint64_t{1} << (i % 64),
                                                      std::memory_order_release);
}

std::vector<uint32_t> HnswBuilder::select_neighbors_heuristic(std::vector<Hit> candidates,
                                                              size_t m) const {
  std::stable_sort(candidates.begin(), candidates.end(), hit_closer);
  std::vector<uint32_t> selected;
  selected.reserve(std::min(m, candidates.size()));
  for (const Hit& c : candidates) {
    if (selected.size() >= m) break;
    const bool shadowed = std::any_of(selected.begin(), selected.end(), [&](uint32_t s) {
      return distance_less(dist(c.ordinal, s), c.distance);
    });
    if (!shadowed) selected.push_back(c.ordinal);
  }
  return selected;
}

// Rescores list against s and keeps the heuristic's choice within the layer's budget.
void HnswBuilder::prune_connections_in(std::vector<uint32_t>& list, uint32_t s, uint32_t layer) {
  std::vector<Hit> pairs;
  pairs.reserve(list.size());
  for (uint32_t n : list) pairs.push_back({n, dist(s, n)});
  list = select_neighbors_heuristic(std::move(pairs), budget(layer));
}

// Copies a node's list for one layer. Under kConcurrent, a shared lock on the node's stripe keeps
// writers out during the copy. A node without that layer yields an empty list.
template <bool kConcurrent>
void HnswBuilder::read_list(uint32_t node, uint32_t layer, std::vector<uint32_t>& out) {
  out.clear();
  std::shared_lock<SpinSharedMutex> lock;
  if constexpr (kConcurrent) lock = std::shared_lock<SpinSharedMutex>(lock_of(node));
  if (layer == 0) {
    const uint32_t* list = level0(node);
    out.assign(list + 1, list + 1 + list[0]);
    return;
  }
  const Node& n = nodes_[node];
  if (n.layers.size() > layer) out = n.layers[layer];
}

// A layer-0 list must fit its row, so its length can be at most level0_stride_ - 1.
void HnswBuilder::write_list(uint32_t node, uint32_t layer, std::span<const uint32_t> list) {
  if (layer == 0) {
    uint32_t* slot = level0(node);
    slot[0] = static_cast<uint32_t>(list.size());
    std::copy(list.begin(), list.end(), slot + 1);
    return;
  }
  nodes_[node].layers[layer].assign(list.begin(), list.end());
}

// Appends q to s's list for the layer (s's write lock held) and prunes the
// list when that makes it exceed its budget.
void HnswBuilder::add_backlink(uint32_t s, uint32_t q, uint32_t layer,
                               std::vector<uint32_t>& scratch) {
  const size_t m = budget(layer);
  if (layer == 0) {
    if (nodes_[s].layers.empty()) return;  // a loaded node without lists takes none
    uint32_t* slot = level0(s);
    // Below budget, q is appended in place. At budget, the list plus q is pruned back, so q itself
    // may not survive.
    if (slot[0] < m) {
      slot[1 + slot[0]] = q;
      ++slot[0];
      return;
    }
    scratch.assign(slot + 1, slot + 1 + slot[0]);
    scratch.push_back(q);
    prune_connections_in(scratch, s, layer);
    write_list(s, layer, scratch);
    return;
  }
  std::vector<std::vector<uint32_t>>& layers = nodes_[s].layers;
  if (layers.size() <= layer) return;
  layers[layer].push_back(q);
  if (layers[layer].size() > m) prune_connections_in(layers[layer], s, layer);
}

// Hill-climbs on one layer: moves e to any closer neighbour and rereads the list from there until
// nothing beats best. Concurrent inserts skip nodes not yet marked linked.
template <bool kConcurrent>
void HnswBuilder::greedy_step(uint32_t q, uint32_t& e, float& best, uint32_t layer,
                              std::vector<uint32_t>& list) {
  bool moved = true;
  while (moved) {
    moved = false;
    read_list<kConcurrent>(e, layer, list);
    for (uint32_t n : list) {
      if (kConcurrent && !linked(n)) continue;
      const float d = dist(n, q);
      if (distance_less(d, best)) {
        best = d;
        e = n;
        moved = true;
      }
    }
  }
}

// Beam search of width ef_construction from entry; the beam's sorted hits are left in
// scratch.found. q is marked seen so it is never measured against itself.
template <bool kConcurrent>
void HnswBuilder::search_layer(uint32_t q, uint32_t entry, uint32_t layer, VisitedTracker& seen,
                               LinkScratch& scratch) {
  seen.reset();
  Beam& beam = scratch.beam;
  beam.reset(params_.ef_construction);
  std::vector<uint32_t>& fresh = scratch.fresh;
  const size_t row_bytes = dims_ * sizeof(float);
  const auto fetch = [&](uint32_t n) { simd::prefetch(vectors_.data() + n * dims_, row_bytes); };
  seen.mark(entry);
  seen.mark(q);
  const Hit first{entry, dist(entry, q)};
  beam.push_candidate(first);
  beam.push_result(first);
  Hit c{};
  while (beam.next(c)) {
    read_list<kConcurrent>(c.ordinal, layer, scratch.list);
    // The neighbours to measure, in list order, so that their rows can be
    // fetched a few ahead of their distances.
    fresh.clear();
    for (uint32_t n : scratch.list) {
      if (kConcurrent && !linked(n)) continue;
      if (seen.insert(n)) fresh.push_back(n);
    }
    const size_t count = fresh.size();
    for (size_t i = 0; i < std::min(count, kPrefetchAhead); ++i) fetch(fresh[i]);
    for (size_t i = 0; i < count; ++i) {
      if (i + kPrefetchAhead < count) fetch(fresh[i + kPrefetchAhead]);
      const Hit hit{fresh[i], dist(fresh[i], q)};
      if (beam.admits(hit.distance)) {
        // Most candidates are expanded later: their list (and its lock) is
        // fetched now, while the other distances run.
        core::prefetch(level0(hit.ordinal));
        if constexpr (kConcurrent) core::prefetch(&lock_of(hit.ordinal));
        beam.push_candidate(hit);
        beam.push_result(hit);
      }
    }
  }
  const std::vector<Hit>& sorted = beam.sorted();
  scratch.found.assign(sorted.begin(), sorted.end());
}

// Inserts one stored node: a greedy descent through the layers above its level, then, on each
// layer from min(top, level) down to 0, a beam search, heuristic selection and links in both
// directions.
template <bool kConcurrent>
void HnswBuilder::insert(uint32_t q, VisitedTracker& seen, LinkScratch& scratch) {
  const uint32_t level = nodes_[q].level;
  std::atomic_ref<uint64_t> entry_ref(entry_word_);
  uint64_t word = entry_ref.load(std::memory_order_acquire);
  // The first node becomes the entry with no links. In the concurrent path, a thread that loses
  // the exchange finds the winner's entry in word and links to it instead.
  if (entry_empty(word)) {
    if constexpr (!kConcurrent) {
      entry_word_ = pack_entry(q, level);
      return;
    } else {
      set_linked(q);
      if (entry_ref.compare_exchange_strong(word, pack_entry(q, level),
                                            std::memory_order_acq_rel)) {
        return;
      }
    }
  }
  uint32_t e = entry_ordinal(word);
  const uint32_t top = entry_level(word);
  float best = dist(e, q);
  for (uint32_t layer = top; layer > level; --layer) {
    greedy_step<kConcurrent>(q, e, best, layer, scratch.list);
  }
  for (int64_t lc = std::min(top, level); lc >= 0; --lc) {
    const auto layer = static_cast<uint32_t>(lc);
    search_layer<kConcurrent>(q, e, layer, seen, scratch);
    scratch.selected = select_neighbors_heuristic(scratch.found, budget(layer));
    {
      // q's lock is released before any neighbour's lock is taken, so no thread holds two stripes
      // at once and colliding stripes cannot deadlock.
      std::unique_lock<SpinSharedMutex> lock(lock_of(q));
      write_list(q, layer, scratch.selected);
    }
    for (uint32_t s : scratch.selected) {
      std::unique_lock<SpinSharedMutex> lock(lock_of(s));
      add_backlink(s, q, layer, scratch.pruned);
    }
    // The first of the sorted hits becomes the entry for the next lower layer.
    e = scratch.found.front().ordinal;
  }
  if constexpr (!kConcurrent) {
    if (level > top) entry_word_ = pack_entry(q, level);
  } else {
    set_linked(q);
    word = entry_ref.load(std::memory_order_acquire);
    // Raises the entry only while the current entry's level is lower. A failed
    // compare_exchange_weak reloads word, so a higher entry installed meanwhile ends the loop.
    while (entry_level(word) < level &&
           !entry_ref.compare_exchange_weak(word, pack_entry(q, level),
                                            std::memory_order_acq_rel)) {
    }
  }
}

// One tracker and one scratch serve every insert. Each node is marked linked after its own insert.
void HnswBuilder::connect_tail_sequential(uint64_t from, uint64_t to) {
  VisitedTracker seen(nodes_.size());
  LinkScratch scratch;
  for (uint64_t i = from; i < to; ++i) {
    insert<false>(static_cast<uint32_t>(i), seen, scratch);
    set_linked(static_cast<uint32_t>(i));
  }
}

void HnswBuilder::connect_tail_parallel(uint64_t from, uint64_t to) {
  VisitedPool trackers;
  const size_t size = nodes_.size();
  // Ordinals are claimed in ascending order, so the graph grows much as it
  // would one node at a time.
  pool::parallel_for(to - from, [&](size_t i) {
    // A worker keeps its buffers from one insertion to the next.
    thread_local LinkScratch scratch;
    // Trackers are borrowed from a pool and sized to the node count taken before the loop.
    VisitedGuard seen(trackers, size);
    insert<true>(static_cast<uint32_t>(from + i), *seen, scratch);
  });
}

void HnswBuilder::connect_pending(std::optional<size_t> threads) {
  const uint64_t from = linked_count_, to = nodes_.size();
  if (from >= to) return;
  // Linking reads rows and lists at random like a search does; a batch
  // large enough to matter gets them on huge pages first.
  if (to - from >= kHugePageBatch) {
    back_with_huge_pages(vectors_.data(), vectors_.size() * sizeof(float));
    back_with_huge_pages(level0_.data(), level0_.size() * sizeof(uint32_t));
  }
  // An explicit thread count other than 1 picks the parallel path. Without one, the pool's thread
  // count decides.
  const bool parallel = threads ? *threads != 1 : pool::num_threads() > 1;
  if (parallel) {
    connect_tail_parallel(from, to);
  } else {
    connect_tail_sequential(from, to);
  }
  linked_count_ = to;
}

// Truncates rows, nodes, layer-0 rows and bitset words to the linked prefix. Pending nodes were
// never inserted, so no kept list names them.
void HnswBuilder::discard_pending() {
  const uint64_t keep = linked_count_;
  if (keep >= nodes_.size()) return;
  vectors_.resize(keep * dims_);
  nodes_.resize(keep);
  level0_.resize(keep * level0_stride_);
  linked_.resize((keep + 63) / 64);
}

// linked_only exports just the first linked_count_ nodes. entry_word_ is set only inside insert,
// so either way it names a linked node. Int8 codes are quantized from the copied rows.
HnswIndex HnswBuilder::build(bool linked_only) const {
  const uint64_t n = linked_only ? linked_count_ : nodes_.size();
  HnswIndex index;
  index.vectors.assign(vectors_.begin(), vectors_.begin() + static_cast<ptrdiff_t>(n * dims_));
  index.nodes.reserve(n);
  for (uint64_t i = 0; i < n; ++i) index.nodes.push_back(node(i));
  if (quantization_ == Quantization::Int8 && n > 0) {
    index.codes = QuantizedVectors::quantize(index.vectors, dims_, n, metric_);
  }
  if (!entry_empty(entry_word_)) {
    index.entry_point = entry_ordinal(entry_word_);
    index.max_level = entry_level(entry_word_);
  } else {
    // With no entry, entry_point stays unset, but max_level still takes the low word.
    index.max_level = entry_level(entry_word_);
  }
  index.dims = dims_;
  index.m = params_.m;
  index.ef_construction = params_.ef_construction;
  index.quantization = quantization_;
  index.metric = metric_;
  index.pack_layer0();
  return index;
}

// Every loaded node counts as linked, and the stride grows to fit the longest loaded layer-0 list:
// m 16 with a list of 40 gives stride 41 instead of 33.
HnswBuilder HnswBuilder::from_index(HnswIndex index) {
  HnswBuilder b(index.dims, index.quantization, index.metric,
                HnswParams{index.m, index.ef_construction});
  b.vectors_ = std::move(index.vectors);
  b.nodes_ = std::move(index.nodes);
  const uint64_t n = b.nodes_.size();
  // A loaded list may be longer than the budget (another M, or damage);
  // it gets room and is pruned by the next backlink it takes.
  uint64_t longest = 2 * b.params_.m;
  for (const Node& node : b.nodes_) {
    if (!node.layers.empty()) longest = std::max<uint64_t>(longest, node.layers[0].size());
  }
  b.level0_stride_ = longest + 1;
  b.level0_.assign(n * b.level0_stride_, 0);
  for (uint64_t i = 0; i < n; ++i) {
    Node& node = b.nodes_[i];
    if (node.layers.empty()) continue;
    b.write_list(static_cast<uint32_t>(i), 0, node.layers[0]);
    // From here on, layer 0 lives only in level0_; node() refills it on export.
    node.layers[0] = {};
  }
  b.linked_.assign((n + 63) / 64, ~uint64_t{0});
  // Masks the last word to the real nodes: n 70 leaves ordinals 64..69, which is bits 0x3f.
  if (n % 64 != 0) b.linked_.back() = (uint64_t{1} << (n % 64)) - 1;
  // A missing entry point becomes the sentinel ordinal that means no entry.
  b.entry_word_ = (uint64_t{index.entry_point.value_or(0xFFFFFFFFu)} << 32) | index.max_level;
  b.linked_count_ = n;
  return b;
}

}  // namespace kest::vector
