#include "query/parser/compound.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "query/parser/getters.h"
#include "query/parser/numbers.h"
#include "query/parser/parser.h"

namespace kest::query::parser {

namespace {

using E = ScoringExpression;

constexpr std::string_view kBoolKeys[] = {"must",   "should", "must_not", "filter",
                                          "minimum_should_match", "boost"};
constexpr std::string_view kDisMaxKeys[] = {"queries", "tie_breaker", "boost"};
constexpr std::string_view kBoostingKeys[] = {"positive", "negative", "negative_boost"};
constexpr std::string_view kConstantScoreKeys[] = {"filter", "boost"};
constexpr std::string_view kNestedKeys[] = {"path", "query", "inner_hits"};
constexpr std::string_view kInnerHitsKeys[] = {"name", "size", "from"};

constexpr double kDefaultNegativeBoost = 0.5;
constexpr uint64_t kDefaultInnerHitsSize = 3;

// A clause list: absent is empty, an array is parsed element by element and
// any other value is one query (so a scalar fails as a query would).
Result<ExpressionList> clause_list(const json::Object& body, std::string_view key, size_t depth) {
  const json::Value* v = body.if_contains(key);
  if (v == nullptr) return ExpressionList();
  if (const json::Array* array = v->if_array()) return parse_query_array(*array, depth + 1);
  KEST_ASSIGN_OR_RETURN(ScoringExpression one, parse_query_node_at(*v, depth + 1));
  ExpressionList list;
  list.push_back(std::move(one));
  return list;
}

Result<std::unique_ptr<ScoringExpression>> child(const json::Value& v, size_t depth) {
  KEST_ASSIGN_OR_RETURN(ScoringExpression node, parse_query_node_at(v, depth + 1));
  return std::make_unique<ScoringExpression>(std::move(node));
}

Result<InnerHitsConfig> parse_inner_hits(const json::Value& value) {
  constexpr std::string_view kLabel = "nested.inner_hits";
  KEST_ASSIGN_OR_RETURN(const json::Object* body, validate_keys(value, kInnerHitsKeys, kLabel));
  InnerHitsConfig config;
  KEST_ASSIGN_OR_RETURN(auto name, opt_str(*body, "name", kLabel));
  if (name) config.name = std::string(*name);
  KEST_ASSIGN_OR_RETURN(auto size, opt_u64(*body, "size", kLabel));
  KEST_ASSIGN_OR_RETURN(auto from, opt_u64(*body, "from", kLabel));
  config.size = size.value_or(kDefaultInnerHitsSize);
  config.from = from.value_or(0);
  return config;
}

}  // namespace

Result<ScoringExpression> parse_bool_query(const json::Value& value, size_t depth) {
  constexpr std::string_view kLabel = "bool";
  KEST_ASSIGN_OR_RETURN(const json::Object* body, validate_keys(value, kBoolKeys, kLabel));
  KEST_ASSIGN_OR_RETURN(std::optional<double> boost, opt_f64(*body, "boost", kLabel));
  E::Bool node;
  KEST_ASSIGN_OR_RETURN(node.must, clause_list(*body, "must", depth));
  KEST_ASSIGN_OR_RETURN(node.should, clause_list(*body, "should", depth));
  KEST_ASSIGN_OR_RETURN(node.must_not, clause_list(*body, "must_not", depth));
  KEST_ASSIGN_OR_RETURN(node.filter, clause_list(*body, "filter", depth));
  KEST_ASSIGN_OR_RETURN(auto minimum, opt_u64(*body, "minimum_should_match", kLabel));
  if (minimum) {
    if (*minimum > std::numeric_limits<uint32_t>::max()) {
      return type_error(kLabel, "minimum_should_match", "a non-negative integer",
                        *body->if_contains("minimum_should_match"));
    }
    node.minimum_should_match = static_cast<uint32_t>(*minimum);
  }
  return maybe_boost(std::move(node), boost);
}

Result<ScoringExpression> parse_dis_max_query(const json::Value& value, size_t depth) {
  constexpr std::string_view kLabel = "dis_max";
  KEST_ASSIGN_OR_RETURN(const json::Object* body, validate_keys(value, kDisMaxKeys, kLabel));
  const json::Value* queries = body->if_contains("queries");
  if (queries == nullptr || !queries->is_array()) {
    return KestError::invalid_query("dis_max: missing 'queries' array");
  }
  E::DisMax node;
  KEST_ASSIGN_OR_RETURN(node.queries, parse_query_array(queries->get_array(), depth + 1));
  KEST_ASSIGN_OR_RETURN(auto tie_breaker, opt_f64(*body, "tie_breaker", kLabel));
  node.tie_breaker = to_f32(tie_breaker.value_or(0.0));
  KEST_ASSIGN_OR_RETURN(std::optional<double> boost, opt_f64(*body, "boost", kLabel));
  return maybe_boost(std::move(node), boost);
}

Result<ScoringExpression> parse_boosting_query(const json::Value& value, size_t depth) {
  constexpr std::string_view kLabel = "boosting";
  KEST_ASSIGN_OR_RETURN(const json::Object* body, validate_keys(value, kBoostingKeys, kLabel));
  const json::Value* positive = body->if_contains("positive");
  if (positive == nullptr) return KestError::invalid_query("boosting: missing 'positive'");
  const json::Value* negative = body->if_contains("negative");
  if (negative == nullptr) return KestError::invalid_query("boosting: missing 'negative'");
  KEST_ASSIGN_OR_RETURN(auto negative_boost, opt_f64(*body, "negative_boost", kLabel));
  E::Boosting node;
  node.negative_boost = to_f32(negative_boost.value_or(kDefaultNegativeBoost));
  KEST_ASSIGN_OR_RETURN(node.positive, child(*positive, depth));
  KEST_ASSIGN_OR_RETURN(node.negative, child(*negative, depth));
  return ScoringExpression(std::move(node));
}

Result<ScoringExpression> parse_constant_score_query(const json::Value& value, size_t depth) {
  constexpr std::string_view kLabel = "constant_score";
  KEST_ASSIGN_OR_RETURN(const json::Object* body,
                        validate_keys(value, kConstantScoreKeys, kLabel));
  const json::Value* filter = body->if_contains("filter");
  if (filter == nullptr) return KestError::invalid_query("constant_score: missing 'filter'");
  E::ConstantScore node;
  KEST_ASSIGN_OR_RETURN(node.filter, child(*filter, depth));
  KEST_ASSIGN_OR_RETURN(auto boost, opt_f64(*body, "boost", kLabel));
  node.boost = to_f32(boost.value_or(1.0));
  return ScoringExpression(std::move(node));
}

Result<ScoringExpression> parse_nested_query(const json::Value& value, size_t depth) {
  KEST_ASSIGN_OR_RETURN(const json::Object* body, validate_keys(value, kNestedKeys, "nested"));
  const json::Value* path = body->if_contains("path");
  if (path == nullptr || !path->is_string()) {
    return KestError::invalid_query("nested: missing 'path'");
  }
  const json::Value* query = body->if_contains("query");
  if (query == nullptr) return KestError::invalid_query("nested: missing 'query'");
  E::Nested node;
  node.path = std::string(view(path->get_string()));
  if (const json::Value* inner_hits = body->if_contains("inner_hits")) {
    KEST_ASSIGN_OR_RETURN(node.inner_hits, parse_inner_hits(*inner_hits));
  }
  KEST_ASSIGN_OR_RETURN(node.query, child(*query, depth));
  return ScoringExpression(std::move(node));
}

}  // namespace kest::query::parser
