#pragma once

// The regular-expression syntax of the regexp and wildcard queries, parsed
// into a small tree whose leaves are sets of code points.
//
// Unicode mode: "." and the classes match code points (never surrogates);
// "." matches a line feed unless the s flag is switched off; \d, \s, \w and
// \p{..} are the Unicode classes, resolved through ICU's property sets.
// Supported: literals and escapes (\n \t \r \f \v \a \e, \x.., \u.., \U..,
// escaped metacharacters), ".", classes with ranges, negation, nesting,
// intersection (&&), difference (--), symmetric difference (~~) and the
// ASCII classes ([:alpha:]), groups (plain, non-capturing, named), "|",
// the repetitions * + ? {n} {n,} {n,m} (greedy or lazy: the automaton
// reports every match, so laziness changes nothing), the anchors ^ $ \A \z,
// and the flags i, s and U, inline or scoped. Refused, with a description:
// backreferences, look-around, word boundaries, and the m, x, R and u flags.
//
// Groups, classes and repetitions nest at most kMaxNesting levels deep, so
// the tree's depth, and every recursion over it, stays bounded.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace kest::query::multi_term {

inline constexpr uint32_t kMaxNesting = 250;
// The largest count of a counted repetition.
inline constexpr uint32_t kMaxRepetitionCount = 1000;
inline constexpr uint32_t kUnbounded = UINT32_MAX;

// Inclusive code point ranges, ascending and disjoint, without surrogates.
using CodePointRanges = std::vector<std::pair<char32_t, char32_t>>;

struct RegexNode {
  enum class Kind : uint8_t {
    Empty,      // matches the empty text
    Class,      // one code point of ranges (empty ranges: matches nothing)
    Concat,     // children in order
    Alternate,  // any child
    Repeat,     // children[0], min to max times
    Start,      // the empty text at the start of the term only
    End,        // the empty text at the end of the term only
  };
  Kind kind = Kind::Empty;
  CodePointRanges ranges;
  std::vector<RegexNode> children;
  uint32_t min = 0;
  uint32_t max = 0;
};

// The pattern's tree, or InvalidQuery "invalid regexp: {description}".
Result<RegexNode> parse_regex(std::string_view pattern);

}  // namespace kest::query::multi_term
