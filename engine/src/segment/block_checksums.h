#pragma once

// The block checksum table of a segment (component kind BlockChecksums): an
// XXH3-64 per fixed-size block of every other payload, so that a reader that
// needs a few postings lists out of a large inverted component reads and
// verifies only the blocks they lie in, and a damaged block is still an
// error of every read that touches it. The table itself is small and is
// verified whole against its component entry's checksum.
//
// Layout, little-endian:
//   u32  block size B, a power of two from 64 to 2^30
//   for each other component entry, in table order (kind BlockChecksums
//   entries are skipped): ceil(length / B) u64 XXH3-64 (seed 0) checksums,
//   block i covering payload bytes [i·B, min((i + 1)·B, length))

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/result.h"
#include "segment/segment_header.h"
#include "storage/payload_hash.h"

namespace kest::segment::block_checksums {

// The largest block segments are written with: the table stays near 0.01%
// of the segment, and a short postings list costs one or two blocks of
// reading.
inline constexpr uint32_t kDefaultBlockBytes = 64 * 1024;
inline constexpr uint32_t kMinBlockBytes = 64;
inline constexpr uint32_t kMaxBlockBytes = uint32_t{1} << 30;

// Blocks of a payload of `length` bytes.
inline uint64_t block_count(uint64_t length, uint64_t block) { return (length + block - 1) / block; }

// The block size for payloads of `bytes` in all: the smallest power of two
// from 4 KiB (a page) up to kDefaultBlockBytes whose table stays within
// 40,000 checksums (320 KB). A first query reads its table whole and then
// whole blocks around every few bytes it needs (an id, a column's header,
// a dictionary node), so small blocks pay until the table outweighs them.
uint32_t block_for(uint64_t bytes);

// The table's bytes for these payloads, in the order of their entries.
// REQUIRES: block is a power of two within [kMinBlockBytes, kMaxBlockBytes].
std::vector<uint8_t> encode(std::span<const std::span<const uint8_t>> payloads, uint32_t block);

// encode()'s table built as the payloads pass, for a writer that holds no
// payload whole: feed each payload's bytes in order through update() and
// end it with end_payload(), then take the table.
class TableWriter {
 public:
  // For payloads of these lengths, in order. REQUIRES: block as for encode.
  TableWriter(uint32_t block, std::span<const uint64_t> lengths);
  void update(std::span<const uint8_t> bytes);
  // REQUIRES: the payload's bytes were all fed.
  void end_payload();
  // REQUIRES: every payload ended.
  std::vector<uint8_t> take() &&;

 private:
  void close_block();

  uint32_t block_;
  std::vector<uint8_t> out_;
  size_t at_ = 4;
  uint64_t in_block_ = 0;
  // Open while a block is split between calls of update().
  std::unique_ptr<storage::PayloadHashStream> partial_;
};

// Where each entry's checksums lie in the table, found from the table's
// block size and the lengths in the header alone: a reader reads only the
// entries of the blocks it reads.
struct Table {
  uint32_t block = 0;
  // Byte offset in the table of entry i's first checksum, for each entry of
  // the header's table in its order; 0 for the BlockChecksums entries.
  std::vector<uint64_t> starts;
};

// The table of `table_length` bytes whose first four are `head`, against
// the header it belongs to. IndexCorrupted "block checksum table ..." for a
// table shorter than its block size, a block size outside the range or not
// a power of two, or a length other than the entries' blocks need.
Result<Table> decode(std::span<const uint8_t> head, uint64_t table_length,
                     const SegmentHeader& header);

}  // namespace kest::segment::block_checksums
