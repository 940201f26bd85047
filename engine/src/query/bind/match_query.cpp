#include "query/bind/match_query.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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

}  // namespace

Result<std::optional<MatchQuery::Words>> MatchQuery::words(
    const search::Searcher& searcher) const {
  const bool prefix = last_token_ == LastToken::Prefix;
  if (prefix) KEST_TRY(field_kind::require_text_or_keyword(searcher, field_, "match_bool_prefix"));
  const mapping::FieldMapping* mapped = field_kind::mapped_field(searcher, field_);
  const bool keyword = mapped != nullptr && mapped->field_type.is(mapping::FieldKind::Keyword);
  if (mapped != nullptr && !keyword && !mapped->field_type.is(mapping::FieldKind::Text)) {
    return std::optional<Words>();
  }
  KEST_ASSIGN_OR_RETURN(const analysis::Analyzer* analyzer,
                        query_analyzer(searcher, field_, analyzer_, keyword));
  std::vector<analysis::Token> tokens = analyzer->analyze(text_);
  Words out;
  if (tokens.empty()) return std::optional<Words>(std::move(out));
  // A prefix last token stays a clause of its own, whatever the words before.
  if (prefix) {
    out.last = std::move(tokens.back().text);
    tokens.pop_back();
  }
  // A word repeated n times scores as n clauses of it would.
  std::unordered_map<std::string_view, size_t> seen;  // views the tokens' texts
  for (const analysis::Token& t : tokens) {
    const auto [at, added] = seen.try_emplace(t.text, out.distinct.size());
    if (added) {
      out.distinct.emplace_back(t.text, 1);
    } else {
      ++out.distinct[at->second].second;
    }
  }
  return std::optional<Words>(std::move(out));
}

Result<size_t> MatchQuery::clause_count(const search::Searcher& searcher) const {
  KEST_ASSIGN_OR_RETURN(std::optional<Words> w, words(searcher));
  if (!w) return size_t{1};
  return std::max<size_t>(1, w->distinct.size() + (w->last ? 1 : 0));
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
