#include "query/parser/scoring_clauses.h"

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

constexpr std::string_view kFunctionScoreKeys[] = {
    "query",     "functions",  "field_value_factor", "random_score",
    "weight",    "score_mode", "boost_mode",         "boost"};
constexpr std::string_view kFunctionEntryKeys[] = {"query", "field_value_factor", "random_score",
                                                   "weight"};
constexpr std::string_view kFieldValueFactorKeys[] = {"field", "factor", "modifier", "missing"};
constexpr std::string_view kRandomScoreKeys[] = {"seed"};
constexpr std::string_view kScriptScoreKeys[] = {"query", "script"};
constexpr std::string_view kScriptKeys[] = {"source", "params"};

Result<std::unique_ptr<ScoringExpression>> inner_query(const json::Object& body, size_t depth) {
  const json::Value* query = body.if_contains("query");
  if (query == nullptr) return std::make_unique<ScoringExpression>(E::MatchAll{});
  KEST_ASSIGN_OR_RETURN(ScoringExpression node, parse_query_node_at(*query, depth + 1));
  return std::make_unique<ScoringExpression>(std::move(node));
}

// The object's weight, when it has one, as the multiplier of function.
Result<void> weigh(const json::Object& object, std::string_view label, ScoreFunction& function) {
  KEST_ASSIGN_OR_RETURN(std::optional<double> weight, opt_f64(object, "weight", label));
  if (weight) function.weight = to_f32(*weight);
  return ok();
}

// The first of field_value_factor and random_score present in an object
// decides its function, and a weight beside it multiplies its value; without
// either, a weight is the function. With first_only false every one present
// adds a function of its own, in that order.
Result<void> add_functions(const json::Object& object, std::string_view label, bool first_only,
                           std::vector<ScoreFunction>& out) {
  if (const json::Value* v = object.if_contains("field_value_factor")) {
    KEST_ASSIGN_OR_RETURN(auto f, parse_field_value_factor(*v));
    out.push_back({std::move(f)});
    if (first_only) return weigh(object, label, out.back());
  }
  if (const json::Value* v = object.if_contains("random_score")) {
    KEST_ASSIGN_OR_RETURN(auto f, parse_random_score(*v));
    out.push_back({f});
    if (first_only) return weigh(object, label, out.back());
  }
  KEST_ASSIGN_OR_RETURN(std::optional<double> weight, opt_f64(object, "weight", label));
  if (weight) out.push_back({ScoreFunction::Weight{to_f32(*weight)}});
  return ok();
}

}  // namespace

Result<ScoreFunction::FieldValueFactor> parse_field_value_factor(const json::Value& value) {
  constexpr std::string_view kLabel = "field_value_factor";
  KEST_ASSIGN_OR_RETURN(const json::Object* body,
                        validate_keys(value, kFieldValueFactorKeys, kLabel));
  const json::Value* field = body->if_contains("field");
  if (field == nullptr || !field->is_string()) {
    return KestError::invalid_query("field_value_factor: missing 'field'");
  }
  ScoreFunction::FieldValueFactor f;
  f.field = std::string(view(field->get_string()));
  KEST_ASSIGN_OR_RETURN(auto factor, opt_f64(*body, "factor", kLabel));
  f.factor = to_f32(factor.value_or(1.0));
  KEST_ASSIGN_OR_RETURN(auto modifier, opt_str(*body, "modifier", kLabel));
  if (modifier) {
    std::optional<FactorModifier> m = factor_modifier_from_name(*modifier);
    if (!m) {
      return KestError::invalid_query("field_value_factor: unknown modifier '" +
                                      std::string(*modifier) + "'");
    }
    f.modifier = *m;
  }
  KEST_ASSIGN_OR_RETURN(auto missing, opt_f64(*body, "missing", kLabel));
  f.missing = missing.value_or(1.0);
  return f;
}

Result<ScoreFunction::RandomScore> parse_random_score(const json::Value& value) {
  KEST_ASSIGN_OR_RETURN(const json::Object* body,
                        validate_keys(value, kRandomScoreKeys, "random_score"));
  KEST_ASSIGN_OR_RETURN(auto seed, opt_u64(*body, "seed", "random_score"));
  return ScoreFunction::RandomScore{seed.value_or(0)};
}

Result<ScoringExpression> parse_function_score_query(const json::Value& value, size_t depth) {
  constexpr std::string_view kLabel = "function_score";
  constexpr std::string_view kEntryLabel = "function_score.functions[]";
  KEST_ASSIGN_OR_RETURN(const json::Object* body,
                        validate_keys(value, kFunctionScoreKeys, kLabel));
  E::FunctionScore node;
  KEST_ASSIGN_OR_RETURN(node.query, inner_query(*body, depth));
  const json::Value* functions = non_null_member(*body, "functions");
  if (functions != nullptr && !functions->is_array()) {
    return type_error(kLabel, "functions", "an array of function objects", *functions);
  }
  if (functions != nullptr) {
    for (const json::Value& entry : functions->get_array()) {
      KEST_ASSIGN_OR_RETURN(const json::Object* e,
                            validate_keys(entry, kFunctionEntryKeys, kEntryLabel));
      if (e->contains("query")) {
        return KestError::invalid_query(
            "function_score.functions[]: option \"query\" is recognized but not yet supported");
      }
      KEST_TRY(add_functions(*e, kEntryLabel, /*first_only=*/true, node.functions));
    }
  }
  KEST_TRY(add_functions(*body, kLabel, /*first_only=*/false, node.functions));
  KEST_ASSIGN_OR_RETURN(auto score_mode, opt_str(*body, "score_mode", kLabel));
  if (score_mode) {
    std::optional<ScoreMode> m = score_mode_from_name(*score_mode);
    if (!m) {
      return KestError::invalid_query("function_score: unknown score_mode '" +
                                      std::string(*score_mode) + "'");
    }
    node.score_mode = *m;
  }
  KEST_ASSIGN_OR_RETURN(auto boost_mode, opt_str(*body, "boost_mode", kLabel));
  if (boost_mode) {
    std::optional<BoostMode> m = boost_mode_from_name(*boost_mode);
    if (!m) {
      return KestError::invalid_query("function_score: unknown boost_mode '" +
                                      std::string(*boost_mode) + "'");
    }
    node.boost_mode = *m;
  }
  KEST_ASSIGN_OR_RETURN(std::optional<double> boost, opt_f64(*body, "boost", kLabel));
  return maybe_boost(std::move(node), boost);
}

Result<ScoringExpression> parse_script_score_query(const json::Value& value, size_t depth) {
  KEST_ASSIGN_OR_RETURN(const json::Object* body,
                        validate_keys(value, kScriptScoreKeys, "script_score"));
  E::ScriptScore node;
  KEST_ASSIGN_OR_RETURN(node.query, inner_query(*body, depth));
  const json::Value* script_value = body->if_contains("script");
  if (script_value == nullptr) {
    return KestError::invalid_query("script_score: missing 'script' object");
  }
  KEST_ASSIGN_OR_RETURN(const json::Object* script,
                        validate_keys(*script_value, kScriptKeys, "script_score.script"));
  const json::Value* source = script->if_contains("source");
  if (source == nullptr || !source->is_string()) {
    return KestError::invalid_query("script_score: missing 'source'");
  }
  node.source = std::string(view(source->get_string()));
  if (const json::Value* params = script->if_contains("params")) {
    const json::Object* members = params->if_object();
    if (members == nullptr) {
      return KestError::invalid_query("script_score.script.params: must be an object");
    }
    for (const auto& member : *members) {
      std::optional<double> number = number_as_f64(member.value());
      if (!number) {
        return type_error("script_score.script.params", view(member.key()), "a number",
                          member.value());
      }
      node.params.insert_or_assign(std::string(view(member.key())), *number);
    }
  }
  return ScoringExpression(std::move(node));
}

}  // namespace kest::query::parser
