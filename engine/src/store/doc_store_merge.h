#pragma once

// Merging the document stores of several segments into the store of one
// merged segment. The stored sources are never parsed: a source without
// deleted documents hands over its compressed blocks unchanged (only its last,
// partly filled block is re-added document by document, so that it can fill
// up with what follows); a source with deletions re-adds its surviving
// documents one by one.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/ids.h"
#include "core/result.h"
#include "store/doc_store.h"

namespace kest::store::merge {

// Per document of a source segment: its number in the merged segment, or
// none when it does not survive.
using DocMap = std::vector<std::optional<DocId>>;

// One source segment as the merge reads it.
struct MergeSource {
  SegmentId segment;
  std::span<const uint8_t> component;  // the document-store component
};

// The document-store component of the merged segment.
//
// `doc_maps[s]` has one entry per document of source s: its merged number, or
// none when it does not survive. REQUIRES: surviving documents are
// numbered densely from 0, in source order and rising within a source, and
// merged_doc_count is their number. Only the first min(sources, maps)
// sources are read.
//
// IndexCorrupted: "segment {} doc {}: no stored source for a live doc";
// "segment {} doc store block {} lies outside the store"; "segment {} doc {}
// points at doc store block {} of {}"; a store holding more documents than
// its segment, or a document reaching past the block it names; the reader's
// errors for the documents it decompresses; then the checks every read
// makes, named by segment: for a document table that does not tile its
// blocks (DocStoreReader::verify_tiling), "segment {} doc {} does not start
// where the doc before it ends in the doc store" or "segment {} doc store
// blocks hold bytes past its last doc", and for a count that is not the
// segment's (DocStoreReader::check_doc_count), "segment {} document store
// holds {} docs but the segment has {}"; and "per-component merge copied {}
// stored sources but {} source docs are live".
Result<std::vector<uint8_t>> merge_doc_stores(std::span<const MergeSource> sources,
                                              std::span<const DocMap> doc_maps,
                                              uint32_t merged_doc_count);

// The same merge a source at a time, so that a source's store need be in
// memory only while it is added: add each source with its map, in merge
// order, then finish once. The errors above, each from the call that meets
// it (the count check from finish).
class DocStoreMerge {
 public:
  // Holding the merged store whole until finish.
  DocStoreMerge() = default;
  // Handing its blocks to `sink` in order whenever more than `spill_bytes`
  // of them are held: finish then gives only the bytes that go before them
  // (DocStoreWriter::finish_tables). The sink's errors pass up.
  DocStoreMerge(DocStoreWriter::BlockSink sink, size_t spill_bytes)
      : sink_(std::move(sink)), spill_bytes_(spill_bytes) {}

  Result<void> add(const MergeSource& source, std::span<const std::optional<DocId>> doc_map);
  Result<std::vector<uint8_t>> finish(uint32_t merged_doc_count) &&;

 private:
  // Spills once enough is held; nothing without a sink.
  Result<void> spill_if_full();
  Result<void> add_survivors(SegmentId segment, const DocStoreReader& in,
                             std::span<const std::optional<DocId>> map);
  Result<void> add_whole(SegmentId segment, const DocStoreReader& in,
                         std::span<const std::optional<DocId>> map);

  DocStoreWriter out_;
  DocStoreWriter::BlockSink sink_;
  size_t spill_bytes_ = 0;
};

}  // namespace kest::store::merge
