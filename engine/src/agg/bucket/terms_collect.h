#pragma once

// The per-segment collectors of the terms aggregation and its collector
// under terms buckets. Every one reads its column through the value scan
// (columnar/column_walk.h), turns each value into an i64 key (a keyword
// ordinal, an integer, a float's bit pattern, 0 or 1) and counts each key at
// most once per document; keys become bucket keys only when the segment
// finishes.

#include <cstdint>
#include <memory>
#include <optional>

#include "agg/aggregator.h"
#include "agg/bucket/sub_agg_rows.h"
#include "agg/result.h"
#include "agg/sub_agg.h"
#include "columnar/column_reader.h"

namespace kest::agg::bucket {

// What the buckets of a column are keyed by. Keyword covers Empty.
enum class TermsKeyKind : uint8_t { Keyword, Integer, Float, Boolean };

TermsKeyKind terms_key_kind(columnar::ColumnType type) noexcept;

// The most slots of a top-level collector's count array over an integer
// column (32 MiB of counts), when the segment has at least that many
// documents: a column with about as many distinct values as documents is
// counted far faster by an array than by a hash map, and its buckets come
// out in key order.
inline constexpr uint64_t kMaxSegmentDenseCounts = uint64_t{1} << 22;

// The dense span of an integer column: its stored minimum and maximum, both
// of magnitude below 2^53, truncated, spanning 1 to max_width values. None
// without statistics or outside those bounds.
std::optional<KeySpan> dense_span(const columnar::ColumnReader& column,
                                  uint64_t max_width = kMaxDenseCounts) noexcept;

// The text of a keyword ordinal: from the decoded term list when the
// dictionary has one, else by seeking; "?" for an ordinal that names no term
// and without a column.
BucketKey terms_bucket_key(const columnar::ColumnReader* column, uint32_t ordinal);

// A segment's result keeps every bucket unless told otherwise.
inline constexpr uint64_t kKeepAllTerms = UINT64_MAX;

// A collector counting into [span.base, span.base + span.width) when a span
// is given (keys outside it are skipped), into a hash map otherwise. With
// subs (non-null, non-empty) each counted document is also recorded for its
// bucket's sub-aggregations. A result may be cut to its first `keep`
// buckets (where the order is known before keys are built): only right
// when nothing else merges with it.
std::unique_ptr<Aggregator> make_terms_collector(columnar::ColumnReader column, TermsKeyKind kind,
                                                 std::optional<KeySpan> span,
                                                 const SubFactories* subs,
                                                 const segment::SegmentReader& segment,
                                                 uint64_t keep = kKeepAllTerms);
// A segment without the column: no buckets.
std::unique_ptr<Aggregator> make_empty_terms_collector();

// Terms (without sub-aggregations of its own) under every parent bucket of
// one segment: one row of counts per parent bucket. Without a column every
// parent bucket gets no buckets.
std::unique_ptr<SubAggregator> make_terms_sub_agg(std::optional<columnar::ColumnReader> column);

}  // namespace kest::agg::bucket
