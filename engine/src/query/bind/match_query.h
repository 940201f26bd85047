#pragma once

// The match query: query text analysed into terms, any one of which
// suffices, more matching terms scoring higher. One distinct token binds as
// a term query, several as a bool of should term queries, none as a query
// that matches nothing. A repeated token counts once per occurrence: it
// binds once, boosted by its count, so that a long text repeating a word
// costs one scorer, not one per repeat.
//
// The analyzer is the clause's own, else the field's search analyzer, else
// its analyzer, else "standard"; a keyword field without a clause analyzer
// takes the whole text as one term ("keyword"), since its values were indexed
// whole: the standard analyzer would split and lower-case the text and never
// find the value it holds. A mapped field of any other kind than text or
// keyword is matched by one term query on the whole, unanalysed text.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "query/query.h"

namespace kest::search {
class Searcher;
}  // namespace kest::search

namespace kest::query {

class MatchQuery final : public Query {
 public:
  // Prefix: match_bool_prefix, whose last token is a prefix query (so a text
  // still being typed finds the words its last token begins); it is refused,
  // rather than matched as one term, on a mapped field that is neither text
  // nor keyword.
  enum class LastToken : uint8_t { Term, Prefix };

  MatchQuery(std::string field, std::string text, std::optional<std::string> analyzer,
             LastToken last_token = LastToken::Term)
      : field_(std::move(field)),
        text_(std::move(text)),
        analyzer_(std::move(analyzer)),
        last_token_(last_token) {}

  // Fails with the analyzer registry's InvalidQuery for an unknown analyzer,
  // with field_kind::require_terms's for a text field (and, by prefix, a
  // keyword field) that keeps no terms, or with the term query's errors.
  Result<std::unique_ptr<BoundQuery>> bind(BindContext& context, Scoring scoring) const override;

  // The clauses bind makes of the text, as the request's clause count takes
  // them (clause_count.h): one per distinct word, the prefix last word one
  // more; one for a field matched as a single term and for a text of no word.
  // Errors: bind's, but those of term resolution. Reads the clause in place:
  // a request is counted before any query is made of it.
  static Result<size_t> clause_count(const search::Searcher& searcher, std::string_view field,
                                     std::string_view text,
                                     const std::optional<std::string>& analyzer,
                                     LastToken last = LastToken::Term);

 private:
  // The analysed text: each distinct word once, in order of first
  // appearance, with the times it stands there, and the prefix last word.
  struct Words {
    std::vector<std::pair<std::string, size_t>> distinct;
    std::optional<std::string> last;
  };
  // None for a mapped field that is neither text nor keyword, matched by
  // one term on the whole text.
  Result<std::optional<Words>> words(const search::Searcher& searcher) const;

  const std::string field_;
  const std::string text_;
  const std::optional<std::string> analyzer_;
  const LastToken last_token_;
};

}  // namespace kest::query
