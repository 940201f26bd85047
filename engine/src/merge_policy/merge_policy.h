#pragma once

// The merge policy: after each commit it looks at the committed segments and
// proposes at most one merge. It merges runs of similarly sized segments
// once there are more segments than the tiers of the index's size hold, so
// that every document is rewritten a logarithmic number of times as the
// index grows, and rewrites a segment alone when many of its documents are
// deleted. A pure function of its settings and the segment descriptions.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/ids.h"

namespace kest::merge_policy {

struct MergePolicyConfig {
  // Largest number of segments in one merge, and the size ratio between one
  // tier of segments and the next.
  uint64_t max_merge_at_once = 10;
  // Segments one tier may hold; with at most this many segments in all,
  // merge only when one is over-deleted.
  uint64_t segments_per_tier = 10;
  // Largest total size of one merge, and largest segment rewritten alone.
  uint64_t max_merged_bytes = uint64_t{5} << 30;
  // A segment whose deleted share exceeds this is over-deleted; the writer's
  // vector compaction uses the same threshold.
  double deletes_ratio = 0.2;
};

// One committed segment as the policy sees it.
struct SegmentInfo {
  SegmentId id;
  uint64_t size = 0;      // bytes in the container
  uint32_t max_doc = 0;   // documents, live and deleted
  uint32_t deleted = 0;   // documents marked deleted
};

// deleted / max_doc, and 0 for a segment without documents.
double deleted_share(const SegmentInfo& info);

// The ids of the segments to merge, in merge order (at least one), or none.
// Cannot fail.
std::optional<std::vector<SegmentId>> find_merge(const MergePolicyConfig& config,
                                                 std::span<const SegmentInfo> infos);

}  // namespace kest::merge_policy
