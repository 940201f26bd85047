#pragma once

// What checksums cannot judge. A commit that passed every checksum may still
// contradict itself or what it names: a faulty or foreign writer, or a copy
// tool, can leave every part well-formed and the whole wrong. Taken on
// trust, such a commit answers silently wrong (documents counted twice,
// deleted documents back, an index without its mapping); each check here
// makes it IndexCorrupted instead, where the part it concerns is first read:
//
//   check_listing         when a commit's metadata is loaded (open, the
//                         reload before a commit, a reader refresh), by the
//                         single-file directory;
//   check_user_metadata   wherever an index reads its commit's user metadata
//                         (open, a reader refresh, a writer's check before
//                         it commits), through writer::committed_user_metadata;
//   check_listed_segment  when a committed segment is opened to be read,
//                         merged or counted.
//
// The decoders' own checks (a length past its bytes, a count past its
// limit, a deletion map listing a segment twice) stay with the formats they
// read.

#include <cstdint>
#include <optional>
#include <span>

#include "core/ids.h"
#include "core/result.h"
#include "storage/block_allocator.h"
#include "storage/metadata.h"

namespace kest::storage {

// The commit's lists, given the blocks its own metadata takes (its root
// block and chain): every run addressable; no segment id listed twice (its
// documents would count twice); no block named twice by the segments, the
// vector blobs and the metadata (two readings of the same bytes); segment
// generations below kCountLimit (handles count their commits on from them,
// and a count at the top of its range would wrap).
Result<void> check_listing(const MetadataSnapshot& snapshot,
                           std::span<const BlockRange> root_blocks);

// The user metadata of the commit an index file holds (`committed`), or of a
// file never committed. Every commit an index makes stores its mapping and
// deletions there, in every version; a file holds none only before its
// first commit (created, and the creating process gone before it
// committed). A commit without any would open the index without its
// mapping and its deletions.
Result<void> check_user_metadata(bool committed, std::span<const uint8_t> user_metadata);

// What a committed segment's own header says of it.
struct SegmentSelf {
  SegmentId id;
  uint32_t doc_count = 0;
  // The bytes of the payload that holds its documents' ids (the columnar
  // one), when the reader knows them.
  std::optional<uint64_t> id_payload_bytes;
};
// The segment against the entry that lists it as `listed`: its header names
// another id (its deletions and hits would be filed under the wrong one), or
// it has documents but no bytes for their ids.
Result<void> check_listed_segment(SegmentId listed, const SegmentSelf& self);

}  // namespace kest::storage
