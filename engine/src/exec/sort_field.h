#pragma once

// One sort key of a search request, and the parser of the request's "sort"
// member.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace kest::exec {

// The codes are fixed.
enum class SortMode : uint8_t { Min = 0, Max = 1, Sum = 2, Avg = 3, Median = 4 };
// "min", "max", "sum", "avg", "median".
std::string_view name(SortMode mode);

enum class SortTarget : uint8_t {
  Field,  // a column's values
  Score,  // "_score": the relevance score
  Doc,    // "_doc": index order
};

struct SortField {
  SortTarget target = SortTarget::Field;
  // The key as the request wrote it: the field name, "_score" or "_doc".
  std::string name;
  bool descending = false;
  // Documents without a value sort before the others, in either direction.
  bool missing_first = false;
  // How a multi-valued field reduces to one value.
  SortMode mode = SortMode::Min;

  bool operator==(const SortField&) const = default;
};

// The entry a field-name string gives: "_score" descending, "_doc" and a
// field ascending, missing last; with a direction ({key: "asc"|"desc"}) that
// direction instead. The mode follows the direction: max when descending.
SortField sort_field_named(std::string_view key, std::optional<bool> descending = std::nullopt);

// The request's "sort" member (nullptr: absent). Absent gives none; a string
// or an object one entry; an array one entry per element, in order (an empty
// array an empty list). The first failing element fails the clause. Any other
// value fails with "sort: must be a string, object, or array of those; got
// {value}". Every error is InvalidQuery.
Result<std::optional<std::vector<SortField>>> parse_sort(const json::Value* value);

// One sort entry: "_score" (descending), "_doc" (ascending) or a field name
// (ascending, missing last), or {key: "asc"|"desc"} or {key: {"order",
// "missing", "mode"}}, an object of exactly one member. The messages:
//   "sort: entry must have a field name" (empty object),
//   "sort: expected one field per entry object, got `{a}` and `{b}`",
//   "sort[{key}]: unknown order '{text}', expected 'asc' or 'desc'",
//   "sort[{key}]: unknown missing '{text}', expected '_first' or '_last'",
//   "sort[{key}]: unknown mode '{text}', expected 'min', 'max', 'sum', 'avg'
//    or 'median'",
//   "sort[{key}]: 'mode' applies to a field sort, not to {key}",
//   "sort[{key}]: spec must be "asc"/"desc" or an object, got {value}",
//   "sort: entry must be a field-name string or a {field: spec} object, got
//    {value}", plus the key-check and string-getter messages.
Result<SortField> parse_sort_item(const json::Value& value);

}  // namespace kest::exec
