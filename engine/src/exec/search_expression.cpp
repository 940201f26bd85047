#include "exec/search_expression.h"

#include <array>
#include <iterator>
#include <optional>
#include <utility>

#include "agg/parser.h"
#include "core/json_reader.h"
#include "query/parser/knn_geo.h"
#include "query/parser/parser.h"

namespace kest::exec {

namespace {

using json::ObjectReader;
using json::view;

KestError invalid(std::string_view prefix, const json::Value& value) {
  std::string message(prefix);
  json::write_quoted(value, message);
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
                                  json::quoted_text(text) +
                                  "', expected one of `total`, `multiply`, `avg`, `max`, `min`");
}

// None when the rescore block asks for no rescoring (no "query", or no
// "rescore_query" inside it): such a request is complete without one. Its
// weights and mode are checked either way, so a typo is refused whether or
// not a rescore query stands beside it.
Result<std::optional<RescoreSpec>> parse_rescore(const json::Value& value) {
  KEST_ASSIGN_OR_RETURN(ObjectReader r, ObjectReader::of(value, "rescore"));
  r.get("window_size");
  const json::Value* query_value = r.get("query");
  KEST_TRY(r.finish());
  KEST_ASSIGN_OR_RETURN(std::optional<uint64_t> window, r.opt_u64("window_size"));
  if (query_value == nullptr) return std::optional<RescoreSpec>();
  KEST_ASSIGN_OR_RETURN(ObjectReader q, ObjectReader::of(*query_value, "rescore.query"));
  const json::Value* rescore_query = q.get("rescore_query");
  for (std::string_view key : {"query_weight", "rescore_query_weight", "score_mode"}) q.get(key);
  KEST_TRY(q.finish());
  KEST_ASSIGN_OR_RETURN(std::optional<double> query_weight, q.opt_f64("query_weight"));
  KEST_ASSIGN_OR_RETURN(std::optional<double> rescore_weight, q.opt_f64("rescore_query_weight"));
  KEST_ASSIGN_OR_RETURN(std::optional<std::string_view> mode_text, q.opt_str("score_mode"));
  RescoreMode mode = RescoreMode::Total;
  if (mode_text) {
    KEST_ASSIGN_OR_RETURN(std::optional<RescoreMode> m, rescore_mode(*mode_text));
    mode = *m;
  }
  if (rescore_query == nullptr) return std::optional<RescoreSpec>();
  KEST_ASSIGN_OR_RETURN(query::ScoringExpression tree, query::parser::parse_query(*rescore_query));
  return std::optional<RescoreSpec>(RescoreSpec{
      std::move(tree), window.value_or(kDefaultRescoreWindow),
      static_cast<float>(query_weight.value_or(1.0)),
      static_cast<float>(rescore_weight.value_or(1.0)), mode});
}

Result<std::optional<std::string>> parse_collapse(const json::Value& value) {
  KEST_ASSIGN_OR_RETURN(ObjectReader r, ObjectReader::of(value, "collapse"));
  r.get("field");
  KEST_TRY(r.finish());
  KEST_ASSIGN_OR_RETURN(std::optional<std::string_view> field, r.opt_str("field"));
  if (!field) return std::optional<std::string>();
  return std::optional<std::string>(std::string(*field));
}

// The request's "query": a query, or one {"query": ...} wrapper around it.
Result<query::QueryExpression> parse_request_query(const json::Value& value) {
  KEST_ASSIGN_OR_RETURN(const json::Value* inner, query::parser::unwrap_query(value, "query"));
  return query::parser::parse_query_expression_node(*inner);
}

// The aggregations, parsed; none when the request has none.
Result<agg::AggregationList> parse_aggregations(const json::Value* aggs,
                                                const json::Value* long_form) {
  // A present null member counts as present: "aggs": null is refused. The
  // two spellings name one member; with both, one would go unread.
  if (long_form != nullptr) {
    if (aggs != nullptr) {
      return KestError::invalid_query("search: give \"aggs\" or \"aggregations\", not both");
    }
    aggs = long_form;
  }
  if (aggs == nullptr) return agg::AggregationList();
  return agg::parser::parse_aggs(*aggs);
}

Result<std::optional<std::vector<SortValue>>> parse_cursor(const json::Value* after) {
  using Cursor = std::optional<std::vector<SortValue>>;
  if (after == nullptr) return Cursor();
  const json::Array* elements = after->if_array();
  if (elements == nullptr) {
    return invalid("search_after: must be an array of cursor values, got ", *after);
  }
  KEST_ASSIGN_OR_RETURN(std::vector<SortValue> cursor,
                        expression::parse_search_after(
                            std::span<const json::Value>(elements->data(), elements->size())));
  return Cursor(std::move(cursor));
}

// "size" or "from": a non-negative integer, named in messages as a member of
// "search" (the unknown-key message names the "invalid search request").
Result<std::optional<uint64_t>> count_member(const json::Value* v, std::string_view key) {
  if (v == nullptr) return std::optional<uint64_t>();
  if (std::optional<uint64_t> n = json::non_negative_integer(*v)) return n;
  return json::type_error("search", key, "a non-negative integer", *v);
}

// The members of a request, read in the order the message lists them.
struct RequestMembers {
  const json::Value* query = nullptr;
  const json::Value* aggs = nullptr;
  const json::Value* aggregations = nullptr;
  const json::Value* size = nullptr;
  const json::Value* from = nullptr;
  const json::Value* sort = nullptr;
  const json::Value* search_after = nullptr;
  const json::Value* collapse = nullptr;
  const json::Value* track_total_hits = nullptr;
  const json::Value* rescore = nullptr;
  const json::Value* source = nullptr;
  const json::Value* fields = nullptr;
};

constexpr std::string_view kRequestKeys[] = {
    "query",    "aggs",    "aggregations", "size",    "from",     "sort",
    "search_after", "collapse", "track_total_hits", "rescore", "_source", "fields"};

RequestMembers read_request(ObjectReader& r) {
  std::array<const json::Value*, std::size(kRequestKeys)> v;
  r.get_each(kRequestKeys, v);
  // size, from and search_after take a JSON null for absent.
  const auto present = [](const json::Value* m) { return m == nullptr || m->is_null() ? nullptr : m; };
  return RequestMembers{v[0], v[1], v[2], present(v[3]), present(v[4]), v[5], present(v[6]),
                        v[7], v[8], v[9], v[10], v[11]};
}

// A key other engines take at the top of a request that is written
// elsewhere here, with where it goes; none for any other key.
std::optional<std::string> misplaced_key(std::string_view key, const json::Value& value) {
  if (key == "highlight") {
    return "invalid search request: `highlight` is not a request key: highlight a hit after the "
           "search with hit.highlight(field) or hit.highlight_with_config(config)";
  }
  if (query::parser::is_query_keyword(key)) {
    std::string message = "invalid search request: `";
    message += key;
    message += "` is a query clause, not a request key: write it under \"query\", as "
               "{\"query\": {\"";
    message += key;
    message += "\": ...}}";
    // A knn written as other engines take it at the top, with a filter
    // inside: under "query" that filter would be refused again.
    const json::Object* body = value.if_object();
    if (key == "knn" && body != nullptr && body->contains("filter")) {
      message += "; ";
      message += query::parser::kKnnFilter;
    }
    return message;
  }
  return std::nullopt;
}

// Every member read: the first unknown key is refused, with where it goes
// when it belongs elsewhere.
Result<void> finish_request(const ObjectReader& r) {
  if (const json::Object::value_type* unread = r.first_unread()) {
    if (std::optional<std::string> message = misplaced_key(view(unread->key()), unread->value())) {
      return KestError::invalid_query(std::move(*message));
    }
  }
  return r.finish();
}

}  // namespace

namespace expression {

Result<SearchExpression> parse_search(json::Value request, uint64_t default_size) {
  return SearchExpression::from_json(std::move(request), default_size);
}

}  // namespace expression

Result<SearchExpression> SearchExpression::from_json(json::Value request,
                                                     uint64_t default_size) {
  SearchExpression out;
  out.size = default_size;
  const json::Object* object = request.if_object();
  std::optional<ObjectReader> reader;
  if (object != nullptr) reader.emplace(*object, "invalid search request");
  const RequestMembers m = reader ? read_request(*reader) : RequestMembers{};
  // A value that is not an object, or an object whose one member is not a
  // request member, is the query itself; but "highlight" alone is no query
  // either, and is refused as the request key it was meant to be.
  if (!reader || (object->size() == 1 && reader->first_unread() != nullptr &&
                  view(reader->first_unread()->key()) != "highlight")) {
    KEST_ASSIGN_OR_RETURN(query::QueryExpression q,
                          query::parser::parse_query_expression_node(request));
    out.query.emplace(std::move(q));
    return out;
  }
  KEST_TRY(finish_request(*reader));
  if (m.query != nullptr) {
    KEST_ASSIGN_OR_RETURN(query::QueryExpression parsed, parse_request_query(*m.query));
    out.query.emplace(std::move(parsed));
  }
  KEST_ASSIGN_OR_RETURN(out.aggregations, parse_aggregations(m.aggs, m.aggregations));
  KEST_ASSIGN_OR_RETURN(std::optional<uint64_t> size, count_member(m.size, "size"));
  if (size) out.size = *size;
  KEST_ASSIGN_OR_RETURN(std::optional<uint64_t> from, count_member(m.from, "from"));
  out.from = from.value_or(0);
  KEST_ASSIGN_OR_RETURN(out.sort, parse_sort(m.sort));
  KEST_ASSIGN_OR_RETURN(out.search_after, parse_cursor(m.search_after));
  if (m.collapse != nullptr) {
    KEST_ASSIGN_OR_RETURN(out.collapse, parse_collapse(*m.collapse));
  }
  KEST_ASSIGN_OR_RETURN(out.track_total_hits, parse_track_total_hits(m.track_total_hits));
  if (m.rescore != nullptr) {
    KEST_ASSIGN_OR_RETURN(out.rescore, parse_rescore(*m.rescore));
  }
  KEST_ASSIGN_OR_RETURN(out.output, parse_hit_output(m.source, m.fields));
  if (out.rescore && (out.has_sort() || out.collapse)) {
    // Rescoring re-orders the window by score: it would undo a field sort,
    // and score a collapsed page whose groups it cannot see.
    return KestError::invalid_query(
        "rescore cannot be combined with sort or collapse: it re-orders hits by score");
  }
  return out;
}

}  // namespace kest::exec
