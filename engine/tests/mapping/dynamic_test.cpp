/*
 * Tests dynamic typing. infer_field_type chooses a FieldKind for a JSON value under the date and
 * numeric detection switches, or none. dynamic_field_mappings turns a kind into the mappings to
 * add. A case table drives the parameterised test.
 */
#include "mapping/dynamic.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kest::mapping {
namespace {

json::Value parse(std::string_view text) {
  return json::parse(text, ErrorKind::InvalidQuery).value();
}

struct InferCase {
  const char* name;
  const char* value;
  bool date_detection;
  bool numeric_detection;
  // An empty kind means the value gives no field to map.
  std::optional<FieldKind> kind;
};

// A JSON integer is Long even past int64, and "2.0" is Double. Only a dashed calendar date with no
// blanks becomes Date: 2023-02-29 fails because 2023 is not a leap year. Numeric detection trims
// blanks and gives Long within int64, otherwise Double. "1e400", "inf" and "nan" stay Text, and
// "2024" is read as a number first.
const InferCase kInferCases[] = {
    {"boolean", "true", true, false, FieldKind::Boolean},
    {"integer", "-3", true, false, FieldKind::Long},
    {"integer_beyond_i64", "18446744073709551615", true, false, FieldKind::Long},
    {"fraction", "1.5", true, false, FieldKind::Double},
    {"whole_float", "2.0", true, false, FieldKind::Double},
    {"null", "null", true, false, std::nullopt},
    {"object", R"({"a": 1})", true, false, std::nullopt},
    {"empty_array", "[]", true, false, std::nullopt},
    {"array_of_nulls", "[null, null]", true, false, std::nullopt},
    {"array_null_then_int", "[null, 3]", true, false, FieldKind::Long},
    {"array_first_element_decides", "[1, \"x\", [2]]", true, false, FieldKind::Long},
    {"array_of_objects", R"([{"a": 1}])", true, false, std::nullopt},
    {"string", R"("hello")", true, false, FieldKind::Text},
    {"dashed_date", R"("2024-03-05")", true, false, FieldKind::Date},
    {"date_time", R"("2024-03-05T10:15:30Z")", true, false, FieldKind::Date},
    {"dashed_date_without_detection", R"("2024-03-05")", false, false, FieldKind::Text},
    {"slashed_date", R"("2024/03/05")", true, false, FieldKind::Text},
    {"year_month_only", R"("2024-03")", true, false, FieldKind::Text},
    {"invalid_day", R"("2023-02-29")", true, false, FieldKind::Text},
    {"date_with_blank", R"(" 2024-03-05")", true, false, FieldKind::Text},
    {"numeric_string_default", R"("12")", true, false, FieldKind::Text},
    {"numeric_string_detected", R"("12")", true, true, FieldKind::Long},
    {"numeric_string_blanks", R"(" 42 ")", true, true, FieldKind::Long},
    {"numeric_string_exponent", R"("1e3")", true, true, FieldKind::Double},
    {"numeric_string_beyond_i64", R"("9223372036854775808")", true, true, FieldKind::Double},
    {"numeric_string_overflowing", R"("1e400")", false, true, FieldKind::Text},
    {"numeric_string_inf", R"("inf")", false, true, FieldKind::Text},
    {"numeric_string_nan", R"("nan")", false, true, FieldKind::Text},
    {"lone_sign", R"("-")", true, true, FieldKind::Text},
    {"numeric_before_date", R"("2024")", true, true, FieldKind::Long},
    {"date_with_numeric_detection", R"("2024-03-05")", true, true, FieldKind::Date},
};

class InferTest : public testing::TestWithParam<InferCase> {};

TEST_P(InferTest, GivesTheType) {
  const InferCase& c = GetParam();
  Result<std::optional<FieldType>> t =
      infer_field_type("f", parse(c.value), c.date_detection, c.numeric_detection);
  ASSERT_TRUE(t.has_value()) << t.error().message();
  // The outer Result holds failure. The inner optional must be empty exactly when the case expects
  // no kind.
  ASSERT_EQ(t->has_value(), c.kind.has_value());
  if (c.kind) {
    EXPECT_EQ((*t)->kind, *c.kind);
  }
}

INSTANTIATE_TEST_SUITE_P(Dynamic, InferTest, testing::ValuesIn(kInferCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Arrays take the kind of their first non-null element, so [null, 3] is Long. When that element is
// itself an array, the call fails with InvalidValue, and the message prints the values compactly.
TEST(InferFieldType, ArrayInsideArrayFails) {
  Result<std::optional<FieldType>> t =
      infer_field_type("a.b", parse("[null, [1, 2], 3]"), true, false);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().kind(), ErrorKind::InvalidValue);
  EXPECT_EQ(t.error().message(),
            "field 'a.b': [null,[1,2],3] is an array inside an array ([1,2] has no reading on a "
            "scalar field)");
}

// Text yields the field and an unstored "title.keyword" keyword whose parent is "title". Date
// yields one mapping.
TEST(DynamicFieldMappings, TextGetsAKeywordSubField) {
  std::vector<FieldMapping> text = dynamic_field_mappings("title", FieldKind::Text);
  ASSERT_EQ(text.size(), 2u);
  EXPECT_EQ(text[0], FieldMapping::with_defaults("title", FieldKind::Text));
  FieldMapping keyword = FieldMapping::with_defaults("title.keyword", FieldKind::Keyword);
  keyword.store = false;
  keyword.parent = "title";
  EXPECT_EQ(text[1], keyword);

  std::vector<FieldMapping> date = dynamic_field_mappings("when", FieldKind::Date);
  ASSERT_EQ(date.size(), 1u);
  EXPECT_EQ(date[0], FieldMapping::with_defaults("when", FieldKind::Date));
}

}  // namespace
}  // namespace kest::mapping
