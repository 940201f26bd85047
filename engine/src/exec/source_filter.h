#pragma once

// What a request asks back of each hit besides its score: the part of its
// stored source ("_source") and the columns to read ("fields"). Patterns and
// field names are exact names: no wildcards (a name holding "*" is refused,
// since it would match nothing and answer {} for every hit). A "_source"
// name selects every member at the dotted path it spells or under it,
// whatever mix of nested objects and dotted keys lies along that path.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace kest::exec {

struct SourceFilter {
  struct Whole {
    bool operator==(const Whole&) const = default;
  };
  struct None {
    bool operator==(const None&) const = default;
  };
  struct Include {
    std::vector<std::string> keys;
    bool operator==(const Include&) const = default;
  };
  struct IncludeExclude {
    std::vector<std::string> includes;  // empty: every key
    std::vector<std::string> excludes;
    bool operator==(const IncludeExclude&) const = default;
  };

  std::variant<Whole, None, Include, IncludeExclude> filter;

  bool operator==(const SourceFilter&) const = default;
};

// The request's "_source" member (nullptr: absent). Absent, true or null:
// the whole source; false: none; a string: that one key; an array of
// strings: those keys; an object of "includes" and "excludes", each a key
// or an array of keys (absent or null: none; no includes keeps every key
// the excludes leave). Anything else is refused, InvalidQuery:
//   "search: "_source" must be a boolean, a field name, a list of field
//    names or an object of "includes" and "excludes", got {value}",
//   "search: _source[] entries must be field names, got {value}",
//   "_source: unknown field `{key}`, expected one of `includes`, `excludes`",
//   "_source: "includes" must be a field name or a list of field names, got
//    {value}" (likewise excludes),
//   "_source: includes[] entries must be field names, got {value}",
//   "{member}: "{name}" holds a wildcard; name each top-level key exactly
//    (there are no wildcards)" for a name holding "*", member being
//    "_source", "_source.includes" or "_source.excludes".
Result<SourceFilter> parse_source_filter(const json::Value* value);

struct HitOutput {
  SourceFilter source;
  // The "fields" strings in request order; absent when "fields" is.
  std::optional<std::vector<std::string>> fields;

  // The whole source and no fields: what a request naming neither asks.
  bool is_default() const noexcept {
    return std::holds_alternative<SourceFilter::Whole>(source.filter) && !fields;
  }
  bool operator==(const HitOutput&) const = default;
};

// The request's "_source" and "fields" members (nullptr: absent; a null
// "fields" counts as absent). InvalidQuery: parse_source_filter's
// refusals, "search: "fields" must be a list of field names, got {value}",
// "search: fields[] entries must be field names, got {value}" and the
// wildcard refusal with the member "fields".
Result<HitOutput> parse_hit_output(const json::Value* source, const json::Value* fields);

// The source cut down by the filter: a copy for Whole, none for None; the
// list forms need an object (else none) and keep the members they select in
// the source's order. A member's path is its keys from the top joined by
// dots (arrays passed through); a name selects each member whose path is
// the name or lies under it: an include keeps them, an exclude removes
// them. An object passed through by an include is left out when nothing
// under it is kept.
std::optional<json::Value> filter_source(const json::Value& source, const SourceFilter& filter);

}  // namespace kest::exec
