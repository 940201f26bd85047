#pragma once

// The writer's index-wide vector index: one HNSW graph per dense_vector
// field for the whole index, with a resolver from graph ordinal to the
// (segment, document) owning the vector and tombstones for deleted ones.
// Deletions only add tombstones (searches filter them out) until the field
// is compacted; merges only rewrite the resolver. A field's committed chain
// (index_chain.h) is read only when a write first needs its graph; until
// then deletions leave it alone (a reader never returns a vector of a
// deleted document, and loading tombstones them) and merges are kept as
// document maps. Each commit writes, per field, what changed since the
// last one. Reader snapshots load theirs apart (see vector_views.h), so
// searches never wait for the writer's linking.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/ids.h"
#include "core/result.h"
#include "deletion/deletion_map.h"
#include "deletion/doc_bitmap.h"
#include "vector/writer_graph/hnsw_builder.h"
#include "vector/field_spec.h"
#include "vector/format/index_chain.h"
#include "vector/read/loaded_field.h"

namespace kest::vector {

class VectorCache;

// Where a merge moved a document: the new (segment, document), or nothing
// when the merge dropped it.
using MergeDocMap = std::function<std::optional<ResolverEntry>(SegmentId, uint32_t)>;

// A field's committed chain as the storage lists it.
struct CommittedChain {
  uint32_t length = 0;          // blobs
  uint64_t last_checksum = 0;   // trailing checksum of the last blob
  uint64_t base_bytes = 0;
  uint64_t delta_bytes = 0;     // of all the deltas
  // The last blob when it is a delta small enough to take the next change
  // in the same block: the write then replaces it by both together, so that
  // small writes fill blocks rather than taking one each.
  std::optional<std::vector<uint8_t>> last_delta;
};

// What one write of a field stages: keep the chain's first `keep` blobs and
// lay `bytes` after them.
struct ChainWrite {
  uint32_t keep = 0;
  std::vector<uint8_t> bytes;
};

// A delta that rewrites the lists of at least one node in this many has
// its state made from the builder, sharing every page, rather than applied
// to the state before it, which would copy nearly every page it shares
// with the builder only to drop the copies for the builder's own pages.
inline constexpr uint64_t kWideDeltaShare = 16;
// ... and at least this many: below it, the pages copied cost less than a
// state made anew.
inline constexpr uint64_t kWideDeltaMinNodes = 1024;

// A chain grows by deltas while what it holds beyond a base of its graph as
// it now is (estimated from its own base's bytes per vector) weighs at most
// kDeltaShareOfBase of that base, its deltas hold at most kEditsPerVector
// list edits per vector of the graph, and it holds fewer than
// kMaxChainLength blobs; the next write is then a new base.
// Bytes that add vectors are no excess: a chain of growing bulks grows by
// deltas rather than rewriting the graph, each base larger than the holes
// the ones before it left, so that the file grew by every base it wrote. A
// chain then reads at most 1 + kDeltaShareOfBase times the bytes of a base
// of its graph; and a new base follows at least kDeltaShareOfBase of a
// base's bytes of deltas, so that the writes stay in proportion to the
// changes. A chain of bulk writes holds about 1.5 to 1.8 times its graph
// (each bulk edits most lists once); a bound under that rewrote the graph
// every few bulks.
inline constexpr double kDeltaShareOfBase = 1.0;
// A delta under half a block takes the next write's change in its place
// when that change's own delta is at most kJoinedWriteBytes (a few
// documents' vectors and lists), so that small writes start a blob anew
// only past half a block: their count alone never calls for a base, and no
// such write leaves most of a block unwritten. A joined delta tells every
// list whole (an edit tells a list against the state before its own
// delta); a larger change keeps its edits in a blob of its own, which it
// fills well enough, and a chain of bulks its proportion to them.
// A first read applies each edit the chain holds, where a base would have
// laid out each vector's lists once: this bounds what the edits add to it.
// Each bulk linked into the graph before it edits most of its lists once,
// so that ten equal bulks hold about half as many edits per vector as
// they are bulks; a lower bound rewrote the graph late in such a load,
// each base landing past the end of the file.
inline constexpr double kEditsPerVector = 8.0;
inline constexpr uint32_t kMaxChainLength = 256;
// A delta whose whole lists take more than this tells its changed lists by
// edits. Smaller ones keep whole lists, which a write may join with the
// next one's in the same block.
inline constexpr uint64_t kWholeListsDeltaBytes = 4096;
inline constexpr uint64_t kJoinedWriteBytes = 16384;

class GlobalHnsw {
 public:
  explicit GlobalHnsw(std::span<const VectorFieldSpec> fields);

  // Whether one document vector would be accepted (InvalidValue when not).
  Result<void> check_vector(FieldId field, std::span<const float> v) const;
  // Stores a vector unlinked until connect_pending; returns its ordinal.
  Result<uint32_t> store_vector(FieldId field, SegmentId segment, uint32_t doc,
                                std::vector<float> v);
  // Tombstones the vectors of documents [first, end) of segment, in every field.
  void mark_deleted(SegmentId segment, uint32_t first, uint32_t end);
  // The same for the linked vectors only: a deletion of committed documents.
  // A pending vector's owner holds the segment id its writer meant for the
  // segment still being written, which another writer of the file may have
  // committed meanwhile; such a deletion is never about the pending vector.
  void mark_linked_deleted(SegmentId segment, uint32_t first, uint32_t end);
  void connect_pending(FieldId field, std::optional<size_t> threads = std::nullopt);
  // Whether linking the field's pending vectors rewrites lists across so
  // much of its graph that the commit's state is made from the builder
  // (publish) rather than from the state before it: that state then serves
  // nothing but the snapshots that already hold it.
  bool links_widely(FieldId field) const;
  // Withdraws every field's unlinked vectors (and their tombstones), so that
  // vectors of documents that never commit are never persisted.
  void discard_pending();

  std::vector<FieldId> non_empty_field_ids() const;
  // The fields changed since mark_clean (or their load), in ascending order.
  std::vector<FieldId> dirty_field_ids() const;
  // Records that every field's state is what the committed blobs hold.
  void mark_clean();
  std::optional<uint64_t> len(FieldId field) const;
  std::optional<uint64_t> deleted_count(FieldId field) const;

  // Whether the field's committed chain is still to be read (load_chain)
  // before a write may use its graph.
  bool needs_load(FieldId field) const;
  // Marks a field whose committed chain exists as not read yet.
  void defer_load(FieldId field);
  // Reads the field's committed chain as the container read it, in the
  // readers' form, and takes that state as the field's (load_state). Merges
  // recorded while the field was not read are applied on top. A chain that
  // is damaged (it, or the read of it, is IndexCorrupted, or it gives a
  // vector to a document past its segment among `owners`, the committed
  // segments: LoadedField::check_owners; null: not checked) does not fail
  // the load: the field is left empty and damaged, so that the rest of the
  // index stays usable, and check_vector and store_vector of that field
  // return the damage, naming the field. Other errors are returned and
  // change nothing. Returns the state read, for the snapshots of the same
  // commit to share (null: no chain, damage, or not a vector field).
  Result<std::shared_ptr<const LoadedField>> load_chain(
      FieldId field, Result<std::vector<std::vector<uint8_t>>> blobs,
      const SnapshotOwners* owners = nullptr);

  // What the next commit writes for the field, after the committed chain
  // described; none when nothing of it changed. A base when the chain is
  // empty, too long or its deltas too heavy, or when the change cannot be
  // told as one (a compaction, a file of the previous form); else a delta.
  std::optional<ChainWrite> field_write(FieldId field, const CommittedChain& chain);

  // Forgets what field_write staged (a commit begins).
  void clear_staged();
  // After the commit (of this generation) of what field_write staged: the
  // state each written field's chain now reads as is kept in the cache for
  // the snapshots of this commit, so that no snapshot of this process reads
  // the chain again. It shares the builder's vector rows and layer-0 pages
  // (the builder copies a page before it writes into it again), and is made
  // from the state of the chain the write followed in proportion to the
  // write, or from the builder when the cache has none (or after a base or
  // a wide delta).
  void publish(VectorCache& cache, uint64_t generation);
  // Takes a committed state (the cache's, its chain being the committed
  // one) as the field's, instead of reading the chain: the vectors and the
  // layer-0 pages are shared with it.
  void load_state(FieldId field, const LoadedField& state);
  // Tombstones these linked vectors of the field (ascending), as
  // tombstone_orphans does for the ones it finds.
  void add_tombstones(FieldId field, std::span<const uint32_t> ordinals);

  // Rebuilds the field's graph from its live vectors; false when it has no
  // tombstones (or is not a vector field).
  Result<bool> compact_field(FieldId field, std::optional<size_t> threads = std::nullopt);
  // Points the resolver entries of merged segments at their new homes. An
  // entry of a merged segment without a new home belongs to a deleted
  // document (a merge drops exactly those) and is tombstoned if it was not.
  // Never fails today; the result stays for the callers' error paths.
  Result<void> rewrite_after_merge(std::span<const SegmentId> merged, const MergeDocMap& map);
  // The same, the merge told by its document maps; a field not read yet
  // keeps them for its next write (and its load).
  void rewrite_after_merge(std::span<const DocMap> maps);

  // The damage load_chain kept for the field, if any.
  std::optional<KestError> damage(FieldId field) const;

  // Gives the pending vectors of documents buffered under segment `from` to
  // `to` (the writer chose another id when it wrote the segment).
  void rename_pending_segment(SegmentId from, SegmentId to);
  // Withdraws the pending vectors from the first one of `segment` on: the
  // documents of the segment being built, dropped before they were written.
  void withdraw_pending_from(SegmentId segment);

  // Where a write began: each field's vector count and tombstones, so that a
  // write taken back (before any commit) takes its vectors and tombstones
  // along.
  struct Mark {
    std::map<FieldId, std::pair<uint64_t, deletion::DocBitmap>> fields;
  };
  Mark mark() const;
  void roll_back(const Mark& mark);

  // Every field's resolver (and merges kept for a field not read yet), to
  // undo a resolver rewrite whose commit then failed. Restoring marks every
  // read field changed, so that the next commit writes it again over
  // whatever the failed one staged.
  struct ResolverBackup {
    std::map<FieldId, std::shared_ptr<const std::vector<ResolverEntry>>> resolvers;
    std::map<FieldId, size_t> doc_maps;
  };
  ResolverBackup save_resolvers() const;
  void restore_resolvers(const ResolverBackup& backup);

  // The pending vectors with their owners, in storing order, for a writer
  // that must reload the committed graphs and store them again.
  struct PendingVector {
    FieldId field;
    ResolverEntry owner;
    std::vector<float> values;
  };
  std::vector<PendingVector> pending_vectors() const;

  // Each field's linked vector count: where the vectors the next linking
  // links begin.
  using LinkedCounts = std::map<FieldId, uint64_t>;
  LinkedCounts linked_counts() const;
  // A vector index with each field's settings that holds, all pending, only
  // the vectors stored from the field's count in `from` on (its linked count
  // when `from` does not name it) whose owner segment is not in `dropped`.
  // Linking also rewrites the links of the vectors linked before, so a
  // linking whose commit then failed cannot be taken back in place: its
  // writer keeps this part and reads the committed graphs back under it.
  std::unique_ptr<GlobalHnsw> uncommitted_part(const LinkedCounts& from,
                                               std::span<const SegmentId> dropped) const;
  // Tombstones every linked vector not tombstoned yet whose owner segment is
  // not in `committed` (ascending), or whose owner document `deleted` marks,
  // and answers how many. A commit never links the vectors of documents that
  // did not commit, and a delete tombstones its documents' vectors, but a
  // file written before that held may break either: such a vector resolves
  // to no live document, yet a search would count it among its k nearest
  // and return fewer live hits, and a merge would find it without a place.
  uint64_t tombstone_orphans(std::span<const SegmentId> committed,
                             const deletion::DeletionMap& deleted);

  // The resolver of a field (tests and diagnostics).
  std::vector<ResolverEntry> resolver(FieldId field) const;

 private:
  void mark_deleted_below(SegmentId segment, uint32_t first, uint32_t end, bool linked_only);
  struct PairHash {
    size_t operator()(const ResolverEntry& e) const noexcept {
      return std::hash<uint64_t>()(e.segment.value * 0x9E3779B97F4A7C15ull ^ e.doc);
    }
  };
  using Resolver = std::vector<ResolverEntry>;

  struct Field {
    explicit Field(HnswBuilder b) : builder(std::move(b)) {}
    HnswBuilder builder;
    uint64_t mapped_dims = 0;
    std::string name;
    // False while the committed chain is not read: the builder is empty.
    bool loaded = true;
    // What the committed chain holds of this state: the vectors below
    // persisted_count, these tombstones, and every list and owner but those
    // changed since (the builder's touched nodes, owners_changed).
    uint64_t persisted_count = 0;
    deletion::DocBitmap persisted_tombstones;
    std::vector<uint32_t> owners_changed;
    // The next write rewrites the field whole.
    bool needs_base = false;
    // Merges met while the chain was not read.
    std::vector<DocMap> pending_doc_maps;
    // Set when the committed blob could not be loaded: the field is empty,
    // its blob stays as committed (never dirty, never rewritten), and every
    // use that needs its graph fails with this.
    std::optional<KestError> damage;
    deletion::DocBitmap tombstones;
    // Shared with the backups save_resolvers takes, which keep the list they
    // took; copied before it changes while shared.
    std::shared_ptr<Resolver> resolver = std::make_shared<Resolver>();
    std::optional<std::unordered_map<ResolverEntry, uint32_t, PairHash>> reverse;
    // Whether the field changed since its blob was last committed (or
    // loaded): only such a field needs its blob written again.
    bool dirty = false;
    // What field_write staged: the delta (none: a base, or a wide delta
    // whose state is made from the builder) written after the
    // chain blob whose checksum is `follows`, where it lands and the size
    // of the blob written there.
    struct Staged {
      std::optional<Delta> delta;
      uint64_t follows = 0;
      ChainPosition at;
      uint64_t bytes = 0;
      // The chain's base_count and held_edits once the write commits.
      uint64_t base_count = 0;
      uint64_t held_edits = 0;
    };
    std::optional<Staged> staged;
    // The vectors of the committed chain's base, and the list edits its
    // deltas hold (as LoadedField tells them): what weighs on its next
    // first read.
    uint64_t chain_base_count = 0;
    uint64_t chain_edits = 0;

    // Every change goes through here: the field is to be written again.
    void invalidate_cache() { dirty = true; }
    Resolver& resolver_for_write();
  };

  Field* find(FieldId field);
  const Field* find(FieldId field) const;
  static void reset_tracking(Field& f);
  static std::vector<uint8_t> base_bytes(const Field& f);
  // The delta of what changed since the last commit; told_by_edits when it
  // was sure to pass the whole-lists limit and its nodes were told by edits.
  static std::optional<Delta> delta_of(const Field& f, const CommittedChain& chain,
                                       bool& told_by_edits);
  static void apply_pending_maps(Field& f);
  static void install(Field& f, HnswBuilder builder, std::vector<ResolverEntry> resolver,
                      deletion::DocBitmap tombstones, bool standalone);

  mutable std::mutex mu_;
  std::map<FieldId, Field> fields_;
};

}  // namespace kest::vector

namespace kest::vector {

// Whether a field with len vectors of which deleted are tombstoned is due
// for compaction under the merge policy's deleted-documents ratio.
inline bool should_compact(uint64_t deleted, uint64_t len, double ratio) {
  return static_cast<double>(deleted) > ratio * static_cast<double>(len);
}

}  // namespace kest::vector
