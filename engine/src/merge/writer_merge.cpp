#include "merge/writer_merge.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "merge/segment_merge.h"
#include "segment/segment_header.h"
#include "segment/segment_reader.h"
#include "vector/vector_fields.h"
#include "vector/writer_graph/global_hnsw.h"
#include "writer/user_metadata.h"

namespace kest::merge {

Result<std::vector<merge_policy::SegmentInfo>> describe_segments(writer::IndexWriter& writer) {
  std::vector<merge_policy::SegmentInfo> infos;
  // A copy: reading a header prefix may reload the committed state.
  const std::vector<storage::SegmentEntry> entries = writer.storage().segments();
  infos.reserve(entries.size());
  for (const storage::SegmentEntry& entry : entries) {
    KEST_ASSIGN_OR_RETURN(uint32_t max_doc, writer.committed_doc_count(entry.id));
    uint64_t deleted = 0;
    if (const deletion::DocBitmap* bitmap = writer.deletions().deleted(entry.id)) {
      deleted = std::min<uint64_t>(bitmap->cardinality(), max_doc);
    }
    infos.push_back({entry.id, entry.byte_length, max_doc, static_cast<uint32_t>(deleted)});
  }
  return infos;
}

Result<void> execute_merge(writer::IndexWriter& writer, std::span<const SegmentId> ids,
                           size_t spool_bytes) {
  KEST_TRY(writer.refuse_stale_mapping());
  storage::SingleFileDirectory& storage = writer.storage();
  // Read from the file as each component merge needs them, never whole:
  // a merge of large segments would otherwise hold them all at once.
  const OpenSource open_source = [&storage, ids](size_t s) -> Result<segment::SegmentReader> {
    KEST_ASSIGN_OR_RETURN(std::shared_ptr<const storage::StoredBlob> blob,
                          storage.open_segment(ids[s]));
    KEST_ASSIGN_OR_RETURN(segment::SegmentReader reader,
                          segment::SegmentReader::open(std::move(blob)));
    KEST_TRY(reader.check_listed_as(ids[s]));
    return reader;
  };
  const SegmentId merged = writer.take_segment_id();
  // The fields persisted already and those of documents that left the
  // segment builder; not those of documents still buffered, which would
  // outlive a rollback of those documents. The sources' documents are all
  // committed, so their fields are among these.
  mapping::Mapping mapping = writer.mapping();
  mapping.truncate(std::min(mapping.field_count(), std::max(writer.flushed_field_count(),
                                                            writer.committed_field_count())));
  // The merged payloads pass through a buffer of fixed size into a scratch
  // file beside the index, so that a merge holds no more of its output than
  // that whatever the size of the segment it writes.
  KEST_ASSIGN_OR_RETURN(MergeOutput out,
                        merge_segments_from(merged, ids.size(), open_source, writer.deletions(),
                                            mapping, SegmentSpool(storage, spool_bytes)));
  deletion::DeletionMap deletions = writer.deletions();
  deletions.remove_segments(ids);
  KEST_ASSIGN_OR_RETURN(std::vector<uint8_t> metadata,
                        writer::encode_user_metadata(mapping, writer.analysis_json(), deletions));
  // The sources' vectors follow their documents; the resolvers before the
  // rewrite are kept to put back when the merge does not commit.
  KEST_TRY(writer.read_vector_fields_a_merge_rewrites());
  vector::GlobalHnsw& vectors = writer.vectors();
  // A damaged chain is never rewritten, so its owners cannot follow their
  // documents: they would name segments that are gone, where a search takes
  // them for vectors of deleted documents and the damage goes unseen.
  for (const vector::VectorFieldSpec& spec : vector::vector_fields_of(mapping)) {
    if (std::optional<KestError> damage = vectors.damage(spec.field)) return *std::move(damage);
  }
  const vector::GlobalHnsw::ResolverBackup resolvers = vectors.save_resolvers();
  // Told as document maps, in proportion to the merged documents: a field
  // the writer has not read keeps them for its chain without reading it.
  std::vector<vector::DocMap> maps;
  for (size_t i = 0; i < ids.size(); ++i) {
    vector::DocMap& map = maps.emplace_back();
    map.from = ids[i];
    map.to = merged;
    map.docs.resize(out.remap.source_doc_count(i), vector::kDroppedDoc);
    for (uint32_t d = 0; d < map.docs.size(); ++d) {
      if (const std::optional<DocAddress> to = out.remap.find(ids[i], d)) map.docs[d] = to->doc;
    }
  }
  // What a failed merge staged for the vector fields is withdrawn; the
  // restored fields are written again by the next commit.
  const auto undo_vectors = [&] {
    vectors.restore_resolvers(resolvers);
    storage.discard_staged_vector_indexes();
  };
  const std::span<const uint8_t> before = storage.user_metadata();
  std::vector<uint8_t> previous_metadata(before.begin(), before.end());
  bool segment_staged = false;
  // Takes back what the merge staged (not a durable commit).
  const auto undo_staged = [&] {
    undo_vectors();
    // Without the lock the container has withdrawn everything itself, and
    // restaging the old metadata would hide newer commits from the writer.
    if (segment_staged && storage.lock_state() >= storage::LockState::Reserved) {
      storage.discard_staged_segments(std::span(&merged, 1), ids);
      storage.set_user_metadata(std::move(previous_metadata));
    }
  };
  const uint64_t generation = storage.generation();
  Result<void> committed = ok();
  try {
    vectors.rewrite_after_merge(maps);
    if (Result<void> written = writer.write_vector_indexes(); !written) {
      undo_vectors();
      return written;
    }
    segment_staged = true;
    if (Result<void> written = out.payloads.write_segment(out.meta); !written) {
      undo_vectors();
      return written;
    }
    storage.remove_segments(ids);
    storage.set_user_metadata(std::move(metadata));
    committed = storage.commit();
  } catch (...) {
    // Memory that ran out part way: the vectors must not keep owners in a
    // segment that never committed.
    if (storage.generation() == generation) undo_staged();
    throw;
  }
  // As for the writer's commit: once the generation moved the commit is
  // durable, whatever was reported after that.
  if (!committed && storage.generation() == generation) {
    undo_staged();
    return committed;
  }
  writer.merge_committed(ids, merged, out.doc_count, mapping.field_count());
  return ok();
}

Result<void> merge_after_commit(writer::IndexWriter& writer) {
  KEST_ASSIGN_OR_RETURN(std::vector<merge_policy::SegmentInfo> infos, describe_segments(writer));
  const std::optional<std::vector<SegmentId>> ids = merge_policy::find_merge(kMergePolicy, infos);
  if (!ids) return ok();
  return execute_merge(writer, *ids);
}

Result<void> force_merge(writer::IndexWriter& writer, uint64_t max_segments) {
  for (;;) {
    const std::vector<storage::SegmentEntry>& segments = writer.storage().segments();
    if (segments.size() <= max_segments) return ok();
    const size_t take = static_cast<size_t>(
        std::min<uint64_t>(segments.size(), kMergePolicy.max_merge_at_once));
    if (take < 2) return ok();
    std::vector<SegmentId> ids;
    ids.reserve(take);
    for (size_t i = 0; i < take; ++i) ids.push_back(segments[i].id);
    KEST_TRY(execute_merge(writer, ids));
  }
}

}  // namespace kest::merge
