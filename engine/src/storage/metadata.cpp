/*
 * Encodes and decodes the commit metadata blocks. MetadataSnapshot::to_bytes and from_bytes are
 * inverses: a fixed part holds next_block and three counts, the three entry arrays follow, then
 * the length-prefixed user metadata, then a commit-number trailer written only for a nonzero
 * commit. root_block_extent works out from the first bytes of a root block how much of it holds
 * data, telling a chain block from a snapshot by its marker. MetadataChain writes a zero-padded
 * block of its own format and reads one back.
 */
#include "storage/metadata.h"

#include <string>

#include "core/bytes.h"
#include "storage/header.h"

// Layouts are described in metadata.h; the single-file directory reads and
// writes the blocks.

namespace kest::storage {

namespace {

// The commit number from the bytes after the user metadata; 0 when they
// hold no trailer.
Result<uint64_t> read_trailer(std::span<const uint8_t> rest) {
  // A remainder too short for the length field reads as commit 0, as in a snapshot encoded with
  // commit 0. A zero length, such as a block's zero padding gives, reads as commit 0 too.
  if (rest.size() < kTrailerLengthSize) return uint64_t{0};
  const uint32_t length = load_le32(rest.data());
  if (length == 0) return uint64_t{0};
  // A length longer than the commit number is accepted, but only the eight bytes after the length
  // field are read.
  if (length < kCommitNumberSize) {
    return KestError::corrupted("commit metadata trailer of " + std::to_string(length) +
                                " bytes has no room for the commit number");
  }
  // The length is compared with what follows its own field, so a damaged length cannot send the
  // load past the buffer.
  if (length > rest.size() - kTrailerLengthSize) {
    return KestError::corrupted("commit metadata trailer of " + std::to_string(length) +
                                " bytes does not fit the " +
                                std::to_string(rest.size() - kTrailerLengthSize) +
                                " bytes after the user metadata");
  }
  const uint64_t commit = load_le64(rest.data() + kTrailerLengthSize);
  if (commit >= kCountLimit) {
    return KestError::corrupted("commit number " + std::to_string(commit) + " out of range");
  }
  return commit;
}

}  // namespace

uint64_t MetadataSnapshot::encoded_size() const {
  // The trailer counts only for a nonzero commit, as to_bytes writes it only then. The 4 is the
  // user metadata's u32 length field.
  const uint64_t trailer = commit != 0 ? kTrailerLengthSize + kCommitNumberSize : 0;
  return kSnapshotFixedSize + 4 + kSegmentEntrySize * segments.size() +
         kFreeExtentSize * free_extents.size() + kVectorEntrySize * vector_indexes.size() +
         user_metadata.size() + trailer;
}

std::vector<uint8_t> MetadataSnapshot::to_bytes() const {
  // Each count and the user metadata length are written as u32, so the casts below must not cut
  // them.
  KEST_CHECK(segments.size() <= UINT32_MAX && free_extents.size() <= UINT32_MAX &&
             vector_indexes.size() <= UINT32_MAX && user_metadata.size() <= UINT32_MAX);
  // The writer is sized from encoded_size, so the fields written here must match its terms one for
  // one.
  ByteWriter out(static_cast<size_t>(encoded_size()));
  out.u64_le(next_block);
  out.u32_le(static_cast<uint32_t>(segments.size()));
  out.u32_le(static_cast<uint32_t>(free_extents.size()));
  out.u32_le(static_cast<uint32_t>(vector_indexes.size()));
  for (const SegmentEntry& s : segments) {
    out.u64_le(s.id.value);
    out.u64_le(s.start_block);
    out.u32_le(s.block_count);
    out.u64_le(s.generation);
    out.u64_le(s.byte_length);
  }
  for (const FreeExtent& f : free_extents) {
    out.u64_le(f.start_block);
    out.u32_le(f.block_count);
  }
  for (const VectorIndexEntry& v : vector_indexes) {
    out.u16_le(v.field.value);
    out.u64_le(v.start_block);
    out.u32_le(v.block_count);
    out.u64_le(v.byte_length);
  }
  out.u32_le(static_cast<uint32_t>(user_metadata.size()));
  out.bytes(user_metadata);
  // Commit 0 writes no trailer, which read_trailer reads back as 0, so the number survives a round
  // trip either way.
  if (commit != 0) {
    out.u32_le(kCommitNumberSize);
    out.u64_le(commit);
  }
  return out.take();
}

Result<MetadataSnapshot> MetadataSnapshot::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() < kSnapshotFixedSize) {
    return KestError::corrupted("metadata block too small for header");
  }
  MetadataSnapshot snap;
  const uint8_t* p = bytes.data();
  snap.next_block = load_le64(p);
  const uint32_t s = load_le32(p + 8);
  const uint32_t f = load_le32(p + 12);
  const uint32_t v = load_le32(p + 16);
  // Each count is below 2^32, so the sum cannot overflow 64 bits.
  const uint64_t need = kSnapshotFixedSize + kSegmentEntrySize * uint64_t{s} +
                        kFreeExtentSize * uint64_t{f} + kVectorEntrySize * uint64_t{v};
  // All three arrays are bounds-checked together before any load, so the loops below need no
  // checks. For example, counts 2, 1 and 0 need the fixed part, two segment entries and one free
  // extent.
  if (need > bytes.size()) {
    return KestError::corrupted("metadata block truncated: need " + std::to_string(need) +
                                " bytes, got " + std::to_string(bytes.size()));
  }
  p += kSnapshotFixedSize;
  snap.segments.resize(s);
  for (SegmentEntry& e : snap.segments) {
    e.id = SegmentId(load_le64(p));
    e.start_block = load_le64(p + 8);
    e.block_count = load_le32(p + 16);
    e.generation = load_le64(p + 20);
    e.byte_length = load_le64(p + 28);
    p += kSegmentEntrySize;
  }
  snap.free_extents.resize(f);
  for (FreeExtent& e : snap.free_extents) {
    e.start_block = load_le64(p);
    e.block_count = load_le32(p + 8);
    p += kFreeExtentSize;
  }
  snap.vector_indexes.resize(v);
  for (VectorIndexEntry& e : snap.vector_indexes) {
    e.field = FieldId(load_le16(p));
    e.start_block = load_le64(p + 2);
    e.block_count = load_le32(p + 10);
    e.byte_length = load_le64(p + 14);
    p += kVectorEntrySize;
  }
  // Every writer writes the user metadata's length and the bytes it names,
  // which hold the index's mapping and deletions: a length that does not
  // fit is damage, never "no user metadata".
  const uint64_t rest = bytes.size() - need;
  if (rest < 4) {
    return KestError::corrupted("commit metadata ends before its user metadata's length");
  }
  const uint32_t u = load_le32(p);
  // rest is at least 4 here, so rest - 4 cannot wrap.
  if (u > rest - 4) {
    return KestError::corrupted("commit metadata's user metadata of " + std::to_string(u) +
                                " bytes does not fit the " + std::to_string(rest - 4) +
                                " bytes after its length");
  }
  snap.user_metadata.assign(p + 4, p + 4 + u);
  // Whatever follows the user metadata goes to read_trailer, and any bytes past the trailer are
  // ignored.
  KEST_ASSIGN_OR_RETURN(snap.commit, read_trailer(bytes.subspan(need + 4 + u)));
  return snap;
}

uint64_t root_block_extent(std::span<const uint8_t> head) {
  // A head too short for the chain's fixed part cannot be classified, so the whole block is asked
  // for.
  if (head.size() < kChainFixedSize) return kBlockSize;
  const uint8_t* p = head.data();
  uint64_t extent = 0;
  if (load_le64(p) == kChainMarker) {
    // The run count sits at byte 28, after the 8-byte marker, 4-byte format, 8-byte payload length
    // and 8-byte checksum.
    extent = kChainFixedSize + kFreeExtentSize * uint64_t{load_le32(p + 28)};
  } else {
    const uint64_t need = kSnapshotFixedSize + kSegmentEntrySize * uint64_t{load_le32(p + 8)} +
                          kFreeExtentSize * uint64_t{load_le32(p + 12)} +
                          kVectorEntrySize * uint64_t{load_le32(p + 16)};
    // The user metadata's length and the bytes it names, then the
    // trailer's length and the bytes it names: each must lie in the head
    // for the head's parse to keep them as the block's does.
    if (need + 4 > head.size()) return kBlockSize;
    const uint64_t user_end = need + 4 + load_le32(p + need);
    // When the head ends before the trailer's length field, the extent stops just past that field.
    // Reading that far includes the field.
    if (user_end + kTrailerLengthSize > head.size()) {
      return std::min<uint64_t>(user_end + kTrailerLengthSize, kBlockSize);
    }
    // A zero trailer length, as with commit 0, still counts its length field, so the extent covers
    // what read_trailer looks at.
    extent = user_end + kTrailerLengthSize + load_le32(p + user_end);
  }
  // The cap keeps a damaged count or length from asking for more than one block.
  return std::min<uint64_t>(extent, kBlockSize);
}

std::vector<uint8_t> MetadataChain::to_block() const {
  // The runs and the fixed part must fit one block, which also keeps the count within the u32 it
  // is written as.
  KEST_CHECK(kChainFixedSize + kFreeExtentSize * runs.size() <= kBlockSize);
  ByteWriter out(kBlockSize);
  out.u64_le(kChainMarker);
  out.u32_le(kChainFormat);
  out.u64_le(payload_length);
  out.u64_le(payload_checksum);
  out.u32_le(static_cast<uint32_t>(runs.size()));
  for (const FreeExtent& r : runs) {
    out.u64_le(r.start_block);
    out.u32_le(r.block_count);
  }
  // The rest of the block is zero-filled, so the written chain always fills exactly kBlockSize
  // bytes.
  out.data().resize(kBlockSize, 0);
  return out.take();
}

Result<std::optional<MetadataChain>> MetadataChain::from_block(std::span<const uint8_t> block) {
  // A missing marker means the block is not a chain: the result is none, not an error.
  if (block.size() < 8 || load_le64(block.data()) != kChainMarker) {
    return std::optional<MetadataChain>();
  }
  ByteReader in(block.subspan(8), "metadata chain");
  KEST_ASSIGN_OR_RETURN(uint32_t format, in.u32_le());
  if (format != kChainFormat) {
    return KestError::corrupted("unknown metadata chain format " + std::to_string(format));
  }
  MetadataChain chain;
  KEST_ASSIGN_OR_RETURN(chain.payload_length, in.u64_le());
  KEST_ASSIGN_OR_RETURN(chain.payload_checksum, in.u64_le());
  KEST_ASSIGN_OR_RETURN(uint32_t count, in.u32_le());
  // The count is checked against the remaining bytes before the vector is sized, so a damaged
  // count cannot ask for a huge allocation.
  if (uint64_t{count} * kFreeExtentSize > in.remaining()) {
    return in.truncated(uint64_t{count} * kFreeExtentSize);
  }
  chain.runs.resize(count);
  for (FreeExtent& r : chain.runs) {
    KEST_ASSIGN_OR_RETURN(r.start_block, in.u64_le());
    KEST_ASSIGN_OR_RETURN(r.block_count, in.u32_le());
  }
  return std::optional<MetadataChain>(std::move(chain));
}

}  // namespace kest::storage
