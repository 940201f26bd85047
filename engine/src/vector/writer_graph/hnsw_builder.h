#pragma once

// The mutable HNSW graph of one dense_vector field. Vectors are stored one at
// a time as documents arrive (each drawing its level then) and stay unlinked
// until connect_pending links the whole batch, in parallel on the worker pool
// when it has more than one worker. Its owner serialises store_vector,
// connect_pending and the rest; during connect_pending no vector is added, so
// the only shared mutable state is the node lists, the linked bits and the
// entry word.

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/bytes.h"
#include "core/result.h"
#include "vector/writer_graph/spin_lock.h"
#include "vector/format/hnsw_index.h"
#include "vector/kernels/chunked_rows.h"
#include "vector/kernels/cow_pages.h"
#include "vector/read/paged_graph.h"

namespace kest::vector {

class VisitedTracker;
struct LinkBatch;
struct LinkScratch;
struct Relink;

struct HnswParams {
  uint64_t m = 16;                 // neighbours per list above layer 0; 2m on layer 0
  uint64_t ef_construction = 100;  // beam width while linking
};

class HnswBuilder {
 public:
  // The entry word of a graph with no nodes.
  static constexpr uint64_t kEmptyEntry = 0xFFFFFFFF00000000ull;
  static constexpr uint64_t kSeed = 42;

  HnswBuilder(uint64_t dims, Quantization quantization, uint8_t metric, HnswParams params = {});
  HnswBuilder(const HnswBuilder& other);
  HnswBuilder& operator=(const HnswBuilder&) = delete;
  HnswBuilder(HnswBuilder&&) noexcept = default;
  HnswBuilder& operator=(HnswBuilder&&) noexcept = default;
  ~HnswBuilder() = default;

  // Normalises v under cosine (refusing what cannot be normalised with
  // InvalidQuery), draws its level and appends it unlinked. A vector of
  // another length is InvalidValue. On error nothing is appended.
  Result<void> store_vector(std::vector<float> v);

  // Links every pending node. threads 1 links one by one; otherwise the
  // process-wide pool links in parallel when it has more than one worker.
  void connect_pending(std::optional<size_t> threads = std::nullopt);
  void connect_tail_sequential(uint64_t from, uint64_t to);
  void connect_tail_parallel(uint64_t from, uint64_t to);

  // Withdraws the pending (unlinked) vectors; linked ones are untouched.
  void discard_pending();

  // The heuristic choice of at most m neighbours of base among candidates
  // (their distances to base): a candidate strictly closer to an already
  // chosen one than to base is left out, and nothing refills the gap.
  // Copies of base (candidates that are one point with it to the metric, see
  // same_point) come first and are told apart by ordinal, as points on a
  // line around base: only the nearest copy below base and the nearest above
  // are chosen, so that a run of copies forms a chain instead of filling
  // each other's lists.
  std::vector<uint32_t> select_neighbors_heuristic(uint32_t base, std::vector<Hit> candidates,
                                                   size_t m) const;

  // The graph blob (as HnswIndex::from_bytes reads it) of the linked
  // prefix, which never links to a pending node, so that no unlinked vector
  // is ever persisted: int8 codes included, and its length, written from the
  // builder's own rows and lists, so that a base costs its bytes alone.
  uint64_t linked_graph_bytes() const;
  void write_linked_graph(ByteWriter& out) const;
  // A builder whose nodes are all linked, from a frozen paged graph,
  // sharing its vector rows and, when its slots are this builder's (every
  // list fits 2m links), its layer-0 pages: the builder copies a page only
  // when it first writes into it. A list longer than the budget (another
  // M, or damage) gets room, and is pruned by the next backlink it takes.
  static HnswBuilder from_paged(const PagedGraph& graph);
  // The frozen paged graph of the linked nodes, sharing the rows and, when
  // the slots agree, the layer-0 pages (which this builder copies before it
  // writes into them again); int8 codes made when the field asks for them.
  PagedGraph to_paged() const;
  // Whether to_paged shares the layer-0 pages (tests and diagnostics).
  bool shares_lists() const;
  // The layer-0 pages of the linked nodes, as to_paged shares them; none
  // when the slots differ from the paged graph's.
  std::optional<CowPages<uint32_t>> linked_lists() const;

  uint64_t size() const { return nodes_.size(); }
  uint64_t linked_count() const { return linked_count_; }
  uint64_t dims() const { return dims_; }
  uint8_t metric() const { return metric_; }
  Quantization quantization() const { return quantization_; }
  const HnswParams& params() const { return params_; }
  uint64_t entry_word() const { return entry_word_; }
  // The links of node i (a copy: layer 0 is kept apart from the others).
  Node node(uint64_t i) const;
  std::span<const float> vector(uint64_t i) const { return {vectors_.row(i), dims_}; }
  // The rows, which the frozen graphs of this builder's commits share.
  const ChunkedRows<float>& vector_rows() const { return vectors_; }
  bool linked(uint64_t i) const;
  // The nodes below `end` whose lists changed since clear_touched (or since
  // the builder was made or loaded), ascending: what a write of the graph
  // in proportion to its change rewrites.
  std::vector<uint32_t> touched_below(uint64_t end) const;
  // Forgets the touched nodes, and keeps the lists of the linked nodes as
  // they are now, against which a write tells each node's later change by
  // what it added and dropped rather than by its whole lists.
  void clear_touched();
  // Node i's lists as they were at clear_touched; none when i was not
  // linked then. Tells the lists the committed graph holds.
  std::optional<Node> prior_lists(uint32_t i) const;

  // Test-only hooks.
  // Called by each insertion of a parallel batch once its layer-0 neighbours
  // are chosen and before any of its layer-0 links is written, so that a
  // test can hold one there, as a preempted thread would be. Not copied.
  void test_set_before_links(std::function<void(uint32_t)> hook) {
    test_before_links_ = std::move(hook);
  }

 private:
  static constexpr size_t kLockStripes = size_t{1} << 16;

  // Whether linking a node replaces its lists or merges into them.
  enum class Links : uint8_t { Replace, Merge };

  template <bool kConcurrent>
  void insert(uint32_t q, VisitedTracker& seen, LinkScratch& scratch, LinkBatch* batch);
  template <bool kConcurrent>
  void link_layers(uint32_t q, uint64_t word, Links links, VisitedTracker& seen,
                   LinkScratch& scratch);
  bool held_by_a_neighbor(uint32_t q, std::span<const uint32_t> chosen) const;
  template <bool kConcurrent>
  void search_layer(uint32_t q, float self, uint32_t entry, uint32_t layer, VisitedTracker& seen,
                    LinkScratch& scratch);
  template <bool kConcurrent>
  void greedy_step(uint32_t q, float self, Hit& e, bool& e_copy, uint32_t layer,
                   std::vector<uint32_t>& list);
  template <bool kConcurrent>
  void read_list(uint32_t node, uint32_t layer, std::vector<uint32_t>& out);
  void write_list(uint32_t node, uint32_t layer, std::span<const uint32_t> list);
  void select_into(uint32_t base, float self, std::vector<Hit>& candidates, size_t m,
                   std::vector<uint32_t>& selected, std::vector<Relink>* relinks) const;
  void add_link(uint32_t s, uint32_t q, uint32_t layer, LinkScratch& scratch);
  void relink_copies(uint32_t layer, LinkScratch& scratch);
  void prune_connections_in(std::vector<uint32_t>& list, uint32_t s, uint32_t layer,
                            std::vector<Relink>& relinks);
  void split_copies(uint64_t from, uint64_t to, std::vector<uint32_t>& first,
                    std::vector<uint32_t>& later) const;
  static float copy_slack(uint64_t dims, uint8_t metric);
  // Whether distances a and b may be those of one point (copy_slack_ apart).
  bool near(float a, float b) const { return std::fabs(a - b) <= copy_slack_; }
  // Whether n, at distance d from q (q's own being self), is a copy of q.
  bool is_copy(uint32_t n, uint32_t q, float d, float self) const;
  void set_linked(uint32_t i);
  uint32_t draw_level();
  float dist(uint32_t a, uint32_t b) const { return distance(vector(a), vector(b), metric_); }
  size_t budget(uint32_t layer) const { return layer == 0 ? 2 * params_.m : params_.m; }
  SpinSharedMutex& lock_of(uint32_t i) const { return locks_[i % kLockStripes]; }
  // Node i's slot to read, and to write (its page copied first when a
  // frozen graph shares it).
  const uint32_t* level0(uint64_t i) const { return level0_.at_shared(i); }
  uint32_t* level0_for_write(uint64_t i) {
    return level0_.write_shared(i, level0_owner_, *page_copy_mu_);
  }
  // Gives the pages this builder made to whoever holds them now: its next
  // write into any of them copies it.
  void share_lists() const { level0_owner_ = next_page_owner(); }

  // Shared with the frozen graphs made from this builder: a row never
  // changes once stored, and pending rows lie past every graph's count.
  ChunkedRows<float> vectors_;
  // Levels and the lists above layer 0 (their layer-0 list stays empty):
  // few nodes have any, so they may cost an allocation each.
  std::vector<Node> nodes_;
  // Every node's layer-0 list in a slot of level0_stride_ words: a count,
  // then room for the count's ordinals. Reading a list (once per expanded
  // candidate) is then one contiguous copy. The slots are in pages of the
  // paged graph's form, so that the frozen graphs of this builder's commits
  // share the pages it has not written since.
  CowPages<uint32_t> level0_;
  uint64_t level0_stride_;
  mutable uint64_t level0_owner_ = next_page_owner();
  std::unique_ptr<std::mutex> page_copy_mu_ = std::make_unique<std::mutex>();
  // One reader-writer lock per node would cost more than the node; a task
  // holds one node lock at a time, so sharing striped locks cannot deadlock.
  // Made by the first linking (make_locks).
  std::unique_ptr<SpinSharedMutex[]> locks_;
  void make_locks();
  std::vector<uint64_t> linked_;  // accessed atomically during connect
  // One flag per node, set (under the node's lock) by every write to its
  // lists.
  std::vector<uint8_t> touched_;
  // One flag per kTouchBlock nodes, set with any of theirs: finding and
  // clearing the touched nodes then reads the blocks a commit touched, not
  // every node's flag.
  static constexpr unsigned kTouchBlockShift = 8;
  std::vector<uint8_t> touched_blocks_;
  void touch(uint32_t node);
  // Saves a node's lists as they were at clear_touched, before its first
  // write since.
  void save_prior(uint32_t node);
  void size_touched(uint64_t n);
  // The lists at clear_touched of the nodes touched since, each saved by the
  // node's first touch (under its lock; the stores are shared by the linking
  // threads): the layer-0 slot, and the upper lists of a node that has any.
  // Holding the layer-0 pages of that commit instead would make the builder
  // copy every page it writes, even those no published state holds any more.
  // Nodes from prior_count_ on were not linked then.
  struct PriorLists {
    explicit PriorLists(uint64_t stride) : level0(stride) {}
    std::mutex mu;
    std::unordered_map<uint32_t, Node> upper;
    ChunkedRows<uint32_t> level0;
  };
  std::unique_ptr<PriorLists> prior_;
  // Per node below prior_count_, 1 + the row of its saved slot in
  // prior_->level0, or 0 (not touched since). Each is written by its node's
  // first touch only.
  std::vector<uint32_t> prior_row_;
  uint64_t prior_count_ = 0;
  void take_loaded_lists(uint64_t longest, std::optional<uint32_t> entry_point,
                         uint32_t max_level);
  void mark_loaded(std::optional<uint32_t> entry_point, uint32_t max_level);
  // The slot width of the paged graph of a graph of this M.
  static uint64_t paged_stride(uint64_t m);
  uint64_t dims_;
  HnswParams params_;
  Quantization quantization_;
  uint8_t metric_;
  float copy_slack_;
  uint64_t entry_word_ = kEmptyEntry;  // accessed atomically during connect
  uint64_t linked_count_ = 0;
  double ml_;
  uint64_t rng_ = kSeed;
  std::function<void(uint32_t)> test_before_links_;
};

}  // namespace kest::vector
