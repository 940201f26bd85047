#include "vector/writer_graph/hnsw_builder.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "core/check.h"
#include "core/per_thread.h"
#include "core/prefetch.h"
#include "core/worker_pool.h"
#include "vector/format/hnsw_format.h"
#include "vector/format/quantize.h"
#include "vector/kernels/beam.h"
#include "vector/kernels/huge_pages.h"
#include "vector/kernels/simd.h"
#include "vector/kernels/visited.h"

namespace kest::vector {

namespace {

uint64_t pack_entry(uint32_t ordinal, uint32_t level) {
  return (uint64_t{ordinal} << 32) | level;
}
bool entry_empty(uint64_t word) { return (word >> 32) == 0xFFFFFFFFu; }
uint32_t entry_ordinal(uint64_t word) { return static_cast<uint32_t>(word >> 32); }
uint32_t entry_level(uint64_t word) { return static_cast<uint32_t>(word); }

// Unvisited neighbours whose rows are fetched ahead of their distances.
constexpr size_t kPrefetchAhead = 3;

// Copies of one vector (one point to the metric) are all at one distance
// from anything, up to rounding, so distance cannot order them; among
// themselves they are placed on a line by ordinal, and this is how far apart
// two of them lie on it.
uint32_t ordinal_gap(uint32_t a, uint32_t b) { return a > b ? a - b : b - a; }

// Copies of the node being linked that a layer search keeps (the nearest by
// ordinal): the nearest below and above it, with room for a few that a
// concurrent insertion hides.
constexpr size_t kCopiesKept = 4;

// How far apart the projections of two copies may lie (see split_copies):
// at most the distance between their unit directions, which same_point
// keeps below 1.42e-5.
constexpr double kCopyProjectionSlack = 2e-5;

// Links handed on after prunings, at most, in one insertion. Each moves a
// link closer along a chain of copies, so a graph built here needs a few; a
// loaded graph whose lists are full of copies could ask for many.
constexpr size_t kMaxRelinks = 256;

}  // namespace

// What the insertions of one parallel link batch share. An insertion is
// unseen by the others until it ends, and its search saw the graph as it was
// when it began; one that is slow (its thread preempted, say) can end in a
// graph many times larger, its few backlinks landing in lists that the rest
// of the batch has filled, where pruning drops them, with nothing else ever
// linking to it. Such insertions are redone once the batch is linked.
struct LinkBatch {
  uint64_t linked_before = 0;     // nodes linked before the batch
  std::atomic<uint64_t> done{0};  // insertions of the batch that ended
  std::mutex mu;
  // The insertions to redo, guarded by mu.
  std::vector<uint32_t> redo;
};

// See HnswBuilder::prune_connections_in.
struct Relink {
  uint32_t holder;
  uint32_t node;
};

// The buffers of one insertion, reused across its layers.
struct LinkScratch {
  Beam beam;
  std::vector<Hit> found;
  std::vector<uint32_t> copies;
  std::vector<uint32_t> list;
  std::vector<uint32_t> fresh;
  std::vector<uint32_t> selected;
  std::vector<uint32_t> pruned;
  std::vector<Relink> relinks;
};

namespace {

// A worker's scratch, kept from one insertion to the next.
PerThread<LinkScratch> g_link_scratch;

}  // namespace

HnswBuilder::HnswBuilder(uint64_t dims, Quantization quantization, uint8_t metric,
                         HnswParams params)
    : vectors_(dims),
      level0_(2 * params.m + 1, kListPageShift),
      level0_stride_(2 * params.m + 1),
      prior_(std::make_unique<PriorLists>(level0_stride_)),
      dims_(dims),
      params_(params),
      quantization_(quantization),
      metric_(metric),
      copy_slack_(copy_slack(dims, metric)),
      ml_(1.0 / std::log(static_cast<double>(params.m))) {
  KEST_CHECK(params.m >= 2);
}

HnswBuilder::HnswBuilder(const HnswBuilder& other)
    : vectors_(other.vectors_),
      nodes_(other.nodes_),
      level0_stride_(other.level0_stride_),
      linked_(other.linked_),
      touched_(other.touched_),
      touched_blocks_(other.touched_blocks_),
      prior_(std::make_unique<PriorLists>(other.level0_stride_)),
      prior_row_(other.prior_row_),
      prior_count_(other.prior_count_),
      dims_(other.dims_),
      params_(other.params_),
      quantization_(other.quantization_),
      metric_(other.metric_),
      copy_slack_(other.copy_slack_),
      entry_word_(other.entry_word_),
      linked_count_(other.linked_count_),
      ml_(other.ml_),
      rng_(other.rng_) {
  // Neither may write into pages the other reads.
  level0_ = other.level0_.unshared(level0_owner_);
  std::lock_guard<std::mutex> lock(other.prior_->mu);
  prior_->upper = other.prior_->upper;
  prior_->level0 = other.prior_->level0;
}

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
  if (nodes_.size() >= kMaxFieldVectors) {
    return KestError::invalid_value("too many vectors in one field: at most " +
                                    std::to_string(kMaxFieldVectors));
  }
  if (metric_ == kMetricCosine) KEST_TRY(normalize_unit(v));
  const uint32_t level = draw_level();
  const uint64_t ordinal = nodes_.size();
  vectors_.append(v.data());
  nodes_.push_back(Node{std::vector<std::vector<uint32_t>>(level + 1), level});
  level0_.grow(ordinal + 1, level0_owner_);
  size_touched(ordinal + 1);
  if (ordinal / 64 >= linked_.size()) linked_.push_back(0);
  return ok();
}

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

// The stripes (256 KiB) are made by the first linking, not with the
// builder: a writer makes a builder for each vector field when a file is
// opened, and most opens never link a vector.
void HnswBuilder::make_locks() {
  if (!locks_) locks_ = std::make_unique<SpinSharedMutex[]>(kLockStripes);
}

void HnswBuilder::size_touched(uint64_t n) {
  touched_.resize(n, 0);
  touched_blocks_.resize((n + (uint64_t{1} << kTouchBlockShift) - 1) >> kTouchBlockShift, 0);
}

void HnswBuilder::touch(uint32_t node) {
  if (touched_[node] == 0 && node < prior_count_) save_prior(node);
  touched_[node] = 1;
  // Nodes of one block are written under different locks.
  std::atomic_ref<uint8_t>(touched_blocks_[node >> kTouchBlockShift])
      .store(1, std::memory_order_relaxed);
}

void HnswBuilder::save_prior(uint32_t node) {
  std::optional<Node> upper;
  if (nodes_[node].layers.size() > 1) upper = nodes_[node];
  std::lock_guard<std::mutex> lock(prior_->mu);
  if (upper) prior_->upper.emplace(node, std::move(*upper));
  prior_->level0.append(level0(node));
  prior_row_[node] = static_cast<uint32_t>(prior_->level0.size());
}

std::vector<uint32_t> HnswBuilder::touched_below(uint64_t end) const {
  std::vector<uint32_t> out;
  end = std::min<uint64_t>(end, touched_.size());
  const uint8_t* flags = touched_.data();
  for (uint64_t b = 0; b < touched_blocks_.size(); ++b) {
    if (touched_blocks_[b] == 0) continue;
    const uint64_t first = b << kTouchBlockShift;
    const uint64_t last = std::min(end, (b + 1) << kTouchBlockShift);
    for (uint64_t i = first; i < last; ++i) {
      if (flags[i] != 0) out.push_back(static_cast<uint32_t>(i));
    }
  }
  return out;
}

void HnswBuilder::clear_touched() {
  for (uint64_t b = 0; b < touched_blocks_.size(); ++b) {
    if (touched_blocks_[b] == 0) continue;
    touched_blocks_[b] = 0;
    const uint64_t first = b << kTouchBlockShift;
    const uint64_t last = std::min<uint64_t>(touched_.size(), (b + 1) << kTouchBlockShift);
    std::fill(touched_.begin() + static_cast<ptrdiff_t>(first),
              touched_.begin() + static_cast<ptrdiff_t>(last), uint8_t{0});
    // Only touched nodes saved their lists.
    if (first < prior_row_.size()) {
      const uint64_t saved_end = std::min<uint64_t>(last, prior_row_.size());
      std::fill(prior_row_.begin() + static_cast<ptrdiff_t>(first),
                prior_row_.begin() + static_cast<ptrdiff_t>(saved_end), uint32_t{0});
    }
  }
  prior_count_ = linked_count_;
  prior_row_.resize(prior_count_, 0);
  prior_ = std::make_unique<PriorLists>(level0_stride_);
}

std::optional<Node> HnswBuilder::prior_lists(uint32_t i) const {
  if (i >= prior_count_) return std::nullopt;
  // A node's upper lists are saved by its first touch; one not saved has
  // not changed them since (or has none).
  const auto it = prior_->upper.find(i);
  Node n = it != prior_->upper.end() ? it->second : nodes_[i];
  const uint32_t* list = prior_row_[i] != 0 ? prior_->level0.row(prior_row_[i] - 1) : level0(i);
  if (!n.layers.empty()) n.layers[0].assign(list + 1, list + 1 + list[0]);
  return n;
}

void HnswBuilder::set_linked(uint32_t i) {
  std::atomic_ref<uint64_t>(linked_[i / 64]).fetch_or(uint64_t{1} << (i % 64),
                                                      std::memory_order_release);
}

// Under cosine a stored vector's squared norm is within kUnitTolerance of 1,
// so a copy's distance to q differs from q's own by up to about that, plus
// the rounding of two dot products. Under the other metrics copies are the
// same floats and their distances the same bits.
float HnswBuilder::copy_slack(uint64_t dims, uint8_t metric) {
  if (metric != kMetricCosine) return 0.0f;
  return 1.5f * kUnitTolerance + static_cast<float>(dims) * 0x1p-24f;
}

bool HnswBuilder::is_copy(uint32_t n, uint32_t q, float d, float self) const {
  return near(d, self) && same_point(vector(n), vector(q), metric_);
}

std::vector<uint32_t> HnswBuilder::select_neighbors_heuristic(uint32_t base,
                                                              std::vector<Hit> candidates,
                                                              size_t m) const {
  std::vector<uint32_t> selected;
  select_into(base, dist(base, base), candidates, m, selected, nullptr);
  return selected;
}

// self is base's distance to itself; a copy of base is at that distance, up
// to rounding. Copies shadow nothing else (any other candidate is as far
// from a copy as from base, and which is nearer is only rounding), and by
// distance they would shadow none of each other either, or at random: every
// list around a run would fill with it. On the line of ordinals a copy is
// shadowed by a chosen copy between it and base; relinks, when given,
// receives each such pair, so that the link a pruning drops can be handed
// on to the copy that shadowed it.
void HnswBuilder::select_into(uint32_t base, float self, std::vector<Hit>& candidates, size_t m,
                              std::vector<uint32_t>& selected,
                              std::vector<Relink>* relinks) const {
  std::stable_sort(candidates.begin(), candidates.end(), hit_closer);
  selected.clear();
  const auto maybe_copy = [&](const Hit& h) { return near(h.distance, self); };
  const auto copy = [&](const Hit& h) { return is_copy(h.ordinal, base, h.distance, self); };
  auto others = candidates.begin();
  if (std::any_of(candidates.begin(), candidates.end(), maybe_copy)) [[unlikely]] {
    others = std::stable_partition(candidates.begin(), candidates.end(), copy);
    std::stable_sort(candidates.begin(), others, [base](const Hit& a, const Hit& b) {
      return ordinal_gap(a.ordinal, base) < ordinal_gap(b.ordinal, base);
    });
    std::optional<uint32_t> below, above;
    for (auto it = candidates.begin(); it != others; ++it) {
      if (it->ordinal == base) continue;
      std::optional<uint32_t>& side = it->ordinal < base ? below : above;
      if (!side) {
        if (selected.size() >= m) continue;
        side = it->ordinal;
        selected.push_back(it->ordinal);
      } else if (*side != it->ordinal && relinks != nullptr) {
        relinks->push_back({*side, it->ordinal});
      }
    }
  }
  const size_t copies_chosen = selected.size();
  for (auto it = others; it != candidates.end() && selected.size() < m; ++it) {
    const Hit& c = *it;
    const auto chosen = selected.begin() + static_cast<ptrdiff_t>(copies_chosen);
    const bool shadowed = std::any_of(chosen, selected.end(), [&](uint32_t s) {
      return distance_less(dist(c.ordinal, s), c.distance);
    });
    if (!shadowed) selected.push_back(c.ordinal);
  }
}

// Shrinks s's list to the heuristic's choice. A copy of s that a nearer
// copy shadows leaves the list, and the link is owed by that nearer copy
// instead (relinks): a run of copies then stays one chain, every copy
// reachable, however the lists are pruned.
void HnswBuilder::prune_connections_in(std::vector<uint32_t>& list, uint32_t s, uint32_t layer,
                                       std::vector<Relink>& relinks) {
  std::vector<Hit> pairs;
  pairs.reserve(list.size());
  for (uint32_t n : list) pairs.push_back({n, dist(s, n)});
  std::vector<uint32_t> selected;
  select_into(s, dist(s, s), pairs, budget(layer), selected, &relinks);
  list = std::move(selected);
}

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

void HnswBuilder::write_list(uint32_t node, uint32_t layer, std::span<const uint32_t> list) {
  touch(node);
  if (layer == 0) {
    uint32_t* slot = level0_for_write(node);
    slot[0] = static_cast<uint32_t>(list.size());
    std::copy(list.begin(), list.end(), slot + 1);
    return;
  }
  nodes_[node].layers[layer].assign(list.begin(), list.end());
}

// Appends q to s's list for the layer (s's write lock held) and prunes the
// list when that makes it exceed its budget; the links the pruning hands on
// go to scratch.relinks.
void HnswBuilder::add_link(uint32_t s, uint32_t q, uint32_t layer, LinkScratch& scratch) {
  const size_t m = budget(layer);
  touch(s);
  if (layer == 0) {
    if (nodes_[s].layers.empty()) return;  // a loaded node without lists takes none
    uint32_t* slot = level0_for_write(s);
    if (slot[0] < m) {
      slot[1 + slot[0]] = q;
      ++slot[0];
      return;
    }
    std::vector<uint32_t>& list = scratch.pruned;
    list.assign(slot + 1, slot + 1 + slot[0]);
    list.push_back(q);
    prune_connections_in(list, s, layer, scratch.relinks);
    write_list(s, layer, list);
    return;
  }
  std::vector<std::vector<uint32_t>>& layers = nodes_[s].layers;
  if (layers.size() <= layer) return;
  layers[layer].push_back(q);
  if (layers[layer].size() > m) prune_connections_in(layers[layer], s, layer, scratch.relinks);
}

// Hands on the links that prunings of this layer dropped between copies,
// one node lock at a time. Each lands on a copy nearer (by ordinal) to the
// one it leads to, unless that copy already links it; a landing may prune
// again and hand on more, up to kMaxRelinks.
void HnswBuilder::relink_copies(uint32_t layer, LinkScratch& scratch) {
  std::vector<Relink>& pending = scratch.relinks;
  for (size_t done = 0; !pending.empty() && done < kMaxRelinks; ++done) {
    const Relink r = pending.back();
    pending.pop_back();
    std::unique_lock<SpinSharedMutex> lock(lock_of(r.holder));
    if (nodes_[r.holder].layers.size() <= layer) continue;
    read_list<false>(r.holder, layer, scratch.list);
    if (std::find(scratch.list.begin(), scratch.list.end(), r.node) != scratch.list.end()) continue;
    add_link(r.holder, r.node, layer, scratch);
  }
  pending.clear();
}

template <bool kConcurrent>
void HnswBuilder::greedy_step(uint32_t q, float self, Hit& e, bool& e_copy, uint32_t layer,
                              std::vector<uint32_t>& list) {
  bool moved = true;
  while (moved) {
    moved = false;
    read_list<kConcurrent>(e.ordinal, layer, list);
    for (uint32_t n : list) {
      if (kConcurrent && !linked(n)) continue;
      const float d = dist(n, q);
      // Along a run of copies of q the descent moves toward q's ordinal,
      // to end next to where q joins the run, whatever the rounding of
      // their distances. Other ties do not move it, as they do not move a
      // search, so that q links where searches land.
      const bool n_copy = is_copy(n, q, d, self);
      const bool closer = n_copy && e_copy ? ordinal_gap(n, q) < ordinal_gap(e.ordinal, q)
                                           : distance_less(d, e.distance);
      if (closer) {
        e = {n, d};
        e_copy = n_copy;
        moved = true;
      }
    }
  }
}

// Copies of q (nodes at q's distance to itself, self, up to rounding) do
// not enter the results, where a long run of them would crowd out every
// other neighbour: the kCopiesKept nearest by ordinal are kept apart, and
// only those are walked through, which leads along a run to where q joins
// it. A neighbour that is a copy of the node it is reached from is left out
// too: it stands at the same place, and walking a run of another vector's
// copies would fill the results with that one place.
template <bool kConcurrent>
void HnswBuilder::search_layer(uint32_t q, float self, uint32_t entry, uint32_t layer,
                               VisitedTracker& seen, LinkScratch& scratch) {
  seen.reset();
  Beam& beam = scratch.beam;
  beam.reset(params_.ef_construction);
  std::vector<uint32_t>& fresh = scratch.fresh;
  std::vector<uint32_t>& copies = scratch.copies;
  copies.clear();
  const size_t row_bytes = dims_ * sizeof(float);
  const auto fetch = [&](uint32_t n) { simd::prefetch(vectors_.row(n), row_bytes); };
  // Whether copy n is among the nearest kept so far (it then replaces the
  // farthest).
  const auto keep_copy = [&](uint32_t n) {
    if (copies.size() < kCopiesKept) {
      copies.push_back(n);
      return true;
    }
    auto farthest = std::max_element(copies.begin(), copies.end(), [q](uint32_t a, uint32_t b) {
      return ordinal_gap(a, q) < ordinal_gap(b, q);
    });
    if (ordinal_gap(n, q) >= ordinal_gap(*farthest, q)) return false;
    *farthest = n;
    return true;
  };
  seen.mark(entry);
  seen.mark(q);
  const Hit first{entry, dist(entry, q)};
  beam.push_candidate(first);
  if (is_copy(entry, q, first.distance, self)) {
    copies.push_back(entry);
  } else {
    beam.push_result(first);
  }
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
      if (is_copy(hit.ordinal, q, hit.distance, self)) [[unlikely]] {
        if (keep_copy(hit.ordinal)) beam.push_candidate(hit);
        continue;
      }
      if (near(hit.distance, c.distance) &&
          same_point(vector(hit.ordinal), vector(c.ordinal), metric_)) [[unlikely]] {
        continue;
      }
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
  // The copies first, nearest by ordinal first: the nearest of them is
  // where the next layer's search starts.
  std::sort(copies.begin(), copies.end(), [q](uint32_t a, uint32_t b) {
    return ordinal_gap(a, q) < ordinal_gap(b, q);
  });
  scratch.found.clear();
  for (uint32_t n : copies) scratch.found.push_back({n, self});
  const std::vector<Hit>& sorted = beam.sorted();
  scratch.found.insert(scratch.found.end(), sorted.begin(), sorted.end());
}

// Whether some node q chose on layer 0 still links back to it.
bool HnswBuilder::held_by_a_neighbor(uint32_t q, std::span<const uint32_t> chosen) const {
  for (uint32_t s : chosen) {
    std::shared_lock<SpinSharedMutex> lock(lock_of(s));
    const uint32_t* list = level0(s);
    if (std::find(list + 1, list + 1 + list[0], q) != list + 1 + list[0]) return true;
  }
  return false;
}

// Links q on each layer it shares with the graph whose entry word is `word`.
// Links::Merge redoes the links of a node linked before: what q links to
// already competes with what the search finds, and a neighbour that links
// to q already is not given the backlink again. q keeps every link it has
// and the fresh choice only fills the room left: a node that chose q while q
// was all it saw nearby may be reached through q's link alone, which the
// fresh choice would drop wherever a node linked since lies in between.
template <bool kConcurrent>
void HnswBuilder::link_layers(uint32_t q, uint64_t word, Links links, VisitedTracker& seen,
                              LinkScratch& scratch) {
  const uint32_t level = nodes_[q].level;
  const uint32_t top = entry_level(word);
  const float self = dist(q, q);
  Hit descent{entry_ordinal(word), dist(entry_ordinal(word), q)};
  bool descent_copy = is_copy(descent.ordinal, q, descent.distance, self);
  for (uint32_t layer = top; layer > level; --layer) {
    greedy_step<kConcurrent>(q, self, descent, descent_copy, layer, scratch.list);
  }
  uint32_t e = descent.ordinal;
  const bool merge = links == Links::Merge;
  for (int64_t lc = std::min(top, level); lc >= 0; --lc) {
    const auto layer = static_cast<uint32_t>(lc);
    search_layer<kConcurrent>(q, self, e, layer, seen, scratch);
    e = scratch.found.front().ordinal;
    if (merge) [[unlikely]] {
      read_list<kConcurrent>(q, layer, scratch.list);
      for (uint32_t n : scratch.list) {
        const auto known = [n](const Hit& h) { return h.ordinal == n; };
        if (std::none_of(scratch.found.begin(), scratch.found.end(), known)) {
          scratch.found.push_back({n, dist(n, q)});
        }
      }
    }
    select_into(q, self, scratch.found, budget(layer), scratch.selected, nullptr);
    if constexpr (kConcurrent) {
      if (layer == 0 && test_before_links_) [[unlikely]] test_before_links_(q);
    }
    {
      std::unique_lock<SpinSharedMutex> lock(lock_of(q));
      if (merge) [[unlikely]] {
        std::vector<uint32_t>& kept = scratch.list;
        for (uint32_t s : scratch.selected) {
          if (kept.size() >= budget(layer)) break;
          if (std::find(kept.begin(), kept.end(), s) == kept.end()) kept.push_back(s);
        }
        write_list(q, layer, kept);
      } else {
        write_list(q, layer, scratch.selected);
      }
    }
    for (uint32_t s : scratch.selected) {
      std::unique_lock<SpinSharedMutex> lock(lock_of(s));
      if (merge) [[unlikely]] {
        read_list<false>(s, layer, scratch.list);
        if (std::find(scratch.list.begin(), scratch.list.end(), q) != scratch.list.end()) continue;
      }
      add_link(s, q, layer, scratch);
    }
    if (!scratch.relinks.empty()) [[unlikely]] relink_copies(layer, scratch);
  }
}

template <bool kConcurrent>
void HnswBuilder::insert(uint32_t q, VisitedTracker& seen, LinkScratch& scratch,
                         LinkBatch* batch) {
  const uint32_t level = nodes_[q].level;
  uint64_t began = 0;
  if constexpr (kConcurrent) began = batch->done.load(std::memory_order_relaxed);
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
        batch->done.fetch_add(1, std::memory_order_relaxed);
        return;
      }
    }
  }
  link_layers<kConcurrent>(q, word, Links::Replace, seen, scratch);
  if constexpr (!kConcurrent) {
    if (level > entry_level(word)) entry_word_ = pack_entry(q, level);
  } else {
    set_linked(q);
    // Redone later: an insertion whose search saw less than half of the
    // graph its links now land in, or whose backlinks have all been pruned
    // already (both only when it ran much slower than the rest).
    const uint64_t ended = batch->done.fetch_add(1, std::memory_order_relaxed);
    if (ended - began > batch->linked_before + began ||
        !held_by_a_neighbor(q, scratch.selected)) [[unlikely]] {
      std::lock_guard<std::mutex> lock(batch->mu);
      batch->redo.push_back(q);
    }
    word = entry_ref.load(std::memory_order_acquire);
    while (entry_level(word) < level &&
           !entry_ref.compare_exchange_weak(word, pack_entry(q, level),
                                            std::memory_order_acq_rel)) {
    }
  }
}

void HnswBuilder::connect_tail_sequential(uint64_t from, uint64_t to) {
  make_locks();
  VisitedTracker seen(nodes_.size());
  LinkScratch scratch;
  for (uint64_t i = from; i < to; ++i) {
    insert<false>(static_cast<uint32_t>(i), seen, scratch, nullptr);
    set_linked(static_cast<uint32_t>(i));
  }
}

// Copies are found by sorting the rows on their projection onto one fixed
// direction (of their unit direction, under cosine): copies lie at most
// kCopyProjectionSlack apart there, and each row is compared with the first
// row of each set met within that reach. A second projection turns away
// most rows that are only near on the first before their floats are read.
void HnswBuilder::split_copies(uint64_t from, uint64_t to, std::vector<uint32_t>& first,
                               std::vector<uint32_t>& later) const {
  // Two fixed directions of ±1/√dims, drawn from a hash of the dimension.
  std::vector<double> across(dims_), check(dims_);
  const double unit = 1.0 / std::sqrt(static_cast<double>(dims_));
  for (uint64_t j = 0; j < dims_; ++j) {
    uint64_t h = (j + 1) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 31;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 29;
    across[j] = (h & 1) ? unit : -unit;
    check[j] = (h & 2) ? unit : -unit;
  }
  const bool cosine = metric_ == kMetricCosine;
  const double slack = cosine ? kCopyProjectionSlack : 0.0;
  struct Key {
    double across;
    double check;
    uint32_t ordinal;
  };
  std::vector<Key> keys;
  keys.reserve(to - from);
  // The head (the first row met) of each row's set, and each head's lowest
  // ordinal; a row that cannot be projected (a float too large or not a
  // number) is a set of its own.
  std::vector<uint32_t> head_of(to - from), lowest(to - from);
  for (uint64_t i = from; i < to; ++i) {
    const auto i32 = static_cast<uint32_t>(i);
    head_of[i - from] = lowest[i - from] = i32;
    const std::span<const float> row = vector(i32);
    double a = 0, c = 0, norm = 0;
    for (uint64_t j = 0; j < dims_; ++j) {
      a += across[j] * row[j];
      c += check[j] * row[j];
      norm += static_cast<double>(row[j]) * row[j];
    }
    const double scale = cosine ? 1.0 / std::sqrt(norm) : 1.0;
    a *= scale;
    c *= scale;
    if (std::isfinite(a) && std::isfinite(c)) keys.push_back({a, c, i32});
  }
  std::sort(keys.begin(), keys.end(), [](const Key& x, const Key& y) {
    return x.across < y.across || (x.across == y.across && x.ordinal < y.ordinal);
  });
  // The first row met of each set, by projection, and where the sets still
  // within reach start.
  std::vector<size_t> heads;
  size_t reach = 0;
  for (size_t k = 0; k < keys.size(); ++k) {
    const Key& key = keys[k];
    while (reach < heads.size() && keys[heads[reach]].across < key.across - slack) ++reach;
    bool joined = false;
    for (size_t h = reach; h < heads.size() && !joined; ++h) {
      const Key& head = keys[heads[h]];
      if (std::fabs(head.check - key.check) > slack) continue;
      if (!same_point(vector(key.ordinal), vector(head.ordinal), metric_)) continue;
      head_of[key.ordinal - from] = head.ordinal;
      lowest[head.ordinal - from] = std::min(lowest[head.ordinal - from], key.ordinal);
      joined = true;
    }
    if (!joined) heads.push_back(k);
  }
  for (uint64_t i = from; i < to; ++i) {
    const auto i32 = static_cast<uint32_t>(i);
    (lowest[head_of[i - from] - from] == i32 ? first : later).push_back(i32);
  }
}

void HnswBuilder::connect_tail_parallel(uint64_t from, uint64_t to) {
  make_locks();
  // Copies of a vector met earlier in the batch are linked after the rest,
  // one at a time: linked at once, copies cannot see one another (none is
  // linked yet), and the first of a run would end up outside its chain.
  std::vector<uint32_t> first, later;
  split_copies(from, to, first, later);
  VisitedPool trackers;
  const size_t size = nodes_.size();
  LinkBatch batch;
  batch.linked_before = from;
  // Ordinals are claimed in ascending order, so the graph grows much as it
  // would one node at a time.
  pool::parallel_for(first.size(), [&](size_t i) {
    LinkScratch& scratch = g_link_scratch.get();
    VisitedGuard seen(trackers, size);
    insert<true>(first[i], *seen, scratch, &batch);
  });
  if (later.empty() && batch.redo.empty()) return;
  VisitedTracker seen(size);
  LinkScratch scratch;
  for (uint32_t i : later) {
    insert<false>(i, seen, scratch, nullptr);
    set_linked(i);
  }
  // Last, so that no later insertion prunes what these find.
  std::sort(batch.redo.begin(), batch.redo.end());
  for (uint32_t i : batch.redo) link_layers<false>(i, entry_word_, Links::Merge, seen, scratch);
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
  level0_.release_retired();
  linked_count_ = to;
}

void HnswBuilder::discard_pending() {
  const uint64_t keep = linked_count_;
  if (keep >= nodes_.size()) return;
  vectors_.truncate(keep);
  nodes_.resize(keep);
  size_touched(keep);
  level0_.truncate(keep);
  linked_.resize((keep + 63) / 64);
}

namespace {

// The per-dimension minimum and step of the first n rows, as a fresh
// quantization of them makes them.
void int8_ranges(const ChunkedRows<float>& rows, uint64_t n, uint64_t dims,
                 std::vector<float>& mins, std::vector<float>& scales) {
  mins.assign(dims, std::numeric_limits<float>::max());
  std::vector<float> maxs(dims, -std::numeric_limits<float>::max());
  for (uint64_t i = 0; i < n; ++i) {
    const float* row = rows.row(i);
    for (uint64_t j = 0; j < dims; ++j) {
      mins[j] = std::min(mins[j], row[j]);
      maxs[j] = std::max(maxs[j], row[j]);
    }
  }
  scales.resize(dims);
  for (uint64_t j = 0; j < dims; ++j) {
    const float range = maxs[j] - mins[j];
    scales[j] = range == 0.0f ? 0.0f : range / 255.0f;
  }
}

// As QuantizedVectors::byte_size: dims, count, metric, the mins, the steps,
// the norms and the codes.
uint64_t int8_block_bytes(uint64_t dims, uint64_t n) { return 9 + 4 * (2 * dims + n) + n * dims; }

}  // namespace

uint64_t HnswBuilder::linked_graph_bytes() const {
  const uint64_t n = linked_count_;
  // The header, the vectors and the int8 flag, then each node's level,
  // count of layers and lists, each with its length.
  uint64_t bytes = hnsw::kHeaderSize + n * dims_ * 4 + 1;
  for (uint64_t i = 0; i < n; ++i) {
    const std::vector<std::vector<uint32_t>>& layers = nodes_[i].layers;
    bytes += 8 + 4 * layers.size();
    for (size_t l = 0; l < layers.size(); ++l) {
      bytes += 4 * uint64_t{l == 0 ? level0(i)[0] : layers[l].size()};
    }
  }
  if (quantization_ == Quantization::Int8 && n > 0) {
    const uint64_t block = int8_block_bytes(dims_, n);
    bytes += (block > hnsw::kNarrowLengthLimit ? 8 : 4) + block;
  }
  return bytes;
}

void HnswBuilder::write_linked_graph(ByteWriter& out) const {
  const uint64_t n = linked_count_;
  const bool codes = quantization_ == Quantization::Int8 && n > 0;
  const uint64_t block = codes ? int8_block_bytes(dims_, n) : 0;
  const bool wide = block > hnsw::kNarrowLengthLimit;
  out.bytes(std::span<const uint8_t>(hnsw::kMagic, 4));
  out.u8(wide ? hnsw::kWideVersion : hnsw::kVersion);
  out.u32_le(static_cast<uint32_t>(dims_));
  out.u32_le(static_cast<uint32_t>(params_.m));
  out.u8(metric_);
  out.u32_le(static_cast<uint32_t>(n));
  out.u32_le(entry_empty(entry_word_) ? 0xFFFFFFFFu : entry_ordinal(entry_word_));
  out.u32_le(entry_level(entry_word_));
  for (uint64_t i = 0; i < n; ++i) {
    for (float x : vector(i)) out.f32_le(x);
  }
  for (uint64_t i = 0; i < n; ++i) {
    const Node& node = nodes_[i];
    out.u32_le(node.level);
    out.u32_le(static_cast<uint32_t>(node.layers.size()));
    for (size_t l = 0; l < node.layers.size(); ++l) {
      if (l == 0) {
        const uint32_t* slot = level0(i);
        out.u32_le(slot[0]);
        for (uint32_t k = 1; k <= slot[0]; ++k) out.u32_le(slot[k]);
      } else {
        out.u32_le(static_cast<uint32_t>(node.layers[l].size()));
        for (uint32_t x : node.layers[l]) out.u32_le(x);
      }
    }
  }
  if (!codes) {
    out.u8(0);
    return;
  }
  // The int8 block as QuantizedVectors::write writes it, each row's codes
  // made as it is written: the norms, which come before the codes, are
  // filled in behind.
  out.u8(1);
  if (wide) {
    out.u64_le(block);
  } else {
    out.u32_le(static_cast<uint32_t>(block));
  }
  std::vector<float> mins, scales;
  int8_ranges(vectors_, n, dims_, mins, scales);
  out.u32_le(static_cast<uint32_t>(dims_));
  out.u32_le(static_cast<uint32_t>(n));
  out.u8(metric_);
  for (float x : mins) out.f32_le(x);
  for (float x : scales) out.f32_le(x);
  const size_t norms_at = out.size();
  for (uint64_t i = 0; i < n; ++i) out.u32_le(0);
  std::vector<uint8_t> row(dims_);
  for (uint64_t i = 0; i < n; ++i) {
    const float norm =
        encode_int8_row(vectors_.row(i), mins.data(), scales.data(), dims_, row.data());
    out.patch_u32_le(norms_at + 4 * i, std::bit_cast<uint32_t>(norm));
    out.bytes(row);
  }
}

// Moves every loaded node's layer-0 list into the slots (longest: the
// longest of them, at least the budget) and marks every node linked.
void HnswBuilder::take_loaded_lists(uint64_t longest, std::optional<uint32_t> entry_point,
                                    uint32_t max_level) {
  const uint64_t n = nodes_.size();
  level0_stride_ = longest + 1;
  level0_ = CowPages<uint32_t>(level0_stride_, kListPageShift);
  level0_.grow(n, level0_owner_);
  size_touched(n);
  for (uint64_t i = 0; i < n; ++i) {
    Node& node = nodes_[i];
    if (node.layers.empty()) continue;
    write_list(static_cast<uint32_t>(i), 0, node.layers[0]);
    node.layers[0] = {};
  }
  mark_loaded(entry_point, max_level);
}

void HnswBuilder::mark_loaded(std::optional<uint32_t> entry_point, uint32_t max_level) {
  const uint64_t n = nodes_.size();
  size_touched(n);
  linked_.assign((n + 63) / 64, ~uint64_t{0});
  if (n % 64 != 0) linked_.back() = (uint64_t{1} << (n % 64)) - 1;
  entry_word_ = (uint64_t{entry_point.value_or(0xFFFFFFFFu)} << 32) | max_level;
  linked_count_ = n;
  clear_touched();
}

uint64_t HnswBuilder::paged_stride(uint64_t m) {
  return std::clamp<uint64_t>(2 * m, 1, kMaxSlotLinks) + 1;
}

bool HnswBuilder::shares_lists() const { return level0_stride_ == paged_stride(params_.m); }

HnswBuilder HnswBuilder::from_paged(const PagedGraph& graph) {
  HnswBuilder b(graph.dims, graph.quantization, graph.metric,
                HnswParams{graph.m, graph.ef_construction});
  const uint64_t n = graph.count();
  b.vectors_ = graph.vectors.prefix(n);
  b.nodes_.resize(n);
  // The graph's slots are this builder's when every list fits its budget:
  // the builder then takes the pages as they are.
  if (b.shares_lists() && graph.layer0.stride() == b.level0_stride_ &&
      graph.longest_list <= 2 * b.params_.m && graph.layer0.size() >= n) {
    for (uint64_t i = 0; i < n; ++i) {
      if (const std::shared_ptr<const Node>& up = *graph.upper.at(i)) {
        b.nodes_[i] = *up;
      } else {
        b.nodes_[i].layers.resize(1);
      }
    }
    b.level0_ = graph.layer0;
    b.level0_.truncate(n);
    b.mark_loaded(graph.entry_point, graph.max_level);
    return b;
  }
  uint64_t longest = 2 * b.params_.m;
  for (uint64_t i = 0; i < n; ++i) {
    b.nodes_[i] = graph.node(i);
    if (!b.nodes_[i].layers.empty()) {
      longest = std::max<uint64_t>(longest, b.nodes_[i].layers[0].size());
    }
  }
  b.take_loaded_lists(longest, graph.entry_point, graph.max_level);
  return b;
}

std::optional<CowPages<uint32_t>> HnswBuilder::linked_lists() const {
  if (!shares_lists()) return std::nullopt;
  CowPages<uint32_t> out = level0_;
  out.truncate(linked_count_);
  share_lists();
  return out;
}

PagedGraph HnswBuilder::to_paged() const {
  const uint64_t n = linked_count_;
  PagedGraph g;
  g.dims = dims_;
  g.m = params_.m;
  g.ef_construction = params_.ef_construction;
  g.quantization = quantization_;
  g.metric = metric_;
  if (!entry_empty(entry_word_)) g.entry_point = entry_ordinal(entry_word_);
  g.max_level = entry_level(entry_word_);
  g.vectors = vectors_.prefix(n);
  g.upper = CowPages<std::shared_ptr<const Node>>(1, kListPageShift);
  const uint64_t owner = next_page_owner();
  g.upper.grow(n, owner);
  if (std::optional<CowPages<uint32_t>> lists = linked_lists()) {
    g.layer0 = std::move(*lists);
    for (uint64_t i = 0; i < n; ++i) {
      g.longest_list = std::max<uint64_t>(g.longest_list, level0(i)[0]);
      // Layer 0 is in the slots; a node with more (or no) layers keeps its
      // lists apart, as set_node keeps them.
      if (nodes_[i].layers.size() != 1 || nodes_[i].level != 0) {
        *g.upper.write(i, owner) = std::make_shared<const Node>(nodes_[i]);
      }
    }
  } else {
    g.layer0 = CowPages<uint32_t>(paged_stride(params_.m), kListPageShift);
    g.layer0.grow(n, owner);
    for (uint64_t i = 0; i < n; ++i) g.set_node(static_cast<uint32_t>(i), node(i), owner);
  }
  if (quantization_ == Quantization::Int8 && n > 0) g.quantize_all();
  return g;
}

}  // namespace kest::vector
