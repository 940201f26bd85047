#pragma once

// Per-parent-bucket counts of a sub-aggregation that counts i64 keys (terms,
// histogram and date histogram under a terms bucket): one table per
// sub-collector and segment, one row per parent ordinal. Rows are dense runs
// of one flat cell array while a span is known and the table's cell budget
// lasts, sparse maps otherwise, so a thousand parent buckets never cost a
// thousand span-sized arrays.

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "agg/bucket/counts.h"

namespace kest::agg::bucket {

// The dense cells one table hands out in total, over all its rows.
inline constexpr uint64_t kSubAggRowCells = kMaxDenseCounts;

struct KeySpan {
  int64_t base = 0;
  uint64_t width = 0;  // 1 .. kMaxDenseCounts
};

class SubAggRows {
 public:
  // span: the keys a row may hold densely (base .. base + width - 1), or none.
  // REQUIRES: a span's width is 1 .. kMaxDenseCounts and its last key fits
  // in i64.
  explicit SubAggRows(std::optional<KeySpan> span = std::nullopt);

  // Makes the row of ordinal exist: dense while the span is known and the
  // budget allows, else sparse. An existing row is left as it is.
  void ensure_row(uint32_t ordinal);

  // Adds 1 to key in the row of ordinal. REQUIRES: ensure_row(ordinal) ran.
  // A dense row ignores keys outside its span, as DenseCounts does.
  void increment(uint32_t ordinal, int64_t key) {
    Row& row = rows_[ordinal];
    if (auto* offset = std::get_if<uint64_t>(&row)) {
      int64_t p = 0;
      if (__builtin_sub_overflow(key, span_->base, &p)) return;
      if (static_cast<uint64_t>(p) >= span_->width) return;
      ++cells_[static_cast<size_t>(*offset + static_cast<uint64_t>(p))];
    } else {
      std::get<IntCountMap>(row).increment(key);
    }
  }
  bool is_dense(uint32_t ordinal) const noexcept {
    return ordinal < rows_.size() && std::holds_alternative<uint64_t>(rows_[ordinal]);
  }

  // Removes the row and gives its (key, count) pairs in ascending key order,
  // without zero counts; an absent row gives none. Dense cells are not reused.
  std::vector<KeyCount> take(uint32_t ordinal);

  uint64_t cells_used() const noexcept { return cells_used_; }
  const std::optional<KeySpan>& span() const noexcept { return span_; }

 private:
  // monostate: absent; u64: a dense row's first cell; map: a sparse row.
  using Row = std::variant<std::monostate, uint64_t, IntCountMap>;

  std::optional<KeySpan> span_;
  std::vector<uint64_t> cells_;
  std::vector<Row> rows_;
  uint64_t cells_used_ = 0;
};

// Makes the rows of a buffer's ordinals exist, in the order they first
// appear (which decides the rows that get dense cells, as ensure_row per
// bucket run would). ensured: the rows made so far, 0 .. ensured - 1; new
// ordinals are handed out in order of first receipt, so a buffer's new ones
// follow them.
inline void ensure_rows(SubAggRows& rows, uint32_t& ensured, std::span<const uint32_t> ordinals) {
  for (const uint32_t o : ordinals) {
    for (; ensured <= o; ++ensured) rows.ensure_row(ensured);
  }
}

}  // namespace kest::agg::bucket
