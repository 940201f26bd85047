#pragma once

// The single write path of one open index. Documents are walked into the
// segment builder, the builder is flushed into a new segment when the
// buffered source bytes reach the memory budget, and a commit makes
// everything durable at once:
//
//   1. take the cross-process write lock and refuse to commit when another
//      writer changed the persisted mapping (merging its deletions into ours);
//   2. flush the buffered documents;
//   3. stage the user metadata (mapping, analysis settings, deletions);
//   4. link pending vectors and store the vector-index blobs;
//   5. commit the container;
//   6. maintenance on the committed state: describe the segments, at most one
//      merge, vector compaction.
//
// A commit whose container step succeeded is durable, so it reports success
// even when maintenance fails; the failure is kept (maintenance_error) and
// the next commit runs maintenance again on a consistent index.
//
// The writer is not shared: the index facade calls it under its writer
// mutex only. It takes no lock of its own and touches no Python object.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "analysis/analyzer.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/result.h"
#include "deletion/deletion_map.h"
#include "field_value/document_fields.h"
#include "field_value/field_reader.h"
#include "mapping/mapping.h"
#include "segment/segment_builder.h"
#include "storage/duration.h"
#include "storage/single_file_directory.h"
#include "vector/writer_graph/global_hnsw.h"
#include "vector/read/vector_views.h"

namespace kest::writer {

// 64 MiB of stored source between flushes.
inline constexpr uint64_t kDefaultMemoryBudget = uint64_t{64} << 20;

// The largest document add() accepts, measured as its stored source (the
// document as compact JSON): 64 MiB. Reading, analysing and buffering a
// document takes a few times its size in memory, and one document cannot be
// split across segments, so this bounds what a single add can take. A larger
// document is refused, before it is serialised, with InvalidValue "document
// is larger than the limit of 67108864 bytes (64 MiB) per document, counted
// as compact JSON".
inline constexpr uint64_t kMaxDocumentSourceBytes = uint64_t{64} << 20;

// Documents from this size of stored source on reach the builder with their
// text tokens packed (texts and positions, long values analysed in pieces):
// as lists of Token they took several times the document's size. Smaller
// ones keep the lists, which cost nothing to hand over (packing cost about
// 5% of the time of indexing small documents). The segment is the same.
inline constexpr uint64_t kPackedTokensFromBytes = uint64_t{1} << 20;

class IndexWriter {
 public:
  // Takes over the container. The first builder gets 1 + the largest
  // committed segment id (1 for an empty index). Cannot fail.
  IndexWriter(std::unique_ptr<storage::SingleFileDirectory> storage, mapping::Mapping mapping,
              std::shared_ptr<const analysis::AnalyzerRegistry> registry);
  IndexWriter(const IndexWriter&) = delete;
  IndexWriter& operator=(const IndexWriter&) = delete;

  // Replace the member by the argument (at create and open).
  void set_analysis_json(json::Value analysis);
  void load_deletions(deletion::DeletionMap deletions);

  // Ingests one document. Errors:
  //   - not an object: InvalidQuery "document must be a JSON object";
  //   - over kMaxDocumentSourceBytes as compact JSON: InvalidValue;
  //   - dynamic mapping, field reading, nested children, vector checks or
  //     the _id: the callee's error, with the mapping cut back to its field
  //     count before this document and nothing buffered;
  //   - an _id over 65,535 bytes: InvalidValue from the keyword column; the
  //     fields this document added stay (the builder already has them);
  //   - reading the committed vectors of a field it gives a vector (under
  //     the write lock: the lock, I/O, a damaged chain): that error, which
  //     is the write's rather than the document's; nothing is buffered;
  //   - the flush at the memory budget: its error, after the document was
  //     buffered (it stays buffered and is stored by the next commit).
  Result<void> add(const json::Value& document);

  // Ingests the documents in order with the outcome of calling add() on each
  // until one fails: `added` documents went in, and `error` is then the next
  // one's error. Documents are read (serialised, walked and analysed) on the
  // worker pool a batch at a time, while the calling thread buffers the batch
  // before; only the first document of a batch may add fields, so that every
  // document is read against the mapping add() would read it against. A
  // document the batch cannot take (one refused while being read, say) goes
  // through add() itself.
  struct AddAllOutcome {
    size_t added = 0;
    std::optional<KestError> error;
    // Whether `error` refuses that next document (one add() refuses before
    // buffering anything of it, the _id check included). Otherwise the
    // write itself failed (the write lock, I/O, a damaged committed vector
    // chain, a flush), and no document is to blame.
    bool refused = false;
  };
  // Each document is freed (left null) once it is buffered: the segment
  // holds all it needs of it, and a bulk's documents then never stand beside
  // the segment and the vector graph they make through the commit.
  AddAllOutcome add_all(std::span<json::Value> documents);

  // Writes the buffered documents as one new segment, pending until the next
  // container commit. Nothing is lost when the write fails: the documents
  // wait, already assembled, for the next flush or commit to write them.
  // With nothing buffered it writes nothing and uses no segment id.
  Result<void> flush();

  // The commit sequence above. On failure before the container commit,
  // everything buffered stays for the next commit (nothing is undone; the
  // write lock stays held unless the mapping check refused). Vectors it
  // linked are pending again, apart from the committed graphs, which the
  // next commit reads back: linking cannot be undone in place.
  Result<void> commit();

  // Takes the write lock, reloads the committed state, merges the persisted
  // deletions into this writer's and refuses (InvalidValue "cannot commit:
  // the index mapping {} since this writer last committed; reopen the index
  // and add the documents again", after releasing the lock) when another
  // writer changed the mapping.
  Result<void> refuse_stale_mapping();

  // Hands the user-metadata blob to the container, pending until its commit.
  Result<void> stage_user_metadata();

  // Marks the documents [start, end) of a committed segment deleted (and
  // their vectors). A segment the writer's committed state does not list is
  // looked up again after reloading that state under the write lock, since
  // another writer of this file may have committed it; still unknown, it is
  // InvalidValue "cannot delete docs {start}..{end} of segment {id}: not a
  // committed segment".
  Result<void> mark_deleted(SegmentId segment, uint32_t start, uint32_t end);
  // mark_deleted's check alone: succeeds exactly when mark_deleted would.
  Result<void> require_committed(SegmentId segment, uint32_t start, uint32_t end);

  // Documents (nested children included) in the current segment builder.
  uint32_t buffered_doc_count() const;
  uint64_t buffered_bytes() const noexcept { return buffered_bytes_; }
  void set_memory_budget(uint64_t bytes) noexcept { memory_budget_ = bytes; }
  // The source size from which documents are walked with packed tokens.
  void set_packed_tokens_from(uint64_t bytes) noexcept { packed_tokens_from_ = bytes; }
  uint64_t memory_budget() const noexcept { return memory_budget_; }
  void set_write_timeout(storage::Duration timeout) { storage_->set_write_timeout(timeout); }
  // See SingleFileDirectory::set_wait_budget.
  void set_wait_budget(storage::WaitBudget* budget) noexcept { storage_->set_wait_budget(budget); }

  // The working mapping (dynamic mapping extends it).
  const mapping::Mapping& mapping() const noexcept { return mapping_; }
  const std::shared_ptr<const analysis::AnalyzerRegistry>& registry() const noexcept {
    return registry_;
  }
  const deletion::DeletionMap& deletions() const noexcept { return deletions_; }
  storage::SingleFileDirectory& storage() noexcept { return *storage_; }
  const storage::SingleFileDirectory& storage() const noexcept { return *storage_; }
  size_t committed_field_count() const noexcept { return committed_field_count_; }
  size_t flushed_field_count() const noexcept { return flushed_field_count_; }

  // Drops every document of the segment builder and cuts the mapping back
  // to its field count at the last flush (a rolled-back transaction).
  // Segments already flushed stay pending.
  void discard_buffered();

  // Where a write (add, bulk, update, a transaction's hand-over) begins, so
  // that a write whose documents are refused or whose commit fails can be
  // taken back whole, including the segments flushed for it at the memory
  // budget: a retry of the same call then stores its documents once.
  struct Savepoint {
    size_t pending_segments = 0;
    size_t flushed_fields = 0;
    // The deletion marks before the write, for a write that marks documents
    // deleted (an update) and must not leave them marked when it fails.
    std::optional<deletion::DeletionMap> deletions;
    std::unordered_set<SegmentId> marked_since_commit;
    // Every vector field's count and tombstones before the write, valid
    // while the vector index has not been reloaded since (vector_epoch).
    vector::GlobalHnsw::Mark vectors;
    uint64_t vector_epoch = 0;
  };
  // Writes whatever was buffered before the write (documents an open
  // transaction handed over, a segment an earlier failed flush left
  // unwritten) as pending segments, so that everything the builder holds
  // and everything flushed after the savepoint is the write's. Its write
  // error ends the write before any of its documents reached the writer.
  // `with_deletions` keeps the deletion marks to restore.
  Result<Savepoint> savepoint(bool with_deletions = false);
  // Takes back everything since the savepoint: segments written since are
  // withdrawn from the container, the documents still buffered are dropped,
  // the mapping is cut back to its flushed fields at the savepoint, and the
  // deletion marks are restored when the savepoint kept them.
  // REQUIRES: no container commit since the savepoint.
  void roll_back_to(Savepoint savepoint);

  // Takes the cross-process write lock and reloads the committed state
  // (WriterLocked after the write timeout), for a write that finds its
  // documents in the latest commit of the file. True when this call took
  // the lock, false when this writer held it already.
  Result<bool> lock_for_write();
  // Gives back the lock that lock_for_write (or a step after a commit) took,
  // for a write that then changed nothing. REQUIRES: nothing written or
  // staged since it took it.
  void release_unused_lock();

  // The document count of a committed segment: from this writer's cache,
  // else from the segment's 16-byte header prefix (then cached).
  // IndexCorrupted "segment header too short" or "invalid segment magic:
  // expected [77, 83, 69, 71], got [..]" for a damaged prefix.
  Result<uint32_t> committed_doc_count(SegmentId segment);

  // ---- Vectors. The writer's index-wide vector index: vectors are checked
  // and stored as documents arrive, linked and written at each commit,
  // tombstoned on delete and compacted after a commit.

  // Notes the committed vector-index chains (at open); each is read when a
  // write first needs its field's graph.
  Result<void> load_vector_indexes();
  vector::GlobalHnsw& vectors() noexcept { return *vectors_; }
  // The loaded vector states the snapshots of this file in this process
  // share: each commit keeps there the state it made (when a snapshot
  // loaded the field before), and a first vector write takes the state
  // there instead of reading the chain. Null: nothing shared.
  void set_vector_cache(std::shared_ptr<vector::VectorCache> cache) {
    vector_cache_ = std::move(cache);
  }
  // Reads every vector field's committed chain now rather than when a write
  // first needs it (tests and diagnostics).
  Result<void> read_vector_fields();
  // Writes every non-empty field's blob (linked vectors only), pending until
  // the next container commit.
  Result<void> write_vector_indexes();

  // The failure of the last commit's maintenance (the steps after the
  // container commit), or none when it succeeded.
  const std::optional<KestError>& maintenance_error() const noexcept { return maintenance_error_; }

  // ---- Merging. Segment merging sits above the writer, so the merge step
  // of a commit is installed from there; these are the writer state a merge
  // reads and updates.

  // Runs after every successful container commit, before vector compaction;
  // without one a commit merges nothing.
  using MergeStep = std::function<Result<void>(IndexWriter&)>;
  void set_merge_step(MergeStep step) { merge_step_ = std::move(step); }
  // Reads, before a merge moves their documents, the vector fields not read
  // yet whose committed chain cannot take the merge as a delta: a base of
  // the previous form (which no delta may follow) or a chain too long to
  // grow. Their next write is then a new base. Under the write lock.
  Result<void> read_vector_fields_a_merge_rewrites();
  // A segment id no committed or pending segment has; used up at once.
  SegmentId take_segment_id();
  // The analysis settings the user metadata carries, or null.
  const json::Value* analysis_json() const noexcept {
    return analysis_json_ ? &*analysis_json_ : nullptr;
  }
  // Records a merge whose container commit succeeded: the sources' deletions
  // and document counts go, the merged segment's count is kept, every write
  // pending before the merge is now committed too, and the persisted mapping
  // holds the first `persisted_fields` fields of the working one.
  void merge_committed(std::span<const SegmentId> sources, SegmentId merged, uint32_t doc_count,
                       size_t persisted_fields);

 private:
  // Documents that left the builder but are not written yet.
  struct UnwrittenSegment {
    segment::SegmentParts parts;
    SegmentId builder_id;
  };

  // An empty builder over the working mapping.
  std::unique_ptr<segment::SegmentBuilder> new_builder(SegmentId id) const;
  // A document read against the working mapping, not yet buffered.
  struct PreparedDocument {
    std::vector<FieldId> added;  // fields dynamic mapping added, in id order
    field_value::DocumentFields root;
    std::vector<field_value::NestedChild> children;
    std::string id;
  };

  // Dynamic mapping, the walk of the root and its nested children (text
  // tokens in `form`), the vector checks and the _id; the caller cuts the
  // mapping back on failure.
  Result<PreparedDocument> prepare_document(const json::Object& original,
                                            const json::Object& object,
                                            field_value::TokenForm form);
  // The form of a document's tokens from the size of its stored source.
  field_value::TokenForm token_form_for(uint64_t source_bytes) const;
  // A document whose stored source is counted (size) but not written yet.
  struct SourceToWrite {
    const json::Value& document;
    uint64_t size = 0;
  };
  // A document add() accepted: checked, mapped, read and its _id staged,
  // nothing of it buffered yet.
  struct AcceptedDocument {
    uint64_t size = 0;  // of its stored source, not written yet
    PreparedDocument prepared;
  };
  // add()'s steps, apart so that add_all can tell whose failure it met: a
  // failure of accept() is the document's, one of buffer_accepted() the
  // write's. buffer_accepted puts the root and its children into the
  // builder, the stored source written into source_ once the root's tokens
  // are in the builder and freed, then flushes at the memory budget.
  Result<AcceptedDocument> accept(const json::Value& document);
  Result<void> buffer_accepted(const json::Value& document, AcceptedDocument& accepted);
  // The _id term and column of a prepared document: InvalidValue from the
  // keyword column for an _id over 65,535 bytes.
  Result<void> stage_id(PreparedDocument& prepared) const;
  // The root and its children into the builder, after stage_id. The builder
  // keeps what it needs: the tokens stay in `prepared`, except the root's
  // when `unwritten` is given, which go before that source is written into
  // `source`. A source over 1 MiB is handed over to the builder (and left
  // moved-from here); a smaller one is copied.
  Result<void> buffer_staged(std::string& source, const SourceToWrite* unwritten,
                             PreparedDocument& prepared);

  // One document of add_all on its way in.
  struct ReadDocument {
    std::string source;
    PreparedDocument prepared;  // with the _id staged
  };
  struct BatchDocument {
    size_t index = 0;  // in the add_all call
    std::optional<json::Object> flattened;
    std::vector<FieldId> added;  // only a batch's first document has any
    size_t fields_before = 0;
    std::optional<ReadDocument> read;  // none when reading it failed
    size_t source_bytes = 0;           // its stored source's, once read
  };
  // Flattens and maps documents from `next` on, up to a batch, stopping
  // before a document that fails there (`refused`, with the mapping as before
  // it) and before a document adding fields unless it comes first and
  // `may_add_fields`.
  std::vector<BatchDocument> take_batch(std::span<const json::Value> documents, size_t& next,
                                        bool may_add_fields, std::optional<size_t>& refused);
  // What add() does after dynamic mapping, leaving the mapping alone: sets
  // `read` unless any step fails.
  void read_batch_document(std::span<const json::Value> documents, BatchDocument& d) const;
  // What buffering read documents came to: all buffered, or stopped after a
  // document that filled the memory budget (`flush`), or failed on document
  // `index` (the mapping to be cut back to `fields` when set).
  struct BufferOutcome {
    bool flush = false;
    size_t index = 0;
    std::optional<KestError> error;
    std::optional<size_t> fields;  // set when the document's fields were refused
  };
  // Buffers ready[head...] in order, advancing head. Reads the mapping but
  // never changes it, so documents can be read meanwhile.
  BufferOutcome buffer_ready(std::vector<BatchDocument>& ready, size_t& head);
  // Writes unwritten_ under the write lock with an id no committed or
  // pending segment has.
  Result<void> write_unwritten();
  SegmentId choose_segment_id(SegmentId preferred) const;
  // Whether the container's committed state (as last loaded) lists it.
  bool is_committed(SegmentId segment) const;
  // Adds the persisted deletions to this writer's map, so that a commit never
  // writes back a map older than another writer's, and drops the entries of
  // segments the committed state no longer lists. InvalidValue when marks
  // made since this writer's last commit were among them.
  Result<void> merge_persisted_deletions(const deletion::DeletionMap& persisted);
  // Step 6 of the commit; its failure does not undo the durable commit.
  Result<void> maintain_after_commit();

  // Vector index seams: where the writer's GlobalHnsw is checked, fed,
  // linked, stored, tombstoned and compacted.
  Result<void> check_vectors(const field_value::DocumentFields& root,
                             const std::vector<field_value::NestedChild>& children) const;
  Result<void> store_vectors(SegmentId segment, uint32_t doc,
                             const field_value::DocumentFields& fields);
  Result<void> link_and_store_vector_indexes();
  void mark_vectors_deleted(SegmentId segment, uint32_t start, uint32_t end);
  // Merge-policy seam: asks for at most one merge of the described segments
  // and executes it (committing again itself).
  Result<void> run_merge_step();
  Result<void> compact_vectors_step();
  // A read field's committed chain as this writer knows it: where its blobs
  // lie and the trailing checksum of the last (none when not known, which
  // never matches). The place alone does not tell one blob from another: a
  // blob that another handle of this process commits may have the length of
  // this writer's and take the blocks that it had, once a commit in between
  // freed them; a chain's last checksum stands for the whole chain, as each
  // delta names the checksum of the blob before it.
  struct VectorChainStamp {
    std::vector<storage::VectorIndexEntry> chain;
    std::optional<uint64_t> last_checksum;
    bool operator==(const VectorChainStamp&) const = default;
  };
  // Reads the field's committed chain into vectors_ when a write first
  // needs its graph (and tombstones what the load finds orphaned).
  Result<void> load_vector_field(FieldId field);
  // The same from the cache's state when it is the committed chain's
  // reading; false when it is not (the chain is read).
  Result<bool> load_cached_vector_field(FieldId field,
                                        const std::vector<storage::VectorIndexEntry>& chain,
                                        VectorChainStamp& stamp);
  // The same for the vector fields a document holds; their damage, if any.
  Result<void> load_vector_fields_of(const PreparedDocument& prepared);
  // The committed segments with their document counts and this writer's
  // deletions (borrowed: they must outlive the answer), as a read of a
  // vector field checks its owners against them.
  Result<vector::SnapshotOwners> committed_owners();
  // The field's committed chain as field_write takes it.
  Result<vector::CommittedChain> committed_chain(FieldId field);
  // Records the committed chains this writer's vector index matches, after
  // its own commit: those it extended, and those it left as they were.
  void note_vector_indexes();
  // Whether the committed chains of the read fields are still the ones of
  // vector_stamps_. Under the write lock; a blob it cannot read counts as
  // changed.
  bool committed_vectors_unchanged();
  // Under the write lock: when another writer committed vector blobs since
  // this one loaded or wrote its own, or when this writer set its committed
  // vectors aside, reloads them and stores this writer's pending vectors and
  // deletions again, so that neither overwrites the other's vectors.
  Result<void> refresh_vector_indexes();
  // A vector index loaded from the committed blobs, with the pending vectors
  // and the deletion marks applied again. Vector-index blobs staged before
  // are withdrawn: every field that differs from its committed blob is
  // written again by the next commit.
  Result<void> reload_vector_indexes();
  // A vector index of the mapping's fields, each to be read from its
  // committed chain when first needed.
  std::unique_ptr<vector::GlobalHnsw> deferred_vector_index() const;
  // Stamps each field vectors_ holds as read without reading it (it had no
  // committed chain) with an empty chain.
  void stamp_fields_without_chain();
  // Keeps only the vectors stored since `linked` (each field's linked counts
  // then) whose owner segment is not in `dropped`, all pending; the next
  // commit reads the committed graphs back under them. For a commit that
  // failed after linking (which cannot be undone in place) and for a
  // rollback whose savepoint's marks no longer apply.
  void set_aside_uncommitted_vectors(const vector::GlobalHnsw::LinkedCounts& linked,
                                     std::span<const SegmentId> dropped);

  std::unique_ptr<storage::SingleFileDirectory> storage_;
  mapping::Mapping mapping_;
  std::shared_ptr<const analysis::AnalyzerRegistry> registry_;
  std::optional<json::Value> analysis_json_;
  std::unique_ptr<segment::SegmentBuilder> builder_;
  std::optional<UnwrittenSegment> unwritten_;
  SegmentId next_segment_id_;
  uint64_t memory_budget_ = kDefaultMemoryBudget;
  uint64_t packed_tokens_from_ = kPackedTokensFromBytes;
  uint64_t buffered_bytes_ = 0;
  size_t committed_field_count_ = 0;
  size_t flushed_field_count_ = 0;
  deletion::DeletionMap deletions_;
  boost::unordered_flat_map<SegmentId, uint32_t, std::hash<SegmentId>> doc_counts_;
  // Segments written since the last container commit, so that ids stay
  // unique before the container lists them.
  std::vector<SegmentId> pending_ids_;
  // Whether the container holds this writer's staged user metadata: it then
  // answers user_metadata() with it, and since staging happens under the
  // write lock, which is kept until the commit succeeds, no other writer can
  // have committed since.
  bool metadata_staged_ = false;
  // Segments with deletion marks made since the last container commit.
  std::unordered_set<SegmentId> marked_since_commit_;
  std::optional<KestError> maintenance_error_;
  MergeStep merge_step_;
  // The stored source of the document add() is ingesting, kept for its
  // capacity between documents.
  std::string source_;
  std::unique_ptr<vector::GlobalHnsw> vectors_;
  std::shared_ptr<vector::VectorCache> vector_cache_;
  // The committed chains of the fields vectors_ holds as read: every field
  // but those still to be read.
  std::map<FieldId, VectorChainStamp> vector_stamps_;
  // The checksums of the blobs staged since the last commit, by field.
  std::map<FieldId, uint64_t> staged_vector_checksums_;
  // Counts the reloads of vectors_ (marks of an earlier one are stale).
  uint64_t vector_epoch_ = 0;
  // Whether vectors_ holds only this writer's uncommitted vectors, its
  // committed ones set aside until the next commit reads them back.
  bool vectors_set_aside_ = false;
};

}  // namespace kest::writer
