#include "query/bind/match_query.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "analysis/analyzer.h"
#include "mapping/field_mapping.h"
#include "query/bind/bool_query.h"
#include "query/bind/boost_query.h"
#include "query/bind/match_all_query.h"
#include "query/field_kind.h"
#include "query/multi_term/multi_term_query.h"
#include "query/term_query.h"
#include "query/bind_context.h"
#include "search/searcher.h"

namespace kest::query {
namespace {

constexpr std::string_view kKeywordAnalyzer = "keyword";

// The analyzer for the field's query text: the clause's own, else "keyword"
// for a keyword field, else the field's search analyzer chain.
Result<const analysis::Analyzer*> query_analyzer(const search::Searcher& searcher,
                                                 std::string_view field,
                                                 const std::optional<std::string>& analyzer,
                                                 bool keyword) {
  std::optional<std::string_view> explicit_name;
  if (analyzer) {
    explicit_name = *analyzer;
  } else if (keyword) {
    explicit_name = kKeywordAnalyzer;
  }
  const std::string name = searcher.store().resolve_search_analyzer(field, explicit_name);
  return searcher.store().analyzers().get(name);
}

// The analysed text; none for a mapped field that is neither text nor
// keyword, matched by one term on the whole text.
Result<std::optional<std::vector<analysis::Token>>> analysed(
    const search::Searcher& searcher, std::string_view field, std::string_view text,
    const std::optional<std::string>& analyzer, MatchQuery::LastToken last) {
  using Out = std::optional<std::vector<analysis::Token>>;
  if (last == MatchQuery::LastToken::Prefix) {
    KEST_TRY(field_kind::require_text_or_keyword(searcher, field, "match_bool_prefix"));
  }
  const mapping::FieldMapping* mapped = field_kind::mapped_field(searcher, field);
  const bool keyword = mapped != nullptr && mapped->field_type.is(mapping::FieldKind::Keyword);
  // A keyword field's whole-text term is matched from its doc values when it
  // keeps no terms; its prefix, and any word of a text field, are not.
  if (last == MatchQuery::LastToken::Prefix) {
    KEST_TRY(field_kind::require_terms(mapped, field, "match_bool_prefix"));
  } else if (!keyword) {
    KEST_TRY(field_kind::require_terms(mapped, field, "match"));
  }
  if (mapped != nullptr && !keyword && !mapped->field_type.is(mapping::FieldKind::Text)) {
    return Out();
  }
  KEST_ASSIGN_OR_RETURN(const analysis::Analyzer* a,
                        query_analyzer(searcher, field, analyzer, keyword));
  return Out(a->analyze(text));
}

// Distinct texts among the tokens: a pass over the pairs for the few words
// of most texts, which costs less than building an index of them.
constexpr size_t kPairwiseDistinctUpTo = 16;

size_t distinct_texts(std::span<const analysis::Token> tokens) {
  if (tokens.size() <= kPairwiseDistinctUpTo) {
    size_t n = 0;
    for (size_t i = 0; i < tokens.size(); ++i) {
      bool seen = false;
      for (size_t j = 0; j < i && !seen; ++j) seen = tokens[j].text == tokens[i].text;
      n += seen ? 0u : 1u;
    }
    return n;
  }
  std::unordered_set<std::string_view> seen;
  for (const analysis::Token& t : tokens) seen.insert(t.text);
  return seen.size();
}

}  // namespace

Result<std::optional<MatchQuery::Words>> MatchQuery::words(
    const search::Searcher& searcher) const {
  KEST_ASSIGN_OR_RETURN(std::optional<std::vector<analysis::Token>> tokens,
                        analysed(searcher, field_, text_, analyzer_, last_token_));
  if (!tokens) return std::optional<Words>();
  Words out;
  if (tokens->empty()) return std::optional<Words>(std::move(out));
  // A prefix last token stays a clause of its own, whatever the words before.
  if (last_token_ == LastToken::Prefix) {
    out.last = std::move(tokens->back().text);
    tokens->pop_back();
  }
  // A word repeated n times scores as n clauses of it would.
  std::unordered_map<std::string_view, size_t> seen;  // views the tokens' texts
  for (const analysis::Token& t : *tokens) {
    const auto [at, added] = seen.try_emplace(t.text, out.distinct.size());
    if (added) {
      out.distinct.emplace_back(t.text, 1);
    } else {
      ++out.distinct[at->second].second;
    }
  }
  return std::optional<Words>(std::move(out));
}

Result<size_t> MatchQuery::clause_count(const search::Searcher& searcher, std::string_view field,
                                        std::string_view text,
                                        const std::optional<std::string>& analyzer,
                                        LastToken last) {
  KEST_ASSIGN_OR_RETURN(const std::optional<std::vector<analysis::Token>> tokens,
                        analysed(searcher, field, text, analyzer, last));
  if (!tokens || tokens->empty()) return size_t{1};
  std::span<const analysis::Token> words(*tokens);
  const bool prefix = last == LastToken::Prefix;
  if (prefix) words = words.first(words.size() - 1);
  return std::max<size_t>(1, distinct_texts(words) + (prefix ? 1 : 0));
}

Result<std::unique_ptr<BoundQuery>> MatchQuery::bind(BindContext& context, Scoring scoring) const {
  KEST_ASSIGN_OR_RETURN(std::optional<Words> analysed, words(context.searcher()));
  if (!analysed) return TermQuery(field_, text_).bind(context, scoring);
  std::vector<std::pair<std::string, size_t>>& words = analysed->distinct;
  std::optional<std::string>& last = analysed->last;
  if (words.empty() && !last) {
    return std::unique_ptr<BoundQuery>(std::make_unique<BoundMatchNoneQuery>(uint64_t{0}));
  }
  if (words.size() == 1 && !last) {
    return repeated_clause(std::make_unique<TermQuery>(field_, std::move(words.front().first)),
                           words.front().second)
        ->bind(context, scoring);
  }
  BoolClauses clauses;
  clauses.should.reserve(words.size() + 1);
  for (auto& [word, count] : words) {
    clauses.should.push_back(
        repeated_clause(std::make_unique<TermQuery>(field_, std::move(word)), count));
  }
  if (last) {
    clauses.should.push_back(
        std::make_unique<MultiTermQuery>(MultiTermQuery::Kind::Prefix, field_, std::move(*last)));
  }
  // One clause (a lone prefix) binds as that clause alone.
  return BoolQuery(std::move(clauses), std::nullopt).bind(context, scoring);
}

}  // namespace kest::query
