#include "agg/cardinality.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <optional>
#include <type_traits>

#include <xxhash.h>

#include "agg/column_source.h"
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

class Sketch {
 public:
  explicit Sketch(uint8_t precision) : precision_(precision), registers_(size_t{1} << precision) {}
  void add(uint64_t hash) noexcept { hll_add(registers_, precision_, hash); }
  AggregationResult finish() const {
    MetricResult out;
    out.value = hll_estimate(registers_);
    std::vector<uint8_t> bytes;
    bytes.reserve(registers_.size() + 1);
    bytes.push_back(precision_);
    bytes.insert(bytes.end(), registers_.begin(), registers_.end());
    out.sketch = std::move(bytes);
    return AggregationResult::metric(std::move(out));
  }

 private:
  uint8_t precision_;
  std::vector<uint8_t> registers_;
};

// T double: numeric values, NaN skipped. T uint32_t: keyword ordinals, each
// term hashed once (a cached 0 means "not yet": a term hashing to 0 is
// simply hashed again).
template <typename T>
class CardinalityCollector final : public DocwiseAggregator<CardinalityCollector<T>> {
 public:
  CardinalityCollector(ColumnReader column, uint8_t precision)
      : column_(std::move(column)), walker_(column_), sketch_(precision) {}

  // Decodes a keyword dictionary once, so every later lookup is a list
  // access. IndexCorrupted: the dictionary's damage.
  Result<void> open() {
    if constexpr (std::is_same_v<T, uint32_t>) {
      KEST_ASSIGN_OR_RETURN(terms_, column_.dict().terms());
      hashes_.assign(terms_.size(), 0);
    }
    return ok();
  }

  void collect(DocId doc) override {
    buffer_.clear();
    columnar::doc_values<T>(column_, doc, buffer_);
    for (T v : buffer_) add(v);
  }
  void collect_range(DocId first, DocId end) override {
    walker_.walk(first, std::min(end, column_.num_docs()), [&](const ValueBatch<T>& b) {
      const uint32_t lo = b.multi_valued() ? b.starts[0] : 0;
      const uint32_t hi = b.multi_valued() ? b.starts[b.size] : b.size;
      for (uint32_t i = lo; i < hi; ++i) add(b.values[i]);
    });
  }
  void collect_live(std::span<const uint64_t> words) override {
    walker_.walk(0, column_.num_docs(), [&](const ValueBatch<T>& b) {
      for (uint32_t i = 0; i < b.size; ++i) {
        if (!live_bit(words, b.doc(i))) continue;
        for (T v : b.values_of(i)) add(v);
      }
    });
  }
  Result<AggregationResult> finish() override { return sketch_.finish(); }

 private:
  void add(T v) noexcept {
    if constexpr (std::is_same_v<T, uint32_t>) {
      if (v >= hashes_.size()) return;
      uint64_t& h = hashes_[v];
      if (h == 0) h = hash_term(terms_[v]);
      sketch_.add(h);
    } else {
      if (!std::isnan(v)) sketch_.add(hash_double(v));
    }
  }

  ColumnReader column_;
  ColumnWalker<T> walker_;
  Sketch sketch_;
  std::vector<T> buffer_;
  std::span<const std::string_view> terms_;
  std::vector<uint64_t> hashes_;
};

template <typename T>
Result<std::unique_ptr<Aggregator>> make_cardinality(ColumnReader column, uint8_t precision) {
  auto collector = std::make_unique<CardinalityCollector<T>>(std::move(column), precision);
  KEST_TRY(collector->open());
  return std::unique_ptr<Aggregator>(std::move(collector));
}

// A segment without the field: an all-zero sketch, estimate 0.
class EmptyCardinality final : public Aggregator {
 public:
  explicit EmptyCardinality(uint8_t precision) : sketch_(precision) {}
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

void hll_add(std::span<uint8_t> registers, uint8_t precision, uint64_t hash) noexcept {
  const uint64_t index = hash & ((uint64_t{1} << precision) - 1);
  const uint64_t w = hash >> precision;
  const int rank = w == 0 ? 64 - precision : std::countl_zero(w) + 1 - precision;
  uint8_t& r = registers[index];
  if (rank > r) r = static_cast<uint8_t>(rank);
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
