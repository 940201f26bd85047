#pragma once

// Running merges against an index writer: the merge step that follows each
// commit (the merge policy picks at most one merge), forced merges, and one
// merge from reading its sources to committing its result.
//
// A merge changes the writer and the container only when its own container
// commit succeeds. It reads the writer's deletions and builds the deletion
// map without the sources on a copy; if anything fails, the staged segment,
// the staged removals and the staged user metadata are withdrawn again, so
// no later commit can make half of it durable, and the writer is as it was
// (except for the segment id the merge used up).

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/ids.h"
#include "core/result.h"
#include "merge/segment_spool.h"
#include "merge_policy/merge_policy.h"
#include "writer/index_writer.h"

namespace kest::merge {

// The settings every writer merges with; they are not persisted.
inline constexpr merge_policy::MergePolicyConfig kMergePolicy{};

// The committed segments as the merge policy sees them, in container order:
// size in the file, document count, deleted documents. The errors of reading
// a segment's header prefix.
Result<std::vector<merge_policy::SegmentInfo>> describe_segments(writer::IndexWriter& writer);

// Merges the committed segments `ids` (in that order) into one new segment
// and commits. The errors of the stale-mapping check (InvalidValue,
// WriterLocked), of reading and opening the sources, of the merge itself, of
// the merged header's check, of writing and of the container commit.
// The merge holds about `spool_bytes` of its output beyond what the
// component merge at work holds (SegmentSpool); the rest waits in scratch
// runs of the file, which are free again once the merged segment is
// written or given up.
Result<void> execute_merge(writer::IndexWriter& writer, std::span<const SegmentId> ids,
                           size_t spool_bytes = kSpoolBufferBytes);

// The merge step of a commit: asks the policy for at most one merge and runs
// it. Install it with IndexWriter::set_merge_step.
Result<void> merge_after_commit(writer::IndexWriter& writer);

// Merges the first segments in container order, at most max_merge_at_once
// at a time, until at most `max_segments` remain (one merge at least two
// segments: with max_segments 0 a single segment stays). Buffered documents
// are not flushed. The first failing merge ends it with its error; the
// merges before it stay committed.
Result<void> force_merge(writer::IndexWriter& writer, uint64_t max_segments);

}  // namespace kest::merge
