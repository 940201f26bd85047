#pragma once

// The document store of a segment: every document's stored source, by
// document number, packed into LZ4-compressed blocks of about 16 KiB and
// found through a fixed-size table. Reading a document decompresses its
// block; a reader keeps the last block it decompressed.
//
// What a store must hold, checked by the same code for every reader: one
// entry per document of its segment (check_doc_count, when a segment's
// store is opened and by the merge); entries that tile the blocks, each
// document starting where the one before it ends and the last ending the
// last block (the merge checks the whole table, verify_tiling; a read
// checks the entries around the document it hands out, check_placed, at
// the cost of three table entries, so every document read lies where the
// whole check puts it); each block's raw length agreeing with its entry
// and within what its compressed bytes can produce (when it is
// decompressed, by both). Left to the reader of a source: bytes that tile
// but are not the JSON the writer stored, which only a parse shows.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.h"
#include "core/result.h"

namespace kest {
class ByteWriter;
}  // namespace kest

namespace kest::store {

// A block is closed once its raw bytes reach this: blocks this large compress
// well, and a read decompresses no more than one block plus one document.
inline constexpr size_t kBlockSize = 16384;
// Component header: block count and document count, u32 each.
inline constexpr size_t kHeaderBytes = 8;
// Block entry: u64 offset, u32 stored length, u32 raw length.
inline constexpr size_t kBlockEntryBytes = 16;
// Document entry: u32 block, u32 offset, u32 length.
inline constexpr size_t kDocEntryBytes = 12;
// A stored block starts with its raw length.
inline constexpr size_t kBlockPrefixBytes = 4;
// The largest raw block LZ4's block format can compress (LZ4_MAX_INPUT_SIZE):
// no writer produces a larger block, so a reader refuses to allocate for one.
inline constexpr size_t kMaxRawBlockBytes = 0x7E000000;
// The largest document add() accepts: an open block below kBlockSize plus the
// document must stay within kMaxRawBlockBytes. The index writer refuses larger
// sources before they reach the store.
inline constexpr size_t kMaxDocumentBytes = kMaxRawBlockBytes - kBlockSize;

struct DocEntry {
  uint32_t block = 0;
  uint32_t offset = 0;  // within the block's raw bytes
  uint32_t length = 0;
};

struct BlockEntry {
  uint64_t offset = 0;  // of the stored bytes, from the start of the component
  uint32_t stored_length = 0;
  uint32_t raw_length = 0;
};

// A block as it lies in a component, for copying without recompression.
struct RawBlock {
  std::span<const uint8_t> stored;  // u32 raw length, then the LZ4 block
  uint32_t raw_length = 0;
};

class DocStoreWriter {
 public:
  DocStoreWriter() = default;
  DocStoreWriter(DocStoreWriter&&) = default;
  DocStoreWriter& operator=(DocStoreWriter&&) = default;

  // Appends the next document's bytes; the document gets the next entry.
  // Closes the open block once it holds kBlockSize bytes or more.
  // REQUIRES: bytes.size() <= kMaxDocumentBytes (a broken invariant otherwise).
  void add(std::span<const uint8_t> bytes);
  void add(std::string_view bytes);
  // As add(), but a document that fills a block of its own (the open block
  // is empty and it holds kBlockSize bytes or more) is taken over rather
  // than copied; otherwise `bytes` is copied and left as it was.
  void add_taking(std::string&& bytes);

  // Closes the open block when it holds any byte. Closed blocks wait in raw
  // form for finish(), which compresses them on the worker pool.
  void flush_block();

  // Closes the open block, then appends a copy of a stored block (as
  // raw_block() gives it) unchanged; returns the new block's number. Its
  // documents are then added with push_entry().
  uint32_t append_compressed_block(std::span<const uint8_t> stored, uint32_t raw_length);

  // Appends a document entry as given (for documents of appended blocks).
  void push_entry(uint32_t block, uint32_t offset, uint32_t length);

  size_t doc_count() const noexcept { return entries_.size(); }

  // The component bytes: the open block is closed first. A writer without
  // documents gives 8 zero bytes. Consumes the writer's contents.
  // REQUIRES: nothing spilled.
  std::vector<uint8_t> finish() &&;

  // finish()'s component as it lies in the writer: the bytes before the
  // blocks (both counts and both tables), then each stored block in block
  // order, handed over rather than copied. Joined, the component was held
  // twice while it was copied, and a flush of many documents peaked there.
  struct Pieces {
    std::vector<uint8_t> tables;
    std::vector<std::vector<uint8_t>> blocks;
  };
  // As finish(). REQUIRES: nothing spilled.
  Pieces finish_pieces() &&;

  // Where a writer that spills as it goes hands its blocks: each block's
  // stored bytes, in block order. Its errors end the spill.
  using BlockSink = std::function<Result<void>(std::span<const uint8_t> stored)>;
  // Compresses the closed blocks and hands them to `sink`, keeping only
  // their lengths: a writer that spills as its blocks close holds its open
  // block and its tables, never the component. The component is then the
  // bytes finish_tables() gives, followed by every spilled block.
  Result<void> spill(const BlockSink& sink);
  // Bytes of closed blocks held since the last spill.
  size_t held_bytes() const noexcept { return held_bytes_; }
  // Closes the open block, spills what is held, and gives the bytes that
  // go before the blocks: both counts and both tables, as finish() lays
  // them out. Consumes the writer's contents.
  Result<std::vector<uint8_t>> finish_tables(const BlockSink& sink) &&;

 private:
  struct ClosedBlock {
    std::vector<uint8_t> stored;  // empty until the raw bytes are compressed
    std::vector<uint8_t> raw;     // empty once compressed
    uint32_t raw_length;
    std::string taken;  // the raw bytes instead, when add_taking took them over
  };
  uint32_t closed_block_number() const;
  static void compress(ClosedBlock& block);
  // Compresses the held blocks still raw, side by side.
  void compress_held();
  // Both counts and both tables, for blocks of these stored lengths.
  void write_tables(ByteWriter& out) const;
  void hold(ClosedBlock block);

  struct SpilledBlock {
    uint32_t stored_length;
    uint32_t raw_length;
  };

  std::vector<uint8_t> open_block_;
  // The closed blocks not spilled, which follow the spilled ones.
  std::vector<ClosedBlock> blocks_;
  std::vector<SpilledBlock> spilled_;
  size_t held_bytes_ = 0;
  std::vector<DocEntry> entries_;
};

// Reads a component written by DocStoreWriter. Every table entry is checked
// to lie inside the component when the reader is opened; what an entry points
// at is checked when it is read. Reads share one cached block; a reader may
// be used from several threads at once: the lock guards only the exchange of
// the cached block, never a decompression or a copy, so reads do not take
// turns.
// Makes bytes [offset, offset + length) of a component readable before a
// reader looks at them: a segment reads and verifies them on first touch.
using RangeCheck = std::function<Result<void>(uint64_t offset, uint64_t length)>;

class DocStoreReader {
 public:
  // Borrows the component bytes. IndexCorrupted "document store truncated:
  // need {} bytes, got {}" when they cannot hold the two counts and both
  // tables.
  static Result<DocStoreReader> open(std::span<const uint8_t> component);
  // The same reader over bytes that are not all readable yet: `check` is
  // asked for the counts now, and for each table entry and stored block
  // before get(), with_doc() or decompress_block() reads it; its errors
  // pass up. doc_entry(), block_entry() and raw_block() read unchecked:
  // they are for readers of whole components (merges).
  static Result<DocStoreReader> open(std::span<const uint8_t> component, RangeCheck check);

  uint32_t block_count() const noexcept { return block_count_; }
  uint32_t doc_count() const noexcept { return doc_count_; }

  // A copy of document d's bytes; none when d is not below doc_count().
  // IndexCorrupted when its entry names a missing block, its block is damaged
  // or the document reaches past the block's bytes.
  Result<std::optional<std::string>> get(DocId d) const;
  // The same lookup, handing the bytes to out.add(); false (nothing added)
  // when d is not below doc_count().
  Result<bool> with_doc(DocId d, DocStoreWriter& out) const;

  // Block b's stored bytes and raw length for copying; none when b is not
  // below block_count() or the stored bytes reach beyond the component.
  std::optional<RawBlock> raw_block(uint32_t b) const;
  // Block b's raw bytes, newly decompressed (at most its raw length: a block
  // may produce fewer). IndexCorrupted: "LZ4 decompression failed" for a
  // malformed block or one stored shorter than its prefix; a raw length that
  // disagrees with the block's entry or exceeds kMaxRawBlockBytes or what its
  // compressed bytes can produce (checked before anything is allocated);
  // "document store truncated: ..." for stored bytes beyond the component; a
  // block number not below block_count().
  Result<std::vector<uint8_t>> decompress_block(uint32_t b) const;

  // Table entries; none for a number not below the count.
  std::optional<DocEntry> doc_entry(DocId d) const;
  std::optional<BlockEntry> block_entry(uint32_t b) const;

  // Every writer leaves the document table tiling the blocks: document 0
  // at offset 0 of block 0, each next one where the one before it ends, or
  // at offset 0 of the next block once that one ends its block's raw bytes,
  // and the last one ending the last block (a merge copies whole blocks with
  // all of their documents). An entry off by a byte reads another
  // document's bytes or drops its own, which nothing else can tell before
  // the bytes are parsed. The first document that breaks the tiling; the
  // document count when the table ends before the blocks do; none when it
  // tiles them. Reads the tables only, unchecked, as doc_entry() does.
  std::optional<DocId> first_misplaced_doc() const;
  // The tiling checked whole, for readers of whole components (the merge):
  // IndexCorrupted "doc {} does not start where the doc before it ends in
  // the doc store" or "doc store blocks hold bytes past its last doc".
  Result<void> verify_tiling() const;
  // The tiling checked around document d only, as get() and with_doc()
  // check it before they hand a document out: d against the document
  // before it and the one after it (or, for the last, the end of the last
  // block). Every document read this way lies where the whole check puts
  // it, at the cost of three table entries. The errors of verify_tiling(),
  // naming d or its neighbour.
  Result<void> check_placed(DocId d) const;
  // A store holds one entry per document of its segment, children of
  // nested fields included: fewer would read a live document as having no
  // source, more would hand a later merge entries no document owns.
  // IndexCorrupted "document store holds {} docs but the segment has {}".
  Result<void> check_doc_count(uint32_t segment_docs) const;

  // ---- Test-only hooks.
  // Blocks this reader has decompressed so far.
  uint64_t test_decompress_count() const;

 private:
  struct CachedBlock {
    uint32_t number = 0;
    std::vector<uint8_t> raw;
  };
  struct Cache {
    std::mutex mu;
    // Shared with the reads still using it when another block replaces it.
    std::shared_ptr<const CachedBlock> block;  // guarded by mu
    std::atomic<uint64_t> decompressions{0};
  };
  template <typename Sink>
  Result<bool> read_doc(DocId d, const Sink& sink) const;
  // Asks the check, when there is one, for bytes [offset, offset + length).
  Result<void> check(uint64_t offset, uint64_t length) const {
    if (!check_) return ok();
    return (*check_)(offset, length);
  }
  Result<void> decompress_into(uint32_t b, std::vector<uint8_t>& raw) const;
  // Whether `next` starts where `prev` ends, in its block or at the start
  // of the next one; and whether `last` ends the last block. Both read
  // block entries unchecked.
  bool follows(const DocEntry& prev, const DocEntry& next) const;
  bool ends_store(const DocEntry& last) const;
  // Whether e names a block and lies within its raw bytes.
  bool inside_block(const DocEntry& e) const;
  KestError truncated(uint64_t need) const;

  std::span<const uint8_t> bytes_;
  uint32_t block_count_ = 0;
  uint32_t doc_count_ = 0;
  size_t docs_at_ = 0;
  // Null when the component was readable whole.
  std::shared_ptr<const RangeCheck> check_;
  // Behind a pointer so the reader stays movable.
  std::unique_ptr<Cache> cache_ = std::make_unique<Cache>();
};

}  // namespace kest::store
