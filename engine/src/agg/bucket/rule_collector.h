#pragma once

// The collectors of rule-keyed bucket aggregations (rule.h), generic over the
// rule and the counts container, so the numeric histogram and the date
// histograms are instances of one code:
//
// - RuleCollector<R, C>: one segment, single-valued (or missing) column;
// - MultiBucketCollector<R, C>: one segment, multi-valued column: a document
//   adds 1 to every bucket one of its values falls into, never more;
// - HistogramSubAgg<R>: one segment under the buckets of a parent collector
//   that batches its documents (terms), one row of counts per parent bucket.
//
// C is IntCountMap or DenseCounts (counts.h); the factory picks it once per
// collector. Integer and boolean encodings reach the rule as i64 (booleans
// 0 / 1), float encodings as f64; keyword and empty columns count nothing.
// Collectors finish into ascending f64-keyed buckets that carry their key
// index and never a zero count; min_doc_count and empty buckets belong to
// the merge (filled_merge.h).
//
// A rule-keyed factory (see histogram.cpp):
//
//   // create_collector: dense counts only at the top of the request
//   if (column && top_level) if (auto span = stats_span(*column, rule))
//     return make_rule_collector(DenseCounts(span->base, span->width), column, rule);
//   return make_rule_collector(IntCountMap{}, column, rule);
//   // create_sub_collector: dense rows over the span while cells last
//   return std::make_unique<HistogramSubAgg<R>>(open_field_column(segment, field), span, rule);

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "agg/aggregator.h"
#include "agg/bucket/counts.h"
#include "agg/bucket/rule.h"
#include "agg/bucket/sub_agg_rows.h"
#include "agg/sub_agg.h"
#include "columnar/column_reader.h"
#include "columnar/column_walk.h"

namespace kest::agg::bucket {

namespace rule_detail {

// A collector's column and its value scans: integer and boolean encodings
// reach the rule as i64, float encodings as f64 (single-document reads of
// integers as f64 too for rules that ask for it). Keyword and empty columns
// have no scan and read nothing. Borrowed by its scans, so never moved.
template <BucketRule R>
class RuleScan {
 public:
  explicit RuleScan(std::optional<columnar::ColumnReader> column) : column_(std::move(column)) {
    if (!column_) return;
    const std::optional<columnar::ValueKind> kind = columnar::value_kind_of(column_->kind());
    if (!kind) return;
    if (*kind == columnar::ValueKind::F64) {
      floats_.emplace(*column_);
    } else if (*kind == columnar::ValueKind::I64 || *kind == columnar::ValueKind::Bool) {
      ints_.emplace(*column_);
      if (single_reads_as_float<R>()) floats_.emplace(*column_);
    }
  }
  RuleScan(const RuleScan&) = delete;
  RuleScan& operator=(const RuleScan&) = delete;

  bool reads() const noexcept { return ints_ || floats_; }
  const columnar::ColumnReader& column() const { return *column_; }
  bool multi_valued() const { return column_ && columnar::is_multi_valued(column_->kind()); }

  // step(DocId, v) with v an int64_t or a double.
  template <typename F>
  void read_one(DocId d, F&& step) {
    if (floats_ && (!ints_ || single_reads_as_float<R>())) {
      floats_->read_one(d, step);
    } else if (ints_) {
      ints_->read_one(d, step);
    }
  }
  // step(i, v) for the values of docs[i], docs ascending (read_sorted).
  template <typename F>
  void read_sorted(std::span<const DocId> docs, F&& step) {
    if (floats_ && (!ints_ || single_reads_as_float<R>())) {
      floats_->read_sorted(docs, step);
    } else if (ints_) {
      ints_->read_sorted(docs, step);
    }
  }
  // visit(scan): the walks pick their scan once per call.
  template <typename F>
  void with_walk_scan(F&& visit) {
    if (ints_) {
      visit(*ints_);
    } else if (floats_) {
      visit(*floats_);
    }
  }
  void release() {
    ints_.reset();
    floats_.reset();
    column_.reset();
  }

 private:
  std::optional<columnar::ColumnReader> column_;
  std::optional<columnar::ColumnScan<columnar::IntegerValues>> ints_;
  std::optional<columnar::ColumnScan<columnar::FloatValues>> floats_;
};

}  // namespace rule_detail

// The collectors of one segment; Multi: a multi-valued column, where a
// document adds 1 to every bucket one of its values falls into, never more.
template <BucketRule R, typename C, bool Multi>
class BucketRuleCollector final : public Aggregator {
 public:
  // column: the field's column in the segment (multi-valued exactly when
  // Multi), or none.
  BucketRuleCollector(C counts, std::optional<columnar::ColumnReader> column, R rule)
      : counts_(std::move(counts)), scan_(std::move(column)), rule_(std::move(rule)) {}

  void collect(DocId d) override {
    scan_.read_one(d, [&](DocId doc, auto v) { count(doc, v); });
  }
  // A run of matches: a walk of its span when they are dense in it, single
  // reads through the running cursor otherwise.
  void collect_docs(std::span<const DocId> docs) override {
    scan_.read_sorted(docs, [&](size_t i, auto v) { count(docs[i], v); });
  }
  void collect_range(DocId first, DocId end) override {
    if (!scan_.reads()) return;
    if (first == 0 && end >= scan_.column().num_docs()) {
      walk([](auto& scan, auto&& step) { scan.walk_all(step); });
      return;
    }
    for (DocId d = first; d < end; ++d) collect(d);
  }
  void collect_live(std::span<const uint64_t> words) override {
    walk([words](auto& scan, auto&& step) { scan.walk_live(words, step); });
  }
  Result<AggregationResult> finish() override {
    scan_.release();
    return rule_buckets(counts_.into_pairs(), rule_);
  }

 private:
  // Multi-valued: once per (document, key index). A document's values
  // arrive in ascending order, so its equal key indexes are adjacent and
  // comparing with the last counted pair suffices.
  template <typename T>
  void count(DocId d, T v) {
    const std::optional<int64_t> k = index_of_value(rule_, v);
    if (!k) return;
    if constexpr (Multi) {
      if (d == last_doc_ && *k == last_key_) return;
      last_doc_ = d;
      last_key_ = *k;
    }
    counts_.increment(*k);
  }
  // run(scan, step): one walk of the scan. A single-valued constant column
  // has one key index for every document, found once.
  template <typename Run>
  void walk(Run&& run) {
    scan_.with_walk_scan([&](auto& scan) {
      using T = typename std::remove_reference_t<decltype(scan)>::Value;
      if constexpr (!Multi) {
        if (const std::optional<T> c = columnar::constant_value<T>(scan_.column())) {
          const std::optional<int64_t> k = index_of_value(rule_, *c);
          if (k) run(scan, [&](DocId, T) { counts_.increment(*k); });
          return;
        }
      }
      run(scan, [&](DocId d, T v) { count(d, v); });
    });
  }

  C counts_;
  rule_detail::RuleScan<R> scan_;
  R rule_;
  DocId last_doc_ = UINT32_MAX;
  int64_t last_key_ = 0;
};

template <BucketRule R, typename C>
using RuleCollector = BucketRuleCollector<R, C, false>;
template <BucketRule R, typename C>
using MultiBucketCollector = BucketRuleCollector<R, C, true>;

// The collector of one segment: a MultiBucketCollector for a multi-valued
// column, a RuleCollector otherwise (a missing column included).
template <BucketRule R, typename C>
std::unique_ptr<Aggregator> make_rule_collector(C counts,
                                                std::optional<columnar::ColumnReader> column,
                                                R rule) {
  if (column && columnar::is_multi_valued(column->kind())) {
    return std::make_unique<MultiBucketCollector<R, C>>(std::move(counts), std::move(column),
                                                        std::move(rule));
  }
  return std::make_unique<RuleCollector<R, C>>(std::move(counts), std::move(column),
                                               std::move(rule));
}

// The rule collector of one segment under every parent bucket of a batching
// parent. All rows share one SubAggRows table: dense rows over the span while
// its cells last, sparse maps after. One presence cursor serves every batch.
template <BucketRule R>
class HistogramSubAgg final : public SubAggregator {
 public:
  // column: the field's column in the segment, none when it has none, or the
  // error met opening it, which every finish_bucket then returns. span: the
  // key indexes a dense row covers (stats_span), or none.
  HistogramSubAgg(Result<std::optional<columnar::ColumnReader>> column,
                  std::optional<KeySpan> span, R rule)
      : rows_(span),
        scan_(column ? std::move(*column) : std::nullopt),
        rule_(std::move(rule)) {
    if (!column) error_ = column.error();
  }

  // A document in the batches of two parents counts in both rows; within a
  // batch, once per (document, key index).
  void collect_batch(const segment::SegmentReader&, uint32_t ordinal,
                     std::span<const DocId> docs) override {
    if (!scan_.reads()) return;
    rows_.ensure_row(ordinal);
    DocId last_doc = UINT32_MAX;
    int64_t last_key = 0;
    for (const DocId d : docs) {
      scan_.read_one(d, [&](DocId doc, auto v) {
        const std::optional<int64_t> k = index_of_value(rule_, v);
        if (!k || (doc == last_doc && *k == last_key)) return;
        last_doc = doc;
        last_key = *k;
        rows_.increment(ordinal, *k);
      });
    }
  }

  // One read of the buffer for every parent bucket; entry i stands for one
  // document in one bucket and counts once per key index.
  bool takes_ordered() const noexcept override { return true; }
  void collect_ordered(const segment::SegmentReader&, std::span<const DocId> docs,
                       std::span<const uint32_t> ordinals) override {
    if (!scan_.reads()) return;
    ensure_rows(rows_, ensured_, ordinals);
    size_t last = SIZE_MAX;
    int64_t last_key = 0;
    scan_.read_sorted(docs, [&](size_t i, auto v) {
      const std::optional<int64_t> k = index_of_value(rule_, v);
      if (!k || (i == last && *k == last_key)) return;
      last = i;
      last_key = *k;
      rows_.increment(ordinals[i], *k);
    });
  }

  Result<AggregationResult> finish_bucket(const segment::SegmentReader&,
                                          uint32_t ordinal) override {
    if (error_) return *error_;
    return rule_buckets(rows_.take(ordinal), rule_);
  }

 private:
  SubAggRows rows_;
  uint32_t ensured_ = 0;
  rule_detail::RuleScan<R> scan_;
  std::optional<KestError> error_;
  R rule_;
};

}  // namespace kest::agg::bucket
