#include "merge_policy/merge_policy.h"

// Candidate merges are windows of consecutive segments in ascending size
// order (a stable sort, so equal sizes keep the container's order): every
// window of 2 to max_merge_at_once segments whose total fits
// max_merged_bytes. A window's score is its total size as a share of the cap
// minus its mean deleted share, so small windows and windows that reclaim
// deletions win; the lowest score is the best window, the first one found on
// a tie. An over-deleted segment that no fitting window touched cannot be
// reclaimed by a window at all, so rewriting it alone takes precedence: the
// one with the highest deleted share, the larger on a tie.

#include <algorithm>
#include <unordered_set>

namespace kest::merge_policy {

double deleted_share(const SegmentInfo& info) {
  if (info.max_doc == 0) return 0.0;
  return static_cast<double>(info.deleted) / static_cast<double>(info.max_doc);
}

namespace {

struct Window {
  size_t start = 0;
  size_t end = 0;  // exclusive
  double score = 0;
};

std::optional<SegmentId> single_rewrite(const MergePolicyConfig& config,
                                        std::span<const SegmentInfo* const> sorted,
                                        const std::unordered_set<SegmentId>& evaluated) {
  const SegmentInfo* best = nullptr;
  for (const SegmentInfo* info : sorted) {
    if (deleted_share(*info) <= config.deletes_ratio || evaluated.contains(info->id) ||
        info->size > config.max_merged_bytes) {
      continue;
    }
    if (best == nullptr || deleted_share(*info) >= deleted_share(*best)) best = info;
  }
  if (best == nullptr) return std::nullopt;
  return best->id;
}

}  // namespace

std::optional<std::vector<SegmentId>> find_merge(const MergePolicyConfig& config,
                                                 std::span<const SegmentInfo> infos) {
  const size_t n = infos.size();
  if (n == 0) return std::nullopt;
  const bool over_deleted = std::any_of(infos.begin(), infos.end(), [&](const SegmentInfo& i) {
    return deleted_share(i) > config.deletes_ratio;
  });
  if (n <= config.segments_per_tier && !over_deleted) return std::nullopt;

  std::vector<const SegmentInfo*> sorted;
  sorted.reserve(n);
  for (const SegmentInfo& info : infos) sorted.push_back(&info);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const SegmentInfo* a, const SegmentInfo* b) { return a->size < b->size; });

  const size_t widest = static_cast<size_t>(std::min<uint64_t>(n, config.max_merge_at_once));
  const double cap = static_cast<double>(config.max_merged_bytes);
  std::unordered_set<SegmentId> evaluated;
  std::optional<Window> best;
  for (size_t i = 0; i < n; ++i) {
    const size_t end = std::min(i + widest, n);
    if (end < i + 2) continue;
    // Saturating: a sum past the cap ends the widening at this start anyway.
    uint64_t total = sorted[i]->size;
    double deleted_sum = deleted_share(*sorted[i]);
    for (size_t j = i + 2; j <= end; ++j) {
      const SegmentInfo& added = *sorted[j - 1];
      total = added.size > UINT64_MAX - total ? UINT64_MAX : total + added.size;
      deleted_sum += deleted_share(added);
      if (total > config.max_merged_bytes) break;
      // The shorter windows at this start already put the others in.
      evaluated.insert(sorted[i]->id);
      evaluated.insert(added.id);
      const double mean_deleted = deleted_sum / static_cast<double>(j - i);
      const double score = static_cast<double>(total) / cap - mean_deleted;
      if (!best || score < best->score) best = Window{i, j, score};
    }
  }

  if (const std::optional<SegmentId> alone = single_rewrite(config, sorted, evaluated)) {
    return std::vector<SegmentId>{*alone};
  }
  if (!best) return std::nullopt;
  std::vector<SegmentId> ids;
  ids.reserve(best->end - best->start);
  for (size_t k = best->start; k < best->end; ++k) ids.push_back(sorted[k]->id);
  return ids;
}

}  // namespace kest::merge_policy
