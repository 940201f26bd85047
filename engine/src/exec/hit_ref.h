#pragma once

// What one executed search hands back: the page of hit references, best
// first, and the total.

#include <cstdint>
#include <optional>
#include <vector>

#include "core/ids.h"
#include "core/json.h"
#include "exec/sort_value.h"

namespace kest::exec {

struct HitRef {
  SegmentId segment;
  DocId doc = 0;
  float score = 0.0f;
  // Present only when the hits were sorted by fields.
  std::optional<std::vector<SortValue>> sort_values;
  // Present only when the hits were collapsed.
  std::optional<json::Value> collapse_key;

  bool operator==(const HitRef&) const = default;
};

struct ScoringResults {
  std::vector<HitRef> hits;
  // The matching live documents as the search counted them.
  uint64_t total = 0;
  // The count may be below the number of matches: a scorer was told a
  // minimum competitive score, or a bulk scorer ran with a full collector,
  // either of which may skip documents without counting them.
  bool lower_bound = false;
};

}  // namespace kest::exec
