/*
 * Builds an immutable reader snapshot of one commit and answers lookups on it. For each segment
 * entry in the view, build reuses the previous snapshot's reader when the entry and its deletions
 * are unchanged. Otherwise it derives a reader with a fresh live set, sharing the old reader's
 * loaded components when the entry matches. Scoring statistics carry over only under an equal
 * mapping. The segments, their statistics and the commit's vector views are then assembled into
 * one search store. find_id, block_of and source resolve addresses given as positions in the
 * snapshot's segment list.
 */
#include "index/reader_snapshot.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "core/bytes.h"
#include "segment/stored_source.h"
#include "vector/vector_fields.h"

namespace kest::index {
namespace {

// The segment's deletions as the live set sees them: an empty bitmap deletes
// nothing.
const deletion::DocBitmap* deletions_of(const deletion::DeletionMap& deletions, SegmentId id) {
  // Absent and empty bitmaps both become null, so null is the one form of "no deletions" that
  // same_deletions and LiveDocs::build see.
  const deletion::DocBitmap* bitmap = deletions.deleted(id);
  return bitmap != nullptr && !bitmap->empty() ? bitmap : nullptr;
}

bool same_deletions(const deletion::DocBitmap* now, const deletion::DocBitmap* before) {
  // Contents are compared, not pointers: the previous snapshot holds its own copy of the bitmap,
  // never the map's object, so a pointer test would always differ.
  if (now == nullptr || before == nullptr) return now == before;
  return *now == *before;
}

// A reader of the segment with the live set for these deletions. `base` is
// an earlier reader of the same segment (its loaded components are shared,
// not read again), or null to open the segment in the view, which reads its
// header only.
Result<std::shared_ptr<const segment::SegmentReader>> reader_with_deletions(
    storage::Storage& view, const storage::SegmentEntry& entry, const segment::SegmentReader* base,
    const deletion::DocBitmap* deleted) {
  std::optional<segment::SegmentReader> reader;
  if (base != nullptr) {
    reader.emplace(*base);
  } else {
    KEST_ASSIGN_OR_RETURN(std::shared_ptr<const storage::StoredBlob> blob,
                          view.open_segment(entry.id));
    KEST_ASSIGN_OR_RETURN(segment::SegmentReader opened,
                          segment::SegmentReader::open(std::move(blob)));
    // The blob's own segment must match the id its entry lists; a mismatch fails the whole build.
    KEST_TRY(opened.check_listed_as(entry.id));
    reader.emplace(std::move(opened));
  }
  // Only segments with nested paths pass their level-0 documents, so the live set can account for
  // roots; flat segments pass none.
  std::optional<std::span<const uint64_t>> roots;
  if (const auto& nested = reader->nested_paths()) roots = nested->level_docs(0);
  std::optional<deletion::LiveDocs> live =
      deletion::LiveDocs::build(reader->doc_count(), deleted, roots);
  reader->set_live_docs(live ? std::make_shared<const deletion::LiveDocs>(std::move(*live))
                             : nullptr);
  return std::make_shared<const segment::SegmentReader>(std::move(*reader));
}

// The commit's vector fields, their chains opened but not read: a knn query
// reads a field's chain when it first needs it. Null when the mapping has no
// vector field.
Result<std::shared_ptr<const vector::VectorViews>> vector_views(
    storage::Storage& view, const mapping::Mapping* mapping,
    std::span<const SnapshotSegment> segments, std::shared_ptr<vector::VectorCache> cache) {
  // Null views go on to set_vectors as they are; a store without vector fields gets no chains.
  if (mapping == nullptr) return nullptr;
  std::vector<vector::VectorFieldSpec> fields = vector::vector_fields_of(*mapping);
  if (fields.empty()) return nullptr;
  std::vector<vector::VectorViews::Chain> chains;
  for (const vector::VectorFieldSpec& spec : fields) {
    vector::VectorViews::Chain chain{spec.field, {}};
    for (const storage::VectorIndexEntry& entry : view.vector_chain(spec.field)) {
      KEST_ASSIGN_OR_RETURN(std::shared_ptr<const storage::StoredBlob> blob,
                            view.open_vector_blob(entry));
      chain.blobs.push_back(std::move(blob));
    }
    chains.push_back(std::move(chain));
  }
  // Owners are sorted by segment id, whatever the commit's segment order, so lookups by id can
  // rely on that order.
  vector::SnapshotOwners owners;
  for (const SnapshotSegment& s : segments) {
    owners.segments.push_back({s.id(), s.doc_count(), s.deleted});
  }
  std::sort(owners.segments.begin(), owners.segments.end(),
            [](const auto& a, const auto& b) { return a.id < b.id; });
  return std::make_shared<const vector::VectorViews>(std::move(fields), std::move(chains),
                                                     std::move(owners), std::move(cache),
                                                     view.generation());
}

}  // namespace

Result<std::shared_ptr<const ReaderSnapshot>> ReaderSnapshot::build(
    storage::Storage& view, const deletion::DeletionMap& deletions,
    std::shared_ptr<const mapping::Mapping> mapping,
    std::shared_ptr<const analysis::AnalyzerRegistry> analyzers, const ReaderSnapshot* previous,
    std::shared_ptr<vector::VectorCache> vector_cache) {
  // Previous segments are indexed by id for the per-entry lookup below.
  std::unordered_map<SegmentId, const SnapshotSegment*> before;
  if (previous != nullptr) {
    for (const SnapshotSegment& s : previous->segments_) before.emplace(s.id(), &s);
  }

  // Statistics depend on the segment and the mapping only.
  const bool same_mapping = previous != nullptr &&
                            (previous->mapping_ == mapping ||
                             (previous->mapping_ && mapping && *previous->mapping_ == *mapping));
  std::shared_ptr<ReaderSnapshot> out(new ReaderSnapshot());
  out->segments_.reserve(view.segments().size());
  for (const storage::SegmentEntry& entry : view.segments()) {
    const deletion::DocBitmap* deleted = deletions_of(deletions, entry.id);
    auto it = before.find(entry.id);
    // Reuse needs the whole entry to be equal, not just the id: an entry with the same id but
    // other contents is opened afresh, with no base.
    const SnapshotSegment* old =
        it != before.end() && it->second->entry == entry ? it->second : nullptr;

    SnapshotSegment segment{entry, nullptr, nullptr, nullptr};
    // Same entry and same deletions: reader and bitmap are shared and nothing is read. Same entry
    // with changed deletions goes to the else branch with the old reader as base, so only the live
    // set is rebuilt.
    if (old != nullptr && same_deletions(deleted, old->deleted.get())) {
      segment.reader = old->reader;
      segment.deleted = old->deleted;
    } else {
      KEST_ASSIGN_OR_RETURN(segment.reader,
                            reader_with_deletions(view, entry, old ? old->reader.get() : nullptr,
                                                  deleted));
      // The bitmap is copied, so the snapshot keeps its deletions even as the deletion map changes
      // later.
      if (deleted != nullptr) {
        segment.deleted = std::make_shared<const deletion::DocBitmap>(*deleted);
      }
    }
    // Statistics are shared only for an unchanged entry under an equal mapping. Otherwise they are
    // rebuilt for this mapping, from the old statistics when the entry is unchanged.
    segment.stats = old != nullptr && same_mapping
                        ? old->stats
                        : std::make_shared<const scoring::SegmentShares>(
                              old != nullptr ? old->stats.get() : nullptr, mapping.get());
    out->segments_.push_back(std::move(segment));
  }

  // Both lists follow segments_ order, so entry i of each describes the same segment.
  std::vector<search::StoreSegment> store_segments;
  std::vector<std::shared_ptr<const scoring::SegmentShares>> stats;
  store_segments.reserve(out->segments_.size());
  stats.reserve(out->segments_.size());
  for (const SnapshotSegment& s : out->segments_) {
    store_segments.push_back(search::StoreSegment{s.id(), s.doc_count(), s.reader});
    stats.push_back(s.stats);
  }
  KEST_ASSIGN_OR_RETURN(std::shared_ptr<const vector::VectorViews> vectors,
                        vector_views(view, mapping.get(), out->segments_, std::move(vector_cache)));
  auto store = std::make_shared<search::SegmentStore>(std::move(store_segments), mapping, analyzers,
                                                      std::move(stats));
  store->set_vectors(std::move(vectors));
  out->store_ = std::move(store);
  out->mapping_ = std::move(mapping);
  out->analyzers_ = std::move(analyzers);
  return std::shared_ptr<const ReaderSnapshot>(std::move(out));
}

uint64_t ReaderSnapshot::live_count() const noexcept {
  uint64_t total = 0;
  for (const SnapshotSegment& s : segments_) total += s.live_count();
  return total;
}

Result<std::optional<DocAddress>> ReaderSnapshot::find_id(std::string_view id) const {
  // Segments are searched in commit order and the first live posting wins, so when several live
  // documents share an id, the earliest one in that order is returned.
  for (size_t i = 0; i < segments_.size(); ++i) {
    const segment::SegmentReader& reader = *segments_[i].reader;
    const segment::FieldMeta* field = reader.find_field(mapping::kIdField);
    // A segment without an _id field cannot hold the id and is skipped.
    if (field == nullptr) continue;
    KEST_ASSIGN_OR_RETURN(std::optional<segment::PostingsCursor> cursor,
                          reader.postings(field->id, id));
    if (!cursor) continue;
    while (true) {
      KEST_ASSIGN_OR_RETURN(bool more, cursor->next());
      if (!more) break;
      // The address holds i, a position in segments_, not a segment id; it is only meaningful for
      // this snapshot.
      if (segments_[i].is_live(cursor->doc())) return std::optional(DocAddress{i, cursor->doc()});
    }
  }
  return std::optional<DocAddress>();
}

DocBlock ReaderSnapshot::block_of(DocAddress address) const {
  const SnapshotSegment& s = segments_.at(address.segment);
  // A document inside a nested block yields the whole block, children included. Otherwise the
  // range is the document alone: doc 7 gives 7 to 8.
  if (const auto& nested = s.reader->nested_paths(); nested && address.doc < nested->doc_count()) {
    if (std::optional<segment::DocRange> block = nested->block_of(address.doc)) {
      return DocBlock{s.id(), block->start, block->end};
    }
  }
  return DocBlock{s.id(), address.doc, address.doc + 1};
}

Result<std::optional<json::Value>> ReaderSnapshot::source(DocAddress address) const {
  // An out-of-range segment position answers none instead of an error.
  if (address.segment >= segments_.size()) return std::optional<json::Value>();
  return segment::stored_source(*segments_[address.segment].reader, address.doc);
}

}  // namespace kest::index
