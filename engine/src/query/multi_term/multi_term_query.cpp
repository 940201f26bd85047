/*
 * Binds the prefix, wildcard, regexp and fuzzy queries and, per segment, picks out the field's
 * terms that the condition accepts. bind checks the field's kind and builds the condition once:
 * the prefix text as given, a Levenshtein automaton with its edits capped at kMaxFuzzyEdits, or a
 * regex automaton built from the wildcard translation or from the regexp with its anchors trimmed.
 * scorer_supplier finds the field's term dictionary and postings and walks the dictionary with the
 * condition's automaton. Each accepted term's offset and document frequency go into a Selection,
 * whose lists are checked once before they are handed to the constant-score supplier. bulk_score
 * goes through that supplier and counts zero when there is none.
 */
#include "query/multi_term/multi_term_query.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "inverted/term_dict.h"
#include "query/bind_context.h"
#include "query/field_kind.h"
#include "query/multi_term/levenshtein_automaton.h"
#include "query/multi_term/regex_automaton.h"
#include "query/multi_term/multi_term_supplier.h"
#include "query/multi_term/wildcard.h"
#include "search/searcher.h"
#include "segment/segment_reader.h"

namespace kest::query {
namespace {

using multi_term::SelectedTerm;

// Fuzzy matching counts at most this many edits, whatever the request asks.
constexpr uint32_t kMaxFuzzyEdits = 2;

// Upcasts to BoundQuery so that every branch of bind returns the same Result type.
Result<std::unique_ptr<BoundQuery>> bound(std::string field,
                                          BoundMultiTermQuery::Condition condition) {
  return std::unique_ptr<BoundQuery>(
      std::make_unique<BoundMultiTermQuery>(std::move(field), std::move(condition)));
}

// Gathers the selected terms' offsets and document frequencies. The lists
// are checked as a term query's are at their first use (check()): the
// scorers that read them have no way to report damage.
class Selection {
 public:
  Selection(const segment::SegmentReader& segment, FieldId field,
            std::span<const uint8_t> postings)
      : segment_(segment), field_(field), postings_(postings) {}

  // An offset equal to the postings' size is accepted: nothing remains past it, and its frequency
  // counts 0.
  Result<void> add(uint64_t offset) {
    if (offset > postings_.size()) {
      return KestError::corrupted("term dictionary points beyond the field's postings");
    }
    const size_t rest = postings_.size() - static_cast<size_t>(offset);
    // With fewer than five bytes past the offset, the frequency counts 0 and the list is judged
    // later by check().
    const uint32_t doc_freq =
        rest < 5 ? 0 : load_le32(postings_.data() + static_cast<size_t>(offset));
    terms_.push_back(SelectedTerm{offset, doc_freq});
    offsets_.push_back(offset);
    // A document holding several selected terms is counted once per term.
    total_ += doc_freq;
    return ok();
  }

  // Checks every selected offset in one call, after the whole dictionary walk.
  Result<void> check() const { return segment_.check_field_lists(field_, postings_, offsets_); }
  // Callable only on an rvalue, since it moves the terms out; read total() first, as
  // scorer_supplier does.
  std::vector<SelectedTerm> take_terms() && { return std::move(terms_); }
  uint64_t total() const noexcept { return total_; }
  bool empty() const noexcept { return terms_.empty(); }

 private:
  const segment::SegmentReader& segment_;
  FieldId field_;
  std::span<const uint8_t> postings_;
  std::vector<SelectedTerm> terms_;
  std::vector<uint64_t> offsets_;
  uint64_t total_ = 0;
};

// The terms that start with a text, as an automaton: the state counts the
// prefix bytes matched, then stays past the prefix.
class PrefixAutomaton {
 public:
  explicit PrefixAutomaton(std::string_view prefix) : prefix_(prefix) {}
  uint32_t entry_state() const noexcept { return 0; }
  // Example with prefix "ab": the bytes a, b, c give states 1, 2, 2, which is accepted, while a, x
  // gives kDead. An empty prefix starts at 0 >= 0, so it accepts every term.
  uint32_t step(uint32_t state, uint8_t byte) const noexcept {
    if (state == kDead || state >= prefix_.size()) return state;
    return static_cast<uint8_t>(prefix_[state]) == byte ? state + 1 : kDead;
  }
  bool accepts(uint32_t state) const noexcept {
    return state != kDead && state >= prefix_.size();
  }
  bool viable(uint32_t state) const noexcept { return state != kDead; }

 private:
  static constexpr uint32_t kDead = UINT32_MAX;
  std::string_view prefix_;
};

template <typename Automaton>
Result<void> select_accepted(const inverted::term_dict::TermDict& dict,
                             const Automaton& automaton, Selection& out) {
  // Each accepted term's postings offset goes to the Selection, and an error from add is returned
  // through the callback.
  return inverted::term_dict::visit_automaton_outputs(
      dict, automaton, [&out](uint64_t offset) { return out.add(offset); });
}

}  // namespace

Result<std::unique_ptr<BoundQuery>> MultiTermQuery::bind(BindContext& context,
                                                         Scoring scoring) const {
  (void)scoring;  // every match scores 1.0
  // Indexed by kind_, so the order must follow the enum: Prefix, Wildcard, Regexp, Fuzzy.
  constexpr std::string_view kKeywords[] = {"prefix", "wildcard", "regexp", "fuzzy"};
  const std::string_view keyword = kKeywords[static_cast<size_t>(kind_)];
  KEST_TRY(field_kind::require_text_or_keyword(context.searcher(), field_, keyword));
  KEST_TRY(field_kind::require_terms(context.searcher(), field_, keyword));
  switch (kind_) {
    case Kind::Prefix:
      return bound(field_, BoundMultiTermQuery::Prefix{text_});
    case Kind::Fuzzy:
      // A fuzziness above 2 is capped, which keeps the automaton's max_edits <= 2 requirement.
      return bound(field_, std::make_shared<const multi_term::LevenshteinAutomaton>(
                               text_, std::min(fuzziness_, kMaxFuzzyEdits)));
    // Both fall through to the pattern code below.
    case Kind::Wildcard:
    case Kind::Regexp:
      break;
  }
  std::string pattern;
  if (kind_ == Kind::Wildcard) {
    pattern = wildcard::wildcard_to_regex_unanchored(text_);
  } else {
    std::string_view p = text_;
    // Example: "^ab$" gives p = "ab$"; body is 2 and p[1] is 'b', so there are no backslashes and
    // p becomes "ab". "^$" gives p = "$" with body 0, so the pattern becomes empty.
    if (p.starts_with('^')) p.remove_prefix(1);
    // Only a pattern longer than its "^" loses a final "$": "$" alone stays.
    // An escaped dollar (after an odd run of backslashes) is a literal and
    // stays too: dropping it would leave a dangling backslash.
    if (text_.size() > 1 && p.ends_with('$')) {
      const size_t body = p.size() - 1;
      size_t backslashes = 0;
      while (backslashes < body && p[body - 1 - backslashes] == '\\') ++backslashes;
      if (backslashes % 2 == 0) p.remove_suffix(1);
    }
    pattern = p;
  }
  KEST_ASSIGN_OR_RETURN(multi_term::RegexAutomaton automaton,
                        multi_term::RegexAutomaton::build(pattern));
  return bound(field_, std::make_shared<const multi_term::RegexAutomaton>(std::move(automaton)));
}

Result<std::unique_ptr<ScorerSupplier>> BoundMultiTermQuery::scorer_supplier(
    const segment::SegmentReader& segment) const {
  using Out = std::unique_ptr<ScorerSupplier>;
  // There is no supplier when the segment lacks the field, its index or its postings.
  const segment::FieldMeta* meta = segment.find_field(field_);
  if (meta == nullptr) return Out();
  KEST_ASSIGN_OR_RETURN(std::optional<segment::FieldIndex> index, segment.field_index(meta->id));
  if (!index) return Out();
  KEST_ASSIGN_OR_RETURN(std::optional<std::span<const uint8_t>> postings,
                        segment.field_postings(meta->id));
  if (!postings) return Out();
  Selection selection(segment, meta->id, *postings);
  const inverted::term_dict::TermDict& dict = index->term_dict;
  KEST_TRY(std::visit(
      [&](const auto& c) -> Result<void> {
        using C = std::decay_t<decltype(c)>;
        // The prefix automaton is built per segment over the bound text, while the shared automata
        // are only dereferenced.
        if constexpr (std::is_same_v<C, Prefix>) {
          return select_accepted(dict, PrefixAutomaton(c.text), selection);
        } else {
          return select_accepted(dict, *c, selection);
        }
      },
      condition_));
  // A segment with no selected term returns before any list is checked.
  if (selection.empty()) return Out();
  KEST_TRY(selection.check());
  // Read before take_terms() moves the selection's terms out.
  const uint64_t total = selection.total();
  return Out(std::make_unique<multi_term::ConstantScoreMultiTermSupplier>(
      *postings, segment.doc_count(), std::move(selection).take_terms(), total));
}

}  // namespace kest::query

namespace kest::query {

Result<std::optional<uint64_t>> BoundMultiTermQuery::bulk_score(
    const segment::SegmentReader& segment, scoring::TopDocsCollector& collector,
    SegmentId segment_id) const {
  KEST_ASSIGN_OR_RETURN(std::unique_ptr<ScorerSupplier> supplier, scorer_supplier(segment));
  // A segment with no supplier counts zero matches.
  if (!supplier) return std::optional<uint64_t>(0);
  return supplier->bulk_score(segment, collector, segment_id);
}

}  // namespace kest::query
