#include "query/column_scan.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "columnar/bitpack.h"
#include "columnar/column_walk.h"
#include "core/bytes.h"
#include "core/prefetch.h"

namespace kest::query::column_scan {
namespace {

using columnar::ColumnReader;
using columnar::ColumnWalker;
using columnar::ValueBatch;

// A list filled batch by batch: room for a whole batch is made first, then
// every entry is written and the count advanced by the test's outcome, so the
// loops have no branch per value. Appends to the caller's vector; finish()
// trims it to the documents written.
class DocList {
 public:
  explicit DocList(std::vector<DocId>& docs) : docs_(docs), size_(docs.size()) {}
  DocId* room(uint32_t n) {
    if (docs_.size() < size_ + n) docs_.resize(std::max(docs_.size() * 2, size_ + n));
    return docs_.data() + size_;
  }
  void advance(size_t k) { size_ += k; }
  void finish() { docs_.resize(size_); }

 private:
  std::vector<DocId>& docs_;
  size_t size_;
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

// How far ahead of a single check's read (matches()) the packed bits are
// prefetched, two lines at a time: on a 1.4M-document column read cold
// (after a peer's query), range-filtered top-10s took 0.94 to 1.54 ms with
// them against 1.32 to 1.81 ms without; prefetching every line up to the
// distance slowed the warm case by half.
constexpr uint64_t kPrefetchAhead = 4096;

// Documents of a batch whose column values are read together, the lines of
// the next chunk asked for meanwhile: exact lines, where a fixed distance of
// 4096 bytes past each read asked on sparse lists mostly for lines no
// document used.
constexpr size_t kCheckChunk = 64;

// A scan over one column that can run on any document range: the eager
// scans run it once over the whole column, the range scorer window by window.
// Owns its column (a view of the segment's bytes) and the walker over it.
// Also tests single documents (matches()), reading a dense bit-packed
// integer column directly.
template <typename T, typename TestT>
class Matcher final : public ColumnMatcher {
 public:
  // interval: the [lo, hi] an integer test checks, which dense integer
  // columns answer without the batches.
  Matcher(const ColumnReader& column, const TestT& test, uint64_t estimate,
          std::optional<std::pair<int64_t, int64_t>> interval = std::nullopt)
      : column_(column), walker_(column_), test_(test), estimate_(estimate), interval_(interval) {
    // One comparison decides a constant column: all its documents or none.
    if (const std::optional<T> constant = columnar::constant_value<T>(column_)) {
      all_ = test_.match(*constant);
      none_ = !all_;
    }
    none_ = none_ || !walker_.applies();
    if (column_.kind() == columnar::ColumnType::BitpackedI64) {
      const columnar::BitpackedHeader header = column_.bitpacked_header();
      const std::span<const uint8_t> bits = column_.packed_bits();
      packed_ = bits.data();
      packed_avail_ = bits.size();
      packed_base_ = static_cast<int64_t>(header.base);
      packed_width_ = header.width;
      absent_ = column_.absent_bitmap();
    }
  }

  DocId doc_count() const override { return column_.num_docs(); }
  uint64_t estimate() const override { return none_ ? 0 : estimate_; }

 protected:
  bool test(DocId doc) override {
    if (none_) return false;
    if (!marked_.empty()) return marked(doc);
    if constexpr (std::is_same_v<T, int64_t>) {
      // A dense bit-packed column, the common integer column: one load.
      if (packed_ != nullptr && doc < column_.num_docs()) {
        prefetch(uint64_t{doc} * packed_width_ / 8);
        if (!absent_.empty() && ((absent_[doc / 8] >> (doc % 8)) & 1u)) return false;
        return all_ || test_.match(columnar::read_packed(packed_, packed_avail_, doc,
                                                         packed_base_, packed_width_));
      }
    }
    if (columnar::is_multi_valued(column_.kind())) {
      values_.clear();
      if (columnar::doc_values<T>(column_, doc, values_) == 0) return false;
      return all_ || any_matches(std::span<const T>(values_), test_);
    }
    const std::optional<T> v = columnar::doc_value<T>(column_, doc);
    return v.has_value() && (all_ || test_.match(*v));
  }

  size_t keep(std::span<DocId> docs) override {
    if (none_) return 0;
    if (!marked_.empty()) return keep_marked<false>(docs, {});
    if constexpr (std::is_same_v<T, int64_t>) {
      if (packed_fits(docs)) return keep_packed<false>(docs, {});
    }
    return scoring::DocCheck::keep(docs);
  }

  size_t keep_with(std::span<DocId> docs, std::span<uint32_t> values) override {
    if (none_) return 0;
    if (!marked_.empty()) return keep_marked<true>(docs, values);
    if constexpr (std::is_same_v<T, int64_t>) {
      if (packed_fits(docs)) return keep_packed<true>(docs, values);
    }
    return scoring::DocCheck::keep_with(docs, values);
  }

 public:
  void will_check(std::span<const DocId> docs) override {
    if constexpr (std::is_same_v<T, int64_t>) {
      if (none_ || all_ || !marked_.empty() || !packed_fits(docs)) return;
      const uint8_t* const packed = packed_;
      const uint64_t width = packed_width_;
      for (const DocId d : docs) core::prefetch(packed + uint64_t{d} * width / 8);
    }
  }

  // A constant column reads no value, the value order's marks one bit.
  bool reads_far() const override { return !none_ && !all_ && marked_.empty(); }

  bool check_by_order(const columnar::ColumnRanks& ranks, uint64_t candidates) override {
    if constexpr (!std::is_same_v<T, int64_t> && !std::is_same_v<T, double>) {
      return false;
    } else {
      constexpr columnar::RankKind kKind =
          std::is_same_v<T, int64_t> ? columnar::RankKind::Integer : columnar::RankKind::Float;
      const DocId n = column_.num_docs();
      // A constant column is settled without values already; a multi-valued
      // one has no order.
      if (none_ || all_ || n == 0 || !ranks.ordered() || ranks.kind != kKind ||
          columnar::is_multi_valued(column_.kind())) {
        return false;
      }
      // NaN is left out of the order; a range without bounds matches it.
      if constexpr (std::is_same_v<T, double>) {
        if (test_.match(std::numeric_limits<double>::quiet_NaN())) return false;
      }
      const std::span<const uint32_t> order(ranks.by_value);
      // The order lists the documents by ascending value, so a test that
      // admits an interval of values admits a contiguous stretch of it:
      // first the values below every match, then the matches, then the
      // values above every match. Each document listed holds a value (the
      // order was made from them); one that would not read as a value is
      // taken for one above every match, which only ends the stretch early.
      const auto value = [&](uint32_t d) -> std::optional<T> {
        if (d >= n) return std::nullopt;
        return columnar::doc_value<T>(column_, d);
      };
      const auto below = [&](uint32_t d) {
        const std::optional<T> v = value(d);
        return v.has_value() && !test_.match(*v) && !test_.above(*v);
      };
      const auto not_above = [&](uint32_t d) {
        const std::optional<T> v = value(d);
        return v.has_value() && !test_.above(*v);
      };
      const auto first = std::partition_point(order.begin(), order.end(), below);
      const auto last = std::partition_point(first, order.end(), not_above);
      if (static_cast<uint64_t>(last - first) > candidates) return false;
      marked_.assign((size_t{n} + 63) / 64, 0);
      uint64_t* const words = marked_.data();
      for (auto it = first; it != last; ++it) {
        const uint32_t d = *it;
        if (d < n) words[d / 64] |= uint64_t{1} << (d % 64);
      }
      return true;
    }
  }

  // Whether doc is marked. REQUIRES: the bitmap was made.
  bool marked(DocId doc) const {
    const size_t w = doc / 64;
    return w < marked_.size() && ((marked_[w] >> (doc % 64)) & 1u) != 0;
  }

  // The batched test over the bitmap, with values carried along when
  // kCarry; no branch per document.
  template <bool kCarry>
  size_t keep_marked(std::span<DocId> docs, std::span<uint32_t> values) const {
    const uint64_t* const words = marked_.data();
    const size_t count = marked_.size();
    size_t k = 0;
    for (size_t i = 0; i < docs.size(); ++i) {
      const DocId d = docs[i];
      const size_t w = d / 64;
      const uint64_t word = w < count ? words[w] : 0;
      if constexpr (kCarry) values[k] = values[i];
      docs[k] = d;
      k += (word >> (d % 64)) & 1u;
    }
    return k;
  }

  // Whether keep_packed can test docs (ascending): a dense bit-packed
  // integer column whose every value of the batch is one unaligned 8-byte
  // load, which holds when the last one's is.
  bool packed_fits(std::span<const DocId> docs) const {
    return packed_ != nullptr && !docs.empty() && docs.back() < column_.num_docs() &&
           packed_width_ <= columnar::kMaxSingleLoadWidth &&
           uint64_t{docs.back()} * packed_width_ / 8 + 8 <= packed_avail_;
  }

  // The batched test over a dense bit-packed column, with values carried
  // along when kCarry. REQUIRES: packed_fits(docs). No branch per document:
  // every value's load is issued before the first one is waited on, and the
  // lines the next batches read are asked for ahead, one per document. The
  // column's fields are copied to locals, which the stores to docs cannot be
  // taken to change.
  template <bool kCarry>
  size_t keep_packed(std::span<DocId> docs, std::span<uint32_t> values) {
    const bool absent = !absent_.empty();
    if (all_) {
      return absent ? keep_packed_in<kCarry, true, true>(docs, values)
                    : keep_packed_in<kCarry, false, true>(docs, values);
    }
    return absent ? keep_packed_in<kCarry, true, false>(docs, values)
                  : keep_packed_in<kCarry, false, false>(docs, values);
  }

  template <bool kCarry, bool kAbsent, bool kAll>
  size_t keep_packed_in(std::span<DocId> docs, std::span<uint32_t> values) {
    const uint8_t* const packed = packed_;
    const uint8_t* const absent = absent_.data();
    const uint64_t width = packed_width_;
    const uint64_t mask = (uint64_t{1} << width) - 1;
    const TestT test = test_;
    const uint64_t base = static_cast<uint64_t>(packed_base_);
    const size_t n = docs.size();
    size_t k = 0;
    // A chunk's outcomes are found first, with nothing depending on one
    // another, so that its loads all wait at once; the lines the next
    // chunk reads are asked for meanwhile.
    std::array<uint8_t, kCheckChunk> ok;
    for (size_t at = 0; at < n; at += kCheckChunk) {
      const size_t m = std::min(kCheckChunk, n - at);
      const size_t ahead = std::min(kCheckChunk, n - at - m);
      for (size_t j = 0; j < ahead; ++j) {
        core::prefetch(packed + uint64_t{docs[at + m + j]} * width / 8);
      }
      for (size_t j = 0; j < m; ++j) {
        const DocId d = docs[at + j];
        bool pass = true;
        if constexpr (!kAll) {
          const uint64_t bit = uint64_t{d} * width;
          const uint64_t field = (load_le64(packed + bit / 8) >> (bit % 8)) & mask;
          pass = test.match(static_cast<int64_t>(base + field));
        }
        if constexpr (kAbsent) pass = pass && ((absent[d / 8] >> (d % 8)) & 1u) == 0;
        ok[j] = static_cast<uint8_t>(pass);
      }
      for (size_t j = 0; j < m; ++j) {
        if constexpr (kCarry) values[k] = values[at + j];
        docs[k] = docs[at + j];
        k += ok[j];
      }
    }
    return k;
  }

  // Candidates come in ascending order, a few cache lines apart, which the
  // hardware's stream detection misses on a cold column: the lines
  // kPrefetchAhead bytes past the one read are asked for ahead.
  void prefetch(uint64_t byte) const {
    if (byte + kPrefetchAhead + 64 < packed_avail_) {
      core::prefetch(packed_ + byte + kPrefetchAhead);
      core::prefetch(packed_ + byte + kPrefetchAhead + 64);
    }
  }


  void collect(DocId begin, DocId end, std::vector<DocId>& docs) override {
    if (none_) return;
    if (interval_ && !all_ &&
        columnar::select_dense_i64_interval(column_, begin, end, interval_->first,
                                            interval_->second, docs)) {
      return;
    }
    DocList out(docs);
    if (all_) {
      walker_.walk(begin, end, [&](const ValueBatch<T>& b) {
        DocId* o = out.room(b.size);
        for (uint32_t i = 0; i < b.size; ++i) o[i] = b.doc(i);
        out.advance(b.size);
      });
      out.finish();
      return;
    }
    walker_.walk(begin, end, [&](const ValueBatch<T>& b) {
      DocId* o = out.room(b.size);
      size_t k = 0;
      if (b.multi_valued()) {
        for (uint32_t i = 0; i < b.size; ++i) {
          o[k] = b.docs[i];
          k += static_cast<size_t>(any_matches(b.values_of(i), test_));
        }
      } else if (b.contiguous()) {
        for (uint32_t i = 0; i < b.size; ++i) {
          o[k] = b.first + i;
          k += static_cast<size_t>(test_.match(b.values[i]));
        }
      } else {
        for (uint32_t i = 0; i < b.size; ++i) {
          o[k] = b.docs[i];
          k += static_cast<size_t>(test_.match(b.values[i]));
        }
      }
      out.advance(k);
    });
    out.finish();
  }

 private:
  const ColumnReader column_;
  ColumnWalker<T> walker_;
  const TestT test_;
  const uint64_t estimate_;
  const std::optional<std::pair<int64_t, int64_t>> interval_;
  std::vector<T> values_;  // one multi-valued document's, for matches()
  // A dense bit-packed column's bits, which matches() reads directly.
  const uint8_t* packed_ = nullptr;
  size_t packed_avail_ = 0;
  int64_t packed_base_ = 0;
  uint8_t packed_width_ = 0;
  std::span<const uint8_t> absent_;
  // The matching documents' bits, when the checks answer from the value
  // order (check_by_order); empty otherwise.
  std::vector<uint64_t> marked_;
  bool all_ = false;
  bool none_ = false;
};

template <typename T, typename TestT>
std::unique_ptr<ColumnMatcher> make_matcher(
    const ColumnReader& column, const TestT& test, uint64_t estimate,
    std::optional<std::pair<int64_t, int64_t>> interval = std::nullopt) {
  return std::make_unique<Matcher<T, TestT>>(column, test, estimate, interval);
}

std::vector<DocId> run(std::unique_ptr<ColumnMatcher> matcher) {
  std::vector<DocId> docs;
  if (matcher != nullptr) matcher->collect(0, matcher->doc_count(), docs);
  return docs;
}

// Documents with a value: the estimates' base.
uint64_t holders(const ColumnReader& column) {
  return columnar::has_presence_set(column.kind()) ? column.num_present() : column.num_docs();
}

// The share of [min, max] that [lo, hi] covers, of the documents holding a
// value; half of them without statistics.
uint64_t estimate_share(const ColumnReader& column, double lo, double hi) {
  const uint64_t n = holders(column);
  const auto& stats = column.stats();
  if (!stats || !(stats->max > stats->min)) return (n + 1) / 2;
  const double from = std::max(lo, stats->min);
  const double to = std::min(hi, stats->max);
  if (!(to >= from)) return 0;
  const double share = (to - from) / (stats->max - stats->min);
  return std::min<uint64_t>(n, static_cast<uint64_t>(share * static_cast<double>(n)) + 1);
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
std::unique_ptr<ColumnMatcher> real_range(const ColumnReader& column, double lo, double hi) {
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
  const double from = kLo == Side::Open ? -std::numeric_limits<double>::infinity() : lo;
  const double to = kHi == Side::Open ? std::numeric_limits<double>::infinity() : hi;
  return make_matcher<double>(column, make_test<double>(match, above),
                              estimate_share(column, from, to));
}

template <Side kLo>
std::unique_ptr<ColumnMatcher> real_range_hi(const ColumnReader& column, double lo, Edge hi) {
  switch (hi.side) {
    case Side::Open: return real_range<kLo, Side::Open>(column, lo, hi.value);
    case Side::Inclusive: return real_range<kLo, Side::Inclusive>(column, lo, hi.value);
    case Side::Strict: return real_range<kLo, Side::Strict>(column, lo, hi.value);
  }
  return {};
}

}  // namespace

std::unique_ptr<ColumnMatcher> i64_interval_matcher(const ColumnReader& column, int64_t lo,
                                                    int64_t hi) {
  if (lo > hi) return nullptr;
  if (const auto& stats = column.stats()) {
    if (stats->min > static_cast<double>(hi) || stats->max < static_cast<double>(lo)) return nullptr;
  }
  // v in [lo, hi] as one unsigned comparison.
  const uint64_t base = static_cast<uint64_t>(lo);
  const uint64_t span = static_cast<uint64_t>(hi) - base;
  const auto match = [base, span](int64_t v) { return static_cast<uint64_t>(v) - base <= span; };
  const auto above = [hi](int64_t v) { return v > hi; };
  return make_matcher<int64_t>(
      column, make_test<int64_t>(match, above),
      estimate_share(column, static_cast<double>(lo), static_cast<double>(hi)),
      std::make_pair(lo, hi));
}

std::vector<DocId> i64_interval_docs(const ColumnReader& column, int64_t lo, int64_t hi) {
  return run(i64_interval_matcher(column, lo, hi));
}

std::vector<DocId> f64_exact_docs(const ColumnReader& column, double x) {
  if (const auto& stats = column.stats()) {
    if (x < stats->min || x > stats->max) return {};
  }
  const auto match = [x](double v) { return v == x; };
  const auto above = [x](double v) { return v > x; };
  return run(make_matcher<double>(column, make_test<double>(match, above), 0));
}

std::unique_ptr<ColumnMatcher> f64_range_matcher(const ColumnReader& column,
                                                 const RealBounds& bounds) {
  if (const auto& stats = column.stats()) {
    // A bound that excludes the whole span of stored values.
    if ((bounds.gte && *bounds.gte > stats->max) || (bounds.gt && *bounds.gt >= stats->max) ||
        (bounds.lte && *bounds.lte < stats->min) || (bounds.lt && *bounds.lt <= stats->min)) {
      return nullptr;
    }
  }
  const Edge lo = lower_edge(bounds);
  const Edge hi = upper_edge(bounds);
  switch (lo.side) {
    case Side::Open: return real_range_hi<Side::Open>(column, lo.value, hi);
    case Side::Inclusive: return real_range_hi<Side::Inclusive>(column, lo.value, hi);
    case Side::Strict: return real_range_hi<Side::Strict>(column, lo.value, hi);
  }
  return nullptr;
}

std::vector<DocId> f64_range_docs(const ColumnReader& column, const RealBounds& bounds) {
  return run(f64_range_matcher(column, bounds));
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
  return run(make_matcher<uint32_t>(column, make_test<uint32_t>(match, above), 0));
}

}  // namespace kest::query::column_scan
