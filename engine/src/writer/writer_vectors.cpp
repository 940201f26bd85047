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
      // that damage when they are buffered (load_vector_fields_of): it is no
      // fault of the document, which a refusal here would name.
      if (!accepted && vectors_->damage(v.field)) continue;
      if (!accepted && accepted.error().kind() == ErrorKind::InvalidValue) {
        return KestError::invalid_value("field '" +
                                        json::quoted_text(mapping_.field(v.field).name) + "': " +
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

Result<void> IndexWriter::load_vector_fields_of(const PreparedDocument& prepared) {
  const auto load = [&](const field_value::DocumentFields& fields) -> Result<void> {
    for (const field_value::FieldVector& v : fields.vectors) {
      KEST_TRY(load_vector_field(v.field));
      // A field whose committed chain is damaged refuses new vectors with
      // that damage, before the document is buffered.
      if (std::optional<KestError> damage = vectors_->damage(v.field)) return *damage;
    }
    return ok();
  };
  KEST_TRY(load(prepared.root));
  for (const field_value::NestedChild& child : prepared.children) KEST_TRY(load(child.fields));
  return ok();
}

Result<void> IndexWriter::store_vectors(SegmentId segment, uint32_t doc,
                                        const field_value::DocumentFields& fields) {
  for (const field_value::FieldVector& v : fields.vectors) {
    KEST_TRY(vectors_->store_vector(v.field, segment, doc, v.values));
  }
  return ok();
}

std::unique_ptr<vector::GlobalHnsw> IndexWriter::deferred_vector_index() const {
  auto out = std::make_unique<vector::GlobalHnsw>(vector::vector_fields_of(mapping_));
  for (FieldId field : storage_->vector_index_fields()) out->defer_load(field);
  return out;
}

void IndexWriter::stamp_fields_without_chain() {
  // Such a field is as committed only while the file has no chain for it:
  // a chain another writer commits for it must be read back before this
  // writer writes the field, or its write replaces that chain.
  for (const vector::VectorFieldSpec& spec : vector::vector_fields_of(mapping_)) {
    if (!vectors_->needs_load(spec.field)) vector_stamps_.try_emplace(spec.field);
  }
}

Result<void> IndexWriter::load_vector_field(FieldId field) {
  if (!vectors_->needs_load(field)) return ok();
  // Under the write lock, as every write ends up: the chain this writer
  // last saw may have been replaced since, and its blocks reused.
  KEST_TRY(storage_->refresh_committed());
  const std::vector<storage::VectorIndexEntry> chain = storage_->vector_chain(field);
  VectorChainStamp stamp{chain, std::nullopt};
  KEST_ASSIGN_OR_RETURN(const bool taken, load_cached_vector_field(field, chain, stamp));
  if (taken) return ok();
  Result<std::vector<std::vector<uint8_t>>> blobs = std::vector<std::vector<uint8_t>>();
  for (const storage::VectorIndexEntry& entry : chain) {
    Result<std::vector<uint8_t>> blob = storage_->read_vector_blob(entry);
    if (!blob) {
      blobs = std::move(blob).error();
      break;
    }
    blobs->push_back(std::move(blob).value());
  }
  if (blobs && !blobs->empty()) stamp.last_checksum = vector::trailing_checksum(blobs->back());
  KEST_ASSIGN_OR_RETURN(const vector::SnapshotOwners owners, committed_owners());
  // A damaged chain fails only the writes that would have to extend it.
  KEST_ASSIGN_OR_RETURN(std::shared_ptr<const vector::LoadedField> state,
                        vectors_->load_chain(field, std::move(blobs), &owners));
  // The state read is the snapshots' of this commit too: a knn after this
  // write reads nothing again.
  if (vector_cache_ && state) vector_cache_->keep(field, std::move(state), storage_->generation());
  vector_stamps_[field] = std::move(stamp);
  std::vector<SegmentId> committed;
  for (const storage::SegmentEntry& s : storage_->segments()) committed.push_back(s.id);
  std::sort(committed.begin(), committed.end());
  // Deletions leave a field that is not read alone: its vectors of deleted
  // documents are tombstoned here, and the next commit stores that.
  vectors_->tombstone_orphans(committed, deletions_);
  return ok();
}

Result<vector::SnapshotOwners> IndexWriter::committed_owners() {
  vector::SnapshotOwners owners;
  for (const storage::SegmentEntry& s : storage_->segments()) {
    KEST_ASSIGN_OR_RETURN(const uint32_t docs, committed_doc_count(s.id));
    const deletion::DocBitmap* deleted = deletions_.deleted(s.id);
    // Not owned: the writer's deletions outlive the answer's use.
    owners.segments.push_back(
        {s.id, docs, std::shared_ptr<const deletion::DocBitmap>(std::shared_ptr<void>(), deleted)});
  }
  std::sort(owners.segments.begin(), owners.segments.end(),
            [](const auto& a, const auto& b) { return a.id < b.id; });
  return owners;
}

Result<void> IndexWriter::read_vector_fields_a_merge_rewrites() {
  for (FieldId field : storage_->vector_index_fields()) {
    if (!vectors_->needs_load(field)) continue;
    const std::vector<storage::VectorIndexEntry> chain = storage_->vector_chain(field);
    bool extendable = !chain.empty() && chain.size() < vector::kMaxChainLength;
    // Only a chain's base tells its form; one of the previous form followed
    // by deltas is damage, which the field's first read reports.
    if (extendable && chain.size() == 1) {
      Result<std::vector<uint8_t>> head =
          storage_->read_vector_blob_prefix(chain[0], vector::kBaseHeadBytes);
      const std::optional<uint8_t> version =
          head ? vector::base_version(*head) : std::optional<uint8_t>();
      extendable = version && vector::base_takes_deltas(*version);
    }
    // Now, while the documents' segments are all committed: loading
    // tombstones the vectors whose owner is not, and the merged segment is
    // not yet.
    if (!extendable) KEST_TRY(load_vector_field(field));
  }
  return ok();
}

Result<bool> IndexWriter::load_cached_vector_field(
    FieldId field, const std::vector<storage::VectorIndexEntry>& chain, VectorChainStamp& stamp) {
  if (!vector_cache_ || chain.empty()) return false;
  // The last blob's checksum stands for the chain, as for the snapshots.
  Result<std::optional<std::vector<uint8_t>>> tail =
      storage_->read_vector_index_tail(field, vector::kVidxChecksumSize);
  if (!tail || !*tail || (*tail)->size() != vector::kVidxChecksumSize) return false;
  const std::shared_ptr<const vector::LoadedField> state =
      vector_cache_->find(field, vector::trailing_checksum(**tail));
  if (!state || state->at.seq + 1 != chain.size()) return false;
  KEST_ASSIGN_OR_RETURN(const vector::SnapshotOwners owners, committed_owners());
  // Owners past their segments: the chain is read, and its read keeps the
  // damage as the field's.
  if (!state->check_owners(vector::chain_label(field, mapping_.field(field).name), owners)) {
    return false;
  }
  vectors_->load_state(field, *state);
  stamp.last_checksum = state->at.checksum;
  vector_stamps_[field] = std::move(stamp);
  // The vectors no live document owns, found through the state's owners by
  // segment (in proportion to the deletions, not to the field), are
  // tombstoned as tombstone_orphans does after a read of the chain.
  uint64_t blocked_count = 0;
  const std::shared_ptr<const deletion::DocBitmap> blocked = state->blocked(owners, blocked_count);
  if (blocked && blocked != state->tombstones) {
    std::vector<uint32_t> orphans;
    blocked->for_each_until([&](uint32_t o) {
      if (!state->tombstones->contains(o)) orphans.push_back(o);
      return true;
    });
    vectors_->add_tombstones(field, orphans);
  }
  return true;
}

Result<void> IndexWriter::read_vector_fields() {
  for (const vector::VectorFieldSpec& spec : vector::vector_fields_of(mapping_)) {
    KEST_TRY(load_vector_field(spec.field));
  }
  return ok();
}

Result<vector::CommittedChain> IndexWriter::committed_chain(FieldId field) {
  vector::CommittedChain out;
  const std::vector<storage::VectorIndexEntry> chain = storage_->vector_chain(field);
  out.length = static_cast<uint32_t>(chain.size());
  for (size_t i = 0; i < chain.size(); ++i) {
    (i == 0 ? out.base_bytes : out.delta_bytes) += chain[i].byte_length;
  }
  if (chain.empty()) return out;
  // A last delta with room left in its blocks is read back, to be extended.
  if (chain.size() >= 2 && chain.back().byte_length < storage::kBlockSize / 2) {
    KEST_ASSIGN_OR_RETURN(std::vector<uint8_t> last, storage_->read_vector_blob(chain.back()));
    out.last_checksum = vector::trailing_checksum(last);
    out.last_delta = std::move(last);
    return out;
  }
  const auto stamp = vector_stamps_.find(field);
  if (stamp != vector_stamps_.end() && stamp->second.chain == chain &&
      stamp->second.last_checksum) {
    out.last_checksum = *stamp->second.last_checksum;
    return out;
  }
  KEST_ASSIGN_OR_RETURN(std::optional<std::vector<uint8_t>> tail,
                        storage_->read_vector_index_tail(field, vector::kVidxChecksumSize));
  if (tail && tail->size() == vector::kVidxChecksumSize) {
    out.last_checksum = vector::trailing_checksum(*tail);
  }
  return out;
}

Result<void> IndexWriter::write_vector_indexes() {
  vectors_->clear_staged();
  // A field unchanged since the last commit keeps its committed chain: a
  // commit without vector changes reads and rewrites nothing.
  for (FieldId field : vectors_->dirty_field_ids()) {
    KEST_ASSIGN_OR_RETURN(vector::CommittedChain chain, committed_chain(field));
    // A field not read is written only by merges, which read it first when
    // its chain could not take their delta.
    std::optional<vector::ChainWrite> write = vectors_->field_write(field, chain);
    if (!write) continue;
    KEST_TRY(storage_->write_vector_chain(field, write->keep, write->bytes));
    staged_vector_checksums_[field] = vector::trailing_checksum(write->bytes);
  }
  return ok();
}

Result<void> IndexWriter::link_and_store_vector_indexes() {
  for (FieldId field : vectors_->non_empty_field_ids()) {
    // The commit's state is then made from the graph linked: the state
    // before it would only make the linking copy every page it shares.
    if (vector_cache_ && vectors_->links_widely(field)) vector_cache_->let_go(field);
    vectors_->connect_pending(field);
  }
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
  std::map<FieldId, VectorChainStamp> stamps;
  for (auto& [field, stamp] : vector_stamps_) {
    VectorChainStamp now{storage_->vector_chain(field), std::nullopt};
    if (const auto staged = staged_vector_checksums_.find(field);
        staged != staged_vector_checksums_.end()) {
      now.last_checksum = staged->second;
    } else if (now.chain == stamp.chain) {
      now.last_checksum = stamp.last_checksum;
    }
    stamps.emplace(field, std::move(now));
  }
  // A field written before it was ever read (its merges only) stays unread;
  // every other field has its stamp.
  vector_stamps_ = std::move(stamps);
  staged_vector_checksums_.clear();
  if (vector_cache_) vectors_->publish(*vector_cache_, storage_->generation());
  vectors_->mark_clean();
}

bool IndexWriter::committed_vectors_unchanged() {
  for (const auto& [field, stamp] : vector_stamps_) {
    if (storage_->vector_chain(field) != stamp.chain) return false;
    if (stamp.chain.empty()) continue;
    if (!stamp.last_checksum) return false;
    Result<std::optional<std::vector<uint8_t>>> tail =
        storage_->read_vector_index_tail(field, vector::kVidxChecksumSize);
    // The reload that follows reports what made the read fail.
    if (!tail || !*tail || (*tail)->size() != vector::kVidxChecksumSize ||
        vector::trailing_checksum(**tail) != *stamp.last_checksum) {
      return false;
    }
  }
  return true;
}

Result<void> IndexWriter::load_vector_indexes() {
  vectors_ = deferred_vector_index();
  vector_stamps_.clear();
  stamp_fields_without_chain();
  return ok();
}

Result<void> IndexWriter::reload_vector_indexes() {
  std::vector<vector::GlobalHnsw::PendingVector> pending = vectors_->pending_vectors();
  vectors_ = deferred_vector_index();
  vector_stamps_.clear();
  stamp_fields_without_chain();
  vectors_set_aside_ = false;
  ++vector_epoch_;
  // Blobs staged by a commit or merge that failed describe neither the
  // committed state nor this one.
  storage_->discard_staged_vector_indexes();
  staged_vector_checksums_.clear();
  // The load tombstones the vectors of every document this writer's marks
  // delete, the committed ones and its own; what was stored again since
  // stays to be written.
  for (vector::GlobalHnsw::PendingVector& p : pending) {
    KEST_TRY(load_vector_field(p.field));
    KEST_TRY(vectors_->store_vector(p.field, p.owner.segment, p.owner.doc, std::move(p.values)));
  }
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
