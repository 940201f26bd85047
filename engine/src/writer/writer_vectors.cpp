// The writer's vector seams: its index-wide vector index is checked, fed,
// linked, written, tombstoned, compacted and kept in step with other writers
// of the same file here.

#include <algorithm>
#include <string>

#include "vector/vector_fields.h"
#include "writer/index_writer.h"

namespace kest::writer {

namespace {

// A field is compacted once more than this share of its vectors belongs to
// deleted documents: the merge policy's deleted-documents ratio.
constexpr double kVectorCompactionRatio = 0.2;

}  // namespace

Result<void> IndexWriter::check_vectors(
    const field_value::DocumentFields& root,
    const std::vector<field_value::NestedChild>& children) const {
  const auto check = [&](const field_value::DocumentFields& fields) -> Result<void> {
    KEST_TRY(field_value::check_vector_dimensions(mapping_, fields));
    for (const field_value::FieldVector& v : fields.vectors) {
      Result<void> accepted = vectors_->check_vector(v.field, v.values);
      // A field whose committed blob is damaged refuses new vectors with
      // that damage, which is no fault of the document.
      if (!accepted && accepted.error().kind() == ErrorKind::InvalidValue) {
        return KestError::invalid_value("field '" + mapping_.field(v.field).name + "': " +
                                        accepted.error().message());
      }
      KEST_TRY(accepted);
    }
    return ok();
  };
  KEST_TRY(check(root));
  for (const field_value::NestedChild& child : children) KEST_TRY(check(child.fields));
  return ok();
}

Result<void> IndexWriter::store_vectors(SegmentId segment, uint32_t doc,
                                        const field_value::DocumentFields& fields) {
  for (const field_value::FieldVector& v : fields.vectors) {
    KEST_TRY(vectors_->store_vector(v.field, segment, doc, v.values));
  }
  return ok();
}

Result<void> IndexWriter::write_vector_indexes() {
  // A field unchanged since the last commit keeps its committed blob: a
  // commit without vector changes rewrites nothing.
  for (FieldId field : vectors_->dirty_field_ids()) {
    if (vectors_->len(field).value_or(0) == 0) continue;
    std::optional<std::vector<uint8_t>> blob = vectors_->field_to_bytes(field);
    if (blob) KEST_TRY(storage_->write_vector_index(field, *blob));
  }
  return ok();
}

Result<void> IndexWriter::link_and_store_vector_indexes() {
  for (FieldId field : vectors_->non_empty_field_ids()) vectors_->connect_pending(field);
  return write_vector_indexes();
}

void IndexWriter::mark_vectors_deleted(SegmentId segment, uint32_t start, uint32_t end) {
  // Only committed documents are deleted, and their vectors are linked. The
  // pending ones name the id this writer meant for its next segment, which
  // another writer may have committed since: deleting a document there must
  // leave them alone (they move to the id the segment gets when written).
  vectors_->mark_linked_deleted(segment, start, end);
}

void IndexWriter::note_vector_indexes() {
  vector_entries_ = storage_->committed().vector_indexes;
  vectors_->mark_clean();
}

Result<void> IndexWriter::load_committed_vectors(vector::GlobalHnsw& into) {
  // A damaged blob fails only the writes that would have to rewrite it.
  for (FieldId field : storage_->vector_index_fields()) {
    KEST_TRY(into.load_committed(field, storage_->read_vector_index(field)));
  }
  std::vector<SegmentId> committed;
  for (const storage::SegmentEntry& s : storage_->segments()) committed.push_back(s.id);
  std::sort(committed.begin(), committed.end());
  // Marks the fields it changes to be written again by the next commit.
  into.tombstone_orphans(committed);
  return ok();
}

Result<void> IndexWriter::load_vector_indexes() {
  auto loaded = std::make_unique<vector::GlobalHnsw>(vector::vector_fields_of(mapping_));
  KEST_TRY(load_committed_vectors(*loaded));
  vectors_ = std::move(loaded);
  vector_entries_ = storage_->committed().vector_indexes;
  return ok();
}

Result<void> IndexWriter::reload_vector_indexes() {
  auto fresh = std::make_unique<vector::GlobalHnsw>(vector::vector_fields_of(mapping_));
  KEST_TRY(load_committed_vectors(*fresh));
  for (vector::GlobalHnsw::PendingVector& p : vectors_->pending_vectors()) {
    KEST_TRY(fresh->store_vector(p.field, p.owner.segment, p.owner.doc, std::move(p.values)));
  }
  for (const auto& [segment, bitmap] : deletions_.entries()) {
    bitmap.for_each_until([&, segment = segment](uint32_t doc) {
      fresh->mark_linked_deleted(segment, doc, doc + 1);
      return true;
    });
  }
  vectors_ = std::move(fresh);
  vectors_set_aside_ = false;
  ++vector_epoch_;
  // Blobs staged by a commit or merge that failed describe neither the
  // committed state nor this one.
  storage_->discard_staged_vector_indexes();
  // What was stored and marked again since the load stays to be written.
  vector_entries_ = storage_->committed().vector_indexes;
  return ok();
}

Result<void> IndexWriter::refresh_vector_indexes() {
  if (!vectors_set_aside_ && storage_->committed().vector_indexes == vector_entries_) {
    return ok();
  }
  return reload_vector_indexes();
}

void IndexWriter::set_aside_uncommitted_vectors(const vector::GlobalHnsw::LinkedCounts& linked,
                                                std::span<const SegmentId> dropped) {
  vectors_ = vectors_->uncommitted_part(linked, dropped);
  vectors_set_aside_ = true;
  ++vector_epoch_;
}

Result<void> IndexWriter::compact_vectors_step() {
  std::vector<FieldId> due;
  for (FieldId field : vectors_->non_empty_field_ids()) {
    const uint64_t len = vectors_->len(field).value_or(0);
    const uint64_t deleted = vectors_->deleted_count(field).value_or(0);
    if (vector::should_compact(deleted, len, kVectorCompactionRatio)) due.push_back(field);
  }
  if (due.empty()) return ok();
  KEST_TRY(refuse_stale_mapping());
  bool compacted = false;
  for (FieldId field : due) {
    KEST_ASSIGN_OR_RETURN(bool done, vectors_->compact_field(field));
    compacted = compacted || done;
  }
  if (!compacted) return ok();
  KEST_TRY(write_vector_indexes());
  KEST_TRY(stage_user_metadata());
  const uint64_t generation = storage_->generation();
  Result<void> committed = storage_->commit();
  if (!committed && storage_->generation() == generation) return committed;
  metadata_staged_ = false;
  note_vector_indexes();
  return ok();
}

}  // namespace kest::writer
