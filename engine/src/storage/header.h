#pragma once

// The index file's fixed 4096-byte header and the addressing of the blocks
// that follow it.
//
// Layout (little-endian, packed):
//   0   4     magic "KEST"
//   4   4     00 00 00 01 (compared with the magic as one 8-byte value)
//   8   4     u32 format version (8)
//   12  4     u32 block size (262144)
//   16  8+8   root A: u64 metadata block (all ones: empty slot), u64 XXH3-64 of it
//   32  8+8   root B: same convention
//   48  1     active root: 0 = A, 1 = B
//   49  3535  zeros, not checked on reading
//   3584 64   the copy: a second, checksummed copy of bytes 0..48, in the
//             header's last 512-byte sector:
//               0   49  bytes 0..48, as above
//               49  7   zeros
//               56  8   u64 XXH3-64 of the copy's bytes 0..55
//   3648 448  zeros, not checked on reading
//
// Every commit rewrites the whole header, first sector and copy alike. The
// copy lets a reader tell damage to the first sector from a commit: one
// flipped bit there (the active byte above all) named an older commit
// without a word, and a first sector read back damaged hid commits that
// were intact. Readers that predate the copy never look at it (they check
// nothing past byte 48), and their commits write zeros over it, which a
// reader takes as no copy: the first sector alone then says which commit
// is current, as it always did.
//
// After the header the file is a sequence of 262144-byte blocks; block k
// starts at 4096 + k * 262144.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/result.h"

namespace kest::storage {

inline constexpr uint64_t kHeaderSize = 4096;
inline constexpr uint32_t kBlockShift = 18;
inline constexpr uint32_t kBlockSize = uint32_t{1} << kBlockShift;
inline constexpr uint32_t kFormatVersion = 8;
inline constexpr std::array<uint8_t, 8> kMagic = {'K', 'E', 'S', 'T', 0, 0, 0, 1};
// A root slot's block number with every bit set marks the slot empty.
inline constexpr uint64_t kEmptySlot = UINT64_MAX;
// Block numbers at or above this cannot be addressed: their byte offsets
// would not fit in a signed 64-bit file offset. Anything larger read from a
// file is damage.
inline constexpr uint64_t kMaxBlocks = uint64_t{1} << 44;
// Whether a run of `count` blocks from `start` lies below kMaxBlocks.
inline bool addressable(uint64_t start, uint64_t count) {
  return start <= kMaxBlocks && count <= kMaxBlocks - start;
}
// Where the copy lies: in its own 512-byte sector, the one farthest from the
// first, so that a sector torn or damaged in a write keeps the other whole.
inline constexpr size_t kHeaderCopyOffset = 3584;
// The bytes of the first sector that the copy repeats.
inline constexpr size_t kHeaderFieldsSize = 49;
inline constexpr size_t kHeaderCopyChecksumOffset = 56;
inline constexpr size_t kHeaderCopySize = 64;

// A root slot: the metadata block of one commit and its checksum.
struct RootPointer {
  uint64_t block = 0;
  uint64_t checksum = 0;
  bool operator==(const RootPointer&) const = default;
};

struct FileHeader {
  uint32_t version = kFormatVersion;
  uint32_t block_size = kBlockSize;
  std::optional<RootPointer> root_a;
  std::optional<RootPointer> root_b;
  uint8_t active = 0;  // 0 names root A, 1 root B

  std::optional<RootPointer>& root(uint8_t slot) { return slot == 0 ? root_a : root_b; }
  const std::optional<RootPointer>& root(uint8_t slot) const { return slot == 0 ? root_a : root_b; }

  // The first sector's fields. Checks, in order: magic (also when fewer
  // bytes are given than it has), length, version (newer, then older), block
  // size, active byte; each failure is IndexCorrupted. Root block numbers
  // are not checked against the file here.
  static Result<FileHeader> from_bytes(std::span<const uint8_t> bytes);
  // The copy's fields: none when fewer than kHeaderSize bytes are given or
  // the copy's checksum does not match (no copy, as in a file an earlier
  // version wrote last, or a damaged one). A copy that matches its checksum
  // is checked as from_bytes checks the first sector, with its errors.
  static Result<std::optional<FileHeader>> copy_from_bytes(std::span<const uint8_t> bytes);
  // Exactly kHeaderSize bytes: the first sector and the copy.
  std::vector<uint8_t> to_bytes() const;

  bool operator==(const FileHeader&) const = default;
};

// File offset of a block. REQUIRES: block < kMaxBlocks.
inline uint64_t block_offset(uint64_t block) { return (block << kBlockShift) + kHeaderSize; }

// Blocks needed for a blob of this many bytes.
inline uint64_t blocks_for(uint64_t length) { return (length + kBlockSize - 1) / kBlockSize; }

namespace header {
// XXH3-64 with seed 0.
uint64_t xxh3_checksum(std::span<const uint8_t> bytes);
// What tells one header as written from another: XXH3-64 of all its bytes.
// Every commit and every repair writes a header unlike the one before it.
inline uint64_t fingerprint(std::span<const uint8_t> bytes) { return xxh3_checksum(bytes); }
}  // namespace header

}  // namespace kest::storage
