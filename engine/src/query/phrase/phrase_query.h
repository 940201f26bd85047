#pragma once

// The phrase query: the documents in which the analysed terms of a text occur
// at the places the text puts them, scored with BM25 over the phrase
// frequency (the number of places where the whole phrase starts) and the sum
// of the terms' IDF.
//
// A term's place is its token's own position relative to the first token's:
// a token that analysis removed (a stop word) leaves its gap, which any term
// of a document may fill, and tokens that analysis stacks at one position
// (synonyms) are alternatives for that place, one of which must occur there.
// A place of alternatives weighs as one term held by as many documents as its
// most common alternative, so synonyms do not inflate a phrase's weight.
//
// A text of no token matches nothing; a text whose tokens all share one
// position and one term is the term query for it. Occurrences may overlap:
// "a a" occurs twice in "a a a".

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analysis/token.h"
#include "query/query.h"
#include "search/term_states.h"

namespace kest::search {
class Searcher;
}  // namespace kest::search

namespace kest::query {

// One place of the phrase: its offset from the first and the terms that may
// stand there (one, or the alternatives analysis stacked).
struct PhrasePlace {
  uint32_t offset = 0;
  std::vector<std::string> terms;

  bool operator==(const PhrasePlace&) const = default;
};

// The places of analysed tokens, by ascending offset, each place's terms
// distinct and in token order.
std::vector<PhrasePlace> phrase_places(std::vector<analysis::Token> tokens);

class MatchPhraseQuery final : public Query {
 public:
  MatchPhraseQuery(std::string field, std::string text, std::optional<std::string> analyzer)
      : field_(std::move(field)), text_(std::move(text)), analyzer_(std::move(analyzer)) {}

  // InvalidQuery for a field mapped as neither text nor keyword, for a text
  // field that keeps no terms (index: false) and for an unknown analyzer;
  // IndexCorrupted for a damaged term dictionary.
  Result<std::unique_ptr<BoundQuery>> bind(BindContext& context, Scoring scoring) const override;

  // The clauses of the request's clause count (query/bind/clause_count.h):
  // one per term of every place, alternatives included; one for a text of
  // no token. Errors: bind's field and analyzer checks.
  Result<size_t> clause_count(const search::Searcher& searcher) const;

 private:
  // The field check and the analysed text's places.
  Result<std::vector<PhrasePlace>> places(const search::Searcher& searcher) const;

  const std::string field_;
  const std::string text_;
  const std::optional<std::string> analyzer_;
};

// The phrase bound to a snapshot: per place, the states of its terms.
class BoundPhraseQuery final : public BoundQuery {
 public:
  struct Place {
    uint32_t offset = 0;
    std::vector<search::TermStates> terms;  // alternatives
  };

  BoundPhraseQuery(std::vector<Place> places, float weight, float avg_length,
                   uint64_t cost)
      : places_(std::move(places)), weight_(weight), avg_length_(avg_length),
        cost_(cost) {}

  // None when some place has no term in the segment.
  Result<std::unique_ptr<ScorerSupplier>> scorer_supplier(
      const segment::SegmentReader& segment) const override;
  // Other, costing per segment where every place occurs the smallest
  // place's document count, summed.
  QueryShape shape() const override {
    QueryShape out;
    out.cost = cost_;
    return out;
  }

  float weight() const noexcept { return weight_; }

 private:
  const std::vector<Place> places_;
  const float weight_;
  const float avg_length_;
  const uint64_t cost_;
};

}  // namespace kest::query
