#pragma once

// The commit metadata block: what one commit lists (segments, vector-index
// blobs, free extents, the allocator's high-water mark, the user metadata).
//
// MetadataSnapshot layout (little-endian, packed), at the start of its block
// and followed by zeros to the block's end:
//   0            8     u64 next block (high-water mark: lowest block never handed out)
//   8            4     u32 S segment entries
//   12           4     u32 F free extents
//   16           4     u32 V vector-index entries
//   20           36*S  segment entries: u64 id | u64 start | u32 blocks | u64 generation | u64 bytes
//   20+36S       12*F  free extents: u64 start | u32 blocks
//   20+36S+12F   22*V  vector-index entries: u16 field | u64 start | u32 blocks | u64 bytes
//   E            4     u32 U user-metadata length
//   E+4          U     user metadata (opaque here)
//   E+4+U        4     u32 N trailer length: 0, or 8 and more
//   E+8+U        N     trailer: u64 commit number, then bytes not read here
//
// The commit number counts the file's commits from 1, so that of two
// commits the header names the newer one is known from the commits
// themselves and not only from the header's active byte. Blocks of earlier
// versions end with the user metadata (zeros follow it in a plain block, as
// the trailer of length 0 reads them): their commits count as number 0,
// older than any numbered commit, and earlier readers, which stop at the
// user metadata, read blocks with a trailer as before.
//
// A snapshot larger than one block is stored in a chain instead: the root
// block then holds a MetadataChain record naming the blocks that hold the
// snapshot's bytes (the layout above, without the zero tail):
//   0   8     u64 all ones (never a valid high-water mark, so never a snapshot)
//   8   4     u32 chain format (1)
//   12  8     u64 payload length in bytes
//   20  8     u64 XXH3-64 of the payload
//   28  4     u32 E block runs
//   32  12*E  runs: u64 start | u32 blocks, holding the payload in order
// Snapshots that fit one block never use the chain, so their files keep the
// plain layout.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/ids.h"
#include "core/result.h"

namespace kest::storage {

// One committed segment as the index file lists it.
struct SegmentEntry {
  SegmentId id;
  uint64_t start_block = 0;
  uint32_t block_count = 0;
  uint64_t generation = 0;
  uint64_t byte_length = 0;
  bool operator==(const SegmentEntry&) const = default;
};

// A run of blocks: a free extent, or the blocks of a metadata chain.
struct FreeExtent {
  uint64_t start_block = 0;
  uint32_t block_count = 0;
  bool operator==(const FreeExtent&) const = default;
};

struct VectorIndexEntry {
  FieldId field;
  uint64_t start_block = 0;
  uint32_t block_count = 0;
  uint64_t byte_length = 0;
  bool operator==(const VectorIndexEntry&) const = default;
};

inline constexpr size_t kSnapshotFixedSize = 20;
inline constexpr size_t kSegmentEntrySize = 36;
inline constexpr size_t kFreeExtentSize = 12;
inline constexpr size_t kVectorEntrySize = 22;
// The trailer's length field and the commit number it holds.
inline constexpr size_t kTrailerLengthSize = 4;
inline constexpr size_t kCommitNumberSize = 8;
// Segment generations and commit numbers grow by one a commit, so no file
// reaches this bound; a count read at or past it is damage. Handles count
// their own commits on from the generation they read, and a count near the
// top of the range would wrap, making a handle's own commit look older than
// what it read.
inline constexpr uint64_t kCountLimit = uint64_t{1} << 63;

struct MetadataSnapshot {
  std::vector<SegmentEntry> segments;
  std::vector<VectorIndexEntry> vector_indexes;
  std::vector<FreeExtent> free_extents;
  std::vector<uint8_t> user_metadata;
  uint64_t next_block = 0;
  // 0 for a commit of an earlier version, which has no trailer.
  uint64_t commit = 0;

  // 24 + 36*S + 12*F + 22*V + U, plus 12 with a commit number: the length
  // to_bytes produces.
  uint64_t encoded_size() const;
  // The trailer is written only with a commit number.
  std::vector<uint8_t> to_bytes() const;
  // Fails (IndexCorrupted) when fewer than 20 bytes are given, the stated
  // counts need more bytes than given, or the user metadata's length is
  // missing or names more bytes than follow it. After the user metadata:
  // fewer than 4 bytes, or a trailer length of 0, give no commit number; a
  // trailer shorter than 8 or longer than the bytes left, or a commit number
  // at or past kCountLimit, is IndexCorrupted. Bytes after the trailer are
  // ignored.
  static Result<MetadataSnapshot> from_bytes(std::span<const uint8_t> bytes);

  bool operator==(const MetadataSnapshot&) const = default;
};

inline constexpr uint64_t kChainMarker = UINT64_MAX;
inline constexpr uint32_t kChainFormat = 1;
inline constexpr size_t kChainFixedSize = 32;
// Commit metadata is read whole at every open and refresh; beyond this size
// a commit is refused rather than making every open slow and memory-hungry.
inline constexpr uint64_t kMaxMetadataBytes = uint64_t{1} << 30;

struct MetadataChain {
  uint64_t payload_length = 0;
  uint64_t payload_checksum = 0;
  std::vector<FreeExtent> runs;

  // A whole zero-padded block. REQUIRES: the runs fit one block.
  std::vector<uint8_t> to_block() const;
  // std::nullopt when the block is a plain snapshot (no chain marker).
  // IndexCorrupted when a marked block is malformed.
  static Result<std::optional<MetadataChain>> from_block(std::span<const uint8_t> block);

  bool operator==(const MetadataChain&) const = default;
};

// How many of a root block's first bytes parsing it reads (from_block, then
// from_bytes when the block is no chain), told from `head`, the block's
// first bytes: parsing the first extent bytes alone then gives what parsing
// the whole block gives. kBlockSize when head is too short to tell or the
// parse reads (or, for a user-metadata length that does not fit, looks) past
// the block's end.
uint64_t root_block_extent(std::span<const uint8_t> head);

}  // namespace kest::storage
