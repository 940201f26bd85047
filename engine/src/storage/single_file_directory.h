#pragma once

// The Storage of one index file laid out as header.h and metadata.h describe:
// a 4096-byte header with two root slots, then 262144-byte blocks.
//
// Segments and vector-index blobs are written at once into freshly allocated
// blocks and listed at the next commit. A commit writes a new metadata block
// (and, when the snapshot exceeds one block, the chain it names) into blocks
// that the current commit does not use, flushes, rewrites the header so that
// the slot the current commit does not occupy names the new block and
// becomes active, and flushes again. A crash at any moment therefore leaves
// either the previous commit or the new one current, each intact.
//
// Blocks are written long before the commit waits for the other processes
// to close the file, and a snapshot of another process may read blocks that
// are free in the latest commit; while another process has the file open a
// writer therefore writes only past the high-water mark (see
// allocate_unpinned).
//
// Everything a commit changes in memory is built on copies and installed
// only once the header and its flush are durable: a failed commit leaves the
// committed state and the staged writes exactly as they were, so a retry
// commits them all. The exception is a commit that another process's open
// handle keeps waiting past the write timeout: it withdraws everything
// staged and gives the write lock back, leaving nothing behind.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "storage/block_allocator.h"
#include "storage/file_io.h"
#include "storage/file_lock.h"
#include "storage/header.h"
#include "storage/index_file.h"
#include "storage/metadata.h"
#include "storage/storage.h"
#include "storage/wait_budget.h"

namespace kest::storage {

// How the Io error of a commit that gave up waiting for other processes to
// close the file begins: the one failure after which retrying later is the
// whole remedy.
inline constexpr std::string_view kFileKeptOpen = "another process has the index open";
// Closes that error's text. A preloading server's master keeps the handle it
// opened before forking its workers, and a user seldom thinks of it as
// another process that has the file open.
inline constexpr std::string_view kForkedHandleCounts =
    " (a handle opened before a fork and kept on the other side of it counts as another "
    "process)";

class SingleFileDirectory final : public Storage {
 public:
  // Creates the file (it must not exist), takes the shared lock, writes a
  // fresh header, flushes it and then the directory that holds the file; the
  // new file is exactly 4096 bytes. Io on failure (a file created before a
  // later step failed stays on disk).
  static Result<std::unique_ptr<SingleFileDirectory>> create(const std::string& path,
                                                             FileIo& io = posix_file_io());
  // Opens an existing file, takes the shared lock (waiting while another
  // process finishes a commit) and loads the current commit: the newest one
  // the header names, falling back to the previous one when that is
  // unusable, and then repairing the header; fell_back_at_open() then tells
  // the caller, since the last commit is lost. Io for a missing file;
  // IndexCorrupted for damage, and "invalid magic bytes — not a Kest index
  // file" for an empty or foreign file.
  static Result<std::unique_ptr<SingleFileDirectory>> open(const std::string& path,
                                                           FileIo& io = posix_file_io());
  // As open, for a child forked after `inherited` was made: the file opened
  // again through the descriptor the child was left at the fork, its scratch
  // files kept in the directory `inherited` was first opened in.
  static Result<std::unique_ptr<SingleFileDirectory>> open_in_child(
      const IndexFile& inherited, FileIo& io = posix_file_io());
  // A read-only view over a file this process already has open (no new
  // descriptor, no lock: it relies on the handle that opened the file). It
  // sees the file's current commit, also one made by another process.
  static Result<std::unique_ptr<SingleFileDirectory>> open_from_handle(
      std::shared_ptr<IndexFile> file, FileIo& io = posix_file_io());

  // A read-only view of the commit this directory holds, as open_from_handle
  // would load it, made without reading the file: the first reader after an
  // open starts from what the open read. REQUIRES: nothing staged.
  std::unique_ptr<SingleFileDirectory> view_of_committed() const;
  // Whether the file still holds this view's commit: its header is the one
  // the view was made from and the root blocks still lie inside the file.
  // Io when the header cannot be read.
  Result<bool> still_current() const;

  ~SingleFileDirectory() override = default;

  Result<void> write_segment(SegmentId id, std::span<const uint8_t> bytes) override;
  // As write_segment, the segment's bytes given as pieces laid end to end
  // (a header and its payloads, say), so that they need not be copied into
  // one buffer first.
  Result<void> write_segment_pieces(SegmentId id,
                                    std::span<const std::span<const uint8_t>> pieces);
  // A run of blocks taken for `length` bytes that a writer fills in any
  // order before it names them: a segment whose header is known only once
  // its payloads are written, or scratch bytes it reads back before its
  // commit. Taken as a segment's blocks are (see allocate_unpinned); no
  // commit names a run until it is staged, so neither a crash nor a failed
  // commit leaves anything of it reachable.
  struct Run {
    uint64_t start = 0;
    uint32_t count = 0;
    uint64_t length = 0;
    // The allocator state the run was taken from (see allocator_epoch_).
    uint64_t epoch = 0;
  };
  // InvalidQuery for an empty run or one past the largest blob.
  Result<Run> take_run(uint64_t length);
  // InvalidQuery for bytes outside the run, or a run of an allocator state
  // that a commit or a reload has replaced since.
  Result<void> write_run(const Run& run, uint64_t at, std::span<const uint8_t> bytes);
  Result<void> read_run(const Run& run, uint64_t at, std::span<uint8_t> out);
  // Gives an unstaged run back at once. A run of a replaced allocator state
  // is left alone: the commit that replaced it frees it as unreferenced, or
  // the reload never knew it.
  void release_run(const Run& run);
  // Stages the run, filled, as segment `id`, as write_segment would.
  // InvalidQuery as write_run.
  Result<void> stage_segment_run(SegmentId id, const Run& run);
  Result<std::vector<uint8_t>> read_segment(SegmentId id) override;
  Result<std::vector<uint8_t>> read_segment_prefix(SegmentId id, uint64_t max_length) override;
  Result<std::shared_ptr<const StoredBlob>> open_segment(SegmentId id) override;
  Result<void> commit() override;
  Result<void> refresh_committed() override;
  Result<void> release_write() override;
  const std::vector<SegmentEntry>& segments() const override { return committed_.segments; }
  uint64_t generation() const override { return generation_; }
  void set_user_metadata(std::vector<uint8_t> bytes) override;
  std::span<const uint8_t> user_metadata() const override {
    return staged_user_metadata_ ? *staged_user_metadata_ : committed_.user_metadata;
  }
  void remove_segments(std::span<const SegmentId> ids) override;
  void discard_staged_segments(std::span<const SegmentId> writes,
                               std::span<const SegmentId> removals) override;
  Result<void> write_vector_chain(FieldId field, uint32_t keep,
                                  std::span<const uint8_t> bytes) override;
  // The field's committed chain, in order (empty when it has none).
  std::vector<VectorIndexEntry> vector_chain(FieldId field) const override;
  // One committed blob of a chain, as vector_chain lists it: read now, or
  // opened to be read later (pinned for as long as the blob is held, as a
  // segment is).
  Result<std::vector<uint8_t>> read_vector_blob(const VectorIndexEntry& entry);
  // Its first `length` bytes (all of it when shorter).
  Result<std::vector<uint8_t>> read_vector_blob_prefix(const VectorIndexEntry& entry,
                                                       uint64_t length);
  Result<std::shared_ptr<const StoredBlob>> open_vector_blob(
      const VectorIndexEntry& entry) override;
  // Forgets the vector-index writes staged since the last commit, for a
  // writer whose vector index no longer matches what it wrote (a failed
  // commit's). Their blocks stay taken in memory until the next reload.
  void discard_staged_vector_indexes() {
    pending_vectors_.clear();
    pending_vector_keep_.clear();
  }
  // The last `length` bytes of the last blob of the field's chain (all
  // of it when shorter); none when the field has no blob. Where a blob lies
  // does not tell it apart from an earlier one: a later blob of the same
  // length may take the blocks an earlier one freed.
  Result<std::optional<std::vector<uint8_t>>> read_vector_index_tail(FieldId field,
                                                                     uint64_t length);
  std::vector<FieldId> vector_index_fields() const override;
  void set_write_timeout(Duration timeout) override { write_timeout_ = timeout; }
  // The budget the waits for other processes use up instead of the write
  // timeout (which then bounds each lock step apart), until set to null.
  // Borrowed: the caller clears it before it goes.
  void set_wait_budget(WaitBudget* budget) noexcept { wait_budget_ = budget; }

  // Where a writer of this file keeps scratch files (ScratchFile): the
  // directory the file was first opened in (IndexFile::directory()). Empty
  // for a reader view.
  const std::string& scratch_dir() const noexcept { return scratch_dir_; }
  FileIo& io() const noexcept { return io_; }
  // The open file, for reader views.
  const std::shared_ptr<IndexFile>& file() const noexcept { return file_; }
  const FileHeader& header() const noexcept { return header_; }
  const MetadataSnapshot& committed() const noexcept { return committed_; }
  const BlockAllocator& allocator() const noexcept { return allocator_; }
  // The blocks of the committed state's metadata: its root block and chain.
  const std::vector<BlockRange>& root_blocks() const noexcept { return root_blocks_; }
  LockState lock_state() const noexcept { return lock_.state(); }
  // Whether open found the metadata of the commit the header names as
  // current unusable (a checksum mismatch, or blocks past the end of the
  // file) and loaded an older commit instead. Never when the newest commit
  // the header names was loaded: a header write torn by a power loss that
  // leaves the first sector or the copy naming an older commit, or damage
  // to either, loses nothing.
  bool fell_back_at_open() const noexcept { return fell_back_at_open_; }
  // Whether the file holds a commit: false only for a file created and
  // never committed.
  bool has_commit() const noexcept { return !root_blocks_.empty(); }

 private:
  // A commit as read from the file.
  struct LoadedCommit {
    // The header that names the commit; its active byte may name the other
    // slot until the header is rewritten.
    FileHeader header;
    MetadataSnapshot snapshot;
    uint8_t slot = 0;  // the slot it came from
    // The commit the trusted header names as current was unusable and an
    // older one was loaded: that newer commit is lost.
    bool fell_back = false;
    // The header on disk does not name the commit as current, or its first
    // sector and copy do not agree: open rewrites it.
    bool rewrite = false;
    std::vector<BlockRange> root_blocks;
    // IndexFile::holds() before the header was read.
    uint64_t holds = 0;
    // header::fingerprint of the header bytes as read.
    uint64_t fingerprint = 0;
  };
  struct LoadedRoot {
    MetadataSnapshot snapshot;
    std::vector<BlockRange> root_blocks;
  };
  // Everything a commit will install, built on copies.
  struct PreparedCommit {
    FileHeader header;
    MetadataSnapshot snapshot;
    BlockAllocator allocator;
    uint8_t slot = 0;
    uint64_t root_block = 0;
    std::vector<uint8_t> root_bytes;
    std::optional<uint64_t> chain_start;
    std::vector<uint8_t> chain_payload;
    std::vector<BlockRange> root_blocks;
    uint64_t generation = 0;
    std::vector<uint8_t> header_bytes;  // the header naming the new commit
  };

  SingleFileDirectory(std::shared_ptr<IndexFile> file, FileIo& io, bool read_only);
  // open's steps once the file is open.
  static Result<std::unique_ptr<SingleFileDirectory>> open_file(std::shared_ptr<IndexFile> file,
                                                                FileIo& io);

  // The current commit, as the header names it (see load() in the source):
  // the one procedure that chooses the root, for open, a reader view and the
  // reload before a write. REQUIRES: the file's header mutex held (shared or
  // exclusive).
  Result<LoadedCommit> load();
  // None when the slot is empty or unusable.
  Result<std::optional<LoadedRoot>> try_load_root(const std::optional<RootPointer>& root,
                                                  uint64_t file_size);
  // The number of the commit in the slot the next commit replaces, when the
  // loaded commit has none (an earlier version wrote it): the next commit's
  // number must exceed both. 0 when that slot holds no usable numbered
  // commit. REQUIRES: the write lock held.
  Result<uint64_t> replaced_commit_number();
  // The root block's bytes that parsing it reads (all of it, or a prefix),
  // once the whole block matched `expected`; none when it does not.
  Result<std::optional<std::vector<uint8_t>>> read_root_block(uint64_t block, uint64_t expected);
  void install_loaded(LoadedCommit loaded);
  Result<void> begin_write();
  std::vector<BlockRange> unreferenced_blocks() const;
  // The commit's metadata gets the number given.
  Result<PreparedCommit> prepare_commit(uint64_t commit_number) const;
  void install_commit(PreparedCommit prepared);
  // The pieces laid end to end in a run taken for them (take_run's errors;
  // callers refuse empty blobs with their own message first).
  Result<void> write_blob(std::span<const std::span<const uint8_t>> pieces, uint64_t& start,
                          uint32_t& count);
  Result<void> check_run(const Run& run, uint64_t at, uint64_t length) const;
  // `want` bytes of the blob from byte `from` on. REQUIRES: from + want <=
  // length.
  Result<std::vector<uint8_t>> read_blob(const std::string& what, uint64_t start, uint32_t blocks,
                                         uint64_t length, uint64_t want, uint64_t from = 0);
  bool has_pending() const;
  // Forgets every staged write, removal and the staged user metadata. The
  // blocks written stay taken in memory; the next reload frees them.
  void withdraw_staged();
  // Pins the committed segments and vector blobs of a reader view.
  // REQUIRES: the file's header mutex held since the commit was loaded.
  void pin_committed();
  // Whether another process holds the file open, so that a block free in
  // the latest commit may be one its snapshots still read. REQUIRES: the
  // write lock held, so that no other process commits meanwhile.
  bool others_may_read_free_blocks() const;
  // A run of count blocks that no reader of this process pins, and, while
  // another process has the file open, past the high-water mark.
  Result<uint64_t> allocate_unpinned(BlockAllocator& alloc, uint32_t count) const;

  const std::shared_ptr<IndexFile> file_;
  FileIo& io_;
  std::string scratch_dir_;
  const bool read_only_;
  FileHeader header_;
  // header::fingerprint of the header as this directory last read or wrote
  // it: still_current and the blobs compare the file's header against it.
  uint64_t header_fingerprint_ = 0;
  BlockAllocator allocator_;
  MetadataSnapshot committed_;
  // The slot the committed state came from and the blocks its root uses
  // (root block and chain); the next commit writes the other slot.
  uint8_t loaded_slot_ = 0;
  std::vector<BlockRange> root_blocks_;
  // IndexFile::holds() when the committed state was loaded or written: its
  // blobs tell from it whether other processes may have committed since.
  uint64_t loaded_holds_ = 0;
  std::vector<SegmentEntry> pending_segments_;
  std::vector<SegmentId> pending_removals_;
  std::vector<VectorIndexEntry> pending_vectors_;
  // For each field written since the last commit, how many blobs of its
  // committed chain the commit keeps in front of the staged one.
  std::map<FieldId, uint32_t> pending_vector_keep_;
  Duration write_timeout_ = kDefaultWriteTimeout;
  WaitBudget* wait_budget_ = nullptr;
  uint64_t generation_ = 0;
  bool fell_back_at_open_ = false;
  // Moves whenever allocator_ is replaced (a load or a commit): a run taken
  // before then may be free or another process's in the new state.
  uint64_t allocator_epoch_ = 0;
  // Set by set_user_metadata until a commit installs it; committed_ keeps
  // the loaded blob, so withdrawing what was staged restores it.
  std::optional<std::vector<uint8_t>> staged_user_metadata_;
  // A reader view pins the segments of the commit it loaded while it still
  // holds the header lock, so that no commit of this process can free and
  // reuse their blocks between the load and the opening of their readers.
  std::unordered_map<SegmentId, std::shared_ptr<const void>> view_pins_;
  // The same for the commit's vector-index blobs, by start block, held for
  // the view's life.
  std::map<uint64_t, std::shared_ptr<const void>> vector_pins_;
  // Last, so it is released before the file reference goes.
  FileLock lock_;
};

}  // namespace kest::storage
