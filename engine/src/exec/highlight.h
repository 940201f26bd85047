#pragma once

// Highlighting: where a query's terms occur in a hit's stored text, as spans
// with byte offsets, never as rewritten text. The stored value of each asked
// field is analysed again with the field's analyzer and every token whose
// text is one of the query's terms for that field is a match; optionally
// only the matches inside the best non-overlapping windows of the text are
// kept.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "exec/highlight_terms.h"

namespace kest::analysis {
class AnalyzerRegistry;
}  // namespace kest::analysis

namespace kest::mapping {
class Mapping;
}  // namespace kest::mapping

namespace kest::exec::highlight {

inline constexpr uint64_t kDefaultFragmentSize = 100;
inline constexpr uint64_t kDefaultNumberOfFragments = 5;
// How far a window's edges look for a boundary character to move to.
inline constexpr uint64_t kBoundaryScanBytes = 20;

// One matched token.
struct Highlight {
  std::string text;  // the token as it stands in the stored text
  uint64_t start = 0;  // byte offset in the text (the element's own text)
  uint64_t end = 0;    // one past the token
  uint64_t element = 0;  // index in the field's array; 0 for a plain string

  bool operator==(const Highlight&) const = default;
};

struct FieldConfig {
  std::string field;  // a top-level key of the stored source, dots included
  uint64_t fragment_size = kDefaultFragmentSize;  // window length in bytes
  // Windows to keep; 0 keeps every match.
  uint64_t number_of_fragments = kDefaultNumberOfFragments;

  bool operator==(const FieldConfig&) const = default;
};

struct HighlightConfig {
  std::vector<FieldConfig> fields;  // request order
  // Only the terms aimed at a field mark it; off, every term marks every
  // field.
  bool require_field_match = true;
  // Read from "order": "score"; spans come back in start order either way.
  bool order_by_score = false;

  bool operator==(const HighlightConfig&) const = default;
};

struct FieldHighlights {
  std::string field;
  std::vector<Highlight> spans;  // per element in order, each by start
};
// The fields that produced spans, in configuration order.
using Highlights = std::vector<FieldHighlights>;

// From a request's highlight object: {"fields": {name: {"fragment_size",
// "number_of_fragments"}}, "require_field_match", "order": "score" | "none"}
// (a null member counts as absent). Anything that would otherwise be read
// as a default is refused, InvalidQuery with the place in the label
// ("highlight", "highlight.fields[{name}]"): a value of the wrong type, a
// negative or fractional number, a field value that is not an object, an
// unknown key ("{label}: unknown field `{key}`, expected one of ...") and an
// option of other highlighters this one does not implement ("{label}:
// option "{key}" is recognized but not yet supported").
Result<HighlightConfig> parse_highlight_config(const json::Value& config);

// A match's byte range in a text, end exclusive.
struct Match {
  uint64_t start = 0;
  uint64_t end = 0;
};

// The span of text between the match's offsets.
// REQUIRES: match.start <= match.end <= text.size().
Highlight span_from_match(std::string_view text, uint64_t element, Match match);

// The spans of the matches (in token order) inside the best
// `number_of_fragments` non-overlapping windows of `fragment_size` bytes,
// each centred on a match (grown to the whole match when the match is
// longer, so every window holds at least its own) and moved to a boundary
// character (tab, line feed, space, ! , . ?) found within kBoundaryScanBytes
// outside its edges, ranked by the matches they hold (ties: the earlier
// window). Spans by start, repeated ranges once. Any sizes work: the window
// arithmetic saturates.
// REQUIRES: number_of_fragments > 0; every match within text.
std::vector<Highlight> select_windows(std::string_view text, uint64_t element,
                                      std::span<const Match> matches, uint64_t fragment_size,
                                      uint64_t number_of_fragments);

// The spans of each configured field of `source` (an object; anything else
// gives none): its string value, or each non-empty string of its array (the
// element counting every array position), analysed with the field's
// analyzer (mapped keyword fields with "keyword", as they were indexed;
// other mapped fields with their analyzer; "standard" otherwise). None when
// no field produced a span. Errors: an analyzer the registry does not hold.
Result<std::optional<Highlights>> highlight_hit(const json::Value& source,
                                                const HighlightConfig& config,
                                                const TermMap& terms,
                                                const analysis::AnalyzerRegistry& analyzers,
                                                const mapping::Mapping* mapping);

}  // namespace kest::exec::highlight
