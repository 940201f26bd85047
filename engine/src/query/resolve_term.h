#pragma once

// The one rule that decides, for every field kind, whether a term query's
// value is looked up in the field's term dictionary (postings) or in its
// doc-value column, and how the value text becomes a typed column target.
// Text fields always go to postings, numeric, date, boolean and token_count
// fields always to the column; keyword and ip fields follow their index flag
// (ip CIDR blocks always go to the column). Every column outcome needs the
// field's doc values, checked after the value is coerced so that a bad value
// is reported first.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/result.h"

namespace kest::search {
class Searcher;
}  // namespace kest::search

namespace kest::query::column_term {

// What a column-answered term looks for in the field's doc-value column.
struct ColumnTarget {
  // Matches a value v with lo <= v <= hi; a single value v is [v, v].
  struct I64Interval {
    int64_t lo = 0;
    int64_t hi = 0;
    bool operator==(const I64Interval&) const = default;
  };
  // Matches a value equal to it; always finite.
  struct F64Exact {
    double value = 0.0;
    bool operator==(const F64Exact&) const = default;
  };
  // Matches a keyword equal to it byte for byte.
  struct KeywordTerm {
    std::string text;
    bool operator==(const KeywordTerm&) const = default;
  };
  // No document can hold the value; the scan yields nothing.
  struct NoMatch {
    bool operator==(const NoMatch&) const = default;
  };

  std::variant<I64Interval, F64Exact, KeywordTerm, NoMatch> value;

  bool operator==(const ColumnTarget&) const = default;
};

struct ResolvedTerm {
  // The term text to look up in the field's term dictionary.
  struct Postings {
    std::string term;
    bool operator==(const Postings&) const = default;
  };
  // The target to look for in the field's column.
  struct Column {
    ColumnTarget target;
    bool operator==(const Column&) const = default;
  };

  std::variant<Postings, Column> value;

  bool operator==(const ResolvedTerm&) const = default;
};

// Resolves a term query's value on the field (full dotted name). An unmapped
// field, or a snapshot without mapping, goes to postings with the value
// unchanged. Failures are InvalidQuery with messages that start with
// "term query on [{field}]: ".
Result<ResolvedTerm> resolve_term(const search::Searcher& searcher, std::string_view field,
                                  std::string_view value);

// The value as one integer of [min, max]: trimmed of Unicode white space,
// read as a decimal integer, else as a 64-bit float that must parse (else
// InvalidQuery "... is not a number ..."). A float with a fractional part, an
// infinite or NaN one, one outside the signed 64-bit range, and any value
// outside [min, max] give NoMatch, not an error.
Result<ColumnTarget> integer_target(std::string_view field, std::string_view type_name,
                                    std::string_view value, int64_t min, int64_t max);

}  // namespace kest::query::column_term
