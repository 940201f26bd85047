#pragma once

// How leaf queries look fields up in the mapping of the searcher's snapshot.

#include <string_view>

#include "core/result.h"

namespace kest::mapping {
struct FieldMapping;
}  // namespace kest::mapping

namespace kest::search {
class Searcher;
}  // namespace kest::search

namespace kest::query::field_kind {

// The field's mapping entry, looked up by its full dotted name; nullptr when
// the snapshot has no mapping or does not map the name.
const mapping::FieldMapping* mapped_field(const search::Searcher& searcher,
                                          std::string_view field);

// Refuses a query that applies to text and keyword fields only (keyword
// names it: "match_phrase", "prefix", ...) on a field mapped with another
// type: InvalidQuery "{keyword} query on [{field}]: {keyword} queries apply to
// text and keyword fields only, and [{field}] is a [{type}] field". An
// unmapped field, or a snapshot without mapping, passes.
Result<void> require_text_or_keyword(const search::Searcher& searcher, std::string_view field,
                                     std::string_view keyword);

// Refuses a query that reads a field's terms (keyword names it) on a text or
// keyword field mapped with index: false, which keeps none, so that the
// query would match nothing without a word: InvalidQuery "{keyword} query on
// [{field}]: {keyword} queries read a [{type}] field's terms and [{field}]
// has index disabled". Any other field passes: the queries that reach a
// keyword field's doc values, and the other kinds, check their own way.
Result<void> require_terms(const search::Searcher& searcher, std::string_view field,
                           std::string_view keyword);
// The same refusal for a field's mapping entry; ok for nullptr.
Result<void> require_terms(const mapping::FieldMapping* f, std::string_view field,
                           std::string_view keyword);

}  // namespace kest::query::field_kind
