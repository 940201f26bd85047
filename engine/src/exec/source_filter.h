#pragma once

// Which part of a hit's stored source a request gets back, read from its
// "_source" member. Patterns are exact top-level key names: no wildcards, no
// dotted paths into nested objects.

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
//   "_source: includes[] entries must be field names, got {value}".
Result<SourceFilter> parse_source_filter(const json::Value* value);

// The source cut down by the filter: a copy for Whole, none for None; the
// list forms need an object (else none) and keep the members they select in
// the source's order.
std::optional<json::Value> filter_source(const json::Value& source, const SourceFilter& filter);

}  // namespace kest::exec
