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

// A blob's trailing checksum, which tells it from any other blob; empty for
// one too short to have it.
std::vector<uint8_t> trailing_checksum(std::span<const uint8_t> blob) {
  if (blob.size() < vector::kVidxChecksumSize) return {};
  const std::span<const uint8_t> tail = blob.last(vector::kVidxChecksumSize);
  return std::vector<uint8_t>(tail.begin(), tail.end());
}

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
    if (!blob) continue;
    KEST_TRY(storage_->write_vector_index(field, *blob));
    std::erase_if(staged_vector_checksums_, [&](const auto& s) { return s.first == field; });
    staged_vector_checksums_.emplace_back(field, trailing_checksum(*blob));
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
  // Known without reading the file again, which another handle may write
  // as soon as this commit gave the lock back. A checksum staged for a blob
  // that did not commit can only make the next refresh read back in vain.
  std::vector<VectorBlobStamp> stamps;
  for (const storage::VectorIndexEntry& entry : storage_->committed().vector_indexes) {
    VectorBlobStamp stamp{entry, {}};
    const auto staged = std::find_if(staged_vector_checksums_.begin(),
                                     staged_vector_checksums_.end(),
                                     [&](const auto& s) { return s.first == entry.field; });
    const auto kept = std::find_if(vector_stamps_.begin(), vector_stamps_.end(),
                                   [&](const VectorBlobStamp& s) { return s.entry == entry; });
    if (staged != staged_vector_checksums_.end()) {
      stamp.checksum = staged->second;
    } else if (kept != vector_stamps_.end()) {
      stamp.checksum = kept->checksum;
    }
    stamps.push_back(std::move(stamp));
  }
  vector_stamps_ = std::move(stamps);
  staged_vector_checksums_.clear();
  vectors_->mark_clean();
}

bool IndexWriter::committed_vectors_unchanged() {
  const std::vector<storage::VectorIndexEntry>& committed = storage_->committed().vector_indexes;
  if (committed.size() != vector_stamps_.size()) return false;
  for (size_t i = 0; i < committed.size(); ++i) {
    const VectorBlobStamp& stamp = vector_stamps_[i];
    if (!(committed[i] == stamp.entry) || stamp.checksum.empty()) return false;
    Result<std::optional<std::vector<uint8_t>>> tail =
        storage_->read_vector_index_tail(stamp.entry.field, vector::kVidxChecksumSize);
    // The reload that follows reports what made the read fail.
    if (!tail || !*tail || **tail != stamp.checksum) return false;
  }
  return true;
}

Result<void> IndexWriter::load_committed_vectors(vector::GlobalHnsw& into,
                                                 std::vector<VectorBlobStamp>& stamps) {
  stamps.clear();
  // A damaged blob fails only the writes that would have to rewrite it.
  for (const storage::VectorIndexEntry& entry : storage_->committed().vector_indexes) {
    Result<std::optional<std::vector<uint8_t>>> blob = storage_->read_vector_index(entry.field);
    VectorBlobStamp stamp{entry, {}};
    if (blob && *blob) stamp.checksum = trailing_checksum(**blob);
    stamps.push_back(std::move(stamp));
    KEST_TRY(into.load_committed(entry.field, std::move(blob)));
  }
  std::vector<SegmentId> committed;
  for (const storage::SegmentEntry& s : storage_->segments()) committed.push_back(s.id);
  std::sort(committed.begin(), committed.end());
  // Marks the fields it changes to be written again by the next commit, which
  // so repairs a file whose tombstones fell behind its deletions.
  into.tombstone_orphans(committed, deletions_);
  return ok();
}

Result<void> IndexWriter::load_vector_indexes() {
  auto loaded = std::make_unique<vector::GlobalHnsw>(vector::vector_fields_of(mapping_));
  std::vector<VectorBlobStamp> stamps;
  KEST_TRY(load_committed_vectors(*loaded, stamps));
  vectors_ = std::move(loaded);
  vector_stamps_ = std::move(stamps);
  return ok();
}

Result<void> IndexWriter::reload_vector_indexes() {
  auto fresh = std::make_unique<vector::GlobalHnsw>(vector::vector_fields_of(mapping_));
  std::vector<VectorBlobStamp> stamps;
  KEST_TRY(load_committed_vectors(*fresh, stamps));
  // The load tombstoned the vectors of every document this writer's marks
  // delete, the committed ones and its own.
  for (vector::GlobalHnsw::PendingVector& p : vectors_->pending_vectors()) {
    KEST_TRY(fresh->store_vector(p.field, p.owner.segment, p.owner.doc, std::move(p.values)));
  }
  vectors_ = std::move(fresh);
  vectors_set_aside_ = false;
  ++vector_epoch_;
  // Blobs staged by a commit or merge that failed describe neither the
  // committed state nor this one.
  storage_->discard_staged_vector_indexes();
  staged_vector_checksums_.clear();
  // What was stored and marked again since the load stays to be written.
  vector_stamps_ = std::move(stamps);
  return ok();
}

Result<void> IndexWriter::refresh_vector_indexes() {
  if (!vectors_set_aside_ && committed_vectors_unchanged()) return ok();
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
