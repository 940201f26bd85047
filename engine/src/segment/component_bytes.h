#pragma once

// One component of a segment as its readers reach it: byte ranges handed out
// only once every block they touch has been read and verified against its
// checksum. A block is verified on the first read that touches it and
// remembered, so a query that needs three postings lists of a large
// component reads and hashes the few blocks they lie in, and a damaged
// block is an error of every read that touches it, never wrong data.
//
// A segment in memory is verified in place. A segment in the index file is
// read block by block into a reserved region of the component's size, by
// positioned reads, never a mapping of the file: a file shortened underneath
// gives a read error here instead of a signal, and pages of the region that
// no read touched cost no memory. Verified blocks are never written again, so
// the ranges handed out stay valid, unchanged, for the life of the object.
//
// The segment's block checksum table is reached the same way, in pages,
// but unchecked (make_unchecked): each of its entries is checked by the
// block it names. That holds while the file's blocks are the segment's own;
// once another process may have written over them (SegmentSource::outlived),
// a page of the table and a block it names could both be another segment's
// and agree. Pages read then are taken only when the whole table matches
// its checksum from the segment's header, so a block that passes is the
// segment's own.
//
// A block that fails its check while the source is outlived is reported as
// SegmentSource::failed_check says: damage, or the file changed under the
// reader.
//
// Thread-safe: reads of verified blocks take no lock; first reads take one
// lock per component, so concurrent first touches of a block load and verify
// it once and see the same bytes.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "segment/segment_source.h"

namespace kest::segment {

class ComponentBytes {
 public:
  // The payload [offset, offset + length) of the source, checked in blocks
  // of `block` bytes (the last one possibly shorter) against `sums`, one per
  // block. `what` names the component in errors ("segment 5 component
  // Inverted"); `whole` says the component has a single checksum over all of
  // it (segments written before block checksums). OutOfMemory when the
  // address space has no room for its region, Io when the region cannot be
  // reserved otherwise. REQUIRES: the payload lies inside the source, block >
  // 0 and sums.size() == ceil(length / block).
  static Result<std::unique_ptr<ComponentBytes>> make(SegmentSource source, uint64_t offset,
                                                      uint64_t length, uint64_t block,
                                                      std::vector<uint64_t> sums,
                                                      std::string what, bool whole);
  // The same with block i's sum read, as a little-endian u64, from bytes
  // [table_at + 8i, table_at + 8i + 8) of `table` (the segment's checksum
  // table, read by make_unchecked; it must outlive the object) when the
  // block is first read: a query reads the few pages of the table that
  // name its blocks, not the whole table. REQUIRES: table_at + 8 *
  // ceil(length / block) <= table->size().
  static Result<std::unique_ptr<ComponentBytes>> make(SegmentSource source, uint64_t offset,
                                                      uint64_t length, uint64_t block,
                                                      const ComponentBytes* table,
                                                      uint64_t table_at, std::string what);
  // Bytes read in blocks of `block` on first touch and handed out without a
  // check of their own: the block checksum table, whose every entry is
  // checked by the block it names (see SegmentReader::block_sums).
  // `whole_checksum` is the checksum of all of it, which pages read once
  // the source is outlived must match.
  static Result<std::unique_ptr<ComponentBytes>> make_unchecked(SegmentSource source,
                                                                uint64_t offset, uint64_t length,
                                                                uint64_t block, std::string what,
                                                                uint64_t whole_checksum);
  ~ComponentBytes();
  ComponentBytes(const ComponentBytes&) = delete;
  ComponentBytes& operator=(const ComponentBytes&) = delete;

  uint64_t size() const noexcept { return length_; }
  uint64_t block_size() const noexcept { return block_; }

  // Bytes [offset, offset + length) of the component, each block they touch
  // read and verified first. IndexCorrupted for a range outside the
  // component, or "{what} checksum mismatch[ in block {}]: stored={:#x},
  // computed={:#x}" (Io kChangedSinceRead instead when the file changed
  // under an outlived source); the source's read errors. A failed block is
  // not kept: the next read that touches it tries again.
  Result<std::span<const uint8_t>> read(uint64_t offset, uint64_t length) const;
  Result<std::span<const uint8_t>> all() const { return read(0, length_); }
  // Every byte, read as all() reads them and then checked whole against
  // `checksum`: the checksum table, whose reads check nothing themselves.
  // The errors of all(), "{what} checksum mismatch: stored={:#x},
  // computed={:#x}".
  Result<std::span<const uint8_t>> all_matching(uint64_t checksum) const;

  // Copies bytes [offset, offset + out.size()) into `out`, each block they
  // touch verified as read() does; the errors of read(). A block not
  // verified yet is read into a scratch buffer of the calling thread and
  // verified there, but not kept: a directory walk wants a few bytes of each
  // of many blocks, and keeping them would give every block its pages (the
  // larger cost of a first read) and hash it again on nothing. The same
  // block peeked again in a row is not read again, nor is the block last
  // peeked when read() next needs it.
  Result<void> peek(uint64_t offset, std::span<uint8_t> out) const;

  // Every byte, verified or not. Only for a decoder whose every read lies in
  // ranges that read() answered before.
  std::span<const uint8_t> unverified_view() const noexcept { return {data_, length_}; }

  // Runs of blocks loaded and blocks verified (read, when unchecked) so far,
  // for tests.
  uint64_t loads() const noexcept { return loads_.load(std::memory_order_relaxed); }
  uint64_t verified_blocks() const noexcept { return verified_.load(std::memory_order_relaxed); }

 private:
  ComponentBytes() = default;
  bool done(uint64_t b) const noexcept {
    return (done_[b / 64].load(std::memory_order_acquire) >> (b % 64)) & 1u;
  }
  // The first block of [first, last] not verified yet, last + 1 when all
  // are: a word of flags at a time, since a long range (a field's norms,
  // handed out again to every term of a query) spans many blocks.
  uint64_t first_not_done(uint64_t first, uint64_t last) const noexcept;
  void prefault(uint64_t begin, uint64_t end) const;
  static Result<std::unique_ptr<ComponentBytes>> made(SegmentSource source, uint64_t offset,
                                                      uint64_t length, uint64_t block,
                                                      std::string what, bool whole);
  // Takes block b, not verified yet, from the calling thread's peek buffer
  // when it holds it; false when it does not. Under mu_.
  bool adopt_peeked(uint64_t b) const;
  // Reads and verifies blocks [from, to), none verified yet. Under mu_.
  Result<void> load(uint64_t from, uint64_t to) const;
  // For the unchecked table of an outlived source: reads every block not
  // read yet and takes them all only when the whole matches whole_sum_.
  // Under mu_.
  Result<void> load_whole() const;
  // The error of block b's bytes hashing to `computed`.
  KestError mismatch(uint64_t b, uint64_t stored, uint64_t computed) const;
  // The same for a block or (none) the whole component.
  KestError mismatch_error(std::optional<uint64_t> block, uint64_t stored,
                           uint64_t computed) const;
  bool out_of_range(uint64_t offset, uint64_t length) const noexcept {
    return offset > length_ || length > length_ - offset;
  }
  // IndexCorrupted "{what}: range of {length} bytes at offset {offset} lies
  // outside its {size} bytes".
  KestError range_error(uint64_t offset, uint64_t length) const;
  // The block holding byte `at`.
  uint64_t block_of(uint64_t at) const noexcept {
    return block_shift_ != kNoShift ? at >> block_shift_ : at / block_;
  }

  SegmentSource source_{std::vector<uint8_t>()};
  uint64_t offset_ = 0;
  uint64_t length_ = 0;
  uint64_t block_ = 1;
  // log2(block_) when the block size is a power of two (every segment with
  // block checksums), else kNoShift.
  static constexpr uint8_t kNoShift = 0xff;
  uint8_t block_shift_ = kNoShift;
  // The stored checksums of blocks [from, to), 8 little-endian bytes each:
  // from the owned sums or the table. The table's read errors.
  Result<const uint8_t*> stored_sums(uint64_t from, uint64_t to) const;

  // Block i's checksum at owned_sums_[8i], or at table_at_ + 8i of table_.
  std::vector<uint8_t> owned_sums_;
  const ComponentBytes* table_ = nullptr;
  uint64_t table_at_ = 0;
  // Blocks are read but not verified (the checksum table itself).
  bool unchecked_ = false;
  // The checksum of all the bytes, for load_whole; unchecked only.
  uint64_t whole_sum_ = 0;
  std::string what_;
  bool whole_ = false;
  // The bytes: a view of the source's memory, or the reserved region.
  const uint8_t* data_ = nullptr;
  uint8_t* region_ = nullptr;
  size_t region_bytes_ = 0;
  std::unique_ptr<std::atomic<uint64_t>[]> done_;
  // Tells this object's blocks apart in a thread's peek buffer from those of
  // an object that lived at the same address before.
  uint64_t serial_ = 0;
  mutable std::mutex mu_;
  mutable std::atomic<uint64_t> loads_{0};
  mutable std::atomic<uint64_t> verified_{0};
};

// Test hook: makes the after-th reservation of a component's region from
// now on fail (after > 0) as when the address space is full, and the ones
// after it succeed again; 0 makes none fail. Returns whether a failure
// armed before this call was made.
bool test_fail_region_reservation(int64_t after) noexcept;

}  // namespace kest::segment
