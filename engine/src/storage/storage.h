#pragma once

// How the writer and the reader reach an index's persistent state: immutable
// segment byte strings named by SegmentId, a chain of vector-index blobs per
// dense vector field, and an opaque user-metadata blob, all made visible
// together by a commit. Writes are staged until commit; reads see committed
// state only.
//
// A Storage object is owned alone and used by one thread at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/ids.h"
#include "core/result.h"
#include "storage/duration.h"
#include "storage/metadata.h"
#include "storage/stored_blob.h"

namespace kest::storage {

class Storage {
 public:
  Storage() = default;
  virtual ~Storage() = default;
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  // Stores the bytes now and lists the segment at the next commit. Takes the
  // cross-process write lock when this handle does not hold it (WriterLocked
  // after the write timeout). Empty bytes: InvalidQuery "cannot write empty
  // segment". The id is not checked against other segments.
  virtual Result<void> write_segment(SegmentId id, std::span<const uint8_t> bytes) = 0;
  // The committed segment's bytes. IndexNotFound "segment <id>" when the
  // committed state does not list it (pending segments are not visible).
  virtual Result<std::vector<uint8_t>> read_segment(SegmentId id) = 0;
  // At most max_length leading bytes of the committed segment.
  virtual Result<std::vector<uint8_t>> read_segment_prefix(SegmentId id,
                                                           uint64_t max_length) = 0;
  // The committed segment, to be read by range later; nothing is read yet.
  // Its blocks stay pinned while the blob lives. IndexNotFound as
  // read_segment; IndexCorrupted for an entry whose length does not fit its
  // blocks.
  virtual Result<std::shared_ptr<const StoredBlob>> open_segment(SegmentId id) = 0;
  // Makes everything staged durable and visible at once; does nothing when
  // nothing is staged. On failure the committed state (in the file and in
  // memory) is what it was, and everything staged stays staged for a retry;
  // except when another process still has the file open at the write
  // timeout (Io "another process has the index open: ..."): then everything
  // staged is withdrawn and the write lock given back.
  virtual Result<void> commit() = 0;
  // Takes the write lock (waiting up to the write timeout) and reloads the
  // committed state, unless the lock is already held.
  virtual Result<void> refresh_committed() = 0;
  // Gives up the write lock. Staged segment and vector-index writes are
  // dropped with it: once the lock is gone another writer may reuse their
  // blocks, so they can no longer be committed.
  virtual Result<void> release_write() = 0;
  virtual const std::vector<SegmentEntry>& segments() const = 0;
  virtual uint64_t generation() const = 0;
  // Replaces the user metadata at once (user_metadata returns it before any
  // commit) and stages it for the next commit.
  virtual void set_user_metadata(std::vector<uint8_t> bytes) = 0;
  virtual std::span<const uint8_t> user_metadata() const = 0;
  // Staged; ids naming no segment are ignored at commit.
  virtual void remove_segments(std::span<const SegmentId> ids) = 0;
  // Withdraws staged segment writes and removals of these ids, for a
  // multi-step change (a merge) whose commit failed and which must not be
  // committed by a later, unrelated commit. The withdrawn writes' blocks are
  // reclaimed by later commits, as after release_write.
  virtual void discard_staged_segments(std::span<const SegmentId> writes,
                                       std::span<const SegmentId> removals) = 0;
  // Like write_segment, for a blob of the field's vector-index chain: the
  // commit keeps the first `keep` blobs of the field's committed chain and
  // lays `bytes` after them (keep 0 replaces the chain; keep equal to the
  // chain's length extends it). A later write for the same field before the
  // commit replaces this one. InvalidQuery "cannot write empty vector index"
  // for empty bytes, and for a keep past the committed chain.
  virtual Result<void> write_vector_chain(FieldId field, uint32_t keep,
                                          std::span<const uint8_t> bytes) = 0;
  // The field's committed chain of vector-index blobs, in order.
  virtual std::vector<VectorIndexEntry> vector_chain(FieldId field) const = 0;
  // One blob of a committed chain, opened to be read later (pinned for as
  // long as it is held).
  virtual Result<std::shared_ptr<const StoredBlob>> open_vector_blob(
      const VectorIndexEntry& entry) = 0;
  virtual std::vector<FieldId> vector_index_fields() const = 0;
  virtual void set_write_timeout(Duration timeout) = 0;
};

}  // namespace kest::storage
