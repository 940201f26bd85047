#pragma once

// The prefix, wildcard, regexp and fuzzy queries: the documents holding any
// term of one field that satisfies a condition on the term's text, each
// scoring 1.0. Binding checks the field's kind and builds the condition once
// per search (the prefix text, a regular-expression automaton, a Levenshtein
// automaton); per segment the condition runs against the field's term
// dictionary, skipping every branch the automaton rules out, and the selected
// terms' postings are unioned (multi_term_supplier.h). Texts are used as
// written: no analysis, no lower-casing.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "query/query.h"

namespace kest::query {

namespace multi_term {
class RegexAutomaton;
class LevenshteinAutomaton;
}  // namespace multi_term

class MultiTermQuery final : public Query {
 public:
  enum class Kind : uint8_t { Prefix, Wildcard, Regexp, Fuzzy };

  // text: the prefix, the pattern, or the fuzzy value; fuzziness counts for
  // Fuzzy only, and above 2 counts as 2.
  MultiTermQuery(Kind kind, std::string field, std::string text, uint32_t fuzziness = 0)
      : kind_(kind), field_(std::move(field)), text_(std::move(text)), fuzziness_(fuzziness) {}

  // The field-kind refusal of a mapped field that is neither text nor
  // keyword, and of one that keeps no terms (index: false); for wildcard and regexp, the errors of RegexAutomaton::build. A
  // regexp's leading "^" and trailing unescaped "$" are dropped: the
  // automaton matches whole terms. A fuzzy value never fails.
  Result<std::unique_ptr<BoundQuery>> bind(BindContext& context, Scoring scoring) const override;

 private:
  const Kind kind_;
  const std::string field_;
  const std::string text_;
  const uint32_t fuzziness_;
};

// Any of the four, bound. The automata are immutable and shared by the
// segment searches of one search.
class BoundMultiTermQuery final : public BoundQuery {
 public:
  struct Prefix {
    std::string text;
  };
  using Condition = std::variant<Prefix, std::shared_ptr<const multi_term::RegexAutomaton>,
                                 std::shared_ptr<const multi_term::LevenshteinAutomaton>>;

  BoundMultiTermQuery(std::string field, Condition condition)
      : field_(std::move(field)), condition_(std::move(condition)) {}

  // None when the segment lacks the field, its inverted entry or any
  // selected term. IndexCorrupted for a damaged term dictionary, or a term
  // pointing beyond the field's postings.
  Result<std::unique_ptr<ScorerSupplier>> scorer_supplier(
      const segment::SegmentReader& segment) const override;
  // The supplier's bulk path: the first matches offered, the rest counted.
  Result<std::optional<uint64_t>> bulk_score(const segment::SegmentReader& segment,
                                             scoring::TopDocsCollector& collector,
                                             SegmentId segment_id) const override;

 private:
  const std::string field_;
  const Condition condition_;
};

}  // namespace kest::query
