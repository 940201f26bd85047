/*
 * Parses the JSON bodies of the bool, dis_max, boosting, constant_score and nested queries into
 * ScoringExpression nodes. Each parser opens an ObjectReader and looks up every key it accepts
 * before calling finish(). Only then does it read typed values through opt_* and check the
 * required members. Child queries are parsed through parse_query_node_at or parse_query_array at
 * depth + 1, so nesting depth grows by one per compound level.
 */
#include "query/parser/compound.h"

#include <array>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_reader.h"
#include "query/parser/numbers.h"
#include "query/parser/parser.h"

namespace kest::query::parser {

namespace {

using E = ScoringExpression;
using json::KeyList;
using json::ObjectReader;
using json::view;

// The factor boosting applies to documents that match negative when negative_boost is absent.
constexpr double kDefaultNegativeBoost = 0.5;
// How many inner hits are kept when inner_hits gives no size.
constexpr uint64_t kDefaultInnerHitsSize = 3;

// A clause list: absent is empty, an array is parsed element by element and
// any other value is one query (so a scalar fails as a query would).
Result<ExpressionList> clause_list(const json::Value* v, size_t depth) {
  // An absent clause key yields an empty list rather than an error.
  if (v == nullptr) return ExpressionList();
  if (const json::Array* array = v->if_array()) return parse_query_array(*array, depth + 1);
  // A lone object stands for a one-element list, so "must": {...} and "must": [{...}] parse alike.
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
  KEST_ASSIGN_OR_RETURN(ObjectReader r,
                        ObjectReader::of(value, "nested.inner_hits", KeyList::Plain));
  // All three keys are looked up before finish(), even though their values are read only
  // afterwards.
  for (std::string_view key : {"name", "size", "from"}) r.get(key);
  KEST_TRY(r.finish());
  InnerHitsConfig config;
  KEST_ASSIGN_OR_RETURN(auto name, r.opt_str("name"));
  if (name) config.name = std::string(*name);
  KEST_ASSIGN_OR_RETURN(auto size, r.opt_u64("size"));
  KEST_ASSIGN_OR_RETURN(auto from, r.opt_u64("from"));
  // from defaults to 0, so an inner_hits of {} keeps the first three hits.
  config.size = size.value_or(kDefaultInnerHitsSize);
  config.from = from.value_or(0);
  return config;
}

}  // namespace

Result<ScoringExpression> parse_bool_query(const json::Value& value, size_t depth) {
  KEST_ASSIGN_OR_RETURN(ObjectReader r, ObjectReader::of(value, "bool", KeyList::Plain));
  static constexpr std::string_view kKeys[] = {"must",   "should", "must_not", "filter",
                                               "minimum_should_match", "boost"};
  std::array<const json::Value*, std::size(kKeys)> members;
  // members follows kKeys' order, so index 0 is must, 1 is should, 2 is must_not and 3 is filter.
  r.get_each(kKeys, members);
  const json::Value* must = members[0];
  const json::Value* should = members[1];
  const json::Value* must_not = members[2];
  const json::Value* filter = members[3];
  KEST_TRY(r.finish());
  KEST_ASSIGN_OR_RETURN(std::optional<double> boost, r.opt_f64("boost"));
  E::Bool node;
  KEST_ASSIGN_OR_RETURN(node.must, clause_list(must, depth));
  KEST_ASSIGN_OR_RETURN(node.should, clause_list(should, depth));
  KEST_ASSIGN_OR_RETURN(node.must_not, clause_list(must_not, depth));
  KEST_ASSIGN_OR_RETURN(node.filter, clause_list(filter, depth));
  KEST_ASSIGN_OR_RETURN(auto minimum, r.opt_u64("minimum_should_match"));
  if (minimum) {
    // opt_u64 admits any unsigned 64-bit value, but the node holds 32 bits. So 4294967296 is
    // refused with the same type error as a negative value, and that error quotes the raw value.
    if (*minimum > std::numeric_limits<uint32_t>::max()) {
      return json::type_error("bool", "minimum_should_match", "a non-negative integer",
                              *r.get("minimum_should_match"));
    }
    node.minimum_should_match = static_cast<uint32_t>(*minimum);
  }
  // The boost is applied through maybe_boost, not set on the Bool node itself.
  return maybe_boost(std::move(node), boost);
}

Result<ScoringExpression> parse_dis_max_query(const json::Value& value, size_t depth) {
  KEST_ASSIGN_OR_RETURN(ObjectReader r, ObjectReader::of(value, "dis_max", KeyList::Plain));
  const json::Value* queries = r.get("queries");
  r.get("tie_breaker");
  r.get("boost");
  KEST_TRY(r.finish());
  // A present but non-array queries value gets the same missing-array error as an absent one.
  if (queries == nullptr || !queries->is_array()) {
    return KestError::invalid_query("dis_max: missing 'queries' array");
  }
  E::DisMax node;
  KEST_ASSIGN_OR_RETURN(node.queries, parse_query_array(queries->get_array(), depth + 1));
  KEST_ASSIGN_OR_RETURN(auto tie_breaker, r.opt_f64("tie_breaker"));
  KEST_ASSIGN_OR_RETURN(std::optional<double> boost, r.opt_f64("boost"));
  // With no tie_breaker the default of 0.0 is used.
  node.tie_breaker = to_f32(tie_breaker.value_or(0.0));
  return maybe_boost(std::move(node), boost);
}

Result<ScoringExpression> parse_boosting_query(const json::Value& value, size_t depth) {
  KEST_ASSIGN_OR_RETURN(ObjectReader r, ObjectReader::of(value, "boosting", KeyList::Plain));
  const json::Value* positive = r.get("positive");
  const json::Value* negative = r.get("negative");
  r.get("negative_boost");
  KEST_TRY(r.finish());
  // Both positive and negative are required; their presence is checked before negative_boost is
  // read or any child is parsed.
  if (positive == nullptr) return KestError::invalid_query("boosting: missing 'positive'");
  if (negative == nullptr) return KestError::invalid_query("boosting: missing 'negative'");
  KEST_ASSIGN_OR_RETURN(auto negative_boost, r.opt_f64("negative_boost"));
  E::Boosting node;
  node.negative_boost = to_f32(negative_boost.value_or(kDefaultNegativeBoost));
  KEST_ASSIGN_OR_RETURN(node.positive, child(*positive, depth));
  KEST_ASSIGN_OR_RETURN(node.negative, child(*negative, depth));
  return ScoringExpression(std::move(node));
}

Result<ScoringExpression> parse_constant_score_query(const json::Value& value, size_t depth) {
  KEST_ASSIGN_OR_RETURN(ObjectReader r,
                        ObjectReader::of(value, "constant_score", KeyList::Plain));
  const json::Value* filter = r.get("filter");
  r.get("boost");
  KEST_TRY(r.finish());
  if (filter == nullptr) return KestError::invalid_query("constant_score: missing 'filter'");
  E::ConstantScore node;
  KEST_ASSIGN_OR_RETURN(node.filter, child(*filter, depth));
  KEST_ASSIGN_OR_RETURN(auto boost, r.opt_f64("boost"));
  // Absent boost means 1.0, and it is stored on the node rather than passed to maybe_boost.
  node.boost = to_f32(boost.value_or(1.0));
  return ScoringExpression(std::move(node));
}

Result<ScoringExpression> parse_nested_query(const json::Value& value, size_t depth) {
  KEST_ASSIGN_OR_RETURN(ObjectReader r, ObjectReader::of(value, "nested", KeyList::Plain));
  const json::Value* path = r.get("path");
  const json::Value* query = r.get("query");
  const json::Value* inner_hits = r.get("inner_hits");
  KEST_TRY(r.finish());
  // A non-string path is reported as missing.
  if (path == nullptr || !path->is_string()) {
    return KestError::invalid_query("nested: missing 'path'");
  }
  if (query == nullptr) return KestError::invalid_query("nested: missing 'query'");
  E::Nested node;
  node.path = std::string(view(path->get_string()));
  // inner_hits is parsed only when present, and before the inner query.
  if (inner_hits != nullptr) {
    KEST_ASSIGN_OR_RETURN(node.inner_hits, parse_inner_hits(*inner_hits));
  }
  // The inner query is parsed last, so errors in path or inner_hits are reported before any error
  // inside the child query.
  KEST_ASSIGN_OR_RETURN(node.query, child(*query, depth));
  return ScoringExpression(std::move(node));
}

}  // namespace kest::query::parser
