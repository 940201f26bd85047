/*
 * Checks the JSON text of hit totals and score explanations: a total prints its value with
 * relation "gte" when it is a lower bound and "eq" otherwise, and an explanation prints value,
 * description and its details recursively.
 */
#include "exec/result_json.h"

#include <gtest/gtest.h>

#include <limits>

namespace kest::exec {
namespace {

TEST(ResultJson, TotalHits) {
  EXPECT_EQ(json::to_string(TotalHits{10000, true}.to_json()),
            R"({"value":10000,"relation":"gte"})");
  EXPECT_EQ(json::to_string(TotalHits{0, false}.to_json()), R"({"value":0,"relation":"eq"})");
  // The largest 64-bit count prints with all its digits.
  EXPECT_EQ(json::to_string(TotalHits{UINT64_MAX, false}.to_json()),
            R"({"value":18446744073709551615,"relation":"eq"})");
}

TEST(ResultJson, ExplanationTree) {
  query::Explanation leaf{0.1f, "idf", {}};
  query::Explanation odd{std::numeric_limits<float>::quiet_NaN(), "nan part", {}};
  query::Explanation root{2.0f, "sum of:", {leaf, odd}};
  // The float 0.1f prints as its exact double value, 0.10000000149011612, and a NaN score prints
  // as null.
  EXPECT_EQ(json::to_string(explanation_to_json(root)),
            R"({"value":2.0,"description":"sum of:","details":[)"
            R"({"value":0.10000000149011612,"description":"idf","details":[]},)"
            R"({"value":null,"description":"nan part","details":[]}]})");
  EXPECT_EQ(json::to_string(explanation_to_json({1.5f, "fusion score", {}})),
            R"({"value":1.5,"description":"fusion score","details":[]})");
}

}  // namespace
}  // namespace kest::exec
