#include "query/bind/match_query.h"

#include <utility>
#include <vector>

#include "analysis/analyzer.h"
#include "mapping/field_mapping.h"
#include "query/bind/bool_query.h"
#include "query/bind/match_all_query.h"
#include "query/field_kind.h"
#include "query/term_query.h"
#include "query/bind_context.h"
#include "search/searcher.h"

namespace kest::query {
namespace {

constexpr std::string_view kKeywordAnalyzer = "keyword";

}  // namespace

Result<std::unique_ptr<BoundQuery>> MatchQuery::bind(BindContext& context, Scoring scoring) const {
  const search::Searcher& searcher = context.searcher();
  const mapping::FieldMapping* mapped = field_kind::mapped_field(searcher, field_);
  const bool keyword = mapped != nullptr && mapped->field_type.is(mapping::FieldKind::Keyword);
  if (mapped != nullptr && !keyword && !mapped->field_type.is(mapping::FieldKind::Text)) {
    return TermQuery(field_, text_).bind(context, scoring);
  }
  std::optional<std::string_view> explicit_name;
  if (analyzer_) {
    explicit_name = *analyzer_;
  } else if (keyword) {
    explicit_name = kKeywordAnalyzer;
  }
  const std::string name = searcher.store().resolve_search_analyzer(field_, explicit_name);
  KEST_ASSIGN_OR_RETURN(const analysis::Analyzer* analyzer, searcher.store().analyzers().get(name));
  std::vector<analysis::Token> tokens = analyzer->analyze(text_);
  if (tokens.empty()) {
    return std::unique_ptr<BoundQuery>(std::make_unique<BoundMatchNoneQuery>(uint64_t{0}));
  }
  if (tokens.size() == 1) {
    return TermQuery(field_, std::move(tokens.front().text)).bind(context, scoring);
  }
  BoolClauses clauses;
  clauses.should.reserve(tokens.size());
  for (analysis::Token& t : tokens) {
    clauses.should.push_back(std::make_unique<TermQuery>(field_, std::move(t.text)));
  }
  return BoolQuery(std::move(clauses), std::nullopt).bind(context, scoring);
}

}  // namespace kest::query
