/*
 * Creates and drains the per-ordinal rows of SubAggRows. ensure_row gives each new row either a
 * run of span-width cells at the end of the shared cell array, while the cell budget lasts, or a
 * sparse map. take reads a dense run back by its stored offset.
 */
#include "agg/bucket/sub_agg_rows.h"

#include <cstdint>

#include "core/check.h"

namespace kest::agg::bucket {

SubAggRows::SubAggRows(std::optional<KeySpan> span) : span_(span) {
  if (span_) {
    KEST_CHECK(span_->width >= 1 && span_->width <= kMaxDenseCounts);
    // Guarantees base + width - 1 fits in i64, which take relies on; base INT64_MAX - 3 passes
    // with width 4 and fails with width 5.
    KEST_CHECK(span_->base <= INT64_MAX - static_cast<int64_t>(span_->width - 1));
  }
}

void SubAggRows::ensure_row(uint32_t ordinal) {
  // Widening before adding 1 keeps ordinal UINT32_MAX from wrapping to 0.
  if (rows_.size() <= ordinal) rows_.resize(size_t{ordinal} + 1);
  Row& row = rows_[ordinal];
  if (!std::holds_alternative<std::monostate>(row)) return;
  // Subtracting from the budget rather than adding to cells_used_ cannot overflow, since
  // cells_used_ never exceeds kSubAggRowCells.
  if (span_ && span_->width <= kSubAggRowCells - cells_used_) {
    row = static_cast<uint64_t>(cells_.size());
    cells_.resize(cells_.size() + static_cast<size_t>(span_->width), 0);
    cells_used_ += span_->width;
  } else {
    row = IntCountMap{};
  }
}

std::vector<KeyCount> SubAggRows::take(uint32_t ordinal) {
  if (ordinal >= rows_.size()) return {};
  Row row = std::move(rows_[ordinal]);
  // Resetting to monostate lets a later ensure_row make a fresh row; the old dense cells stay
  // allocated and unused.
  rows_[ordinal] = std::monostate{};
  if (auto* map = std::get_if<IntCountMap>(&row)) return map->into_pairs();
  std::vector<KeyCount> out;
  if (const auto* offset = std::get_if<uint64_t>(&row)) {
    for (uint64_t i = 0; i < span_->width; ++i) {
      const uint64_t c = cells_[static_cast<size_t>(*offset + i)];
      // base + i fits: the span's creator checked its last key.
      if (c != 0) out.emplace_back(static_cast<int64_t>(static_cast<uint64_t>(span_->base) + i), c);
    }
  }
  return out;
}

}  // namespace kest::agg::bucket
