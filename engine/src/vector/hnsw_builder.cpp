#include "vector/hnsw_builder.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>

#include "core/check.h"
#include "core/worker_pool.h"
#include "vector/beam.h"
#include "vector/visited.h"

namespace kest::vector {

namespace {

uint64_t pack_entry(uint32_t ordinal, uint32_t level) {
  return (uint64_t{ordinal} << 32) | level;
}
bool entry_empty(uint64_t word) { return (word >> 32) == 0xFFFFFFFFu; }
uint32_t entry_ordinal(uint64_t word) { return static_cast<uint32_t>(word >> 32); }
uint32_t entry_level(uint64_t word) { return static_cast<uint32_t>(word); }

}  // namespace

HnswBuilder::HnswBuilder(uint64_t dims, Quantization quantization, uint8_t metric,
                         HnswParams params)
    : locks_(std::make_unique<std::shared_mutex[]>(kLockStripes)),
      dims_(dims),
      params_(params),
      quantization_(quantization),
      metric_(metric),
      ml_(1.0 / std::log(static_cast<double>(params.m))) {
  KEST_CHECK(params.m >= 2);
}

HnswBuilder::HnswBuilder(const HnswBuilder& other)
    : vectors_(other.vectors_),
      nodes_(other.nodes_),
      locks_(std::make_unique<std::shared_mutex[]>(kLockStripes)),
      linked_(other.linked_),
      dims_(other.dims_),
      params_(other.params_),
      quantization_(other.quantization_),
      metric_(other.metric_),
      entry_word_(other.entry_word_),
      linked_count_(other.linked_count_),
      ml_(other.ml_),
      rng_(other.rng_) {}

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
  if (metric_ == kMetricCosine) KEST_TRY(normalize_unit(v));
  const uint32_t level = draw_level();
  const uint64_t ordinal = nodes_.size();
  vectors_.insert(vectors_.end(), v.begin(), v.end());
  nodes_.push_back(Node{std::vector<std::vector<uint32_t>>(level + 1), level});
  if (ordinal / 64 >= linked_.size()) linked_.push_back(0);
  return ok();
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

void HnswBuilder::prune_connections_in(std::vector<uint32_t>& list, uint32_t s, uint32_t layer) {
  std::vector<Hit> pairs;
  pairs.reserve(list.size());
  for (uint32_t n : list) pairs.push_back({n, dist(s, n)});
  list = select_neighbors_heuristic(std::move(pairs), budget(layer));
}

template <bool kConcurrent>
void HnswBuilder::read_list(uint32_t node, uint32_t layer, std::vector<uint32_t>& out) {
  out.clear();
  std::shared_lock<std::shared_mutex> lock;
  if constexpr (kConcurrent) lock = std::shared_lock<std::shared_mutex>(lock_of(node));
  const Node& n = nodes_[node];
  if (n.layers.size() > layer) out = n.layers[layer];
}

template <bool kConcurrent>
void HnswBuilder::greedy_step(uint32_t q, uint32_t& e, float& best, uint32_t layer) {
  std::vector<uint32_t> list;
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

template <bool kConcurrent>
std::vector<Hit> HnswBuilder::search_layer(uint32_t q, uint32_t entry, uint32_t layer,
                                           VisitedTracker& seen) {
  seen.reset();
  Beam beam(params_.ef_construction);
  std::vector<uint32_t> list;
  seen.mark(entry);
  seen.mark(q);
  const Hit first{entry, dist(entry, q)};
  beam.push_candidate(first);
  beam.push_result(first);
  Hit c{};
  while (beam.next(c)) {
    read_list<kConcurrent>(c.ordinal, layer, list);
    for (uint32_t n : list) {
      if (kConcurrent && !linked(n)) continue;
      if (!seen.insert(n)) continue;
      const Hit hit{n, dist(n, q)};
      if (beam.admits(hit.distance)) {
        beam.push_candidate(hit);
        beam.push_result(hit);
      }
    }
  }
  return beam.take_sorted();
}

template <bool kConcurrent>
void HnswBuilder::insert(uint32_t q, VisitedTracker& seen) {
  const uint32_t level = nodes_[q].level;
  std::atomic_ref<uint64_t> entry_ref(entry_word_);
  uint64_t word = entry_ref.load(std::memory_order_acquire);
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
  for (uint32_t layer = top; layer > level; --layer) greedy_step<kConcurrent>(q, e, best, layer);
  for (int64_t lc = std::min(top, level); lc >= 0; --lc) {
    const auto layer = static_cast<uint32_t>(lc);
    const std::vector<Hit> found = search_layer<kConcurrent>(q, e, layer, seen);
    const size_t m = budget(layer);
    std::vector<uint32_t> selected = select_neighbors_heuristic(found, m);
    {
      std::unique_lock<std::shared_mutex> lock(lock_of(q));
      nodes_[q].layers[layer] = selected;
    }
    for (uint32_t s : selected) {
      std::unique_lock<std::shared_mutex> lock(lock_of(s));
      std::vector<std::vector<uint32_t>>& layers = nodes_[s].layers;
      if (layers.size() <= layer) continue;
      layers[layer].push_back(q);
      if (layers[layer].size() > m) prune_connections_in(layers[layer], s, layer);
    }
    e = found.front().ordinal;
  }
  if constexpr (!kConcurrent) {
    if (level > top) entry_word_ = pack_entry(q, level);
  } else {
    set_linked(q);
    word = entry_ref.load(std::memory_order_acquire);
    while (entry_level(word) < level &&
           !entry_ref.compare_exchange_weak(word, pack_entry(q, level),
                                            std::memory_order_acq_rel)) {
    }
  }
}

void HnswBuilder::connect_tail_sequential(uint64_t from, uint64_t to) {
  VisitedTracker seen(nodes_.size());
  for (uint64_t i = from; i < to; ++i) {
    insert<false>(static_cast<uint32_t>(i), seen);
    set_linked(static_cast<uint32_t>(i));
  }
}

void HnswBuilder::connect_tail_parallel(uint64_t from, uint64_t to) {
  VisitedPool trackers;
  const size_t size = nodes_.size();
  // Ordinals are claimed in ascending order, so the graph grows much as it
  // would one node at a time.
  pool::parallel_for(to - from, [&](size_t i) {
    VisitedGuard seen(trackers, size);
    insert<true>(static_cast<uint32_t>(from + i), *seen);
  });
}

void HnswBuilder::connect_pending(std::optional<size_t> threads) {
  const uint64_t from = linked_count_, to = nodes_.size();
  if (from >= to) return;
  const bool parallel = threads ? *threads != 1 : pool::num_threads() > 1;
  if (parallel) {
    connect_tail_parallel(from, to);
  } else {
    connect_tail_sequential(from, to);
  }
  linked_count_ = to;
}

void HnswBuilder::discard_pending() {
  const uint64_t keep = linked_count_;
  if (keep >= nodes_.size()) return;
  vectors_.resize(keep * dims_);
  nodes_.resize(keep);
  linked_.resize((keep + 63) / 64);
}

HnswIndex HnswBuilder::build(bool linked_only) const {
  const uint64_t n = linked_only ? linked_count_ : nodes_.size();
  HnswIndex index;
  index.vectors.assign(vectors_.begin(), vectors_.begin() + static_cast<ptrdiff_t>(n * dims_));
  index.nodes.assign(nodes_.begin(), nodes_.begin() + static_cast<ptrdiff_t>(n));
  if (quantization_ == Quantization::Int8 && n > 0) {
    index.codes = QuantizedVectors::quantize(index.vectors, dims_, n, metric_);
  }
  if (!entry_empty(entry_word_)) {
    index.entry_point = entry_ordinal(entry_word_);
    index.max_level = entry_level(entry_word_);
  } else {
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

HnswBuilder HnswBuilder::from_index(HnswIndex index) {
  HnswBuilder b(index.dims, index.quantization, index.metric,
                HnswParams{index.m, index.ef_construction});
  b.vectors_ = std::move(index.vectors);
  b.nodes_ = std::move(index.nodes);
  const uint64_t n = b.nodes_.size();
  b.linked_.assign((n + 63) / 64, ~uint64_t{0});
  if (n % 64 != 0) b.linked_.back() = (uint64_t{1} << (n % 64)) - 1;
  b.entry_word_ = (uint64_t{index.entry_point.value_or(0xFFFFFFFFu)} << 32) | index.max_level;
  b.linked_count_ = n;
  return b;
}

}  // namespace kest::vector
