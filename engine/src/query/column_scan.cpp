#include "query/column_scan.h"

#include <algorithm>
#include <cmath>
#include <span>

#include "columnar/column_walk.h"

namespace kest::query::column_scan {
namespace {

using columnar::ColumnReader;
using columnar::ColumnWalker;
using columnar::ValueBatch;

// A list filled batch by batch: room for a whole batch is made first, then
// every entry is written and the count advanced by the test's outcome, so the
// loops have no branch per value.
class DocList {
 public:
  DocId* room(uint32_t n) {
    if (docs_.size() < size_ + n) docs_.resize(std::max(docs_.size() * 2, size_ + n));
    return docs_.data() + size_;
  }
  void advance(size_t k) { size_ += k; }
  std::vector<DocId> take() && {
    docs_.resize(size_);
    return std::move(docs_);
  }

 private:
  std::vector<DocId> docs_;
  size_t size_ = 0;
};

// What a scan tests: whether a value matches, and whether it lies above every
// match (so the ascending values after it of a multi-valued document cannot
// match either).
template <typename T, typename Match, typename Above>
struct Test {
  Match match;
  Above above;
};
template <typename T, typename Match, typename Above>
Test<T, Match, Above> make_test(Match match, Above above) {
  return {match, above};
}

template <typename T, typename TestT>
bool any_matches(std::span<const T> values, const TestT& test) {
  if (test.match(values.front()) || test.match(values.back())) return true;
  if (test.above(values.front())) return false;
  for (const T v : values.subspan(1, values.size() - 1)) {
    if (test.match(v)) return true;
    if (test.above(v)) return false;
  }
  return false;
}

template <typename T, typename TestT>
std::vector<DocId> scan(const ColumnReader& column, const TestT& test) {
  ColumnWalker<T> walker(column);
  if (!walker.applies()) return {};
  DocList out;
  // One comparison decides a constant column: all its documents or none.
  if (const std::optional<T> constant = columnar::constant_value<T>(column)) {
    if (!test.match(*constant)) return {};
    walker.walk(0, column.num_docs(), [&](const ValueBatch<T>& b) {
      DocId* o = out.room(b.size);
      for (uint32_t i = 0; i < b.size; ++i) o[i] = b.doc(i);
      out.advance(b.size);
    });
    return std::move(out).take();
  }
  walker.walk(0, column.num_docs(), [&](const ValueBatch<T>& b) {
    DocId* o = out.room(b.size);
    size_t k = 0;
    if (b.multi_valued()) {
      for (uint32_t i = 0; i < b.size; ++i) {
        o[k] = b.docs[i];
        k += static_cast<size_t>(any_matches(b.values_of(i), test));
      }
    } else if (b.contiguous()) {
      for (uint32_t i = 0; i < b.size; ++i) {
        o[k] = b.first + i;
        k += static_cast<size_t>(test.match(b.values[i]));
      }
    } else {
      for (uint32_t i = 0; i < b.size; ++i) {
        o[k] = b.docs[i];
        k += static_cast<size_t>(test.match(b.values[i]));
      }
    }
    out.advance(k);
  });
  return std::move(out).take();
}

// How one side of a real range is tested.
enum class Side : uint8_t { Open, Inclusive, Strict };

struct Edge {
  Side side = Side::Open;
  double value = 0.0;
};

// gte a with gt b is one test: v > b when b >= a, else v >= a (NaN fails both).
Edge lower_edge(const RealBounds& b) {
  if (b.gt && (!b.gte || *b.gt >= *b.gte)) return {Side::Strict, *b.gt};
  if (b.gte) return {Side::Inclusive, *b.gte};
  return {};
}
Edge upper_edge(const RealBounds& b) {
  if (b.lt && (!b.lte || *b.lt <= *b.lte)) return {Side::Strict, *b.lt};
  if (b.lte) return {Side::Inclusive, *b.lte};
  return {};
}

// One loop per combination of sides, so the value loop tests only the bounds
// that are present.
template <Side kLo, Side kHi>
std::vector<DocId> real_range(const ColumnReader& column, double lo, double hi) {
  const auto above = [hi](double v) {
    if constexpr (kHi == Side::Open) {
      return false;
    } else if constexpr (kHi == Side::Inclusive) {
      return v > hi;
    } else {
      return v >= hi;
    }
  };
  const auto match = [lo, above](double v) {
    bool ok = !above(v);
    if constexpr (kLo == Side::Inclusive) ok = ok && v >= lo;
    if constexpr (kLo == Side::Strict) ok = ok && v > lo;
    // NaN is above no bound and below none, yet matches no bounded range.
    if constexpr (kLo == Side::Open && kHi != Side::Open) ok = ok && !std::isnan(v);
    return ok;
  };
  return scan<double>(column, make_test<double>(match, above));
}

template <Side kLo>
std::vector<DocId> real_range_hi(const ColumnReader& column, double lo, Edge hi) {
  switch (hi.side) {
    case Side::Open: return real_range<kLo, Side::Open>(column, lo, hi.value);
    case Side::Inclusive: return real_range<kLo, Side::Inclusive>(column, lo, hi.value);
    case Side::Strict: return real_range<kLo, Side::Strict>(column, lo, hi.value);
  }
  return {};
}

}  // namespace

std::vector<DocId> i64_interval_docs(const ColumnReader& column, int64_t lo, int64_t hi) {
  if (lo > hi) return {};
  if (const auto& stats = column.stats()) {
    if (stats->min > static_cast<double>(hi) || stats->max < static_cast<double>(lo)) return {};
  }
  // v in [lo, hi] as one unsigned comparison.
  const uint64_t base = static_cast<uint64_t>(lo);
  const uint64_t span = static_cast<uint64_t>(hi) - base;
  const auto match = [base, span](int64_t v) { return static_cast<uint64_t>(v) - base <= span; };
  const auto above = [hi](int64_t v) { return v > hi; };
  return scan<int64_t>(column, make_test<int64_t>(match, above));
}

std::vector<DocId> f64_exact_docs(const ColumnReader& column, double x) {
  if (const auto& stats = column.stats()) {
    if (x < stats->min || x > stats->max) return {};
  }
  const auto match = [x](double v) { return v == x; };
  const auto above = [x](double v) { return v > x; };
  return scan<double>(column, make_test<double>(match, above));
}

std::vector<DocId> f64_range_docs(const ColumnReader& column, const RealBounds& bounds) {
  if (const auto& stats = column.stats()) {
    // A bound that excludes the whole span of stored values.
    if ((bounds.gte && *bounds.gte > stats->max) || (bounds.gt && *bounds.gt >= stats->max) ||
        (bounds.lte && *bounds.lte < stats->min) || (bounds.lt && *bounds.lt <= stats->min)) {
      return {};
    }
  }
  const Edge lo = lower_edge(bounds);
  const Edge hi = upper_edge(bounds);
  switch (lo.side) {
    case Side::Open: return real_range_hi<Side::Open>(column, lo.value, hi);
    case Side::Inclusive: return real_range_hi<Side::Inclusive>(column, lo.value, hi);
    case Side::Strict: return real_range_hi<Side::Strict>(column, lo.value, hi);
  }
  return {};
}

Result<std::vector<DocId>> keyword_docs(ColumnReader& column, std::string_view text) {
  if (!columnar::walkable_as<uint32_t>(column.kind())) return std::vector<DocId>();
  KEST_ASSIGN_OR_RETURN(const std::span<const std::string_view> terms, column.dict().terms());
  // Byte order, shorter prefix first: std::string_view's own ordering.
  const auto it = std::lower_bound(terms.begin(), terms.end(), text);
  if (it == terms.end() || *it != text) return std::vector<DocId>();
  const uint32_t ordinal = static_cast<uint32_t>(it - terms.begin());
  const auto match = [ordinal](uint32_t o) { return o == ordinal; };
  const auto above = [ordinal](uint32_t o) { return o > ordinal; };
  return scan<uint32_t>(column, make_test<uint32_t>(match, above));
}

}  // namespace kest::query::column_scan
