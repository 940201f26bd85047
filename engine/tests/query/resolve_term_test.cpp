/*
 * Checks how resolve_term turns a query value on a named field into a postings term, a doc-values
 * column target or an InvalidQuery error. The outcome depends on the field kind and on whether the
 * field is indexed and has doc values. A table of cases runs as a parameterised suite, each
 * building a SearcherFixture that maps its one field. Further tests cover fields the mapping lacks
 * and a searcher with no mapping. Others cover field_kind's text-or-keyword check and its
 * mapped_field lookup.
 */
#include "query/resolve_term.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "query/field_kind.h"
#include "searcher_fixture.h"

namespace kest::query::column_term {
namespace {

using mapping::FieldKind;
using testing::FieldSpec;
using testing::SearcherFixture;

// Renders a result for failure messages: postings with their term, a column target by its variant,
// and NoMatch as no match.
std::string describe(const ResolvedTerm& r) {
  if (const auto* p = std::get_if<ResolvedTerm::Postings>(&r.value)) {
    return "postings \"" + p->term + "\"";
  }
  const auto& t = std::get<ResolvedTerm::Column>(r.value).target.value;
  if (const auto* i = std::get_if<ColumnTarget::I64Interval>(&t)) {
    return "i64 [" + std::to_string(i->lo) + ", " + std::to_string(i->hi) + "]";
  }
  if (const auto* f = std::get_if<ColumnTarget::F64Exact>(&t)) return "f64 " + std::to_string(f->value);
  if (const auto* k = std::get_if<ColumnTarget::KeywordTerm>(&t)) return "keyword \"" + k->text + "\"";
  return "no match";
}

// These build expected outcomes: postings for a term lookup, the rest wrapping a column target.
// interval is inclusive at both ends, and no_match is the outcome for a value that parses but
// cannot match, such as 7.5 on an integer field.
ResolvedTerm postings(std::string t) { return {ResolvedTerm::Postings{std::move(t)}}; }
ResolvedTerm column(ColumnTarget t) { return {ResolvedTerm::Column{std::move(t)}}; }
ResolvedTerm interval(int64_t lo, int64_t hi) { return column({ColumnTarget::I64Interval{lo, hi}}); }
ResolvedTerm exact(double v) { return column({ColumnTarget::F64Exact{v}}); }
ResolvedTerm keyword(std::string t) { return column({ColumnTarget::KeywordTerm{std::move(t)}}); }
ResolvedTerm no_match() { return column({ColumnTarget::NoMatch{}}); }

// expected holds the result to compare with, or, as a string, the exact error message. As the
// cases show, the two flags after the kind are indexed and doc values, both on when left out.
struct Case {
  const char* name;
  FieldSpec field;
  std::string value;
  std::variant<ResolvedTerm, std::string> expected;  // outcome, or the error message
};

// Numbers are trimmed of blanks, a Unicode one included, and may carry a sign, an exponent or a
// zero fraction. A well-formed value outside the kind's range, or with a fraction on an integer
// kind, resolves to no match, while text that is no number, hex and blanks included, is an error.
// Integer is 32-bit, so 2147483647 fits and 2147483648 does not. For long, -2^63 written as a
// float fits exactly, +2^63 does not. Double and float reject infinite, overflowing and NaN input.
// Booleans take only lowercase, untrimmed true and false, as 1 and 0.
const Case kCases[] = {
    {"text_unchanged", {"f", FieldKind::Text}, "Hello World", postings("Hello World")},
    // Its terms are all a text field is matched by, and it keeps none.
    {"text_not_indexed",
     {"f", FieldKind::Text, false, false},
     "x",
     std::string("term query on [f]: term queries read a [text] field's terms and [f] has index "
                 "disabled")},
    {"keyword_indexed", {"f", FieldKind::Keyword}, " A ", postings(" A ")},
    {"keyword_not_indexed", {"f", FieldKind::Keyword, false, true}, "A", keyword("A")},
    {"keyword_neither",
     {"f", FieldKind::Keyword, false, false},
     "A",
     std::string("term query on [f]: a [keyword] field is matched from its doc values and [f] "
                 "has doc_values disabled")},
    {"integer_plain", {"f", FieldKind::Integer}, "42", interval(42, 42)},
    {"integer_signed_blanks", {"f", FieldKind::Integer}, " \t+42\u3000", interval(42, 42)},
    {"integer_exponent", {"f", FieldKind::Integer}, "4.2e1", interval(42, 42)},
    {"integer_whole_float", {"f", FieldKind::Integer}, "7.0", interval(7, 7)},
    {"integer_fraction", {"f", FieldKind::Integer}, "7.5", no_match()},
    {"integer_max", {"f", FieldKind::Integer}, "2147483647", interval(2147483647, 2147483647)},
    {"integer_above_max", {"f", FieldKind::Integer}, "2147483648", no_match()},
    {"integer_min", {"f", FieldKind::Integer}, "-2147483648", interval(-2147483648LL, -2147483648LL)},
    {"integer_below_min", {"f", FieldKind::Integer}, "-2147483649", no_match()},
    {"integer_inf", {"f", FieldKind::Integer}, "inf", no_match()},
    {"integer_huge_float", {"f", FieldKind::Integer}, "1e300", no_match()},
    {"integer_not_a_number",
     {"age", FieldKind::Integer},
     "abc",
     std::string("term query on [age]: [abc] is not a number, and [age] is a [integer] field")},
    {"integer_hex", {"age", FieldKind::Integer}, "0x2A",
     std::string("term query on [age]: [0x2A] is not a number, and [age] is a [integer] field")},
    {"integer_blank", {"age", FieldKind::Integer}, "  ",
     std::string("term query on [age]: [  ] is not a number, and [age] is a [integer] field")},
    {"integer_out_of_range_without_doc_values",
     {"f", FieldKind::Integer, true, false},
     "2147483648",
     std::string("term query on [f]: a [integer] field is matched from its doc values and [f] "
                 "has doc_values disabled")},
    {"token_count", {"f", FieldKind::TokenCount}, "3", interval(3, 3)},
    {"token_count_message", {"n", FieldKind::TokenCount}, "x",
     std::string("term query on [n]: [x] is not a number, and [n] is a [token_count] field")},
    {"long_max", {"f", FieldKind::Long}, "9223372036854775807",
     interval(INT64_MAX, INT64_MAX)},
    {"long_exact_beyond_2_53", {"f", FieldKind::Long}, "9007199254740993",
     interval(9007199254740993LL, 9007199254740993LL)},
    {"long_float_at_2_63", {"f", FieldKind::Long}, "9.223372036854775808e18", no_match()},
    {"long_float_at_minus_2_63", {"f", FieldKind::Long}, "-9.223372036854775808e18",
     interval(INT64_MIN, INT64_MIN)},
    {"long_inf", {"f", FieldKind::Long}, "inf", no_match()},
    {"double_trimmed", {"f", FieldKind::Double}, " 1.5 ", exact(1.5)},
    {"float_integer_text", {"f", FieldKind::Float}, "3", exact(3.0)},
    {"double_inf",
     {"f", FieldKind::Double},
     "inf",
     std::string("term query on [f]: [inf] is not finite, and a [double] field holds finite "
                 "values only")},
    {"double_overflow",
     {"f", FieldKind::Double},
     "1e400",
     std::string("term query on [f]: [1e400] is not finite, and a [double] field holds finite "
                 "values only")},
    {"float_nan",
     {"f", FieldKind::Float},
     "NaN",
     std::string("term query on [f]: [NaN] is not finite, and a [float] field holds finite "
                 "values only")},
    {"double_not_a_number",
     {"f", FieldKind::Double},
     "one",
     std::string("term query on [f]: [one] is not a number, and [f] is a [double] field")},
    {"boolean_true", {"f", FieldKind::Boolean}, "true", interval(1, 1)},
    {"boolean_false", {"f", FieldKind::Boolean}, "false", interval(0, 0)},
    {"boolean_capital",
     {"b", FieldKind::Boolean},
     "True",
     std::string("term query on [b]: [True] is not a boolean; a [boolean] field takes [true] or "
                 "[false]")},
    {"boolean_number",
     {"b", FieldKind::Boolean},
     "1.5",
     std::string("term query on [b]: [1.5] is not a boolean; a [boolean] field takes [true] or "
                 "[false]")},
    {"boolean_untrimmed",
     {"b", FieldKind::Boolean},
     " true",
     std::string("term query on [b]: [ true] is not a boolean; a [boolean] field takes [true] or "
                 "[false]")},
    {"date_day", {"f", FieldKind::Date}, "2024-03-05", interval(1709596800000LL, 1709683199999LL)},
    {"date_year_before_epoch_millis", {"f", FieldKind::Date}, "1970", interval(0, 31535999999LL)},
    {"date_epoch_millis", {"f", FieldKind::Date}, "-123456", interval(-123456, -123456)},
    {"date_not_a_date",
     {"d", FieldKind::Date},
     "yesterday",
     std::string("term query on [d]: [yesterday] is not a date; a [date] field takes "
                 "strict_date_optional_time or epoch milliseconds")},
    {"ip_block_even_when_indexed", {"f", FieldKind::Ip}, "10.1.2.3/8",
     interval(167772160LL, 184549375LL)},
    {"ip_block_ipv6",
     {"f", FieldKind::Ip},
     "::1/128",
     std::string("term query on [f]: [::1/128] is not an IPv4 CIDR block (IPv6 blocks are not "
                 "supported)")},
    {"ip_indexed_canonical", {"f", FieldKind::Ip}, "0:0:0:0:0:0:0:1", postings("::1")},
    {"ip_indexed_v4", {"f", FieldKind::Ip}, " 192.168.0.1 ", postings("192.168.0.1")},
    {"ip_not_an_address",
     {"addr", FieldKind::Ip},
     "300.1.1.1",
     std::string("term query on [addr]: [300.1.1.1] is not an IP address, and [addr] is an [ip] "
                 "field")},
    {"ip_column_v4", {"f", FieldKind::Ip, false, true}, "1.2.3.4", interval(16909060, 16909060)},
    {"ip_column_v4_mapped", {"f", FieldKind::Ip, false, true}, "::ffff:1.2.3.4",
     interval(16909060, 16909060)},
    {"ip_column_v6",
     {"addr", FieldKind::Ip, false, true},
     "::1",
     std::string("term query on [addr]: [addr] is not indexed and its doc values hold IPv4 "
                 "addresses only, so [::1] cannot be searched")},
    {"ip_column_without_doc_values",
     {"addr", FieldKind::Ip, false, false},
     "1.2.3.4",
     std::string("term query on [addr]: a [ip] field is matched from its doc values and [addr] "
                 "has doc_values disabled")},
    {"dense_vector",
     {"v", FieldKind::DenseVector},
     "1",
     std::string("term query on [v]: term queries are not supported on a [dense_vector] field")},
    {"geo_point", {"g", FieldKind::GeoPoint}, "1,2",
     std::string("term query on [g]: term queries are not supported on a [geo_point] field")},
    {"nested", {"n", FieldKind::Nested}, "x",
     std::string("term query on [n]: term queries are not supported on a [nested] field")},
    {"geo_shape", {"s", FieldKind::GeoShape}, "x",
     std::string("term query on [s]: term queries are not supported on a [geo_shape] field")},
};

// Each kCases entry becomes one test.
class ResolveTermTest : public ::testing::TestWithParam<Case> {};

// Among the rules checked, a date resolves to the millisecond interval it names. A day spans its
// start plus 86399999 ms, a bare four-digit year is read as a year, not epoch millis, and a plain
// negative number as epoch millis. An IPv4 CIDR block becomes an interval even on an indexed
// field, a /8 covering 2^24 addresses. A single address on an indexed field goes to postings in
// canonical, trimmed form. On a doc-values-only field, IPv4 and IPv4-mapped addresses become
// one-value intervals, and IPv6 is an error.
TEST_P(ResolveTermTest, ResolvesByFieldKind) {
  const Case& c = GetParam();
  // The fixture maps only this case's field. Text needs its index, and a keyword goes to postings
  // when indexed and to a keyword column when it has only doc values. Numeric kinds read doc
  // values, so an integer without them fails even when indexed, and even for an out-of-range
  // value.
  SearcherFixture fx(std::vector<FieldSpec>{c.field});
  const Result<ResolvedTerm> r = resolve_term(fx.searcher(), c.field.name, c.value);
  if (const auto* expected = std::get_if<ResolvedTerm>(&c.expected)) {
    ASSERT_TRUE(r.has_value()) << r.error().display();
    // Results are compared with ==, and describe prints both sides when they differ.
    EXPECT_TRUE(r.value() == *expected) << describe(r.value()) << " vs " << describe(*expected);
  } else {
    // On failure the stream shows the result that came back instead of an error.
    ASSERT_FALSE(r.has_value()) << describe(r.value());
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidQuery);
    // The message must match word for word, with field name and kind in brackets.
    EXPECT_EQ(r.error().message(), std::get<std::string>(c.expected));
  }
}

// Each test is named after its case's name.
INSTANTIATE_TEST_SUITE_P(Table, ResolveTermTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// With no mapping, or for a field the mapping lacks, the value goes to postings unchanged and is
// never parsed. So abc on agex is no error, although age is an integer field.
TEST(ResolveTerm, UnmappedFieldsAndMissingMappingGoToPostingsUnchanged) {
  SearcherFixture without_mapping(std::nullopt);
  EXPECT_TRUE(resolve_term(without_mapping.searcher(), "any", "Mixed Case").value() ==
              postings("Mixed Case"));
  SearcherFixture with_mapping(std::vector<FieldSpec>{{"age", FieldKind::Integer}});
  EXPECT_TRUE(resolve_term(with_mapping.searcher(), "agex", "abc").value() == postings("abc"));
}

// require_text_or_keyword fails only for a mapped field of another kind, naming the query type
// passed in; unmapped fields and a searcher without a mapping pass.
TEST(FieldKind, RequireTextOrKeyword) {
  SearcherFixture fx(std::vector<FieldSpec>{
      {"age", FieldKind::Integer}, {"title", FieldKind::Text}, {"tag", FieldKind::Keyword}});
  const Result<void> r = field_kind::require_text_or_keyword(fx.searcher(), "age", "prefix");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidQuery);
  EXPECT_EQ(r.error().message(),
            "prefix query on [age]: prefix queries apply to text and keyword fields only, and "
            "[age] is a [integer] field");
  EXPECT_TRUE(field_kind::require_text_or_keyword(fx.searcher(), "title", "regexp").has_value());
  EXPECT_TRUE(field_kind::require_text_or_keyword(fx.searcher(), "tag", "fuzzy").has_value());
  EXPECT_TRUE(field_kind::require_text_or_keyword(fx.searcher(), "unmapped", "prefix").has_value());
  SearcherFixture none(std::nullopt);
  EXPECT_TRUE(field_kind::require_text_or_keyword(none.searcher(), "age", "prefix").has_value());
  // mapped_field gives null without a mapping and the field's mapping entry when the field is
  // mapped.
  EXPECT_EQ(field_kind::mapped_field(none.searcher(), "age"), nullptr);
  ASSERT_NE(field_kind::mapped_field(fx.searcher(), "title"), nullptr);
  EXPECT_EQ(field_kind::mapped_field(fx.searcher(), "title")->name, "title");
}

}  // namespace
}  // namespace kest::query::column_term
