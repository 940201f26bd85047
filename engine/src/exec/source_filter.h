#pragma once

// Which part of a hit's stored source a request gets back, read from its
// "_source" member. Patterns are exact top-level key names: no wildcards, no
// dotted paths into nested objects.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json.h"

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

// The request's "_source" member (nullptr: absent). Absent, true, null or a
// number: the whole source; false: none; a string: that one key; an array:
// its string elements (others skipped); an object: the string elements of
// its "includes" and "excludes" arrays (an absent or non-array member gives
// an empty list; other members are ignored). Never fails.
SourceFilter parse_source_filter(const json::Value* value);

// The source cut down by the filter: a copy for Whole, none for None; the
// list forms need an object (else none) and keep the members they select in
// the source's order.
std::optional<json::Value> filter_source(const json::Value& source, const SourceFilter& filter);

}  // namespace kest::exec
