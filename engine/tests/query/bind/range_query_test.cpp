// How range bounds coerce to a field's kind: the edge rules (inward rounding,
// 128-bit saturation, whole date periods, IPv4 addresses, strict booleans),
// the kind limits and every message.

#include "query/bind/range_query.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <variant>

#include "../searcher_fixture.h"
#include "date/date.h"

namespace kest::query::range {
namespace {

using mapping::FieldKind;
using query::testing::FieldSpec;
using query::testing::SearcherFixture;
using RealBounds = column_scan::RealBounds;

// The 32-bit limits are widened to int64 because resolved intervals for integer fields are
// compared as I64Interval values.
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kI32Min = std::numeric_limits<int32_t>::min();
constexpr int64_t kI32Max = std::numeric_limits<int32_t>::max();
// Milliseconds in one day; date intervals are in epoch milliseconds.
constexpr int64_t kDay = 86400000;
// The start of the day the text "2024-03-01" resolves to, so a whole-day bound covers kMarch1
// through kMarch1 + kDay - 1.
const int64_t kMarch1 = date::days_from_civil(2024, 3) * kDay;
const int64_t kYear2024 = date::days_from_civil(2024, 1) * kDay;
constexpr int64_t kTen = int64_t{10} << 24;  // 10.0.0.0

// One-letter constructors keep the case table below compact.
RangeBound I(int64_t v) { return RangeBound::integer(v); }
RangeBound R(double v) { return RangeBound::real(v); }
RangeBound T(std::string v) { return RangeBound::text(std::move(v)); }
RangeBound B(bool v) { return RangeBound::boolean(v); }

// The three expected shapes: an inclusive int64 interval, no match at all, or separate real
// bounds.
RangeTarget interval(int64_t lo, int64_t hi) { return {RangeTarget::I64Interval{lo, hi}}; }
RangeTarget none() { return {RangeTarget::NoMatch{}}; }
// RealBounds slots run gte, gt, lte, lt, as double_gt5_lt5 shows with gt 5 and lt 5 in the second
// and fourth slots.
RangeTarget reals(RealBounds b) { return {b}; }

struct Case {
  const char* name;
  FieldSpec field;
  std::optional<RangeBound> gte, gt, lte, lt;
  // A string here means resolution must fail with exactly that message.
  std::variant<RangeTarget, std::string> expected;  // target, or the error message
};

// Every message starts with the field name in brackets.
std::string msg(const char* field, std::string rest) {
  return "range query on [" + std::string(field) + "]: " + rest;
}

// Every field is named "f" because each clause below queries "f".
const FieldSpec kLong{"f", FieldKind::Long};
const FieldSpec kInt{"f", FieldKind::Integer};
const FieldSpec kDouble{"f", FieldKind::Double};
const FieldSpec kDate{"f", FieldKind::Date};
const FieldSpec kIp{"f", FieldKind::Ip};
const FieldSpec kBool{"f", FieldKind::Boolean};
// An underscore marks an unset bound, so each row reads as gte, gt, lte, lt.
const std::nullopt_t _ = std::nullopt;

// Integer bounds round inward: gt 2.5 becomes 3 and lt 2.5 becomes 2. A strict bound past the kind
// limit, such as gt kI64Max, leaves nothing to match, while inclusive bounds beyond the limits
// just clamp. Doubles keep strict bounds as given, so gt 5 with lt 5 is not folded into no match,
// and 9007199254740993 becomes 9007199254740992.0. The last rows fix the order of checks: a bad
// bound is reported before missing doc values, gte before lt, and gt before lte.
const Case kCases[] = {
    // long
    {"long_no_bounds", kLong, _, _, _, _, interval(kI64Min, kI64Max)},
    {"long_gt5_lt6", kLong, _, I(5), _, I(6), none()},
    {"long_exactly_5", kLong, I(5), _, I(5), _, interval(5, 5)},
    {"long_gt_max", kLong, _, I(kI64Max), _, _, none()},
    {"long_lt_min", kLong, _, _, _, I(kI64Min), none()},
    {"long_text_blanks", kLong, T(" 12 "), _, _, _, interval(12, kI64Max)},
    {"long_text_exponent", kLong, T("1e3"), _, _, _, interval(1000, kI64Max)},
    {"long_text_beyond_2_53", kLong, _, _, T("9007199254740993"), _,
     interval(kI64Min, 9007199254740993)},
    {"long_hex", kLong, T("0x10"), _, _, _,
     msg("f", "[0x10] is not a number, and [f] is a [long] field")},
    {"long_boolean", kLong, B(true), _, _, _,
     msg("f", "[true] is not a number, and [f] is a [long] field")},
    {"long_nan", kLong, T("nan"), _, _, _,
     msg("f", "[nan] is not finite, and a [long] field holds finite values only")},
    {"long_inf", kLong, _, _, T("inf"), _,
     msg("f", "[inf] is not finite, and a [long] field holds finite values only")},
    {"long_1e400", kLong, _, T("1e400"), _, _,
     msg("f", "[1e400] is not finite, and a [long] field holds finite values only")},
    {"long_empty_text", kLong, T(""), _, _, _,
     msg("f", "[] is not a number, and [f] is a [long] field")},
    {"long_huge_real_saturates", kLong, _, R(1e300), _, _, none()},
    {"long_huge_negative_real", kLong, _, _, R(-1e300), _, none()},
    // integer: inward rounding at 2.5, kind limits
    {"int_gte_2_5", kInt, R(2.5), _, _, _, interval(3, kI32Max)},
    {"int_gt_2_5", kInt, _, R(2.5), _, _, interval(3, kI32Max)},
    {"int_lte_2_5", kInt, _, _, R(2.5), _, interval(kI32Min, 2)},
    {"int_lt_2_5", kInt, _, _, _, R(2.5), interval(kI32Min, 2)},
    {"int_gt_2", kInt, _, I(2), _, _, interval(3, kI32Max)},
    {"int_lt_minus_half", kInt, _, _, _, R(-0.5), interval(kI32Min, -1)},
    {"int_gte_3e9", kInt, I(3000000000), _, _, _, none()},
    {"int_lte_minus_3e9", kInt, _, _, I(-3000000000), _, none()},
    {"int_gt_1e300", kInt, _, R(1e300), _, _, none()},
    {"int_lt_minus_1e300", kInt, _, _, _, R(-1e300), none()},
    {"int_beyond_limits_narrow_nothing", kInt, I(kI64Min), _, I(kI64Max), _,
     interval(kI32Min, kI32Max)},
    {"token_count_text", {"f", FieldKind::TokenCount}, T("abc"), _, _, _,
     msg("f", "[abc] is not a number, and [f] is a [token_count] field")},
    // double: separate bounds, no merging
    {"double_gt5_lt5", kDouble, _, R(5), _, R(5), reals({_, 5.0, _, 5.0})},
    {"double_gte10_lte1", kDouble, I(10), _, I(1), _, none()},
    {"double_inf", kDouble, T("inf"), _, _, _,
     msg("f", "[inf] is not finite, and a [double] field holds finite values only")},
    {"double_beyond_2_53", kDouble, I(9007199254740993), _, _, _,
     reals({9007199254740992.0, _, _, _})},
    {"double_text", kDouble, _, _, T(" 2.5 "), _, reals({_, _, 2.5, _})},
    {"double_boolean", kDouble, B(false), _, _, _,
     msg("f", "[false] is not a number, and [f] is a [double] field")},
    {"float_no_bounds", {"f", FieldKind::Float}, _, _, _, _, reals({})},
    // date: whole periods, epoch milliseconds, date math refused
    {"date_whole_day", kDate, T("2024-03-01"), _, T("2024-03-01"), _,
     interval(kMarch1, kMarch1 + kDay - 1)},
    {"date_gt_day", kDate, _, T("2024-03-01"), _, _, interval(kMarch1 + kDay, kI64Max)},
    {"date_lt_day", kDate, _, _, _, T("2024-03-01"), interval(kI64Min, kMarch1 - 1)},
    {"date_year", kDate, T("2024"), _, _, _, interval(kYear2024, kI64Max)},
    {"date_integer", kDate, I(1700000000000), _, _, _, interval(1700000000000, kI64Max)},
    {"date_real", kDate, R(1.7e12), _, _, _, interval(1700000000000, kI64Max)},
    {"date_epoch_text", kDate, T("1700000000000"), _, _, _, interval(1700000000000, kI64Max)},
    {"date_fraction", kDate, R(1.5), _, _, _,
     msg("f",
         "[1.5] is not a date; a [date] field takes strict_date_optional_time or epoch "
         "milliseconds")},
    {"date_now", kDate, T("now-1d"), _, _, _,
     msg("f",
         "[now-1d] is date math, which Kest does not evaluate; write the instant the bound "
         "names")},
    {"date_anchor_math", kDate, _, _, T("2024-01-01||+1M"), _,
     msg("f",
         "[2024-01-01||+1M] is date math, which Kest does not evaluate; write the instant the "
         "bound names")},
    {"date_boolean", kDate, B(true), _, _, _,
     msg("f",
         "[true] is not a date; a [date] field takes strict_date_optional_time or epoch "
         "milliseconds")},
    // ip: IPv4 numbers, IPv6 and blocks refused
    {"ip_block_of_256", kIp, T("10.0.0.0"), _, _, T("10.0.1.0"), interval(kTen, kTen + 255)},
    {"ip_gt_last", kIp, _, T("255.255.255.255"), _, _, none()},
    {"ip_mapped", kIp, T("::ffff:10.0.0.1"), _, _, _, interval(kTen + 1, 4294967295)},
    {"ip_v6", kIp, T("::1"), _, _, _,
     msg("f",
         "[::1] is an IPv6 address; the [ip] column holds IPv4 addresses only, so a range "
         "bound must be IPv4")},
    {"ip_cidr", kIp, T("10.0.0.0/8"), _, _, _,
     msg("f",
         "[10.0.0.0/8] is a CIDR block; a range bound on an [ip] field is one address (a "
         "term query matches a block)")},
    {"ip_integer", kIp, I(5), _, _, _,
     msg("f", "[5] is not an IP address, and [f] is an [ip] field")},
    {"ip_text", kIp, _, _, _, T("nope"),
     msg("f", "[nope] is not an IP address, and [f] is an [ip] field")},
    // boolean: strict
    {"bool_gt_false", kBool, _, B(false), _, _, interval(1, 1)},
    {"bool_lt_false", kBool, _, _, _, B(false), none()},
    {"bool_gt_true", kBool, _, B(true), _, _, none()},
    {"bool_lte_text_true", kBool, _, _, T("true"), _, interval(0, 1)},
    {"bool_capital", kBool, T("True"), _, _, _,
     msg("f", "[True] is not a boolean; a [boolean] field takes [true] or [false]")},
    {"bool_integer", kBool, I(1), _, _, _,
     msg("f", "[1] is not a boolean; a [boolean] field takes [true] or [false]")},
    // refused kinds, doc values, order of checks
    {"text", {"f", FieldKind::Text}, _, _, _, _,
     msg("f", "range queries are not supported on a [text] field")},
    {"keyword", {"f", FieldKind::Keyword}, T("a"), _, _, _,
     msg("f", "range queries are not supported on a [keyword] field")},
    {"no_doc_values", {"f", FieldKind::Long, true, false}, I(1), _, _, _,
     msg("f", "a [long] field is matched from its doc values and [f] has doc_values disabled")},
    {"no_doc_values_no_match", {"f", FieldKind::Integer, true, false}, I(kI64Max), _, _, _,
     msg("f",
         "a [integer] field is matched from its doc values and [f] has doc_values disabled")},
    {"bad_bound_before_doc_values", {"f", FieldKind::Long, true, false}, T("x"), _, _, _,
     msg("f", "[x] is not a number, and [f] is a [long] field")},
    {"gte_fails_before_lt", kLong, T("x"), _, _, T("y"),
     msg("f", "[x] is not a number, and [f] is a [long] field")},
    {"gt_fails_before_lte", kLong, _, T("b"), T("a"), _,
     msg("f", "[b] is not a number, and [f] is a [long] field")},
};

// Makes gtest print the case name rather than raw bytes when a case fails.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class RangeEdges : public ::testing::TestWithParam<Case> {};

TEST_P(RangeEdges, ResolveToTheTargetOrTheMessage) {
  const Case& c = GetParam();
  // A fresh searcher per case, mapping only the case's field.
  SearcherFixture f(std::vector<FieldSpec>{c.field});
  ScoringExpression::Range clause{"f", c.gte, c.gt, c.lte, c.lt};
  const Result<RangeTarget> got = resolve_range(f.searcher(), clause);
  if (const auto* target = std::get_if<RangeTarget>(&c.expected)) {
    // On an unexpected failure the error's display text is shown.
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(*got, *target);
  } else {
    ASSERT_FALSE(got.has_value());
    // Every refusal in the table is an InvalidQuery error.
    EXPECT_EQ(got.error().kind(), ErrorKind::InvalidQuery);
    EXPECT_EQ(got.error().message(), std::get<std::string>(c.expected));
  }
}

// gtest test names may hold only letters, digits and underscores, so every case name keeps to
// those and is unique.
INSTANTIATE_TEST_SUITE_P(Cases, RangeEdges, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RangeResolve, UnmappedFieldsMatchNothingAndWithoutMappingBoundsAreReal) {
  SearcherFixture mapped(std::vector<FieldSpec>{{"g", FieldKind::Long}});
  // An unmapped field resolves to no match without parsing its bounds, so even "x" raises no
  // error.
  EXPECT_EQ(resolve_range(mapped.searcher(), {"f", T("x"), _, _, _}).value(), none());
  SearcherFixture unmapped(std::nullopt);
  // Without any mapping, bounds are read as reals: the integer 1 and the text "2.5" both become
  // doubles.
  EXPECT_EQ(resolve_range(unmapped.searcher(), {"f", I(1), _, T("2.5"), _}).value(),
            reals({1.0, _, 2.5, _}));
  // Unparsable text is still refused, and the message names the kind as [number].
  EXPECT_EQ(resolve_range(unmapped.searcher(), {"f", T("x"), _, _, _}).error().message(),
            msg("f", "[x] is not a number, and [f] is a [number] field"));
}

}  // namespace
}  // namespace kest::query::range
