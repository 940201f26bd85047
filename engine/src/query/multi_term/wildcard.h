#pragma once

// Wildcard patterns as regular expressions.

#include <string>
#include <string_view>

namespace kest::query::wildcard {

// "*" becomes ".*", "?" becomes "." (one code point), every regular-
// expression metacharacter (backslash included) is escaped, anything else is
// kept. There is no escape in a wildcard pattern: "*" and "?" are always
// wildcards. No anchors are added: the term automaton matches whole terms.
std::string wildcard_to_regex_unanchored(std::string_view pattern);

}  // namespace kest::query::wildcard
