#include "storage/single_file_directory.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include "storage/commit_checks.h"
#include "storage/payload_hash.h"

namespace kest::storage {

namespace {

std::vector<BlockRange> ranges_of(std::span<const FreeExtent> extents) {
  std::vector<BlockRange> out;
  out.reserve(extents.size());
  for (const FreeExtent& e : extents) out.push_back(range_of(e.start_block, e.block_count));
  return out;
}

// The directory a path names its file in, as the path gives it.
std::string containing_directory(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

uint64_t max_generation(const std::vector<SegmentEntry>& segments) {
  uint64_t g = 0;
  for (const auto& s : segments) g = std::max(g, s.generation);
  return g;
}

}  // namespace

SingleFileDirectory::SingleFileDirectory(std::shared_ptr<IndexFile> file, FileIo& io,
                                         bool read_only)
    : file_(std::move(file)), io_(io), read_only_(read_only), lock_(*file_, io) {}

Result<std::unique_ptr<SingleFileDirectory>> SingleFileDirectory::create(const std::string& path,
                                                                         FileIo& io) {
  KEST_ASSIGN_OR_RETURN(auto file, IndexFile::create(path));
  std::unique_ptr<SingleFileDirectory> dir(new SingleFileDirectory(std::move(file), io, false));
  dir->scratch_dir_ = dir->file_->directory();
  KEST_TRY(dir->lock_.lock_shared());
  LoadedCommit fresh;
  fresh.holds = dir->file_->holds();
  {
    const std::vector<uint8_t> header_bytes = fresh.header.to_bytes();
    fresh.fingerprint = header::fingerprint(header_bytes);
    std::unique_lock guard(dir->file_->header_mutex());
    KEST_TRY(io.write_at(dir->file_->fd(), 0, header_bytes));
    KEST_TRY(io.sync(dir->file_->fd()));
  }
  // The new file's name lives in its directory, which a power loss may
  // forget however often the file itself was flushed, and with it every
  // commit the file took.
  KEST_TRY(io.sync_directory(containing_directory(path)));
  dir->install_loaded(std::move(fresh));
  return dir;
}

Result<std::unique_ptr<SingleFileDirectory>> SingleFileDirectory::open(const std::string& path,
                                                                       FileIo& io) {
  KEST_ASSIGN_OR_RETURN(auto file, IndexFile::open(path));
  return open_file(std::move(file), io);
}

Result<std::unique_ptr<SingleFileDirectory>> SingleFileDirectory::open_in_child(
    const IndexFile& inherited, FileIo& io) {
  KEST_ASSIGN_OR_RETURN(auto file, IndexFile::open_in_child(inherited));
  return open_file(std::move(file), io);
}

Result<std::unique_ptr<SingleFileDirectory>> SingleFileDirectory::open_file(
    std::shared_ptr<IndexFile> file, FileIo& io) {
  std::unique_ptr<SingleFileDirectory> dir(new SingleFileDirectory(std::move(file), io, false));
  dir->scratch_dir_ = dir->file_->directory();
  KEST_TRY(dir->lock_.lock_shared());
  // Exclusive: a repair below rewrites the header, which must not overwrite
  // a newer one written meanwhile by another handle of this process.
  std::unique_lock guard(dir->file_->header_mutex());
  KEST_ASSIGN_OR_RETURN(LoadedCommit loaded, dir->load());
  dir->fell_back_at_open_ = loaded.fell_back;
  if (loaded.rewrite) {
    loaded.header.active = loaded.slot;
    const std::vector<uint8_t> header_bytes = loaded.header.to_bytes();
    KEST_TRY(io.write_at(dir->file_->fd(), 0, header_bytes));
    KEST_TRY(io.sync(dir->file_->fd()));
    loaded.fingerprint = header::fingerprint(header_bytes);
  }
  dir->install_loaded(std::move(loaded));
  return dir;
}

Result<std::unique_ptr<SingleFileDirectory>> SingleFileDirectory::open_from_handle(
    std::shared_ptr<IndexFile> file, FileIo& io) {
  std::unique_ptr<SingleFileDirectory> dir(new SingleFileDirectory(std::move(file), io, true));
  std::shared_lock guard(dir->file_->header_mutex());
  KEST_ASSIGN_OR_RETURN(LoadedCommit loaded, dir->load());
  dir->install_loaded(std::move(loaded));
  dir->pin_committed();
  return dir;
}

std::unique_ptr<SingleFileDirectory> SingleFileDirectory::view_of_committed() const {
  KEST_CHECK(!has_pending());
  std::unique_ptr<SingleFileDirectory> view(new SingleFileDirectory(file_, io_, true));
  view->header_ = header_;
  view->header_fingerprint_ = header_fingerprint_;
  view->loaded_slot_ = loaded_slot_;
  view->root_blocks_ = root_blocks_;
  view->loaded_holds_ = loaded_holds_;
  view->allocator_ = allocator_;
  view->generation_ = generation_;
  view->committed_ = committed_;
  // Pinned before anyone can check the header again: a commit that frees
  // these blocks afterwards also rewrites the header, which still_current
  // then sees changed.
  std::shared_lock guard(file_->header_mutex());
  view->pin_committed();
  return view;
}

void SingleFileDirectory::pin_committed() {
  for (const SegmentEntry& e : committed_.segments) {
    view_pins_.try_emplace(e.id, BlockPins::pin(file_, e.start_block, e.block_count));
  }
  // A vector blob is read whole once, but only after the view has loaded the
  // commit; until then a commit of this process could free its blocks and
  // the one after it write another blob there.
  for (const VectorIndexEntry& e : committed_.vector_indexes) {
    vector_pins_.try_emplace(e.start_block, BlockPins::pin(file_, e.start_block, e.block_count));
  }
}

Result<bool> SingleFileDirectory::still_current() const {
  std::shared_lock guard(file_->header_mutex());
  const int fd = file_->fd();
  KEST_ASSIGN_OR_RETURN(uint64_t file_size, io_.file_size(fd));
  if (file_size < kHeaderSize) return false;
  std::vector<uint8_t> bytes(kHeaderSize);
  KEST_TRY(io_.read_at(fd, 0, bytes));
  if (header::fingerprint(bytes) != header_fingerprint_) return false;
  for (const BlockRange& r : root_blocks_) {
    if (r.end == 0 || r.end > kMaxBlocks || block_offset(r.end - 1) + kBlockSize > file_size) {
      return false;
    }
  }
  return true;
}

// Which commit is current. The header names commits twice, in its first
// sector and in its copy (header.h), which normally agree. Every root either
// names is a candidate: the copy's first (its checksum vouches for it), and
// of each header its current root before its other one. The usable
// candidate with the highest commit number wins, the earliest of equals, so
// that neither a damaged active byte nor a header write torn by a power
// loss opens an older commit than the newest one the header still names.
// Without a copy (an earlier version wrote the header last, or the copy is
// damaged) the first sector names the candidates alone; a commit without a
// number that it names as current then wins outright, as it always did: an
// earlier version made it, after any numbered commit beside it.
//
// Whether a newer commit was lost is the trusted header's to tell (the
// copy's, else the first sector's): only when the commit it names as current
// is unusable was an older one loaded in its place. A first sector that
// names an unusable commit while the copy names the loaded one, or an older
// one, was torn in a header write whose commit never completed, or damaged.
Result<SingleFileDirectory::LoadedCommit> SingleFileDirectory::load() {
  const uint64_t holds = file_->holds();
  const int fd = file_->fd();
  KEST_ASSIGN_OR_RETURN(uint64_t file_size, io_.file_size(fd));
  // A file shorter than the header is read as far as it goes, so that an
  // empty or foreign file is reported as not being an index.
  std::vector<uint8_t> header_bytes(std::min(file_size, kHeaderSize));
  KEST_TRY(io_.read_at(fd, 0, header_bytes));
  Result<FileHeader> first = FileHeader::from_bytes(header_bytes);
  KEST_ASSIGN_OR_RETURN(std::optional<FileHeader> copy, FileHeader::copy_from_bytes(header_bytes));
  if (!copy) KEST_TRY(first);
  std::vector<const FileHeader*> headers;
  if (copy) headers.push_back(&*copy);
  if (first && (!copy || *first != *copy)) headers.push_back(&*first);

  const FileHeader& trusted = *headers.front();
  const std::optional<RootPointer>& named = trusted.root(trusted.active);
  LoadedCommit out;
  out.header = trusted;
  out.slot = trusted.active;  // never committed: the first commit writes the other slot
  // Nothing outranks the current commit of a header written whole (its
  // first sector and copy agree): every commit is made after the one beside
  // it. Nor, without a copy, an unnumbered current commit. The other root is
  // then not read at all, unless the current one is unusable.
  const bool whole = copy && headers.size() == 1;
  bool found = false;
  bool named_usable = false;
  std::vector<RootPointer> tried;
  for (const FileHeader* h : headers) {
    for (const uint8_t slot : {h->active, static_cast<uint8_t>(1 - h->active)}) {
      const std::optional<RootPointer>& root = h->root(slot);
      if (!root || std::find(tried.begin(), tried.end(), *root) != tried.end()) continue;
      tried.push_back(*root);
      KEST_ASSIGN_OR_RETURN(std::optional<LoadedRoot> loaded, try_load_root(root, file_size));
      if (!loaded) continue;
      named_usable = named_usable || root == named;
      if (found && loaded->snapshot.commit <= out.snapshot.commit) continue;
      found = true;
      // The header that names the winner stays the header, so that its other
      // slot keeps the commit the winner followed.
      out.header = *h;
      out.slot = slot;
      out.snapshot = std::move(loaded->snapshot);
      out.root_blocks = std::move(loaded->root_blocks);
      if (slot == h->active && (whole || (!copy && out.snapshot.commit == 0))) break;
    }
  }
  if (!found && !tried.empty()) {
    return KestError::corrupted("both root pointers failed checksum validation");
  }
  const bool loaded_named = out.header.root(out.slot) == named;
  out.fell_back = named && !loaded_named && !named_usable;
  // Open rewrites the header on disk to name the loaded commit, with a copy
  // that agrees: when the first sector and the copy disagree, when the copy
  // is gone beside a numbered commit (this version wrote that header, with a
  // copy), and when the loaded commit is not the one named as current.
  out.rewrite = headers.size() > 1 || (copy && !first) || (!copy && out.snapshot.commit != 0) ||
                !loaded_named;
  out.holds = holds;
  out.fingerprint = header::fingerprint(header_bytes);
  return out;
}

// The root block's checksum covers all of its 256 KiB, but parsing reads
// only its start, most often a few kilobytes: the block is hashed as it is
// read, a piece at a time through one small buffer, and only the first piece
// is kept when parsing reads no further. A buffer of the whole block cost
// more than reading it: its fresh pages, zeroed, then unmapped.
Result<std::optional<std::vector<uint8_t>>> SingleFileDirectory::read_root_block(
    uint64_t block, uint64_t expected) {
  using Out = std::optional<std::vector<uint8_t>>;
  constexpr size_t kPiece = 32 * 1024;
  static_assert(kBlockSize % kPiece == 0);
  const uint64_t at = block_offset(block);
  std::vector<uint8_t> head(kPiece);
  KEST_TRY(io_.read_at(file_->fd(), at, head));
  if (root_block_extent(head) > head.size()) {
    std::vector<uint8_t> whole(kBlockSize);
    KEST_TRY(io_.read_at(file_->fd(), at, whole));
    if (header::xxh3_checksum(whole) != expected) return Out();
    return Out(std::move(whole));
  }
  PayloadHashStream hash;
  hash.update(head);
  const std::unique_ptr<uint8_t[]> piece = std::make_unique_for_overwrite<uint8_t[]>(kPiece);
  for (uint64_t from = kPiece; from < kBlockSize; from += kPiece) {
    const std::span<uint8_t> bytes(piece.get(), kPiece);
    KEST_TRY(io_.read_at(file_->fd(), at + from, bytes));
    hash.update(bytes);
  }
  if (hash.digest() != expected) return Out();
  return Out(std::move(head));
}

// A root is unusable (the caller falls back) when its slot is empty, its
// blocks lie beyond the end of the file (a truncated file, or a damaged
// block number) or a checksum does not match. A checksum-valid block that
// does not parse is an error.
Result<std::optional<SingleFileDirectory::LoadedRoot>> SingleFileDirectory::try_load_root(
    const std::optional<RootPointer>& root, uint64_t file_size) {
  using Unusable = std::optional<LoadedRoot>;
  if (!root) return Unusable();
  if (root->block >= kMaxBlocks || block_offset(root->block) + kBlockSize > file_size) {
    return Unusable();
  }
  KEST_ASSIGN_OR_RETURN(std::optional<std::vector<uint8_t>> read,
                        read_root_block(root->block, root->checksum));
  if (!read) return Unusable();
  const std::vector<uint8_t>& block = *read;

  LoadedRoot out;
  out.root_blocks.push_back(range_of(root->block, 1));
  KEST_ASSIGN_OR_RETURN(auto chain, MetadataChain::from_block(block));
  if (!chain) {
    KEST_ASSIGN_OR_RETURN(out.snapshot, MetadataSnapshot::from_bytes(block));
  } else {
    if (chain->payload_length > kMaxMetadataBytes) {
      return KestError::corrupted("metadata chain of " + std::to_string(chain->payload_length) +
                                  " bytes exceeds the limit of " +
                                  std::to_string(kMaxMetadataBytes) + " bytes");
    }
    // Check every run against the length and the file before allocating.
    uint64_t left = chain->payload_length;
    for (const FreeExtent& run : chain->runs) {
      if (!addressable(run.start_block, run.block_count)) {
        return KestError::corrupted("metadata chain names blocks beyond the addressable range");
      }
      const uint64_t take = std::min<uint64_t>(left, uint64_t{run.block_count} * kBlockSize);
      if (block_offset(run.start_block) + take > file_size) return Unusable();
      left -= take;
    }
    if (left != 0) {
      return KestError::corrupted("metadata chain runs hold fewer than its " +
                                  std::to_string(chain->payload_length) + " bytes");
    }
    std::vector<uint8_t> payload(chain->payload_length);
    uint64_t at = 0;
    for (const FreeExtent& run : chain->runs) {
      const uint64_t take = std::min<uint64_t>(payload.size() - at,
                                               uint64_t{run.block_count} * kBlockSize);
      KEST_TRY(io_.read_at(file_->fd(), block_offset(run.start_block),
                           std::span(payload).subspan(at, take)));
      at += take;
      out.root_blocks.push_back(range_of(run.start_block, run.block_count));
    }
    if (header::xxh3_checksum(payload) != chain->payload_checksum) return Unusable();
    KEST_ASSIGN_OR_RETURN(out.snapshot, MetadataSnapshot::from_bytes(payload));
  }
  KEST_TRY(check_listing(out.snapshot, out.root_blocks));
  return std::optional<LoadedRoot>(std::move(out));
}

// The allocator must never hand out a block the loaded commit uses, even
// when a foreign or older writer left its free list overlapping a used
// run: free extents are cut to what no entry or root uses, and the
// high-water mark is raised past every used run.
void SingleFileDirectory::install_loaded(LoadedCommit loaded) {
  MetadataSnapshot& snap = loaded.snapshot;
  std::vector<BlockRange> used = loaded.root_blocks;
  for (const auto& s : snap.segments) used.push_back(range_of(s.start_block, s.block_count));
  for (const auto& v : snap.vector_indexes) used.push_back(range_of(v.start_block, v.block_count));
  used = normalize_ranges(std::move(used));
  const uint64_t next = std::max(snap.next_block, used.empty() ? 0 : used.back().end);
  std::vector<BlockRange> free = ranges_of(snap.free_extents);
  for (BlockRange& r : free) r.end = std::min(r.end, snap.next_block);
  free = subtract_ranges(normalize_ranges(std::move(free)), used);
  snap.free_extents = to_extents(free);
  snap.next_block = next;

  header_ = loaded.header;
  header_fingerprint_ = loaded.fingerprint;
  loaded_slot_ = loaded.slot;
  root_blocks_ = std::move(loaded.root_blocks);
  loaded_holds_ = loaded.holds;
  allocator_ = BlockAllocator::from_state(snap.next_block, snap.free_extents);
  generation_ = max_generation(snap.segments);
  committed_ = std::move(snap);
  ++allocator_epoch_;
}

Result<void> SingleFileDirectory::begin_write() {
  if (read_only_) return KestError::invalid_query("storage view is read-only");
  if (lock_.state() >= LockState::Reserved) return ok();
  // Staged block writes exist only while the lock is held: release_write
  // drops them, so a reload never meets blocks it would hand out again.
  KEST_CHECK(pending_segments_.empty() && pending_vectors_.empty());
  FixedWaitBudget own(write_timeout_);
  KEST_TRY(lock_.lock_reserved(wait_budget_ != nullptr ? *wait_budget_ : own));
  std::shared_lock guard(file_->header_mutex());
  KEST_ASSIGN_OR_RETURN(LoadedCommit loaded, load());
  install_loaded(std::move(loaded));
  return ok();
}

bool SingleFileDirectory::has_pending() const {
  return !pending_segments_.empty() || !pending_removals_.empty() || !pending_vectors_.empty() ||
         staged_user_metadata_.has_value();
}

// A block free in the latest commit may still be read by a snapshot of
// another process: one whose own handles committed past a snapshot it keeps
// (its pins hold those blocks within that process only). Such a process
// holds the file open, so this writer's commit cannot land before it closes
// the file, but everything written before that (blobs, chain, root) would
// land in blocks it reads. So while another process holds the shared range,
// blocks come only from the high-water mark, past every block any commit
// named. A process that opens after the probe reads the latest commit, which
// names no free block, so a probe that misses it is still sound; a process
// that closes after it only costs space. The space taken past the mark is
// free again if the commit fails, and becomes the file's to reuse once the
// commit lands. A probe that fails counts as another process: the safe side.
bool SingleFileDirectory::others_may_read_free_blocks() const {
  Result<std::optional<int64_t>> holder =
      io_.lock_holder(file_->fd(), LockKind::Write, kSharedFirst, kSharedLength);
  return !holder || holder->has_value();
}

// Runs that a reader pins are taken aside and given back once a free run is
// found; they stay free for a later allocation, after their readers are gone.
// The high-water mark lies past every pinned run, so this ends.
Result<uint64_t> SingleFileDirectory::allocate_unpinned(BlockAllocator& alloc,
                                                        uint32_t count) const {
  const bool past_end = others_may_read_free_blocks();
  const auto take = [&] { return past_end ? alloc.allocate_at_end(count) : alloc.allocate(count); };
  std::vector<uint64_t> aside;
  Result<uint64_t> start = take();
  while (start && file_->pins().overlaps(*start, count)) {
    aside.push_back(*start);
    start = take();
  }
  for (uint64_t s : aside) alloc.free(s, count);
  return start;
}

Result<void> SingleFileDirectory::write_blob(std::span<const std::span<const uint8_t>> pieces,
                                             uint64_t& start, uint32_t& count) {
  uint64_t size = 0;
  for (std::span<const uint8_t> piece : pieces) size += piece.size();
  KEST_ASSIGN_OR_RETURN(const Run run, take_run(size));
  start = run.start;
  count = run.count;
  uint64_t offset = block_offset(start);
  for (std::span<const uint8_t> piece : pieces) {
    if (piece.empty()) continue;
    KEST_TRY(io_.write_at(file_->fd(), offset, piece));
    offset += piece.size();
  }
  return ok();
}

Result<void> SingleFileDirectory::write_segment(SegmentId id, std::span<const uint8_t> bytes) {
  const std::span<const uint8_t> pieces[] = {bytes};
  return write_segment_pieces(id, pieces);
}

Result<void> SingleFileDirectory::write_segment_pieces(
    SegmentId id, std::span<const std::span<const uint8_t>> pieces) {
  uint64_t size = 0;
  for (std::span<const uint8_t> piece : pieces) size += piece.size();
  if (size == 0) return KestError::invalid_query("cannot write empty segment");
  uint64_t start = 0;
  uint32_t count = 0;
  KEST_TRY(write_blob(pieces, start, count));
  pending_segments_.push_back(SegmentEntry{id, start, count, generation_ + 1, size});
  return ok();
}

Result<SingleFileDirectory::Run> SingleFileDirectory::take_run(uint64_t length) {
  if (length == 0) return KestError::invalid_query("cannot take a run for zero bytes");
  const uint64_t blocks = blocks_for(length);
  if (blocks > UINT32_MAX) {
    return KestError::invalid_query("blob of " + std::to_string(length) +
                                    " bytes exceeds the largest the index file holds");
  }
  KEST_TRY(begin_write());
  const auto count = static_cast<uint32_t>(blocks);
  KEST_ASSIGN_OR_RETURN(uint64_t start, allocate_unpinned(allocator_, count));
  return Run{start, count, length, allocator_epoch_};
}

Result<void> SingleFileDirectory::check_run(const Run& run, uint64_t at, uint64_t length) const {
  if (run.epoch != allocator_epoch_ || lock_.state() < LockState::Reserved) {
    return KestError::invalid_query("block run taken before the last commit or reload");
  }
  if (at > run.length || length > run.length - at) {
    return KestError::invalid_query("bytes " + std::to_string(at) + " to " +
                                    std::to_string(at + length) + " lie outside a run of " +
                                    std::to_string(run.length));
  }
  return ok();
}

Result<void> SingleFileDirectory::write_run(const Run& run, uint64_t at,
                                            std::span<const uint8_t> bytes) {
  KEST_TRY(check_run(run, at, bytes.size()));
  if (bytes.empty()) return ok();
  return io_.write_at(file_->fd(), block_offset(run.start) + at, bytes);
}

Result<void> SingleFileDirectory::read_run(const Run& run, uint64_t at, std::span<uint8_t> out) {
  KEST_TRY(check_run(run, at, out.size()));
  if (out.empty()) return ok();
  return io_.read_at(file_->fd(), block_offset(run.start) + at, out);
}

void SingleFileDirectory::release_run(const Run& run) {
  if (run.epoch != allocator_epoch_ || run.count == 0) return;
  allocator_.free(run.start, run.count);
  // No commit named the run, so no reader anywhere reads it: its bytes need
  // not reach the disk at the next flush, nor keep their space.
  io_.discard(file_->fd(), block_offset(run.start), uint64_t{run.count} * kBlockSize);
}

Result<void> SingleFileDirectory::stage_segment_run(SegmentId id, const Run& run) {
  KEST_TRY(check_run(run, 0, run.length));
  pending_segments_.push_back(SegmentEntry{id, run.start, run.count, generation_ + 1, run.length});
  return ok();
}

Result<void> SingleFileDirectory::write_vector_chain(FieldId field, uint32_t keep,
                                                     std::span<const uint8_t> bytes) {
  if (bytes.empty()) return KestError::invalid_query("cannot write empty vector index");
  if (keep > vector_chain(field).size()) {
    return KestError::invalid_query("cannot keep " + std::to_string(keep) +
                                    " blobs of a vector index chain of " +
                                    std::to_string(vector_chain(field).size()));
  }
  uint64_t start = 0;
  uint32_t count = 0;
  const std::span<const uint8_t> pieces[] = {bytes};
  KEST_TRY(write_blob(pieces, start, count));
  // The replaced blob's blocks stay taken until the commit after next
  // reclaims them as unreferenced.
  std::erase_if(pending_vectors_, [&](const VectorIndexEntry& e) { return e.field == field; });
  pending_vectors_.push_back(VectorIndexEntry{field, start, count, bytes.size()});
  pending_vector_keep_[field] = keep;
  return ok();
}

std::vector<VectorIndexEntry> SingleFileDirectory::vector_chain(FieldId field) const {
  std::vector<VectorIndexEntry> out;
  for (const VectorIndexEntry& e : committed_.vector_indexes) {
    if (e.field == field) out.push_back(e);
  }
  return out;
}

Result<std::vector<uint8_t>> SingleFileDirectory::read_vector_blob(const VectorIndexEntry& e) {
  return read_blob("vector index of field " + std::to_string(e.field.value), e.start_block,
                   e.block_count, e.byte_length, e.byte_length);
}

Result<std::vector<uint8_t>> SingleFileDirectory::read_vector_blob_prefix(
    const VectorIndexEntry& e, uint64_t length) {
  return read_blob("vector index of field " + std::to_string(e.field.value), e.start_block,
                   e.block_count, e.byte_length, std::min(length, e.byte_length));
}

Result<std::shared_ptr<const StoredBlob>> SingleFileDirectory::open_vector_blob(
    const VectorIndexEntry& e) {
  const std::string what = "vector index of field " + std::to_string(e.field.value);
  if (e.byte_length > uint64_t{e.block_count} * kBlockSize) {
    return KestError::corrupted(what + " of " + std::to_string(e.byte_length) +
                                " bytes does not fit its " + std::to_string(e.block_count) +
                                " blocks");
  }
  auto pinned = vector_pins_.find(e.start_block);
  std::shared_ptr<const void> pin = pinned != vector_pins_.end()
                                        ? pinned->second
                                        : BlockPins::pin(file_, e.start_block, e.block_count);
  return std::make_shared<const StoredBlob>(file_, io_, std::move(pin), block_offset(e.start_block),
                                            e.byte_length, what, loaded_holds_,
                                            header_fingerprint_);
}

Result<std::vector<uint8_t>> SingleFileDirectory::read_blob(const std::string& what,
                                                            uint64_t start, uint32_t blocks,
                                                            uint64_t length, uint64_t want,
                                                            uint64_t from) {
  if (length > uint64_t{blocks} * kBlockSize) {
    return KestError::corrupted(what + " of " + std::to_string(length) +
                                " bytes does not fit its " + std::to_string(blocks) + " blocks");
  }
  KEST_ASSIGN_OR_RETURN(uint64_t file_size, io_.file_size(file_->fd()));
  const uint64_t offset = block_offset(start) + from;
  if (offset > file_size || want > file_size - offset) {
    return KestError::corrupted(what + " extends past the end of the file: needs " +
                                std::to_string(want) + " bytes at offset " +
                                std::to_string(offset) + ", file has " +
                                std::to_string(file_size));
  }
  std::vector<uint8_t> out(want);
  KEST_TRY(io_.read_at(file_->fd(), offset, out));
  return out;
}

Result<std::vector<uint8_t>> SingleFileDirectory::read_segment(SegmentId id) {
  return read_segment_prefix(id, UINT64_MAX);
}

Result<std::vector<uint8_t>> SingleFileDirectory::read_segment_prefix(SegmentId id,
                                                                      uint64_t max_length) {
  for (const SegmentEntry& e : committed_.segments) {
    if (e.id != id) continue;
    return read_blob("segment " + id.display(), e.start_block, e.block_count, e.byte_length,
                     std::min(e.byte_length, max_length));
  }
  return KestError::index_not_found("segment " + id.display());
}

Result<std::shared_ptr<const StoredBlob>> SingleFileDirectory::open_segment(SegmentId id) {
  for (const SegmentEntry& e : committed_.segments) {
    if (e.id != id) continue;
    const std::string what = "segment " + id.display();
    if (e.byte_length > uint64_t{e.block_count} * kBlockSize) {
      return KestError::corrupted(what + " of " + std::to_string(e.byte_length) +
                                  " bytes does not fit its " + std::to_string(e.block_count) +
                                  " blocks");
    }
    auto pinned = view_pins_.find(id);
    std::shared_ptr<const void> pin = pinned != view_pins_.end()
                                          ? pinned->second
                                          : BlockPins::pin(file_, e.start_block, e.block_count);
    return std::make_shared<const StoredBlob>(file_, io_, std::move(pin),
                                              block_offset(e.start_block), e.byte_length, what,
                                              loaded_holds_, header_fingerprint_);
  }
  return KestError::index_not_found("segment " + id.display());
}

Result<std::optional<std::vector<uint8_t>>> SingleFileDirectory::read_vector_index_tail(
    FieldId field, uint64_t length) {
  const std::vector<VectorIndexEntry> chain = vector_chain(field);
  if (chain.empty()) return std::optional<std::vector<uint8_t>>();
  const VectorIndexEntry& e = chain.back();
  const uint64_t want = std::min(length, e.byte_length);
  KEST_ASSIGN_OR_RETURN(auto bytes,
                        read_blob("vector index of field " + std::to_string(field.value),
                                  e.start_block, e.block_count, e.byte_length, want,
                                  e.byte_length - want));
  return std::optional<std::vector<uint8_t>>(std::move(bytes));
}

std::vector<FieldId> SingleFileDirectory::vector_index_fields() const {
  std::vector<FieldId> out;
  for (const auto& e : committed_.vector_indexes) {
    if (std::find(out.begin(), out.end(), e.field) == out.end()) out.push_back(e.field);
  }
  return out;
}

void SingleFileDirectory::set_user_metadata(std::vector<uint8_t> bytes) {
  staged_user_metadata_ = std::move(bytes);
}

void SingleFileDirectory::remove_segments(std::span<const SegmentId> ids) {
  pending_removals_.insert(pending_removals_.end(), ids.begin(), ids.end());
}

void SingleFileDirectory::discard_staged_segments(std::span<const SegmentId> writes,
                                                  std::span<const SegmentId> removals) {
  const auto listed = [](std::span<const SegmentId> ids, SegmentId id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  };
  std::erase_if(pending_segments_, [&](const SegmentEntry& e) { return listed(writes, e.id); });
  std::erase_if(pending_removals_, [&](SegmentId id) { return listed(removals, id); });
}

Result<void> SingleFileDirectory::refresh_committed() { return begin_write(); }

Result<void> SingleFileDirectory::release_write() {
  if (lock_.state() <= LockState::Shared) return ok();
  KEST_TRY(lock_.downgrade_to_shared());
  pending_segments_.clear();
  pending_vectors_.clear();
  pending_vector_keep_.clear();
  return ok();
}

// Blocks the committed state counts as used that neither its root (block and
// chain) nor any of its entries uses: the root of the commit before it,
// which the next commit replaces, plus anything an interrupted write left
// behind. Only blocks the committed state counts as used are returned, so
// nothing is freed twice, and never a block of the root that was loaded.
std::vector<BlockRange> SingleFileDirectory::unreferenced_blocks() const {
  std::vector<BlockRange> used = root_blocks_;
  for (const auto& s : committed_.segments) used.push_back(range_of(s.start_block, s.block_count));
  for (const auto& v : committed_.vector_indexes) {
    used.push_back(range_of(v.start_block, v.block_count));
  }
  for (const auto& f : committed_.free_extents) used.push_back(range_of(f.start_block, f.block_count));
  const BlockRange all[] = {{0, committed_.next_block}};
  return subtract_ranges(all, normalize_ranges(std::move(used)));
}

// The new commit's metadata (root block and chain) may go only where the
// current commit keeps nothing: blocks free in it, past its high-water mark,
// or the older root it replaces. The blocks of removed segments and replaced
// vector blobs are the current commit's until the header names the new one,
// so they are given back only after the metadata has its blocks, and become
// free in the commit being written.
Result<SingleFileDirectory::PreparedCommit> SingleFileDirectory::prepare_commit(
    uint64_t commit_number) const {
  // Loaded counts lie below the limit, so these cannot wrap; reaching it
  // takes a crafted file, whose next commit would not open again.
  if (generation_ + 1 >= kCountLimit || commit_number >= kCountLimit) {
    return KestError::corrupted("commit would take a generation or commit number out of range");
  }
  PreparedCommit p;
  p.generation = generation_ + 1;
  BlockAllocator alloc = allocator_;
  for (const FreeExtent& e : to_extents(unreferenced_blocks())) {
    alloc.free(e.start_block, e.block_count);
  }
  KEST_ASSIGN_OR_RETURN(p.root_block, allocate_unpinned(alloc, 1));

  std::vector<FreeExtent> released;
  MetadataSnapshot& snap = p.snapshot;
  snap.commit = commit_number;
  snap.segments = committed_.segments;
  snap.segments.insert(snap.segments.end(), pending_segments_.begin(), pending_segments_.end());
  if (!pending_removals_.empty()) {
    std::unordered_set<SegmentId> removed(pending_removals_.begin(), pending_removals_.end());
    std::erase_if(snap.segments, [&](const SegmentEntry& e) {
      if (!removed.count(e.id)) return false;
      released.push_back({e.start_block, e.block_count});
      return true;
    });
  }
  snap.vector_indexes = committed_.vector_indexes;
  // Drops the field's chain but its first `keep` blobs, which move to the
  // end of the list, in order, for the staged blob to follow.
  auto drop_field = [&](FieldId field, uint32_t keep) {
    std::vector<VectorIndexEntry> kept;
    std::erase_if(snap.vector_indexes, [&](const VectorIndexEntry& e) {
      if (e.field != field) return false;
      if (kept.size() < keep) {
        kept.push_back(e);
      } else {
        released.push_back({e.start_block, e.block_count});
      }
      return true;
    });
    snap.vector_indexes.insert(snap.vector_indexes.end(), kept.begin(), kept.end());
  };
  for (const VectorIndexEntry& entry : pending_vectors_) {
    const auto keep = pending_vector_keep_.find(entry.field);
    drop_field(entry.field, keep == pending_vector_keep_.end() ? 0 : keep->second);
    snap.vector_indexes.push_back(entry);
  }
  snap.user_metadata = staged_user_metadata_ ? *staged_user_metadata_ : committed_.user_metadata;

  // The allocator as the new commit records it: the metadata's blocks taken
  // from `before`, then the released runs given back.
  auto settle = [&](const BlockAllocator& before, std::optional<uint32_t> chain_blocks)
      -> Result<std::optional<uint64_t>> {
    p.allocator = before;
    std::optional<uint64_t> chain_start;
    if (chain_blocks) {
      KEST_ASSIGN_OR_RETURN(chain_start, allocate_unpinned(p.allocator, *chain_blocks));
    }
    for (const FreeExtent& e : released) p.allocator.free(e.start_block, e.block_count);
    snap.free_extents = p.allocator.free_extents();
    snap.next_block = p.allocator.next_block();
    return chain_start;
  };
  KEST_TRY(settle(alloc, std::nullopt));
  uint64_t size = snap.encoded_size();
  p.root_blocks.push_back(range_of(p.root_block, 1));
  if (size <= kBlockSize) {
    p.root_bytes = snap.to_bytes();
    p.root_bytes.resize(kBlockSize, 0);
  } else {
    // Taking the chain's blocks can split the free list where a released
    // run would have joined it, so the snapshot may come out a little larger
    // than measured; the chain is then taken again for the larger size.
    // Every round asks for more blocks, and a large enough chain comes from
    // the high-water mark, where it splits nothing.
    std::optional<uint64_t> chain_start;
    uint64_t chain_blocks = 0;
    for (;;) {
      if (size > kMaxMetadataBytes) {
        return KestError::invalid_query("commit metadata of " + std::to_string(size) +
                                        " bytes exceeds the limit of " +
                                        std::to_string(kMaxMetadataBytes) + " bytes");
      }
      chain_blocks = blocks_for(size);
      KEST_ASSIGN_OR_RETURN(chain_start, settle(alloc, static_cast<uint32_t>(chain_blocks)));
      size = snap.encoded_size();
      if (size <= chain_blocks * kBlockSize) break;
    }
    p.chain_payload = snap.to_bytes();
    MetadataChain chain{p.chain_payload.size(), header::xxh3_checksum(p.chain_payload),
                        {FreeExtent{*chain_start, static_cast<uint32_t>(chain_blocks)}}};
    p.root_bytes = chain.to_block();
    p.chain_start = chain_start;
    // The chain holds at most kMaxMetadataBytes, far fewer blocks than 2^32.
    p.root_blocks.push_back(range_of(*chain_start, static_cast<uint32_t>(chain_blocks)));
  }

  p.slot = static_cast<uint8_t>(1 - loaded_slot_);
  p.header = header_;
  p.header.version = kFormatVersion;
  p.header.root(p.slot) = RootPointer{p.root_block, header::xxh3_checksum(p.root_bytes)};
  p.header.active = p.slot;
  p.header_bytes = p.header.to_bytes();
  return p;
}

void SingleFileDirectory::install_commit(PreparedCommit p) {
  header_ = p.header;
  header_fingerprint_ = header::fingerprint(p.header_bytes);
  committed_ = std::move(p.snapshot);
  allocator_ = std::move(p.allocator);
  ++allocator_epoch_;
  loaded_slot_ = p.slot;
  root_blocks_ = std::move(p.root_blocks);
  loaded_holds_ = file_->holds();  // the writer holds the file
  generation_ = p.generation;
  withdraw_staged();
}

// A commit of an earlier version carries no number, and the commit it
// replaced may carry one (this version wrote it before the earlier version
// took the file). The new commit then overwrites that slot with a number
// above it, or the two commits the header names could rank the older first.
// A slot whose commit cannot be read cannot rank at all.
Result<uint64_t> SingleFileDirectory::replaced_commit_number() {
  const std::optional<RootPointer>& replaced = header_.root(static_cast<uint8_t>(1 - loaded_slot_));
  if (committed_.commit != 0 || !replaced) return uint64_t{0};
  KEST_ASSIGN_OR_RETURN(uint64_t file_size, io_.file_size(file_->fd()));
  Result<std::optional<LoadedRoot>> root = try_load_root(replaced, file_size);
  if (!root || !*root) return uint64_t{0};
  return (*root)->snapshot.commit;
}

void SingleFileDirectory::withdraw_staged() {
  pending_segments_.clear();
  pending_removals_.clear();
  pending_vectors_.clear();
  pending_vector_keep_.clear();
  staged_user_metadata_.reset();
}

Result<void> SingleFileDirectory::commit() {
  if (!has_pending()) return ok();
  KEST_TRY(begin_write());
  // A failed earlier commit may have left the lock above reserved; new
  // openers must not wait on this handle while it writes blocks.
  if (lock_.state() > LockState::Reserved) KEST_TRY(lock_.step_back_to_reserved());
  KEST_ASSIGN_OR_RETURN(uint64_t replaced, replaced_commit_number());
  KEST_ASSIGN_OR_RETURN(PreparedCommit p,
                        prepare_commit(std::max(committed_.commit, replaced) + 1));
  const int fd = file_->fd();
  if (p.chain_start) KEST_TRY(io_.write_at(fd, block_offset(*p.chain_start), p.chain_payload));
  KEST_TRY(io_.write_at(fd, block_offset(p.root_block), p.root_bytes));
  KEST_TRY(io_.sync(fd));

  FixedWaitBudget own(write_timeout_);
  WaitBudget& budget = wait_budget_ != nullptr ? *wait_budget_ : own;
  Result<bool> exclusive = lock_.lock_exclusive(budget);
  if (!exclusive) {
    if (lock_.state() > LockState::Reserved) (void)lock_.step_back_to_reserved();
    return std::move(exclusive).error();
  }
  if (!*exclusive) {
    // Another process kept the file open past the write timeout. Holding on
    // would keep every other writer out for as long as that process stays;
    // the commit is given up whole instead, so that the caller can simply
    // try again later.
    withdraw_staged();
    (void)lock_.downgrade_to_shared();
    return KestError::io_text(
        std::string(kFileKeptOpen) + ": the commit waited " +
        describe_seconds(budget.limit()) +
        " (the write timeout) for it to close the index file; nothing was committed" +
        std::string(kForkedHandleCounts));
  }
  {
    std::unique_lock guard(file_->header_mutex());
    auto written = io_.write_at(fd, 0, p.header_bytes);
    if (written) written = io_.sync(fd);
    if (!written) {
      // The new header may have reached the file; put back the one the
      // in-memory state describes so that the file and the handle agree on
      // which commit is current.
      if (io_.write_at(fd, 0, header_.to_bytes())) (void)io_.sync(fd);
      guard.unlock();
      (void)lock_.step_back_to_reserved();
      return std::move(written).error();
    }
  }
  install_commit(std::move(p));
  // The commit is durable; a failure here only leaves the lock held.
  return lock_.downgrade_to_shared();
}

}  // namespace kest::storage
