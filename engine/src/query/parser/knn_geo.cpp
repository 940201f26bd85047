#include "query/parser/knn_geo.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "query/parser/getters.h"
#include "query/parser/numbers.h"
#include "query/parser/parser.h"
#include "vector/format/hnsw_index.h"

namespace kest::query::parser {

namespace {

using E = ScoringExpression;

constexpr std::string_view kKnnKeys[] = {"field",          "query_vector", "k",
                                         "num_candidates", "threshold",    "boost"};
constexpr uint64_t kDefaultK = 10;
// ceil(1.5 k) in integers, saturating at the largest value: a double would
// lose the exact value above 2^53 and overflow a conversion near 2^64.
uint64_t default_candidates(uint64_t k) {
  const uint64_t half = k / 2 + k % 2;
  return k > std::numeric_limits<uint64_t>::max() - half ? std::numeric_limits<uint64_t>::max()
                                                         : k + half;
}

}  // namespace

Result<ScoringExpression> parse_knn_query(const json::Value& value) {
  constexpr std::string_view kLabel = "knn";
  KEST_ASSIGN_OR_RETURN(const json::Object* body, validate_keys(value, kKnnKeys, kLabel));
  const json::Value* field = body->if_contains("field");
  if (field == nullptr || !field->is_string()) {
    return KestError::invalid_query("knn requires 'field'");
  }
  const json::Value* vector = body->if_contains("query_vector");
  if (vector == nullptr || !vector->is_array()) {
    return KestError::invalid_query("knn requires 'query_vector'");
  }
  E::Knn node;
  node.field = std::string(view(field->get_string()));
  node.query_vector.reserve(vector->get_array().size());
  for (const json::Value& element : vector->get_array()) {
    std::optional<double> number = number_as_f64(element);
    if (!number) return KestError::invalid_query("knn query_vector elements must be numbers");
    node.query_vector.push_back(to_f32(*number));
  }
  if (node.query_vector.empty()) {
    return KestError::invalid_query("knn query_vector must not be empty");
  }
  KEST_ASSIGN_OR_RETURN(auto k, opt_u64(*body, "k", kLabel));
  node.k = k.value_or(kDefaultK);
  if (node.k == 0) return KestError::invalid_query("knn k must be > 0");
  KEST_ASSIGN_OR_RETURN(auto candidates, opt_u64(*body, "num_candidates", kLabel));
  // The walk keeps at most the limit; a wider beam asked for would silently
  // be cut to it. The default, 1.5 k, is cut as k is checked, when bound.
  if (candidates && *candidates > vector::kMaxKnnCandidates) {
    return KestError::invalid_query("knn num_candidates " + std::to_string(*candidates) +
                                    " exceeds the limit of " +
                                    std::to_string(vector::kMaxKnnCandidates));
  }
  node.num_candidates = candidates ? *candidates : default_candidates(node.k);
  KEST_ASSIGN_OR_RETURN(auto threshold, opt_f64(*body, "threshold", kLabel));
  if (threshold) node.threshold = to_f32(*threshold);
  KEST_ASSIGN_OR_RETURN(std::optional<double> boost, opt_f64(*body, "boost", kLabel));
  return maybe_boost(std::move(node), boost);
}

Result<ScoringExpression> parse_geo_shape_query(const json::Value& value) {
  const json::Object* object = value.if_object();
  if (object == nullptr) return KestError::invalid_query("geo_shape must be an object");
  if (object->empty()) return KestError::invalid_query("geo_shape: missing field");
  KEST_TRY(check_single_member(*object, "geo_shape", "field"));
  const auto& member = *object->begin();
  E::GeoShape node;
  node.field = std::string(view(member.key()));
  const json::Object* body = member.value().if_object();
  if (body == nullptr) {
    return KestError::invalid_query("geo_shape: field '" + node.field + "' must be an object");
  }
  const json::Value* shape = body->if_contains("shape");
  if (shape == nullptr) return KestError::invalid_query("geo_shape: missing 'shape'");
  KEST_ASSIGN_OR_RETURN(auto relation, opt_str(*body, "relation", "geo_shape"));
  if (relation) {
    std::optional<GeoShapeRelation> r = geo_shape_relation_from_name(*relation);
    if (!r) {
      return KestError::invalid_query("geo_shape: unknown relation '" + std::string(*relation) +
                                      "'");
    }
    node.relation = *r;
  }
  node.shape = *shape;
  return ScoringExpression(std::move(node));
}

}  // namespace kest::query::parser
