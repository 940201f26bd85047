#include "exec/search_expression.h"

#include <array>
#include <utility>

#include "agg/parser.h"
#include "query/parser/getters.h"
#include "query/parser/parser.h"

namespace kest::exec {

namespace {

using query::parser::view;

constexpr std::array<std::string_view, 12> kRequestKeys = {
    "query",    "aggs",        "aggregations", "size",   "from",   "sort",
    "search_after", "collapse", "track_total_hits", "rescore", "_source", "fields"};
constexpr std::string_view kCollapseKeys[] = {"field"};
constexpr std::string_view kRescoreKeys[] = {"window_size", "query"};
constexpr std::string_view kRescoreQueryKeys[] = {"rescore_query", "query_weight",
                                                  "rescore_query_weight", "score_mode"};

bool is_request_key(std::string_view key) {
  for (std::string_view k : kRequestKeys) {
    if (k == key) return true;
  }
  return false;
}

std::string backticked_list(std::span<const std::string_view> keys) {
  std::string out;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += ", ";
    out += '`';
    out += keys[i];
    out += '`';
  }
  return out;
}

KestError invalid(std::string_view prefix, const json::Value& value) {
  std::string message(prefix);
  json::write(value, message);
  return KestError::invalid_query(std::move(message));
}

Result<TrackTotalHits> parse_track_total_hits(const json::Value* value) {
  if (value == nullptr) return TrackTotalHits{};
  switch (value->kind()) {
    case boost::json::kind::bool_:
      return value->get_bool() ? TrackTotalHits{TrackTotalHits::Mode::Exact, 0, true}
                               : TrackTotalHits{TrackTotalHits::Mode::Off, 0};
    case boost::json::kind::uint64:
      return TrackTotalHits{TrackTotalHits::Mode::UpTo, value->get_uint64()};
    case boost::json::kind::int64:
      if (value->get_int64() >= 0) {
        return TrackTotalHits{TrackTotalHits::Mode::UpTo,
                              static_cast<uint64_t>(value->get_int64())};
      }
      [[fallthrough]];
    case boost::json::kind::double_:
      return KestError::invalid_query(
          "track_total_hits: integer count must be a non-negative integer");
    default:
      return invalid("track_total_hits: must be a boolean or integer, got ", *value);
  }
}

Result<std::optional<RescoreMode>> rescore_mode(std::string_view text) {
  constexpr std::pair<std::string_view, RescoreMode> kModes[] = {
      {"total", RescoreMode::Total}, {"multiply", RescoreMode::Multiply},
      {"avg", RescoreMode::Avg},     {"max", RescoreMode::Max},
      {"min", RescoreMode::Min}};
  for (const auto& [n, mode] : kModes) {
    if (n == text) return std::optional<RescoreMode>(mode);
  }
  return KestError::invalid_query("rescore.query.score_mode: unknown value '" +
                                  std::string(text) +
                                  "', expected one of `total`, `multiply`, `avg`, `max`, `min`");
}

// None when the rescore block asks for no rescoring (no "query", or no
// "rescore_query" inside it): such a request is complete without one.
Result<std::optional<RescoreSpec>> parse_rescore(const json::Value& value) {
  KEST_ASSIGN_OR_RETURN(const json::Object* body,
                        expression::validate_obj_keys(value, kRescoreKeys, "rescore"));
  KEST_ASSIGN_OR_RETURN(std::optional<uint64_t> window,
                        query::parser::opt_u64(*body, "window_size", "rescore"));
  const json::Value* query_value = body->if_contains("query");
  if (query_value == nullptr) return std::optional<RescoreSpec>();
  KEST_ASSIGN_OR_RETURN(
      const json::Object* query_body,
      expression::validate_obj_keys(*query_value, kRescoreQueryKeys, "rescore.query"));
  const json::Value* rescore_query = query_body->if_contains("rescore_query");
  if (rescore_query == nullptr) return std::optional<RescoreSpec>();
  KEST_ASSIGN_OR_RETURN(query::ScoringExpression tree, query::parser::parse_query(*rescore_query));
  KEST_ASSIGN_OR_RETURN(std::optional<double> query_weight,
                        query::parser::opt_f64(*query_body, "query_weight", "rescore.query"));
  KEST_ASSIGN_OR_RETURN(
      std::optional<double> rescore_weight,
      query::parser::opt_f64(*query_body, "rescore_query_weight", "rescore.query"));
  KEST_ASSIGN_OR_RETURN(std::optional<std::string_view> mode_text,
                        query::parser::opt_str(*query_body, "score_mode", "rescore.query"));
  RescoreMode mode = RescoreMode::Total;
  if (mode_text) {
    KEST_ASSIGN_OR_RETURN(std::optional<RescoreMode> m, rescore_mode(*mode_text));
    mode = *m;
  }
  return std::optional<RescoreSpec>(RescoreSpec{
      std::move(tree), window.value_or(kDefaultRescoreWindow),
      static_cast<float>(query_weight.value_or(1.0)),
      static_cast<float>(rescore_weight.value_or(1.0)), mode});
}

Result<std::optional<std::string>> parse_collapse(const json::Value& value) {
  KEST_ASSIGN_OR_RETURN(const json::Object* body,
                        expression::validate_obj_keys(value, kCollapseKeys, "collapse"));
  KEST_ASSIGN_OR_RETURN(std::optional<std::string_view> field,
                        query::parser::opt_str(*body, "field", "collapse"));
  if (!field) return std::optional<std::string>();
  return std::optional<std::string>(std::string(*field));
}

Result<query::QueryExpression> parse_request_query(const json::Value& value) {
  const json::Value* inner = &value;
  // One level of {"query": {"query": ...}} is unwrapped, never more.
  if (const json::Object* o = value.if_object()) {
    if (const json::Value* q = o->if_contains("query")) inner = q;
  }
  return query::parser::parse_query_expression_node(*inner);
}

}  // namespace

namespace expression {

Result<const json::Object*> validate_obj_keys(const json::Value& value,
                                              std::span<const std::string_view> allowed,
                                              std::string_view context) {
  // One wording for request objects and aggregation bodies alike.
  return agg::parser::validate_keys(value, allowed, context);
}

Result<SearchExpression> parse_search(json::Value request, uint64_t default_size) {
  return SearchExpression::from_json(std::move(request), default_size);
}

}  // namespace expression

Result<SearchExpression> SearchExpression::from_json(json::Value request,
                                                     uint64_t default_size) {
  SearchExpression out;
  out.size = default_size;
  const json::Object* object = request.if_object();
  const bool bare_query = object == nullptr ||
                          (object->size() == 1 && !is_request_key(view(object->begin()->key())));
  if (bare_query) {
    KEST_ASSIGN_OR_RETURN(query::QueryExpression q,
                          query::parser::parse_query_expression_node(request));
    out.query.emplace(std::move(q));
    return out;
  }
  for (const auto& member : *object) {
    const std::string_view key = view(member.key());
    if (!is_request_key(key)) {
      return KestError::invalid_query("invalid search request: unknown field `" +
                                      std::string(key) + "`, expected one of " +
                                      backticked_list(kRequestKeys));
    }
  }
  if (const json::Value* q = object->if_contains("query")) {
    KEST_ASSIGN_OR_RETURN(query::QueryExpression parsed, parse_request_query(*q));
    out.query.emplace(std::move(parsed));
  }
  // A present null member counts as present: "aggs": null is refused. The
  // two spellings name one member; with both, one would go unread.
  const json::Value* aggs = object->if_contains("aggs");
  if (const json::Value* long_form = object->if_contains("aggregations")) {
    if (aggs != nullptr) {
      return KestError::invalid_query("search: give \"aggs\" or \"aggregations\", not both");
    }
    aggs = long_form;
  }
  if (aggs != nullptr) {
    const json::Object* body = aggs->if_object();
    if (body == nullptr) return KestError::invalid_query("aggs must be an object");
    out.aggregations = *body;
  }
  KEST_ASSIGN_OR_RETURN(std::optional<uint64_t> size,
                        query::parser::opt_u64(*object, "size", "search"));
  if (size) out.size = *size;
  KEST_ASSIGN_OR_RETURN(std::optional<uint64_t> from,
                        query::parser::opt_u64(*object, "from", "search"));
  out.from = from.value_or(0);
  KEST_ASSIGN_OR_RETURN(out.sort, parse_sort(object->if_contains("sort")));
  if (const json::Value* after = query::parser::non_null_member(*object, "search_after")) {
    const json::Array* elements = after->if_array();
    if (elements == nullptr) {
      return invalid("search_after: must be an array of cursor values, got ", *after);
    }
    KEST_ASSIGN_OR_RETURN(std::vector<SortValue> cursor,
                          expression::parse_search_after(
                              std::span<const json::Value>(elements->data(), elements->size())));
    out.search_after = std::move(cursor);
  }
  if (const json::Value* collapse = object->if_contains("collapse")) {
    KEST_ASSIGN_OR_RETURN(out.collapse, parse_collapse(*collapse));
  }
  KEST_ASSIGN_OR_RETURN(out.track_total_hits,
                        parse_track_total_hits(object->if_contains("track_total_hits")));
  if (const json::Value* rescore = object->if_contains("rescore")) {
    KEST_ASSIGN_OR_RETURN(out.rescore, parse_rescore(*rescore));
  }
  return out;
}

}  // namespace kest::exec
