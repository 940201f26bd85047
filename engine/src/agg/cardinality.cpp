#include "agg/cardinality.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>
#include <type_traits>

// Inlined, so the fixed 8-byte route of a numeric value compiles into the
// loop instead of a library call per value.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "agg/column_source.h"
#include "agg/sub_agg.h"
#include "columnar/column_walk.h"

namespace kest::agg {

namespace {

using columnar::ColumnReader;
using columnar::ColumnWalker;
using columnar::ValueBatch;

uint64_t hash_double(double v) noexcept {
  uint8_t bytes[8];
  const uint64_t bits = std::bit_cast<uint64_t>(v);
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(bits >> (8 * i));
  return XXH3_64bits(bytes, sizeof bytes);
}

uint64_t hash_term(std::string_view term) noexcept {
  return XXH3_64bits(term.data(), term.size());
}

// Under parent buckets registers start sparse: a sorted list of
// (index << 8 | rank) for the registers set so far, turned dense once it
// would pass m / 8 entries (half the dense bytes), so a sketch per bucket
// costs what it holds. A top-level sketch is dense from the start.
class Sketch {
 public:
  Sketch(uint8_t precision, bool sparse) : precision_(precision) {
    if (!sparse) densify();
  }

  void add(uint64_t hash) {
    if (!dense_.empty()) {
      hll_add(dense_, precision_, hash);
      return;
    }
    const uint32_t index = static_cast<uint32_t>(hash & ((uint64_t{1} << precision_) - 1));
    const uint8_t rank = hll_rank(hash, precision_);
    const uint32_t key = index << 8;
    auto it = std::lower_bound(sparse_.begin(), sparse_.end(), key);
    if (it != sparse_.end() && (*it >> 8) == index) {
      if ((*it & 0xFFu) < rank) *it = key | rank;
      return;
    }
    if (sparse_.size() + 1 > (size_t{1} << precision_) / 8) {
      densify();
      dense_[index] = std::max(dense_[index], rank);
      return;
    }
    sparse_.insert(it, key | rank);
  }

  AggregationResult finish() {
    densify();
    MetricResult out;
    out.value = hll_estimate(dense_);
    std::vector<uint8_t> bytes;
    bytes.reserve(dense_.size() + 1);
    bytes.push_back(precision_);
    bytes.insert(bytes.end(), dense_.begin(), dense_.end());
    out.sketch = std::move(bytes);
    return AggregationResult::metric(std::move(out));
  }

 private:
  void densify() {
    if (!dense_.empty()) return;
    dense_.assign(size_t{1} << precision_, 0);
    for (uint32_t e : sparse_) dense_[e >> 8] = static_cast<uint8_t>(e & 0xFFu);
    sparse_.clear();
    sparse_.shrink_to_fit();
  }

  uint8_t precision_;
  std::vector<uint32_t> sparse_;
  std::vector<uint8_t> dense_;
};

// The values of one column as hashes: numbers by their float bytes (NaN
// skipped), keyword ordinals by their term, each term hashed once (a cached
// 0 means "not yet": a term hashing to 0 is simply hashed again). Shared by
// every sketch of a segment, so the dictionary is decoded once.
template <typename T>
class ValueHasher {
 public:
  explicit ValueHasher(ColumnReader column) : column_(std::move(column)), walker_(column_) {}

  // Decodes a keyword dictionary once, so every later lookup is a list
  // access. IndexCorrupted: the dictionary's damage.
  Result<void> open() {
    if constexpr (std::is_same_v<T, uint32_t>) {
      KEST_ASSIGN_OR_RETURN(terms_, column_.dict().terms());
      hashes_.assign(terms_.size(), 0);
    }
    return ok();
  }

  const ColumnReader& column() const noexcept { return column_; }
  ColumnWalker<T>& walker() noexcept { return walker_; }

  template <typename F>
  void doc(DocId d, F&& f) {
    buffer_.clear();
    columnar::doc_values<T>(column_, d, buffer_);
    for (T v : buffer_) value(v, f);
  }

  template <typename F>
  void value(T v, F&& f) {
    if constexpr (std::is_same_v<T, uint32_t>) {
      if (v >= hashes_.size()) return;
      uint64_t& h = hashes_[v];
      if (h == 0) h = hash_term(terms_[v]);
      f(h);
    } else {
      if (!std::isnan(v)) f(hash_double(v));
    }
  }

 private:
  ColumnReader column_;
  ColumnWalker<T> walker_;
  std::vector<T> buffer_;
  std::span<const std::string_view> terms_;
  std::vector<uint64_t> hashes_;
};

template <typename T>
class CardinalityCollector final : public DocwiseAggregator<CardinalityCollector<T>> {
 public:
  CardinalityCollector(ColumnReader column, uint8_t precision)
      : hasher_(std::move(column)), sketch_(precision, false) {}

  Result<void> open() {
    KEST_TRY(hasher_.open());
    if constexpr (kOrdinals) {
      seen_.assign((size_t{hasher_.column().dict().term_count()} + 63) / 64, 0);
    }
    return ok();
  }

  void collect(DocId doc) override {
    buffer_.clear();
    columnar::doc_values<T>(hasher_.column(), doc, buffer_);
    for (T v : buffer_) note(v);
  }
  void collect_range(DocId first, DocId end) override {
    const DocId stop = std::min(end, hasher_.column().num_docs());
    hasher_.walker().walk(first, stop, [&](const ValueBatch<T>& b) {
      const uint32_t lo = b.multi_valued() ? b.starts[0] : 0;
      const uint32_t hi = b.multi_valued() ? b.starts[b.size] : b.size;
      for (uint32_t i = lo; i < hi; ++i) note(b.values[i]);
    });
  }
  void collect_live(std::span<const uint64_t> words) override {
    hasher_.walker().walk(0, hasher_.column().num_docs(), [&](const ValueBatch<T>& b) {
      for (uint32_t i = 0; i < b.size; ++i) {
        if (!live_bit(words, b.doc(i))) continue;
        for (T v : b.values_of(i)) note(v);
      }
    });
  }
  Result<AggregationResult> finish() override {
    if constexpr (kOrdinals) {
      for (size_t k = 0; k < seen_.size(); ++k) {
        for (uint64_t w = seen_[k]; w != 0; w &= w - 1) {
          hasher_.value(static_cast<uint32_t>(k * 64 + static_cast<size_t>(__builtin_ctzll(w))),
                        add_);
        }
      }
    }
    return sketch_.finish();
  }

 private:
  // Keyword ordinals are first only marked as seen, and each seen term is
  // hashed into the sketch once at finish: a sketch is a set, so the result
  // is the same, and a segment with few distinct terms costs one bit write
  // per value instead of a hash-table walk and a register update.
  static constexpr bool kOrdinals = std::is_same_v<T, uint32_t>;

  void note(T v) {
    if constexpr (kOrdinals) {
      if (v / 64 < seen_.size()) seen_[v / 64] |= uint64_t{1} << (v % 64);
    } else {
      hasher_.value(v, add_);
    }
  }

  struct Add {
    Sketch& sketch;
    void operator()(uint64_t h) const { sketch.add(h); }
  };
  ValueHasher<T> hasher_;
  Sketch sketch_;
  Add add_{sketch_};
  std::vector<uint64_t> seen_;
  std::vector<T> buffer_;
};

template <typename T>
Result<std::unique_ptr<Aggregator>> make_cardinality(ColumnReader column, uint8_t precision) {
  auto collector = std::make_unique<CardinalityCollector<T>>(std::move(column), precision);
  KEST_TRY(collector->open());
  return std::unique_ptr<Aggregator>(std::move(collector));
}

// Under parent buckets: one column and hash cache for the segment, one sparse
// sketch per parent bucket.
template <typename T>
class CardinalitySubAgg final : public SubAggregator {
 public:
  CardinalitySubAgg(ColumnReader column, uint8_t precision)
      : hasher_(std::move(column)), precision_(precision) {}

  Result<void> open() { return hasher_.open(); }

  void collect_batch(const segment::SegmentReader&, uint32_t ordinal,
                     std::span<const DocId> docs) override {
    while (sketches_.size() <= ordinal) sketches_.emplace_back(precision_, true);
    Sketch& sketch = sketches_[ordinal];
    for (DocId d : docs) hasher_.doc(d, [&](uint64_t h) { sketch.add(h); });
  }
  Result<AggregationResult> finish_bucket(const segment::SegmentReader&,
                                          uint32_t ordinal) override {
    if (ordinal >= sketches_.size()) return Sketch(precision_, true).finish();
    AggregationResult out = sketches_[ordinal].finish();
    sketches_[ordinal] = Sketch(precision_, true);  // release the registers
    return out;
  }

 private:
  ValueHasher<T> hasher_;
  uint8_t precision_;
  std::vector<Sketch> sketches_;
};

template <typename T>
std::unique_ptr<SubAggregator> make_cardinality_sub(ColumnReader column, uint8_t precision) {
  auto sub = std::make_unique<CardinalitySubAgg<T>>(std::move(column), precision);
  if (Result<void> opened = sub->open(); !opened) {
    return failed_sub_collector(opened.error());
  }
  return sub;
}

// A segment without the field: an all-zero sketch, estimate 0.
class EmptyCardinality final : public Aggregator {
 public:
  explicit EmptyCardinality(uint8_t precision) : sketch_(precision, true) {}
  void collect(DocId) override {}
  void collect_range(DocId, DocId) override {}
  void collect_live(std::span<const uint64_t>) override {}
  Result<AggregationResult> finish() override { return sketch_.finish(); }

 private:
  Sketch sketch_;
};

}  // namespace

uint8_t hll_precision(uint32_t precision_threshold) {
  const double p = std::ceil(std::log2(1.5 * static_cast<double>(precision_threshold)));
  // log2(0) is -inf: the smallest precision.
  if (!(p >= kMinHllPrecision)) return kMinHllPrecision;
  if (p >= kMaxHllPrecision) return kMaxHllPrecision;
  return static_cast<uint8_t>(p);
}

double hll_estimate(std::span<const uint8_t> registers) {
  const double m = static_cast<double>(registers.size());
  double z = 0;
  uint64_t zeros = 0;
  for (uint8_t r : registers) {
    z += std::ldexp(1.0, -static_cast<int>(r));
    zeros += r == 0;
  }
  double alpha = 0.7213 / (1 + 1.079 / m);
  if (registers.size() == 16) alpha = 0.673;
  if (registers.size() == 32) alpha = 0.697;
  if (registers.size() == 64) alpha = 0.709;
  double e = alpha * m * m / z;
  if (e <= 2.5 * m && zeros > 0) e = m * std::log(m / static_cast<double>(zeros));
  return std::round(e);
}

Result<std::unique_ptr<Aggregator>> CardinalityAggFactory::create_collector(
    const segment::SegmentReader& segment) const {
  KEST_ASSIGN_OR_RETURN(std::optional<ColumnReader> column, open_field_column(segment, field_));
  if (!column) return std::unique_ptr<Aggregator>(std::make_unique<EmptyCardinality>(precision_));
  if (columnar::walkable_as<uint32_t>(column->kind())) {
    return make_cardinality<uint32_t>(std::move(*column), precision_);
  }
  if (columnar::walkable_as<double>(column->kind())) {
    return make_cardinality<double>(std::move(*column), precision_);
  }
  return std::unique_ptr<Aggregator>(std::make_unique<EmptyCardinality>(precision_));
}

std::unique_ptr<SubAggregator> CardinalityAggFactory::create_sub_collector(
    std::shared_ptr<const AggregatorFactory> self, const segment::SegmentReader& segment) const {
  Result<std::optional<ColumnReader>> column = open_field_column(segment, field_);
  if (!column) return failed_sub_collector(column.error());
  if (*column && columnar::walkable_as<uint32_t>((*column)->kind())) {
    return make_cardinality_sub<uint32_t>(std::move(**column), precision_);
  }
  if (*column && columnar::walkable_as<double>((*column)->kind())) {
    return make_cardinality_sub<double>(std::move(**column), precision_);
  }
  return AggregatorFactory::create_sub_collector(std::move(self), segment);
}

Result<AggregationResult> CardinalityAggFactory::merge_results(
    std::vector<AggregationResult> results) const {
  std::vector<uint8_t> merged(size_t{1} << precision_, 0);
  bool any = false;
  for (const AggregationResult& r : results) {
    const auto* m = std::get_if<MetricResult>(&r.result);
    if (m == nullptr || !m->sketch || m->sketch->empty()) continue;
    any = true;
    const std::span<const uint8_t> regs = std::span<const uint8_t>(*m->sketch).subspan(1);
    const size_t n = std::min(regs.size(), merged.size());
    for (size_t j = 0; j < n; ++j) merged[j] = std::max(merged[j], regs[j]);
  }
  MetricResult out;
  if (any) out.value = hll_estimate(merged);
  return AggregationResult::metric(std::move(out));
}

}  // namespace kest::agg
