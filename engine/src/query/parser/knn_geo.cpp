#include "query/parser/knn_geo.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/json_reader.h"
#include "query/parser/numbers.h"
#include "query/parser/parser.h"
#include "vector/field_spec.h"

namespace kest::query::parser {

namespace {

using E = ScoringExpression;
using json::KeyList;
using json::ObjectReader;
using json::view;

// A shape given by reference to a stored document, as other engines take
// it: named, so that a caller knows the option was read, not misspelt.
constexpr std::string_view kShapeRecognized[] = {"indexed_shape"};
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
  KEST_ASSIGN_OR_RETURN(ObjectReader r, ObjectReader::of(value, "knn", KeyList::Plain));
  const json::Value* field = r.get("field");
  const json::Value* vector = r.get("query_vector");
  for (std::string_view key : {"k", "num_candidates", "threshold", "boost"}) r.get(key);
  // Refused, yet not offered among the keys knn takes, and only once no
  // unknown key beside it is left to name.
  const json::Value* filter = r.get_unlisted("filter");
  KEST_TRY(r.finish());
  if (filter != nullptr && !filter->is_null()) {
    return KestError::invalid_query(std::string(kKnnFilter));
  }
  if (field == nullptr || !field->is_string()) {
    return KestError::invalid_query("knn requires 'field'");
  }
  if (vector == nullptr || !vector->is_array()) {
    return KestError::invalid_query("knn requires 'query_vector'");
  }
  E::Knn node;
  node.field = std::string(view(field->get_string()));
  node.query_vector.reserve(vector->get_array().size());
  for (const json::Value& element : vector->get_array()) {
    std::optional<double> number = json::number_as_f64(element);
    if (!number) return KestError::invalid_query("knn query_vector elements must be numbers");
    node.query_vector.push_back(to_f32(*number));
  }
  if (node.query_vector.empty()) {
    return KestError::invalid_query("knn query_vector must not be empty");
  }
  KEST_ASSIGN_OR_RETURN(auto k, r.opt_u64("k"));
  node.k = k.value_or(kDefaultK);
  if (node.k == 0) return KestError::invalid_query("knn k must be > 0");
  KEST_ASSIGN_OR_RETURN(auto candidates, r.opt_u64("num_candidates"));
  // The walk keeps at most the limit; a wider beam asked for would silently
  // be cut to it. The default, 1.5 k, is cut as k is checked, when bound.
  if (candidates && *candidates > vector::kMaxKnnCandidates) {
    return KestError::invalid_query("knn num_candidates " + std::to_string(*candidates) +
                                    " exceeds the limit of " +
                                    std::to_string(vector::kMaxKnnCandidates));
  }
  node.num_candidates = candidates ? *candidates : default_candidates(node.k);
  KEST_ASSIGN_OR_RETURN(auto threshold, r.opt_f64("threshold"));
  if (threshold) node.threshold = to_f32(*threshold);
  KEST_ASSIGN_OR_RETURN(std::optional<double> boost, r.opt_f64("boost"));
  return maybe_boost(std::move(node), boost);
}

Result<ScoringExpression> parse_geo_shape_query(const json::Value& value) {
  const json::Object* object = value.if_object();
  if (object == nullptr) return KestError::invalid_query("geo_shape must be an object");
  ObjectReader outer(*object, "geo_shape");
  KEST_ASSIGN_OR_RETURN(const json::Object::value_type* member, outer.sole_member("field"));
  if (member == nullptr) return KestError::invalid_query("geo_shape: missing field");
  E::GeoShape node;
  node.field = std::string(view(member->key()));
  const json::Object* body = member->value().if_object();
  if (body == nullptr) {
    return KestError::invalid_query("geo_shape: field '" + json::quoted_text(node.field) +
                                    "' must be an object");
  }
  const std::string label = "geo_shape[" + json::quoted_text(node.field) + "]";
  ObjectReader r(*body, label, KeyList::Plain);
  const json::Value* shape = r.get("shape");
  const json::Value* relation_value = r.get_present("relation");
  KEST_TRY(r.finish(kShapeRecognized));
  if (shape == nullptr) return KestError::invalid_query("geo_shape: missing 'shape'");
  if (relation_value != nullptr) {
    if (!relation_value->is_string()) {
      return json::type_error("geo_shape", "relation", "a string", *relation_value);
    }
    const std::string_view relation = view(relation_value->get_string());
    std::optional<GeoShapeRelation> known = geo_shape_relation_from_name(relation);
    if (!known) {
      return KestError::invalid_query("geo_shape: unknown relation '" +
                                      json::quoted_text(relation) + "'");
    }
    node.relation = *known;
  }
  node.shape = *shape;
  return ScoringExpression(std::move(node));
}

}  // namespace kest::query::parser
