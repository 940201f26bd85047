/*
 * Parses the function_score and script_score clause bodies into scoring nodes. Each body is read
 * with an ObjectReader that requests every allowed key before finish; only then are values taken
 * and checked. A missing inner query becomes match_all, and a given one is parsed one level
 * deeper. function_score gathers its functions first from the "functions" array, entry by entry,
 * then from the members at the top of the body, and finally wraps the finished node with its
 * boost.
 */
#include "query/parser/scoring_clauses.h"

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

// Returns a heap node, since both clause nodes own their inner query through a pointer; the child
// sits at depth + 1.
Result<std::unique_ptr<ScoringExpression>> inner_query(const json::Value* query, size_t depth) {
  if (query == nullptr) return std::make_unique<ScoringExpression>(E::MatchAll{});
  KEST_ASSIGN_OR_RETURN(ScoringExpression node, parse_query_node_at(*query, depth + 1));
  return std::make_unique<ScoringExpression>(std::move(node));
}

// The function members of a function_score body or of one functions[] entry,
// read but not yet parsed: each is checked after the one before it.
struct FunctionMembers {
  const json::Value* field_value_factor = nullptr;
  const json::Value* random_score = nullptr;
  const json::Value* weight = nullptr;
};

// Requests the three keys from the reader, so a caller must call this before its finish.
FunctionMembers read_function_members(ObjectReader& r) {
  FunctionMembers m;
  m.field_value_factor = r.get("field_value_factor");
  m.random_score = r.get("random_score");
  m.weight = r.get_present("weight");
  return m;
}

// An absent weight is not an error; a non-number fails with a type error under the given label; a
// number is narrowed with to_f32.
Result<std::optional<float>> weight_of(const FunctionMembers& m, std::string_view label) {
  if (m.weight == nullptr) return std::optional<float>();
  std::optional<double> w = json::number_as_f64(*m.weight);
  if (!w) return json::type_error(label, "weight", "a number", *m.weight);
  return std::optional<float>(to_f32(*w));
}

// One functions[] entry holds one function: field_value_factor or
// random_score, a weight beside it multiplying its value, or a weight alone.
Result<void> add_entry_function(const FunctionMembers& m, std::string_view label,
                                std::vector<ScoreFunction>& out) {
  if (m.field_value_factor != nullptr && m.random_score != nullptr) {
    // One of the two would otherwise be dropped.
    return KestError::invalid_query(std::string(label) +
                                    ": give one of \"field_value_factor\" and \"random_score\" "
                                    "per function, got both");
  }
  if (m.field_value_factor != nullptr) {
    KEST_ASSIGN_OR_RETURN(auto f, parse_field_value_factor(*m.field_value_factor));
    out.push_back({std::move(f)});
  } else if (m.random_score != nullptr) {
    KEST_ASSIGN_OR_RETURN(auto f, parse_random_score(*m.random_score));
    out.push_back({f});
  } else {
    // A weight alone becomes a Weight function; an entry with none of the three members adds
    // nothing.
    KEST_ASSIGN_OR_RETURN(std::optional<float> weight, weight_of(m, label));
    if (weight) out.push_back({ScoreFunction::Weight{*weight}});
    return ok();
  }
  // Beside a function the weight multiplies it instead of adding a function: {"random_score":
  // {"seed": 3}, "weight": 2} gives one RandomScore with weight 2.
  KEST_ASSIGN_OR_RETURN(std::optional<float> weight, weight_of(m, label));
  if (weight) out.back().weight = *weight;
  return ok();
}

// At the top of a function_score body every member present adds a function
// of its own, in the order field_value_factor, random_score, weight.
Result<void> add_body_functions(const FunctionMembers& m, std::vector<ScoreFunction>& out) {
  // Unlike an entry, both function members may appear here, and the weight is a separate Weight
  // function: {"field_value_factor": ..., "weight": 2} gives two functions.
  if (m.field_value_factor != nullptr) {
    KEST_ASSIGN_OR_RETURN(auto f, parse_field_value_factor(*m.field_value_factor));
    out.push_back({std::move(f)});
  }
  if (m.random_score != nullptr) {
    KEST_ASSIGN_OR_RETURN(auto f, parse_random_score(*m.random_score));
    out.push_back({f});
  }
  KEST_ASSIGN_OR_RETURN(std::optional<float> weight, weight_of(m, "function_score"));
  if (weight) out.push_back({ScoreFunction::Weight{*weight}});
  return ok();
}

Result<void> add_listed_functions(const json::Value* functions, std::vector<ScoreFunction>& out) {
  constexpr std::string_view kEntryLabel = "function_score.functions[]";
  // An absent list adds nothing, as an empty array does.
  if (functions == nullptr) return ok();
  if (!functions->is_array()) {
    return json::type_error("function_score", "functions", "an array of function objects",
                            *functions);
  }
  for (const json::Value& entry : functions->get_array()) {
    KEST_ASSIGN_OR_RETURN(ObjectReader r, ObjectReader::of(entry, kEntryLabel, KeyList::Plain));
    const json::Value* query = r.get("query");
    const FunctionMembers m = read_function_members(r);
    // finish runs before the query check, so an unknown member in an entry is reported ahead of
    // the unsupported "query".
    KEST_TRY(r.finish());
    if (query != nullptr) {
      return KestError::invalid_query(
          "function_score.functions[]: option \"query\" is recognized but not yet supported");
    }
    // Entries are added in array order, and the first failing entry stops the whole clause.
    KEST_TRY(add_entry_function(m, kEntryLabel, out));
  }
  return ok();
}

template <typename Mode>
Result<void> read_mode(std::optional<std::string_view> text, std::optional<Mode> (*from_name)(std::string_view),
                       std::string_view key, Mode& into) {
  // Absent text keeps the default already held in into.
  if (!text) return ok();
  std::optional<Mode> m = from_name(*text);
  if (!m) {
    return KestError::invalid_query("function_score: unknown " + std::string(key) + " '" +
                                    json::quoted_text(*text) + "'");
  }
  into = *m;
  return ok();
}

}  // namespace

Result<ScoreFunction::FieldValueFactor> parse_field_value_factor(const json::Value& value) {
  KEST_ASSIGN_OR_RETURN(ObjectReader r,
                        ObjectReader::of(value, "field_value_factor", KeyList::Plain));
  const json::Value* field = r.get("field");
  // These three are read after finish through the reader's typed getters.
  for (std::string_view key : {"factor", "modifier", "missing"}) r.get(key);
  KEST_TRY(r.finish());
  // A field that is present but not a string gets the same "missing 'field'" error as an absent
  // one.
  if (field == nullptr || !field->is_string()) {
    return KestError::invalid_query("field_value_factor: missing 'field'");
  }
  ScoreFunction::FieldValueFactor f;
  f.field = std::string(view(field->get_string()));
  KEST_ASSIGN_OR_RETURN(auto factor, r.opt_f64("factor"));
  // factor is stored as a 32-bit float while missing stays a double; both default to 1.
  f.factor = to_f32(factor.value_or(1.0));
  KEST_ASSIGN_OR_RETURN(auto modifier, r.opt_str("modifier"));
  if (modifier) {
    std::optional<FactorModifier> m = factor_modifier_from_name(*modifier);
    if (!m) {
      return KestError::invalid_query("field_value_factor: unknown modifier '" +
                                      json::quoted_text(*modifier) + "'");
    }
    f.modifier = *m;
  }
  KEST_ASSIGN_OR_RETURN(auto missing, r.opt_f64("missing"));
  f.missing = missing.value_or(1.0);
  return f;
}

Result<ScoreFunction::RandomScore> parse_random_score(const json::Value& value) {
  KEST_ASSIGN_OR_RETURN(ObjectReader r, ObjectReader::of(value, "random_score", KeyList::Plain));
  r.get("seed");
  KEST_TRY(r.finish());
  // A missing seed gives 0, the same as RandomScore's default.
  KEST_ASSIGN_OR_RETURN(auto seed, r.opt_u64("seed"));
  return ScoreFunction::RandomScore{seed.value_or(0)};
}

Result<ScoringExpression> parse_function_score_query(const json::Value& value, size_t depth) {
  KEST_ASSIGN_OR_RETURN(ObjectReader r,
                        ObjectReader::of(value, "function_score", KeyList::Plain));
  const json::Value* query = r.get("query");
  const json::Value* functions = r.get_present("functions");
  const FunctionMembers top = read_function_members(r);
  r.get("score_mode");
  r.get("boost_mode");
  r.get("boost");
  KEST_TRY(r.finish());
  E::FunctionScore node;
  // The inner query is parsed before any function, so its errors come first; listed functions then
  // precede those at the top of the body in node.functions.
  KEST_ASSIGN_OR_RETURN(node.query, inner_query(query, depth));
  KEST_TRY(add_listed_functions(functions, node.functions));
  KEST_TRY(add_body_functions(top, node.functions));
  // Modes and boost are read only after the functions are built, so a bad function is reported
  // before a bad mode.
  KEST_ASSIGN_OR_RETURN(auto score_mode, r.opt_str("score_mode"));
  KEST_ASSIGN_OR_RETURN(auto boost_mode, r.opt_str("boost_mode"));
  KEST_ASSIGN_OR_RETURN(std::optional<double> boost, r.opt_f64("boost"));
  KEST_TRY(read_mode(score_mode, score_mode_from_name, "score_mode", node.score_mode));
  KEST_TRY(read_mode(boost_mode, boost_mode_from_name, "boost_mode", node.boost_mode));
  // The boost wraps the whole function_score node, not its inner query.
  return maybe_boost(std::move(node), boost);
}

Result<ScoringExpression> parse_script_score_query(const json::Value& value, size_t depth) {
  KEST_ASSIGN_OR_RETURN(ObjectReader r, ObjectReader::of(value, "script_score", KeyList::Plain));
  const json::Value* query = r.get("query");
  const json::Value* script_value = r.get("script");
  KEST_TRY(r.finish());
  E::ScriptScore node;
  // The inner query is parsed before "script" is checked, so a bad inner query is reported ahead
  // of a missing script.
  KEST_ASSIGN_OR_RETURN(node.query, inner_query(query, depth));
  if (script_value == nullptr) {
    return KestError::invalid_query("script_score: missing 'script' object");
  }
  KEST_ASSIGN_OR_RETURN(ObjectReader script,
                        ObjectReader::of(*script_value, "script_score.script", KeyList::Plain));
  const json::Value* source = script.get("source");
  const json::Value* params = script.get("params");
  KEST_TRY(script.finish());
  if (source == nullptr || !source->is_string()) {
    return KestError::invalid_query("script_score: missing 'source'");
  }
  node.source = std::string(view(source->get_string()));
  // Without params the node is returned with none added.
  if (params == nullptr) return ScoringExpression(std::move(node));
  // Opened without a key list and read whole with read_all, since parameter names are chosen by
  // the request.
  KEST_ASSIGN_OR_RETURN(ObjectReader named,
                        ObjectReader::of(*params, "script_score.script.params"));
  for (const auto& member : named.read_all()) {
    // Every value must be a number and is kept as a double, not narrowed to float; {"a": 2} stores
    // a = 2.0.
    std::optional<double> number = json::number_as_f64(member.value());
    if (!number) {
      return json::type_error("script_score.script.params", view(member.key()), "a number",
                              member.value());
    }
    // insert_or_assign means a name seen twice keeps its later value.
    node.params.insert_or_assign(std::string(view(member.key())), *number);
  }
  return ScoringExpression(std::move(node));
}

}  // namespace kest::query::parser
