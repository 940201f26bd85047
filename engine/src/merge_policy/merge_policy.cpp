#include "merge_policy/merge_policy.h"

// Segments form tiers by size: the smallest segment sets the lowest tier,
// and each tier above holds segments max_merge_at_once times as large. The
// index may hold segments_per_tier segments per tier it needs for its total
// size; only past that budget does it merge. The merge then takes a window
// of consecutive segments in ascending size order (a stable sort, so equal
// sizes keep the container's order) of 2 to max_merge_at_once segments whose
// total fits max_merged_bytes, and prefers similar sizes: a window scores
// its largest segment's share of its total (1/k for k equal segments), minus
// its mean deleted share, and the lowest score wins, the first found on a
// tie. Merging ten similar segments lifts their documents one tier, so a
// document is rewritten about once per tier, log(size) times in all;
// merging by size alone would pour every new segment into the same growing
// one.
//
// Deletions: an over-deleted segment starts a merge even within the budget,
// and then only windows that hold one count. An over-deleted segment that
// no fitting window touched cannot be reclaimed by a window at all, so
// rewriting it alone takes precedence: the one with the highest deleted
// share, the larger on a tie.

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

bool over_deleted(const MergePolicyConfig& config, const SegmentInfo& info) {
  return deleted_share(info) > config.deletes_ratio;
}

// Empty segments weigh one byte, so that size ratios stay defined.
double weight(const SegmentInfo& info) {
  return std::max(static_cast<double>(info.size), 1.0);
}

// How many segments the index may hold: segments_per_tier in each full tier
// from the smallest segment's size up, plus the whole segments' worth of
// bytes left over for the last tier. A segment over half the cap can only
// merge with smaller ones, so it counts as finished: allowed, and not part
// of the tiers.
uint64_t segment_budget(const MergePolicyConfig& config,
                        std::span<const SegmentInfo* const> sorted) {
  const double cap = static_cast<double>(config.max_merged_bytes);
  // A factor below 2 would never leave the lowest tier.
  const double growth = static_cast<double>(std::max<uint64_t>(config.max_merge_at_once, 2));
  const double per_tier = static_cast<double>(config.segments_per_tier);
  uint64_t budget = 0;
  double left = 0;
  double level = 0;
  for (const SegmentInfo* info : sorted) {
    if (static_cast<double>(info->size) > cap / 2) {
      ++budget;
      continue;
    }
    if (level == 0) level = weight(*info);
    left += weight(*info);
  }
  if (level == 0) return budget;
  for (;;) {
    const double at_level = left / level;
    if (at_level < per_tier || level >= cap) {
      // At most the number of segments in the tiers: every one weighs at
      // least the lowest level.
      return budget + static_cast<uint64_t>(at_level);
    }
    budget += config.segments_per_tier;
    left -= per_tier * level;
    level *= growth;
  }
}

std::optional<SegmentId> single_rewrite(const MergePolicyConfig& config,
                                        std::span<const SegmentInfo* const> sorted,
                                        const std::unordered_set<SegmentId>& evaluated) {
  const SegmentInfo* best = nullptr;
  for (const SegmentInfo* info : sorted) {
    if (!over_deleted(config, *info) || evaluated.contains(info->id) ||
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
  const bool any_over_deleted = std::any_of(
      infos.begin(), infos.end(), [&](const SegmentInfo& i) { return over_deleted(config, i); });
  if (n <= config.segments_per_tier && !any_over_deleted) return std::nullopt;

  std::vector<const SegmentInfo*> sorted;
  sorted.reserve(n);
  for (const SegmentInfo& info : infos) sorted.push_back(&info);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const SegmentInfo* a, const SegmentInfo* b) { return a->size < b->size; });
  const bool over_budget = n > segment_budget(config, sorted);
  if (!over_budget && !any_over_deleted) return std::nullopt;

  const size_t widest = static_cast<size_t>(std::min<uint64_t>(n, config.max_merge_at_once));
  std::unordered_set<SegmentId> evaluated;
  std::optional<Window> best;
  for (size_t i = 0; i < n; ++i) {
    const size_t end = std::min(i + widest, n);
    if (end < i + 2) continue;
    // Saturating: a sum past the cap ends the widening at this start anyway.
    uint64_t total = sorted[i]->size;
    double weight_sum = weight(*sorted[i]);
    double deleted_sum = deleted_share(*sorted[i]);
    bool reclaims = over_deleted(config, *sorted[i]);
    for (size_t j = i + 2; j <= end; ++j) {
      const SegmentInfo& added = *sorted[j - 1];
      total = added.size > UINT64_MAX - total ? UINT64_MAX : total + added.size;
      weight_sum += weight(added);
      deleted_sum += deleted_share(added);
      reclaims = reclaims || over_deleted(config, added);
      if (total > config.max_merged_bytes) break;
      // The shorter windows at this start already put the others in.
      evaluated.insert(sorted[i]->id);
      evaluated.insert(added.id);
      // Within the budget only deletions justify a merge.
      if (!over_budget && !reclaims) continue;
      // Ascending order: the window's last segment is its largest.
      const double skew = weight(added) / weight_sum;
      const double score = skew - deleted_sum / static_cast<double>(j - i);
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
