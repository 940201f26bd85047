#include "store/doc_store_merge.h"

// Documents reach the writer in merged order: sources in merge order, each in
// ascending old number, so entry d of the merged store is merged document d.
// A copied block keeps its documents' offsets and lengths; only their block
// numbers move by the number of blocks written before the copy.

#include <algorithm>
#include <optional>
#include <string>

#include "store/doc_store.h"

namespace kest::store::merge {
namespace {

std::string doc_name(SegmentId segment, DocId doc) {
  return "segment " + segment.display() + " doc " + std::to_string(doc);
}

KestError no_source(SegmentId segment, DocId doc) {
  return KestError::corrupted(doc_name(segment, doc) + ": no stored source for a live doc");
}

// A store the read would refuse is refused here with the same checks, named
// by segment: a table that does not tile its blocks (its copied entries, or
// the bytes re-added through them, would carry an entry a byte off into the
// merged segment, where nothing but a parse could tell it from a stored
// source), or a count that is not its segment's. Checked after the
// entries' own bounds, whose messages say more.
Result<void> check_whole(SegmentId segment, const DocStoreReader& in, size_t segment_docs) {
  const auto named = [segment](const KestError& e) {
    return KestError::corrupted("segment " + segment.display() + " " + e.message());
  };
  if (Result<void> tiled = in.verify_tiling(); !tiled) return named(tiled.error());
  if (Result<void> counted = in.check_doc_count(static_cast<uint32_t>(segment_docs)); !counted) {
    return named(counted.error());
  }
  return ok();
}

// A document re-added through the reader, which checks it as every read
// does; its errors name the segment, as the merge's own do.
Result<bool> re_add(SegmentId segment, const DocStoreReader& in, DocId d, DocStoreWriter& out) {
  Result<bool> found = in.with_doc(d, out);
  if (!found && found.error().kind() == ErrorKind::IndexCorrupted) {
    return KestError::corrupted("segment " + segment.display() + " " + found.error().message());
  }
  return found;
}

}  // namespace

Result<void> DocStoreMerge::spill_if_full() {
  if (!sink_ || out_.held_bytes() <= spill_bytes_) return ok();
  return out_.spill(sink_);
}

Result<void> DocStoreMerge::add_survivors(SegmentId segment, const DocStoreReader& in,
                                          std::span<const std::optional<DocId>> map) {
  for (size_t d = 0; d < map.size(); ++d) {
    if (!map[d]) continue;
    KEST_ASSIGN_OR_RETURN(bool found, re_add(segment, in, static_cast<DocId>(d), out_));
    if (!found) return no_source(segment, static_cast<DocId>(d));
    KEST_TRY(spill_if_full());
  }
  return ok();
}

Result<void> DocStoreMerge::add_whole(SegmentId segment, const DocStoreReader& in,
                                      std::span<const std::optional<DocId>> map) {
  DocStoreWriter& out = out_;
  const uint32_t blocks = in.block_count();
  const auto outside = [segment](uint32_t b) {
    return KestError::corrupted("segment " + segment.display() + " doc store block " +
                                std::to_string(b) + " lies outside the store");
  };
  // A last block below the block size would stay short for good if copied;
  // re-adding its documents lets them share a block with what follows.
  uint32_t copied = blocks;
  if (blocks > 0) {
    const std::optional<BlockEntry> last = in.block_entry(blocks - 1);
    if (!last) return outside(blocks - 1);
    if (last->raw_length < kBlockSize) copied = blocks - 1;
  }
  uint32_t base = 0;
  std::vector<uint32_t> raw_lengths;
  raw_lengths.reserve(copied);
  for (uint32_t b = 0; b < copied; ++b) {
    const std::optional<RawBlock> raw = in.raw_block(b);
    if (!raw) return outside(b);
    const uint32_t number = out.append_compressed_block(raw->stored, raw->raw_length);
    if (b == 0) base = number;
    raw_lengths.push_back(raw->raw_length);
    KEST_TRY(spill_if_full());
  }
  // Before the entries are read by the map: the count check again, early.
  if (in.doc_count() > map.size()) return check_whole(segment, in, map.size());
  for (DocId d = 0; d < map.size(); ++d) {
    const std::optional<DocEntry> e = in.doc_entry(d);
    if (!e) return no_source(segment, d);
    if (e->block >= blocks) {
      return KestError::corrupted(doc_name(segment, d) + " points at doc store block " +
                                  std::to_string(e->block) + " of " + std::to_string(blocks));
    }
    if (e->block < copied) {
      // Checked now: once copied, the entry would point into another store.
      if (uint64_t{e->offset} + e->length > raw_lengths[e->block]) {
        return KestError::corrupted(doc_name(segment, d) +
                                    " reaches past the end of doc store block " +
                                    std::to_string(e->block));
      }
      out.push_entry(base + e->block, e->offset, e->length);
      continue;
    }
    KEST_ASSIGN_OR_RETURN(bool found, re_add(segment, in, d, out));
    if (!found) return no_source(segment, d);
    KEST_TRY(spill_if_full());
  }
  return ok();
}

Result<void> DocStoreMerge::add(const MergeSource& source,
                                std::span<const std::optional<DocId>> map) {
  KEST_ASSIGN_OR_RETURN(DocStoreReader in, DocStoreReader::open(source.component));
  const bool deletions =
      std::any_of(map.begin(), map.end(), [](const std::optional<DocId>& d) { return !d; });
  KEST_TRY(deletions ? add_survivors(source.segment, in, map)
                     : add_whole(source.segment, in, map));
  return check_whole(source.segment, in, map.size());
}

Result<std::vector<uint8_t>> DocStoreMerge::finish(uint32_t merged_doc_count) && {
  if (out_.doc_count() != merged_doc_count) {
    return KestError::corrupted("per-component merge copied " + std::to_string(out_.doc_count()) +
                                " stored sources but " + std::to_string(merged_doc_count) +
                                " source docs are live");
  }
  if (sink_) return std::move(out_).finish_tables(sink_);
  return std::move(out_).finish();
}

Result<std::vector<uint8_t>> merge_doc_stores(std::span<const MergeSource> sources,
                                              std::span<const DocMap> doc_maps,
                                              uint32_t merged_doc_count) {
  const size_t n = std::min(sources.size(), doc_maps.size());
  DocStoreMerge merge;
  for (size_t s = 0; s < n; ++s) KEST_TRY(merge.add(sources[s], doc_maps[s]));
  return std::move(merge).finish(merged_doc_count);
}

}  // namespace kest::store::merge
