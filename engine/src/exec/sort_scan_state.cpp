#include "exec/sort_scan_state.h"

#include "segment/segment_reader.h"

namespace kest::exec {

SortScanState::SortScanState(const search::StoreSegment& segment_in,
                             const SortedContext& context_in, const SegmentSortKeys& keys_in,
                             const ColumnKeys& column_in,
                             TopFieldCollector& collector_in, scoring::Scorer& scorer_in,
                             const columnar::ColumnRanks* summary_in,
                             std::optional<uint64_t> exact_in, query::SortScan scan)
    : segment(segment_in),
      context(context_in),
      fields(context_in.fields),
      f0(context_in.fields[0]),
      keys(keys_in),
      column(column_in),
      collector(collector_in),
      scorer(scorer_in),
      live(segment_in.reader->live_docs()),
      live_words(live != nullptr ? live->words() : std::span<const uint64_t>()),
      id(segment_in.id),
      docs(segment_in.doc_count),
      summary(summary_in),
      exact(exact_in),
      rank(column_in.kind(), f0.descending),
      words_rank(column_in.kind() == KeyKind::Keyword ? &column_in.reader()->dict() : nullptr,
                 f0.descending),
      keyword(column_in.kind() == KeyKind::Keyword),
      single_key(fields.size() == 1),
      rank_max(keyword ? uint64_t{column_in.reader()->dict().term_count()} - 1 : UINT64_MAX) {
  // Over every document without a cursor the runs are read best first, so a
  // tie with the worst kept entry may come from an earlier document: ties
  // are then settled there, not by the bounds. A walk in the value order
  // meets the documents of one value in ascending order for an ascending
  // key, so that a later one loses its tie with the worst kept entry, which
  // came before it; for a descending key they come in descending order, and
  // the collector settles ties.
  using query::SortScan;
  ties_lose = single_key && (scan == SortScan::DocOrder ||
                             ((scan == SortScan::ValueOrder || scan == SortScan::Marked) &&
                              !f0.descending));
  if (context.cursor) {
    const SortValue& c = (*context.cursor)[0];
    const std::optional<uint64_t> r = cursor_rank(c);
    lower = r.value_or(0);
    bounds_known = r.has_value();
    if (bounds_known && single_key && cursor_is_at(c, lower)) {
      nothing_enters = lower == UINT64_MAX;
      ++lower;
    }
  }
  span = UINT64_MAX - lower;
  sync_runs();
}

[[gnu::flatten]] void SortScanState::general(DocId d) {
  if (Result<void> v = keys.value(0, f0, id, d, 0.0f, first); !v.has_value()) {
    error = v.error();
    return;
  }
  if (!collector.competitive_first(first)) return;
  offer_and_narrow(d);
}

[[gnu::noinline]] void SortScanState::offer_and_narrow(DocId d) {
  offer_sorted(keys, fields, id, first, d, 0.0f, collector, error);
  refresh_upper();
}

}  // namespace kest::exec
