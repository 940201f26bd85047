#include "query/bind/range_query.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

#include "core/json.h"
#include "date/date.h"
#include "date/ip.h"
#include "mapping/field_mapping.h"
#include "mapping/numeric_text.h"
#include "query/bind/segment_plan.h"
#include "query/bind_context.h"
#include "query/column_term_query.h"
#include "query/field_kind.h"
#include "scoring/choices.h"
#include "search/searcher.h"

namespace kest::query {
namespace range {
namespace {

using mapping::FieldKind;

// Edge values are computed in 128 bits, where x + 1 and x - 1 of any 64-bit
// x are exact; only a rounded real can exceed them, and it saturates.
__extension__ using Wide = __int128;
__extension__ using UWide = unsigned __int128;
constexpr Wide kWideMax = static_cast<Wide>(~UWide{0} >> 1);
constexpr Wide kWideMin = -kWideMax - 1;

enum class EdgeKind : uint8_t { Gte, Gt, Lte, Lt };

Wide saturating_add(Wide x, int delta) {
  if (delta > 0 && x == kWideMax) return x;
  if (delta < 0 && x == kWideMin) return x;
  return x + delta;
}

// The smallest (gte, gt) or largest (lte, lt) integer the integer bound x
// admits.
Wide integer_edge_of(Wide x, EdgeKind edge) {
  switch (edge) {
    case EdgeKind::Gte:
    case EdgeKind::Lte:
      return x;
    case EdgeKind::Gt: return saturating_add(x, 1);
    case EdgeKind::Lt: return saturating_add(x, -1);
  }
  return x;
}

// A finite real rounded to an integer, saturated to the 128-bit range.
Wide saturate(double x) {
  if (x >= 0x1p127) return kWideMax;
  if (x <= -0x1p127) return kWideMin;
  return static_cast<Wide>(x);
}

// Rounds inwards: gte ceil, gt floor + 1, lte floor, lt ceil - 1.
Wide real_edge_of(double x, EdgeKind edge) {
  switch (edge) {
    case EdgeKind::Gte: return saturate(std::ceil(x));
    case EdgeKind::Gt: return saturating_add(saturate(std::floor(x)), 1);
    case EdgeKind::Lte: return saturate(std::floor(x));
    case EdgeKind::Lt: return saturating_add(saturate(std::ceil(x)), -1);
  }
  return 0;
}

class Messages {
 public:
  // The field as messages show it, cut as every caller's text is.
  Messages(std::string_view field, std::string_view type_name)
      : field_(json::quoted_text(field)), type_(type_name) {}

  KestError fail(const RangeBound& bound, std::string_view rest) const {
    return KestError::invalid_query(prefix() + "[" + json::quoted_text(bound.display()) + "] " +
                                    std::string(rest));
  }
  KestError not_a_number(const RangeBound& b) const {
    return fail(b, "is not a number, and [" + json::quoted_text(field_) + "] is a [" + type_ +
                       "] field");
  }
  KestError not_finite(const RangeBound& b) const {
    return fail(b, "is not finite, and a [" + type_ + "] field holds finite values only");
  }
  KestError not_a_boolean(const RangeBound& b) const {
    return fail(b, "is not a boolean; a [boolean] field takes [true] or [false]");
  }
  KestError date_math(const RangeBound& b) const {
    return fail(b,
                "is date math, which Kest does not evaluate; write the instant the bound names");
  }
  KestError not_a_date(const RangeBound& b) const {
    return fail(b,
                "is not a date; a [date] field takes strict_date_optional_time or epoch "
                "milliseconds");
  }
  KestError cidr(const RangeBound& b) const {
    return fail(b,
                "is a CIDR block; a range bound on an [ip] field is one address (a term query "
                "matches a block)");
  }
  KestError ipv6(const RangeBound& b) const {
    return fail(b,
                "is an IPv6 address; the [ip] column holds IPv4 addresses only, so a range "
                "bound must be IPv4");
  }
  KestError not_an_ip(const RangeBound& b) const {
    return fail(b,
                "is not an IP address, and [" + json::quoted_text(field_) + "] is an [ip] field");
  }
  KestError unsupported() const {
    return KestError::invalid_query(prefix() + "range queries are not supported on a [" + type_ +
                                    "] field");
  }
  KestError no_doc_values() const {
    return KestError::invalid_query(prefix() + "a [" + type_ +
                                    "] field is matched from its doc values and [" +
                                    json::quoted_text(field_) +
                                    "] has doc_values disabled");
  }

 private:
  std::string prefix() const { return "range query on [" + json::quoted_text(field_) + "]: "; }

  std::string field_;
  std::string type_;
};

// A real written as a bound or as a text (trimmed), before its finiteness is
// checked; none when it is not a number.
std::optional<double> real_of(const RangeBound& bound) {
  if (const auto* i = std::get_if<int64_t>(&bound.value)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(&bound.value)) return *d;
  if (const auto* s = std::get_if<std::string>(&bound.value)) {
    return mapping::parse_decimal_f64(mapping::trim_white_space(*s));
  }
  return std::nullopt;
}

// Integer, long and token_count fields.
Result<Wide> integer_edge(const Messages& m, const RangeBound& bound, EdgeKind edge) {
  if (const auto* i = std::get_if<int64_t>(&bound.value)) return integer_edge_of(*i, edge);
  if (const auto* s = std::get_if<std::string>(&bound.value)) {
    // Digits are read exactly, also beyond 2^53.
    if (const auto exact = mapping::parse_decimal_i64(mapping::trim_white_space(*s))) {
      return integer_edge_of(*exact, edge);
    }
  }
  const std::optional<double> x = real_of(bound);
  if (!x) return m.not_a_number(bound);
  if (!std::isfinite(*x)) return m.not_finite(bound);
  return real_edge_of(*x, edge);
}

Result<Wide> date_edge(const Messages& m, const RangeBound& bound, EdgeKind edge) {
  if (const auto* i = std::get_if<int64_t>(&bound.value)) return integer_edge_of(*i, edge);
  if (const auto* d = std::get_if<double>(&bound.value)) {
    if (!std::isfinite(*d) || std::trunc(*d) != *d) return m.not_a_date(bound);
    return integer_edge_of(saturate(*d), edge);
  }
  const auto* s = std::get_if<std::string>(&bound.value);
  if (s == nullptr) return m.not_a_date(bound);
  if (date::is_date_math(*s)) return m.date_math(bound);
  // A date stands for its whole period: gte and lt cut at its first
  // millisecond, gt and lte at its last.
  if (const auto period = date::parse_date_bounds(*s)) {
    switch (edge) {
      case EdgeKind::Gte: return Wide{period->lower};
      case EdgeKind::Gt: return Wide{period->upper} + 1;
      case EdgeKind::Lte: return Wide{period->upper};
      case EdgeKind::Lt: return Wide{period->lower} - 1;
    }
  }
  if (const auto millis = date::parse_epoch_str(*s)) return integer_edge_of(*millis, edge);
  return m.not_a_date(bound);
}

Result<Wide> ip_edge(const Messages& m, const RangeBound& bound, EdgeKind edge) {
  const auto* s = std::get_if<std::string>(&bound.value);
  if (s == nullptr) return m.not_an_ip(bound);
  if (s->find('/') != std::string::npos) return m.cidr(bound);
  if (const auto v = ip::ip_to_i64(*s)) return integer_edge_of(*v, edge);
  if (!ip::normalize_ip(*s).empty()) return m.ipv6(bound);
  return m.not_an_ip(bound);
}

Result<Wide> boolean_edge(const Messages& m, const RangeBound& bound, EdgeKind edge) {
  std::optional<bool> b;
  if (const auto* v = std::get_if<bool>(&bound.value)) b = *v;
  if (const auto* s = std::get_if<std::string>(&bound.value)) {
    if (*s == "true") b = true;
    if (*s == "false") b = false;
  }
  if (!b) return m.not_a_boolean(bound);
  return integer_edge_of(*b ? 1 : 0, edge);
}

using EdgeRule = Result<Wide> (*)(const Messages&, const RangeBound&, EdgeKind);

struct Bounds {
  const std::optional<RangeBound>* bound;
  EdgeKind edge;
};

std::array<Bounds, 4> bounds_of(const ScoringExpression::Range& c) {
  return {Bounds{&c.gte, EdgeKind::Gte}, Bounds{&c.gt, EdgeKind::Gt},
          Bounds{&c.lte, EdgeKind::Lte}, Bounds{&c.lt, EdgeKind::Lt}};
}

Result<RangeTarget> i64_target(const Messages& m, const ScoringExpression::Range& c,
                               EdgeRule rule, int64_t min, int64_t max) {
  Wide lo = min;
  Wide hi = max;
  for (const Bounds& b : bounds_of(c)) {
    if (!*b.bound) continue;
    KEST_ASSIGN_OR_RETURN(const Wide e, rule(m, **b.bound, b.edge));
    if (b.edge == EdgeKind::Gte || b.edge == EdgeKind::Gt) {
      lo = std::max(lo, e);
    } else {
      hi = std::min(hi, e);
    }
  }
  if (hi < lo) return RangeTarget{RangeTarget::NoMatch{}};
  return RangeTarget{RangeTarget::I64Interval{static_cast<int64_t>(lo), static_cast<int64_t>(hi)}};
}

Result<double> real_bound(const Messages& m, const RangeBound& bound) {
  const std::optional<double> x = real_of(bound);
  if (!x) return m.not_a_number(bound);
  if (!std::isfinite(*x)) return m.not_finite(bound);
  return *x;
}

Result<RangeTarget> f64_target(const Messages& m, const ScoringExpression::Range& c) {
  column_scan::RealBounds out;
  std::optional<double>* slots[] = {&out.gte, &out.gt, &out.lte, &out.lt};
  size_t i = 0;
  for (const Bounds& b : bounds_of(c)) {
    if (*b.bound) {
      KEST_ASSIGN_OR_RETURN(*slots[i], real_bound(m, **b.bound));
    }
    ++i;
  }
  std::optional<double> lower;
  for (const auto& v : {out.gte, out.gt}) {
    if (v) lower = lower ? std::max(*lower, *v) : *v;
  }
  std::optional<double> upper;
  for (const auto& v : {out.lte, out.lt}) {
    if (v) upper = upper ? std::min(*upper, *v) : *v;
  }
  if (lower && upper && *lower > *upper) return RangeTarget{RangeTarget::NoMatch{}};
  return RangeTarget{std::move(out)};
}

}  // namespace

Result<RangeTarget> resolve_range(const search::Searcher& searcher,
                                  const ScoringExpression::Range& clause) {
  const std::string& field = clause.field;
  if (!searcher.store().mapping()) return f64_target(Messages(field, "number"), clause);
  const mapping::FieldMapping* f = field_kind::mapped_field(searcher, field);
  if (f == nullptr) return RangeTarget{RangeTarget::NoMatch{}};
  const Messages m(field, f->field_type.mapping_name());
  constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
  constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
  Result<RangeTarget> target = RangeTarget{RangeTarget::NoMatch{}};
  switch (f->field_type.kind) {
    case FieldKind::Text:
    case FieldKind::Keyword:
    case FieldKind::DenseVector:
    case FieldKind::GeoPoint:
    case FieldKind::Nested:
    case FieldKind::GeoShape:
      return m.unsupported();
    case FieldKind::Integer:
    case FieldKind::TokenCount:
      target = i64_target(m, clause, integer_edge, std::numeric_limits<int32_t>::min(),
                          std::numeric_limits<int32_t>::max());
      break;
    case FieldKind::Long:
      target = i64_target(m, clause, integer_edge, kI64Min, kI64Max);
      break;
    case FieldKind::Date:
      target = i64_target(m, clause, date_edge, kI64Min, kI64Max);
      break;
    case FieldKind::Ip:
      target = i64_target(m, clause, ip_edge, 0, 4294967295LL);
      break;
    case FieldKind::Boolean:
      target = i64_target(m, clause, boolean_edge, 0, 1);
      break;
    case FieldKind::Float:
    case FieldKind::Double:
      target = f64_target(m, clause);
      break;
  }
  if (!target) return target;
  if (!f->doc_values) return m.no_doc_values();
  return target;
}

}  // namespace range

Result<std::unique_ptr<BoundQuery>> RangeQuery::bind(BindContext& context, Scoring scoring) const {
  (void)scoring;
  KEST_ASSIGN_OR_RETURN(range::RangeTarget target,
                        range::resolve_range(context.searcher(), clause_));
  return std::unique_ptr<BoundQuery>(
      std::make_unique<BoundRangeQuery>(std::move(target), clause_.field));
}

namespace {

// Windows of the lazy scan: a jump starts small, a scan that continues where
// the last window ended doubles the window, so walking every match costs one
// pass over the column while a sparse leader reads only the windows it lands in.
constexpr uint32_t kFirstWindow = 512;
constexpr uint32_t kMaxWindow = 65536;
// The documents of a range, found window by window as the scorer is moved:
// the same documents the eager scan lists, without reading the values of
// documents a conjunction's leader jumps over. A loaded window is kept as
// bits, so that a follower's advance is a look at one or two words.
class ColumnRangeScorer final : public scoring::Scorer {
 public:
  explicit ColumnRangeScorer(std::unique_ptr<column_scan::ColumnMatcher> matcher)
      : matcher_(std::move(matcher)), count_(matcher_->doc_count()) {
    doc_ = seek(0);
  }

  DocId doc_id() const override { return doc_; }
  DocId next() override { return doc_ == kNoMoreDocs ? doc_ : doc_ = seek(doc_ + 1); }
  DocId advance(DocId target) override { return doc_ >= target ? doc_ : doc_ = seek(target); }
  float score() override { return 1.0f; }
  // The loaded windows' bits copied over, without a virtual call per match.
  void score_window(DocId base, DocId end, std::span<uint64_t, scoring::kWindowWords> words,
                    float* scores) override {
    for (DocId d = advance(base); d < end; d = doc_) {
      // d lies in the loaded window; copy its matches below stop.
      const DocId stop = std::min(end, loaded_end_);
      size_t w = (d - loaded_begin_) / 64;
      uint64_t bits = words_[w] & (~uint64_t{0} << ((d - loaded_begin_) % 64));
      for (;;) {
        while (bits != 0) {
          const DocId x = loaded_begin_ + static_cast<DocId>(w * 64) +
                          static_cast<DocId>(std::countr_zero(bits));
          if (x >= stop) break;
          const uint32_t bit = x - base;
          words[bit / 64] |= uint64_t{1} << (bit % 64);
          if (scores != nullptr) scores[bit] = 1.0f;
          bits &= bits - 1;
        }
        if (++w >= word_count_ || loaded_begin_ + w * 64 >= stop) break;
        bits = words_[w];
      }
      doc_ = seek(stop);
    }
  }

 private:
  // The first match at or after target.
  DocId seek(DocId target) {
    for (;;) {
      if (target >= loaded_begin_ && target < loaded_end_) {
        const DocId found = first_loaded(target);
        if (found != kNoMoreDocs) return found;
        // Every match of the loaded window at or after target was marked.
        target = loaded_end_;
      }
      if (target >= count_) return kNoMoreDocs;
      window_ = target == loaded_end_ ? std::min(window_ * 2, kMaxWindow) : kFirstWindow;
      load(target, target + std::min(window_, count_ - target));
    }
  }

  // The first marked document at or after target (inside the window).
  DocId first_loaded(DocId target) const {
    const uint32_t offset = target - loaded_begin_;
    size_t w = offset / 64;
    uint64_t bits = words_[w] & (~uint64_t{0} << (offset % 64));
    while (bits == 0) {
      if (++w >= word_count_) return kNoMoreDocs;
      bits = words_[w];
    }
    return loaded_begin_ + static_cast<DocId>(w * 64) +
           static_cast<DocId>(std::countr_zero(bits));
  }

  void load(DocId from, DocId to) {
    docs_.clear();
    matcher_->collect(from, to, docs_);
    word_count_ = (to - from + 63) / 64;
    words_.assign(word_count_, 0);
    for (const DocId d : docs_) words_[(d - from) / 64] |= uint64_t{1} << ((d - from) % 64);
    loaded_begin_ = from;
    loaded_end_ = to;
  }

  std::unique_ptr<column_scan::ColumnMatcher> matcher_;
  const DocId count_;
  std::vector<DocId> docs_;     // the last window's matches, as collected
  std::vector<uint64_t> words_;  // the same as bits from loaded_begin_
  size_t word_count_ = 0;
  DocId loaded_begin_ = 0;
  DocId loaded_end_ = 0;
  uint32_t window_ = kFirstWindow / 2;
  DocId doc_ = kNoMoreDocs;
};

// A check answers from the field's value order (made here if no search made
// it before) when it has at least one candidate in kRanksPayFrom documents and
// the range holds at most as many documents as there are candidates. On the
// 1.39M-document benchmark corpus, top 10 of 'system' (21.7k documents) or
// 'file' (107k) among 1% of a uniform integer column, interleaved with other
// engines' queries (caches cold): 0.70 -> 0.49 and 0.96 -> 0.68 ms. Letting
// ranges of up to ten times the candidates take the order too (a 10% range)
// gained under a tenth cold and cost half again warm, so the bar stays at one.

class ColumnRangeSupplier final : public ScorerSupplier {
 public:
  ColumnRangeSupplier(std::unique_ptr<column_scan::ColumnMatcher> matcher,
                      const segment::SegmentReader& segment, FieldId field)
      : matcher_(std::move(matcher)), segment_(segment), field_(field) {}
  uint64_t cost() const override { return matcher_->estimate(); }
  Result<std::unique_ptr<scoring::Scorer>> scorer() && override {
    scoring::count_choice(scoring::Choice::RangeListed);
    return std::unique_ptr<scoring::Scorer>(
        std::make_unique<ColumnRangeScorer>(std::move(matcher_)));
  }
  bool checks_docs() const override { return true; }
  std::unique_ptr<scoring::DocCheck> doc_check(uint64_t candidates) override {
    if (!matcher_->check_pays(candidates)) return nullptr;
    // Made only when the statistics expect the range to be small enough to
    // use it (within a factor of two: they assume values spread evenly).
    const bool make = candidates >= uint64_t{segment_.doc_count()} / kRanksPayFrom &&
                      matcher_->estimate() / 2 <= candidates;
    // The order is derived data: when it cannot be had, the values answer.
    bool by_order = false;
    if (Result<std::shared_ptr<const columnar::ColumnRanks>> ranks =
            segment_.column_ranks(field_, make);
        ranks.has_value() && *ranks != nullptr) {
      by_order = matcher_->check_by_order(**ranks, candidates);
    }
    scoring::count_choice(by_order ? scoring::Choice::RangeCheckedOrder
                                   : scoring::Choice::RangeCheckedValues);
    return std::move(matcher_);
  }

 private:
  std::unique_ptr<column_scan::ColumnMatcher> matcher_;
  const segment::SegmentReader& segment_;
  const FieldId field_;
};

}  // namespace

Result<std::unique_ptr<ScorerSupplier>> BoundRangeQuery::scorer_supplier(
    const segment::SegmentReader& segment) const {
  using Out = std::unique_ptr<ScorerSupplier>;
  if (std::holds_alternative<range::RangeTarget::NoMatch>(target_.value)) return Out();
  const segment::FieldMeta* meta = segment.find_field(field_);
  if (meta == nullptr) return Out();
  KEST_ASSIGN_OR_RETURN(std::optional<columnar::ColumnReader> column, segment.column(meta->id));
  if (!column) return Out();
  std::unique_ptr<column_scan::ColumnMatcher> matcher;
  if (const auto* interval = std::get_if<range::RangeTarget::I64Interval>(&target_.value)) {
    matcher = column_scan::i64_interval_matcher(*column, interval->lo, interval->hi);
  } else {
    matcher = column_scan::f64_range_matcher(*column, std::get<column_scan::RealBounds>(target_.value));
  }
  if (matcher == nullptr || matcher->estimate() == 0) return Out();
  return Out(std::make_unique<ColumnRangeSupplier>(std::move(matcher), segment, meta->id));
}

}  // namespace kest::query
