#include "store/doc_store.h"

// Document-store component (little-endian), with NB blocks and ND documents:
//
//   NB               u32
//   ND               u32
//   block table      NB x {u64 offset, u32 stored length, u32 raw length};
//                    offset from the start of the component
//   document table   ND x {u32 block, u32 offset, u32 length}; the document is
//                    bytes offset .. offset + length of the block's raw bytes
//   blocks           stored blocks in block order: u32 raw length, then the
//                    LZ4 block (block format, no frame) of the raw bytes
//
// The block table starts at 8, the document table at 8 + 16·NB, the first
// block at 8 + 16·NB + 12·ND. Blocks the store fills itself hold consecutive
// documents without gaps and close once they reach 16,384 raw bytes; blocks
// copied by a merge keep their source layout.

#include <lz4.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <limits>
#include <utility>

#include "core/bytes.h"
#include "core/check.h"
#include "core/worker_pool.h"

namespace kest::store {

static_assert(kMaxRawBlockBytes == LZ4_MAX_INPUT_SIZE);

namespace {

// LZ4 turns one input byte into at most 255 output bytes (a match-length
// extension byte), so a block's compressed size bounds its raw size.
constexpr uint64_t kMaxExpansion = 255;

// The open block's capacity kept between blocks, at most: what ordinary
// documents grow it to (a block closes at kBlockSize plus the document that
// crossed it).
constexpr size_t kKeptOpenBlockCapacity = 4 * kBlockSize;
// A document add_taking takes over from this size on is compressed as it
// arrives (about 1 ms per MiB on the calling thread).
constexpr size_t kCompressTakenFromBytes = size_t{1} << 20;

KestError lz4_failed() { return KestError::corrupted("LZ4 decompression failed"); }

uint32_t checked_u32(size_t n) {
  KEST_CHECK(n <= std::numeric_limits<uint32_t>::max());
  return static_cast<uint32_t>(n);
}

}  // namespace

// ---------------------------------------------------------------- writer

uint32_t DocStoreWriter::closed_block_number() const {
  return checked_u32(spilled_.size() + blocks_.size());
}

void DocStoreWriter::hold(ClosedBlock block) {
  held_bytes_ += block.stored.size() + block.raw.size() + block.taken.size();
  blocks_.push_back(std::move(block));
}

void DocStoreWriter::add(std::span<const uint8_t> bytes) {
  KEST_CHECK_MSG(bytes.size() <= kMaxDocumentBytes,
                 "document of " + std::to_string(bytes.size()) + " bytes");
  entries_.push_back(
      {closed_block_number(), checked_u32(open_block_.size()), checked_u32(bytes.size())});
  open_block_.insert(open_block_.end(), bytes.begin(), bytes.end());
  if (open_block_.size() >= kBlockSize) flush_block();
}

void DocStoreWriter::add(std::string_view bytes) { add(as_bytes(bytes)); }

void DocStoreWriter::add_taking(std::string&& bytes) {
  if (!open_block_.empty() || bytes.size() < kBlockSize) {
    add(std::string_view(bytes));
    return;
  }
  // The block add() would close with this document alone, without a copy.
  KEST_CHECK_MSG(bytes.size() <= kMaxDocumentBytes,
                 "document of " + std::to_string(bytes.size()) + " bytes");
  const auto length = checked_u32(bytes.size());
  entries_.push_back({closed_block_number(), 0, length});
  ClosedBlock block{{}, {}, length, std::move(bytes)};
  // Compressed at once rather than side by side with the others when the
  // store is finished: held raw until then, a large document's source added
  // its whole size to the memory the finishing segment takes.
  if (length >= kCompressTakenFromBytes) compress(block);
  hold(std::move(block));
}

void DocStoreWriter::flush_block() {
  if (open_block_.empty()) return;
  const auto raw_length = checked_u32(open_block_.size());
  if (open_block_.capacity() > kKeptOpenBlockCapacity) {
    // A large document grew the open block to about its own size: the block
    // is handed over whole. A copy held the document twice, and the open
    // block kept its size for the small documents that usually follow.
    hold({{}, std::exchange(open_block_, {}), raw_length, {}});
    return;
  }
  // A copy at the block's size: the open block keeps its capacity.
  hold({{}, std::vector<uint8_t>(open_block_.begin(), open_block_.end()), raw_length, {}});
  open_block_.clear();
}

void DocStoreWriter::compress(ClosedBlock& block) {
  const int raw = static_cast<int>(block.raw_length);
  const int bound = LZ4_compressBound(raw);
  // Compressed into room for the worst case that is written only as far as
  // LZ4 gets, then kept at its size. The block's own vector sized for the
  // worst case was zero-filled (touching as many bytes as the raw block)
  // and kept that capacity until the store was finished.
  const auto scratch = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(bound));
  const char* source = block.taken.empty() ? reinterpret_cast<const char*>(block.raw.data())
                                           : block.taken.data();
  const int compressed = LZ4_compress_default(source, scratch.get(), raw, bound);
  // Cannot fail: the input is within LZ4's limit and the output holds the
  // worst case.
  KEST_CHECK(compressed > 0);
  block.stored.resize(kBlockPrefixBytes + static_cast<size_t>(compressed));
  store_le32(block.stored.data(), block.raw_length);
  std::memcpy(block.stored.data() + kBlockPrefixBytes, scratch.get(),
              static_cast<size_t>(compressed));
  // Swapped out: assigning {} empties a vector or string but keeps its
  // buffer.
  std::vector<uint8_t>().swap(block.raw);
  std::string().swap(block.taken);
}

uint32_t DocStoreWriter::append_compressed_block(std::span<const uint8_t> stored,
                                                 uint32_t raw_length) {
  flush_block();
  const uint32_t number = closed_block_number();
  hold({std::vector<uint8_t>(stored.begin(), stored.end()), {}, raw_length, {}});
  return number;
}

void DocStoreWriter::push_entry(uint32_t block, uint32_t offset, uint32_t length) {
  entries_.push_back({block, offset, length});
}

void DocStoreWriter::compress_held() {
  // Compressing blocks as they closed took a tenth of the time of adding
  // documents to a segment; here the blocks go side by side, while the rest
  // of the segment is finished.
  std::vector<size_t> raw;
  for (size_t i = 0; i < blocks_.size(); ++i) {
    if (blocks_[i].stored.empty()) raw.push_back(i);
  }
  constexpr size_t kBlocksPerTask = 8;
  pool::parallel_for((raw.size() + kBlocksPerTask - 1) / kBlocksPerTask, [&](size_t task) {
    const size_t end = std::min(raw.size(), (task + 1) * kBlocksPerTask);
    for (size_t k = task * kBlocksPerTask; k < end; ++k) compress(blocks_[raw[k]]);
  });
}

void DocStoreWriter::write_tables(ByteWriter& out) const {
  const uint32_t nb = closed_block_number();
  const uint32_t nd = checked_u32(entries_.size());
  out.u32_le(nb);
  out.u32_le(nd);
  uint64_t offset = kHeaderBytes + kBlockEntryBytes * uint64_t{nb} + kDocEntryBytes * uint64_t{nd};
  for (const SpilledBlock& b : spilled_) {
    out.u64_le(offset);
    out.u32_le(b.stored_length);
    out.u32_le(b.raw_length);
    offset += b.stored_length;
  }
  for (const ClosedBlock& b : blocks_) {
    out.u64_le(offset);
    out.u32_le(checked_u32(b.stored.size()));
    out.u32_le(b.raw_length);
    offset += b.stored.size();
  }
  for (const DocEntry& e : entries_) {
    out.u32_le(e.block);
    out.u32_le(e.offset);
    out.u32_le(e.length);
  }
}

DocStoreWriter::Pieces DocStoreWriter::finish_pieces() && {
  KEST_CHECK(spilled_.empty());
  flush_block();
  compress_held();
  Pieces out;
  ByteWriter tables(kHeaderBytes + kBlockEntryBytes * blocks_.size() +
                    kDocEntryBytes * entries_.size());
  write_tables(tables);
  out.tables = tables.take();
  out.blocks.reserve(blocks_.size());
  for (ClosedBlock& b : blocks_) out.blocks.push_back(std::move(b.stored));
  blocks_.clear();
  entries_.clear();
  held_bytes_ = 0;
  return out;
}

std::vector<uint8_t> DocStoreWriter::finish() && {
  Pieces pieces = std::move(*this).finish_pieces();
  size_t total = pieces.tables.size();
  for (const std::vector<uint8_t>& b : pieces.blocks) total += b.size();
  ByteWriter out(total);
  out.bytes(pieces.tables);
  for (const std::vector<uint8_t>& b : pieces.blocks) out.bytes(b);
  return out.take();
}

Result<void> DocStoreWriter::spill(const BlockSink& sink) {
  compress_held();
  // Handed over front to back; a block leaves memory once the sink has it,
  // and a failing sink leaves the rest held.
  size_t given = 0;
  Result<void> result = ok();
  for (; given < blocks_.size(); ++given) {
    ClosedBlock& b = blocks_[given];
    result = sink(b.stored);
    if (!result) break;
    spilled_.push_back({checked_u32(b.stored.size()), b.raw_length});
    std::vector<uint8_t>().swap(b.stored);
  }
  blocks_.erase(blocks_.begin(), blocks_.begin() + static_cast<std::ptrdiff_t>(given));
  held_bytes_ = 0;
  for (const ClosedBlock& held : blocks_) held_bytes_ += held.stored.size();
  return result;
}

Result<std::vector<uint8_t>> DocStoreWriter::finish_tables(const BlockSink& sink) && {
  flush_block();
  KEST_TRY(spill(sink));
  ByteWriter out(kHeaderBytes + kBlockEntryBytes * spilled_.size() +
                 kDocEntryBytes * entries_.size());
  write_tables(out);
  spilled_.clear();
  entries_.clear();
  return out.take();
}

// ---------------------------------------------------------------- reader

KestError DocStoreReader::truncated(uint64_t need) const {
  return KestError::corrupted("document store truncated: need " + std::to_string(need) +
                              " bytes, got " + std::to_string(bytes_.size()));
}

Result<DocStoreReader> DocStoreReader::open(std::span<const uint8_t> component) {
  return open(component, RangeCheck());
}

Result<DocStoreReader> DocStoreReader::open(std::span<const uint8_t> component,
                                            RangeCheck check) {
  DocStoreReader r;
  r.bytes_ = component;
  if (check) r.check_ = std::make_shared<const RangeCheck>(std::move(check));
  if (component.size() < kHeaderBytes) return r.truncated(kHeaderBytes);
  KEST_TRY(r.check(0, kHeaderBytes));
  r.block_count_ = load_le32(component.data());
  r.doc_count_ = load_le32(component.data() + 4);
  r.docs_at_ = kHeaderBytes + kBlockEntryBytes * size_t{r.block_count_};
  const uint64_t tables_end = r.docs_at_ + kDocEntryBytes * uint64_t{r.doc_count_};
  if (tables_end > component.size()) return r.truncated(tables_end);
  return r;
}

std::optional<DocEntry> DocStoreReader::doc_entry(DocId d) const {
  if (d >= doc_count_) return std::nullopt;
  const uint8_t* p = bytes_.data() + docs_at_ + kDocEntryBytes * size_t{d};
  return DocEntry{load_le32(p), load_le32(p + 4), load_le32(p + 8)};
}

std::optional<BlockEntry> DocStoreReader::block_entry(uint32_t b) const {
  if (b >= block_count_) return std::nullopt;
  const uint8_t* p = bytes_.data() + kHeaderBytes + kBlockEntryBytes * size_t{b};
  return BlockEntry{load_le64(p), load_le32(p + 8), load_le32(p + 12)};
}

bool DocStoreReader::inside_block(const DocEntry& e) const {
  return e.block < block_count_ &&
         uint64_t{e.offset} + e.length <= block_entry(e.block)->raw_length;
}

bool DocStoreReader::follows(const DocEntry& prev, const DocEntry& next) const {
  const uint64_t end = uint64_t{prev.offset} + prev.length;
  if (next.block == prev.block) return next.offset == end;
  return next.block == uint64_t{prev.block} + 1 && next.offset == 0 &&
         prev.block < block_count_ && end == block_entry(prev.block)->raw_length;
}

bool DocStoreReader::ends_store(const DocEntry& last) const {
  return uint64_t{last.block} + 1 == block_count_ &&
         uint64_t{last.offset} + last.length == block_entry(last.block)->raw_length;
}

namespace {

// Where the tiling starts: document 0 follows an empty one at the start of
// block 0.
constexpr DocEntry kBeforeFirst{0, 0, 0};

KestError not_following(DocId d) {
  return KestError::corrupted("doc " + std::to_string(d) +
                              " does not start where the doc before it ends in the doc store");
}

KestError bytes_past_last() {
  return KestError::corrupted("doc store blocks hold bytes past its last doc");
}

}  // namespace

std::optional<DocId> DocStoreReader::first_misplaced_doc() const {
  DocEntry prev = kBeforeFirst;
  for (DocId d = 0; d < doc_count_; ++d) {
    const DocEntry e = *doc_entry(d);
    if (!follows(prev, e) || !inside_block(e)) return d;
    prev = e;
  }
  const bool tiled = doc_count_ == 0 ? block_count_ == 0 : ends_store(prev);
  if (!tiled) return doc_count_;
  return std::nullopt;
}

Result<void> DocStoreReader::verify_tiling() const {
  const std::optional<DocId> d = first_misplaced_doc();
  if (!d) return ok();
  if (*d == doc_count_) return bytes_past_last();
  return not_following(*d);
}

Result<void> DocStoreReader::check_placed(DocId d) const {
  if (d >= doc_count_) return ok();
  // Entries d - 1 to d + 1 as far as they exist, and the blocks they name
  // that the checks read.
  const DocId first = d == 0 ? d : d - 1;
  const DocId last = d + 1 < doc_count_ ? d + 1 : d;
  KEST_TRY(check(docs_at_ + kDocEntryBytes * uint64_t{first},
                 kDocEntryBytes * (uint64_t{last} - first + 1)));
  const auto check_block = [this](uint32_t b) -> Result<void> {
    if (b >= block_count_) return ok();
    return check(kHeaderBytes + kBlockEntryBytes * uint64_t{b}, kBlockEntryBytes);
  };
  const DocEntry prev = d == 0 ? kBeforeFirst : *doc_entry(d - 1);
  const DocEntry e = *doc_entry(d);
  KEST_TRY(check_block(prev.block));
  KEST_TRY(check_block(e.block));
  if (e.block >= block_count_) {
    return KestError::corrupted("doc " + std::to_string(d) + " names block " +
                                std::to_string(e.block) + " of a document store with " +
                                std::to_string(block_count_) + " blocks");
  }
  if (!inside_block(e)) {
    return KestError::corrupted("doc " + std::to_string(d) +
                                " reaches past the end of doc store block " +
                                std::to_string(e.block));
  }
  if (!follows(prev, e)) return not_following(d);
  if (d == last) {
    if (!ends_store(e)) return bytes_past_last();
    return ok();
  }
  if (!follows(e, *doc_entry(d + 1))) return not_following(d + 1);
  return ok();
}

Result<void> DocStoreReader::check_doc_count(uint32_t segment_docs) const {
  if (doc_count_ != segment_docs) {
    return KestError::corrupted("document store holds " + std::to_string(doc_count_) +
                                " docs but the segment has " + std::to_string(segment_docs));
  }
  // Without documents no read ever meets the tiling's end.
  if (doc_count_ == 0 && block_count_ != 0) return bytes_past_last();
  return ok();
}

std::optional<RawBlock> DocStoreReader::raw_block(uint32_t b) const {
  const std::optional<BlockEntry> e = block_entry(b);
  if (!e || e->offset > bytes_.size() || bytes_.size() - e->offset < e->stored_length) {
    return std::nullopt;
  }
  return RawBlock{bytes_.subspan(static_cast<size_t>(e->offset), e->stored_length),
                  e->raw_length};
}

Result<void> DocStoreReader::decompress_into(uint32_t b, std::vector<uint8_t>& raw) const {
  if (b < block_count_) {
    KEST_TRY(check(kHeaderBytes + kBlockEntryBytes * uint64_t{b}, kBlockEntryBytes));
  }
  const std::optional<BlockEntry> e = block_entry(b);
  if (!e) {
    return KestError::corrupted("doc store block " + std::to_string(b) + " does not exist in " +
                                std::to_string(block_count_) + " blocks");
  }
  if (e->offset > bytes_.size() || bytes_.size() - e->offset < e->stored_length) {
    const uint64_t need = e->offset > std::numeric_limits<uint64_t>::max() - e->stored_length
                              ? std::numeric_limits<uint64_t>::max()
                              : e->offset + e->stored_length;
    return truncated(need);
  }
  if (e->stored_length < kBlockPrefixBytes) return lz4_failed();
  KEST_TRY(check(e->offset, e->stored_length));
  const uint8_t* stored = bytes_.data() + e->offset;
  const uint32_t raw_length = load_le32(stored);
  const uint64_t compressed = e->stored_length - kBlockPrefixBytes;
  // The length comes from the file: it decides an allocation, so it must agree
  // with the block's entry and be one a block of this size can produce.
  if (raw_length != e->raw_length) {
    return KestError::corrupted("doc store block " + std::to_string(b) + " states " +
                                std::to_string(raw_length) + " raw bytes but its entry " +
                                std::to_string(e->raw_length));
  }
  if (raw_length > kMaxRawBlockBytes || raw_length > kMaxExpansion * compressed) {
    return KestError::corrupted("doc store block " + std::to_string(b) + " states " +
                                std::to_string(raw_length) + " raw bytes, more than its " +
                                std::to_string(compressed) + " compressed bytes can hold");
  }
  raw.resize(std::max<size_t>(raw_length, 1));
  const int produced =
      LZ4_decompress_safe(reinterpret_cast<const char*>(stored + kBlockPrefixBytes),
                          reinterpret_cast<char*>(raw.data()), static_cast<int>(compressed),
                          static_cast<int>(raw_length));
  if (produced < 0) return lz4_failed();
  raw.resize(static_cast<size_t>(produced));
  return ok();
}

Result<std::vector<uint8_t>> DocStoreReader::decompress_block(uint32_t b) const {
  std::vector<uint8_t> raw;
  KEST_TRY(decompress_into(b, raw));
  cache_->decompressions.fetch_add(1, std::memory_order_relaxed);
  return raw;
}

template <typename Sink>
Result<bool> DocStoreReader::read_doc(DocId d, const Sink& sink) const {
  if (d < doc_count_) KEST_TRY(check(docs_at_ + kDocEntryBytes * uint64_t{d}, kDocEntryBytes));
  const std::optional<DocEntry> e = doc_entry(d);
  if (!e) return false;
  // Checked before the block is read: an entry a byte off would hand out
  // bytes of the document beside it, which nothing after can tell apart.
  KEST_TRY(check_placed(d));
  std::shared_ptr<const CachedBlock> block;
  {
    std::lock_guard<std::mutex> lock(cache_->mu);
    block = cache_->block;
  }
  const bool cached = block != nullptr && block->number == e->block;
  if (!cached) {
    auto fresh = std::make_shared<CachedBlock>();
    fresh->number = e->block;
    KEST_TRY(decompress_into(e->block, fresh->raw));
    cache_->decompressions.fetch_add(1, std::memory_order_relaxed);
    block = std::move(fresh);
  }
  const std::vector<uint8_t>& raw = block->raw;
  if (e->offset > raw.size() || raw.size() - e->offset < e->length) {
    return KestError::corrupted("doc " + std::to_string(d) +
                                " reaches past the end of doc store block " +
                                std::to_string(e->block));
  }
  sink(std::span<const uint8_t>(raw).subspan(e->offset, e->length));
  if (!cached) {
    std::lock_guard<std::mutex> lock(cache_->mu);
    cache_->block = std::move(block);
  }
  return true;
}

Result<std::optional<std::string>> DocStoreReader::get(DocId d) const {
  std::string out;
  const auto copy = [&out](std::span<const uint8_t> b) { out.assign(as_chars(b)); };
  KEST_ASSIGN_OR_RETURN(const bool found, read_doc(d, copy));
  if (!found) return std::optional<std::string>();
  return std::optional<std::string>(std::move(out));
}

Result<bool> DocStoreReader::with_doc(DocId d, DocStoreWriter& out) const {
  return read_doc(d, [&out](std::span<const uint8_t> b) { out.add(b); });
}

uint64_t DocStoreReader::test_decompress_count() const {
  return cache_->decompressions.load(std::memory_order_relaxed);
}

}  // namespace kest::store
