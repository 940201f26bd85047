/*
 * Judges a loaded commit's metadata and a listed segment's header on points that checksums cannot,
 * returning KestError::corrupted with a message naming the item at fault, else ok(). check_listing
 * runs in three passes: bounds, then segment ids and generations, then overlap of every run the
 * commit uses, its own root blocks included. The other two functions test one rule each.
 */
#include "storage/commit_checks.h"

#include <algorithm>
#include <string>
#include <vector>

#include "storage/header.h"

namespace kest::storage {

// Sorting the runs costs far less than the root block's checksum.
Result<void> check_listing(const MetadataSnapshot& s, std::span<const BlockRange> root_blocks) {
  // `fine` is combined with &&, so one unaddressable entry of any list makes the whole listing
  // fail; all lists are checked before any range is built from them below.
  bool fine = s.next_block <= kMaxBlocks;
  for (const auto& e : s.segments) fine = fine && addressable(e.start_block, e.block_count);
  for (const auto& e : s.vector_indexes) fine = fine && addressable(e.start_block, e.block_count);
  for (const auto& e : s.free_extents) fine = fine && addressable(e.start_block, e.block_count);
  if (!fine) return KestError::corrupted("metadata names blocks beyond the addressable range");
  std::vector<SegmentId> ids;
  ids.reserve(s.segments.size());
  for (const SegmentEntry& e : s.segments) {
    if (e.generation >= kCountLimit) {
      return KestError::corrupted("segment " + e.id.display() + " has generation " +
                                  std::to_string(e.generation) + ", out of range");
    }
    ids.push_back(e.id);
  }
  std::sort(ids.begin(), ids.end());
  // Sorting places equal ids side by side, so adjacent_find finds any duplicate. For example, {3,
  // 7, 3} sorts to {3, 3, 7}, and segment 3 is reported.
  if (auto twice = std::adjacent_find(ids.begin(), ids.end()); twice != ids.end()) {
    return KestError::corrupted("commit metadata lists segment " + twice->display() + " twice");
  }
  std::vector<BlockRange> runs(root_blocks.begin(), root_blocks.end());
  for (const auto& e : s.segments) runs.push_back(range_of(e.start_block, e.block_count));
  for (const auto& e : s.vector_indexes) runs.push_back(range_of(e.start_block, e.block_count));
  // A zero-count run holds no block, but its start could fall inside another run and be reported
  // as an overlap.
  std::erase_if(runs, [](const BlockRange& r) { return r.start == r.end; });
  std::sort(runs.begin(), runs.end(),
            [](const BlockRange& a, const BlockRange& b) { return a.start < b.start; });
  // Sorted by start, any overlapping pair implies an overlapping neighbour pair, so one pass over
  // neighbours is enough. For example, [0,4) and [2,6) are reported as "blocks 2 to 3", since the
  // lower end is min(6,4) - 1 = 3.
  for (size_t i = 1; i < runs.size(); ++i) {
    if (runs[i].start < runs[i - 1].end) {
      return KestError::corrupted("commit metadata names blocks " + std::to_string(runs[i].start) +
                                  " to " +
                                  std::to_string(std::min(runs[i].end, runs[i - 1].end) - 1) +
                                  " twice");
    }
  }
  return ok();
}

Result<void> check_user_metadata(bool committed, std::span<const uint8_t> user_metadata) {
  if (committed && user_metadata.empty()) {
    return KestError::corrupted(
        "commit metadata holds no user metadata: the index's mapping and deletions are missing");
  }
  return ok();
}

Result<void> check_listed_segment(SegmentId listed, const SegmentSelf& self) {
  if (self.id != listed) {
    return KestError::corrupted("segment listed as " + listed.display() + " has id " +
                                self.id.display() + " in its header");
  }
  // A segment with no documents may lack the id payload. An unknown size (nullopt) never equals 0,
  // so only a known zero fails.
  if (self.doc_count > 0 && self.id_payload_bytes == uint64_t{0}) {
    return KestError::corrupted("segment " + listed.display() + " has " +
                                std::to_string(self.doc_count) +
                                " documents but no columnar payload for their ids");
  }
  return ok();
}

}  // namespace kest::storage
