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

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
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

enum class ValueRead : uint8_t { None, Integer, Float };

// How a column's values reach a rule.
inline ValueRead value_read(const std::optional<columnar::ColumnReader>& column) {
  if (!column) return ValueRead::None;
  const std::optional<columnar::ValueKind> kind = columnar::value_kind_of(column->kind());
  if (!kind) return ValueRead::None;
  switch (*kind) {
    case columnar::ValueKind::I64:
    case columnar::ValueKind::Bool:
      return ValueRead::Integer;
    case columnar::ValueKind::F64:
      return ValueRead::Float;
    default:
      return ValueRead::None;
  }
}

// Walks every document of the column holding a value (whole column) or only
// those live in words, handing f(doc, values) the document's values as T.
template <typename T, typename F>
void walk_values(const columnar::ColumnReader& column, const std::span<const uint64_t>* live,
                 F&& f) {
  columnar::ColumnWalker<T> walker(column);
  walker.walk(0, column.num_docs(), [&](const columnar::ValueBatch<T>& b) {
    for (uint32_t i = 0; i < b.size; ++i) {
      const DocId d = b.doc(i);
      if (live != nullptr && !live_bit(*live, d)) continue;
      f(d, b.values_of(i));
    }
  });
}

// The single value of d in a single-valued column, as T.
template <typename T>
std::optional<T> read_one(const columnar::ColumnReader& column, DocId d) {
  return columnar::doc_value<T>(column, d);
}

}  // namespace rule_detail

template <BucketRule R, typename C>
class RuleCollector final : public DocwiseAggregator<RuleCollector<R, C>> {
 public:
  // column: the field's single-valued column in the segment, or none.
  RuleCollector(C counts, std::optional<columnar::ColumnReader> column, R rule)
      : counts_(std::move(counts)),
        column_(std::move(column)),
        rule_(std::move(rule)),
        read_(rule_detail::value_read(column_)) {}

  void collect(DocId d) override {
    using rule_detail::ValueRead;
    if (read_ == ValueRead::Float || (read_ == ValueRead::Integer && single_reads_as_float<R>())) {
      if (const std::optional<double> v = rule_detail::read_one<double>(*column_, d)) count(*v);
    } else if (read_ == ValueRead::Integer) {
      if (const std::optional<int64_t> v = rule_detail::read_one<int64_t>(*column_, d)) count(*v);
    }
  }

  void collect_range(DocId first, DocId end) override {
    if (read_ == rule_detail::ValueRead::None) return;
    if (first == 0 && end >= column_->num_docs()) {
      walk(nullptr);
      return;
    }
    for (DocId d = first; d < end; ++d) collect(d);
  }

  void collect_live(std::span<const uint64_t> words) override {
    if (read_ == rule_detail::ValueRead::None) return;
    walk(&words);
  }

  Result<AggregationResult> finish() override {
    column_.reset();
    return rule_buckets(counts_.into_pairs(), rule_);
  }

 private:
  template <typename T>
  void count(T v) {
    if (const std::optional<int64_t> k = rule_.index_of(v)) counts_.increment(*k);
  }

  template <typename T>
  void walk_as(const std::span<const uint64_t>* live) {
    // A constant column has one key index for every document.
    if (const std::optional<T> c = columnar::constant_value<T>(*column_)) {
      const std::optional<int64_t> k = rule_.index_of(*c);
      if (!k) return;
      rule_detail::walk_values<T>(*column_, live,
                                  [&](DocId, std::span<const T>) { counts_.increment(*k); });
      return;
    }
    rule_detail::walk_values<T>(*column_, live,
                                [&](DocId, std::span<const T> vs) { count(vs[0]); });
  }
  void walk(const std::span<const uint64_t>* live) {
    if (read_ == rule_detail::ValueRead::Float) {
      walk_as<double>(live);
    } else {
      walk_as<int64_t>(live);
    }
  }

  C counts_;
  std::optional<columnar::ColumnReader> column_;
  R rule_;
  rule_detail::ValueRead read_;
};

template <BucketRule R, typename C>
class MultiBucketCollector final : public DocwiseAggregator<MultiBucketCollector<R, C>> {
 public:
  // column: the field's multi-valued column in the segment, or none.
  MultiBucketCollector(C counts, std::optional<columnar::ColumnReader> column, R rule)
      : counts_(std::move(counts)),
        column_(std::move(column)),
        rule_(std::move(rule)),
        read_(rule_detail::value_read(column_)) {}

  void collect(DocId d) override {
    using rule_detail::ValueRead;
    if (read_ == ValueRead::Float || (read_ == ValueRead::Integer && single_reads_as_float<R>())) {
      doc_as<double>(d, float_buffer_);
    } else if (read_ == ValueRead::Integer) {
      doc_as<int64_t>(d, int_buffer_);
    }
  }

  void collect_range(DocId first, DocId end) override {
    if (read_ == rule_detail::ValueRead::None) return;
    if (first == 0 && end >= column_->num_docs()) {
      walk(nullptr);
      return;
    }
    for (DocId d = first; d < end; ++d) collect(d);
  }

  void collect_live(std::span<const uint64_t> words) override {
    if (read_ == rule_detail::ValueRead::None) return;
    walk(&words);
  }

  Result<AggregationResult> finish() override {
    column_.reset();
    return rule_buckets(counts_.into_pairs(), rule_);
  }

 private:
  // Counts d's values once per key index: equal indexes of one document are
  // adjacent, so comparing with the last counted (document, index) suffices.
  template <typename T>
  void count_doc(DocId d, std::span<const T> values) {
    for (const T v : values) {
      const std::optional<int64_t> k = rule_.index_of(v);
      if (!k) continue;
      if (d == last_doc_ && *k == last_key_) continue;
      last_doc_ = d;
      last_key_ = *k;
      counts_.increment(*k);
    }
  }
  template <typename T>
  void doc_as(DocId d, std::vector<T>& buffer) {
    buffer.clear();
    columnar::doc_values<T>(*column_, d, buffer);
    count_doc<T>(d, buffer);
  }
  void walk(const std::span<const uint64_t>* live) {
    if (read_ == rule_detail::ValueRead::Float) {
      rule_detail::walk_values<double>(
          *column_, live, [&](DocId d, std::span<const double> vs) { count_doc<double>(d, vs); });
    } else {
      rule_detail::walk_values<int64_t>(
          *column_, live, [&](DocId d, std::span<const int64_t> vs) { count_doc<int64_t>(d, vs); });
    }
  }

  C counts_;
  std::optional<columnar::ColumnReader> column_;
  R rule_;
  rule_detail::ValueRead read_;
  DocId last_doc_ = UINT32_MAX;
  int64_t last_key_ = 0;
  std::vector<int64_t> int_buffer_;
  std::vector<double> float_buffer_;
};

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
// its cells last, sparse maps after.
template <BucketRule R>
class HistogramSubAgg final : public SubAggregator {
 public:
  // column: the field's column in the segment, none when it has none, or the
  // error met opening it, which every finish_bucket then returns. span: the
  // key indexes a dense row covers (stats_span), or none.
  HistogramSubAgg(Result<std::optional<columnar::ColumnReader>> column,
                  std::optional<KeySpan> span, R rule)
      : rows_(span), rule_(std::move(rule)) {
    if (column) {
      column_ = std::move(*column);
    } else {
      error_ = column.error();
    }
    read_ = rule_detail::value_read(column_);
  }

  void collect_batch(const segment::SegmentReader&, uint32_t ordinal,
                     std::span<const DocId> docs) override {
    using rule_detail::ValueRead;
    if (read_ == ValueRead::None) return;
    rows_.ensure_row(ordinal);
    const bool as_float =
        read_ == ValueRead::Float || (read_ == ValueRead::Integer && single_reads_as_float<R>());
    const bool multi = columnar::is_multi_valued(column_->kind());
    if (as_float) {
      multi ? batch_multi<double>(ordinal, docs, float_buffer_) : batch_single<double>(ordinal, docs);
    } else {
      multi ? batch_multi<int64_t>(ordinal, docs, int_buffer_) : batch_single<int64_t>(ordinal, docs);
    }
  }

  Result<AggregationResult> finish_bucket(const segment::SegmentReader&,
                                          uint32_t ordinal) override {
    if (error_) return *error_;
    return rule_buckets(rows_.take(ordinal), rule_);
  }

 private:
  template <typename T>
  void batch_single(uint32_t ordinal, std::span<const DocId> docs) {
    for (const DocId d : docs) {
      const std::optional<T> v = rule_detail::read_one<T>(*column_, d);
      if (!v) continue;
      if (const std::optional<int64_t> k = rule_.index_of(*v)) rows_.increment(ordinal, *k);
    }
  }
  // Once per (document, key index) within the batch; a document in two
  // parents' batches counts in both rows.
  template <typename T>
  void batch_multi(uint32_t ordinal, std::span<const DocId> docs, std::vector<T>& buffer) {
    DocId last_doc = UINT32_MAX;
    int64_t last_key = 0;
    for (const DocId d : docs) {
      buffer.clear();
      columnar::doc_values<T>(*column_, d, buffer);
      for (const T v : buffer) {
        const std::optional<int64_t> k = rule_.index_of(v);
        if (!k) continue;
        if (d == last_doc && *k == last_key) continue;
        last_doc = d;
        last_key = *k;
        rows_.increment(ordinal, *k);
      }
    }
  }

  SubAggRows rows_;
  std::optional<columnar::ColumnReader> column_;
  std::optional<KestError> error_;
  R rule_;
  rule_detail::ValueRead read_ = rule_detail::ValueRead::None;
  std::vector<int64_t> int_buffer_;
  std::vector<double> float_buffer_;
};

}  // namespace kest::agg::bucket
