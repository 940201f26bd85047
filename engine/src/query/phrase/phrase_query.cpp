#include "query/phrase/phrase_query.h"

#include <algorithm>
#include <utility>

#include "analysis/analyzer.h"
#include "mapping/field_mapping.h"
#include "query/bind_context.h"
#include "query/field_kind.h"
#include "query/phrase/positional_postings.h"
#include "query/phrase/slots.h"
#include "query/term_query.h"
#include "scoring/bm25_weight.h"
#include "search/searcher.h"
#include "segment/segment_reader.h"

namespace kest::query {
namespace {

using positional::FrequencyScoring;
using positional::PositionalPostings;
using positional::Slot;

// A keyword value is indexed whole, so without an analyzer of the clause the
// text is looked up whole too.
constexpr std::string_view kKeywordAnalyzer = "keyword";

class BoundEmptyQuery final : public BoundQuery {
 public:
  Result<std::unique_ptr<ScorerSupplier>> scorer_supplier(
      const segment::SegmentReader&) const override {
    return std::unique_ptr<ScorerSupplier>();
  }
  QueryShape shape() const override {
    QueryShape out;
    out.cost = 0;
    return out;
  }
};

class ExhaustedScorer final : public scoring::Scorer {
 public:
  DocId doc_id() const override { return kNoMoreDocs; }
  DocId next() override { return kNoMoreDocs; }
  DocId advance(DocId) override { return kNoMoreDocs; }
  float score() override { return 0.0f; }
};

// The phrase frequency of the document the slots stand on.
class PhraseFrequency {
 public:
  explicit PhraseFrequency(size_t places)
      : positions_(places), cursors_(places), readers_(places), current_(places) {}

  float operator()(std::span<Slot> slots) {
    slots_ = slots;
    return static_cast<float>(count());
  }

  // The places whose terms are at most this many times as common as the
  // rarest one's are screened before the others move (at least two, for
  // phrases of three places or more).
  static constexpr uint64_t kScreenedCostRatio = 8;

  size_t screened(std::span<const Slot> slots) const {
    if (slots.size() < 3) return slots.size();
    size_t k = 0;
    while (k < slots.size() &&
           slots[k].cost() <= slots.front().cost() * kScreenedCostRatio) {
      ++k;
    }
    return std::clamp<size_t>(k, 2, slots.size());
  }
  // Each start of the phrase takes a distinct position of every place.
  std::optional<uint64_t> bound(std::span<const Slot> slots) const {
    uint64_t most = UINT64_MAX;
    for (const Slot& s : slots) most = std::min(most, s.tf_bound());
    return most;
  }
  // bound() for two screened places of one term each, from their term
  // frequencies.
  uint64_t pair_bound(uint64_t a, uint64_t b) const { return std::min(a, b); }
  // The screened places stand where the phrase puts them somewhere in the
  // document: every match of the whole phrase passes.
  bool plausible(std::span<Slot> slots) {
    slots_ = slots;
    return count() > 0;
  }

 private:
  // The places in the current document where the phrase starts.
  uint32_t count() {
    if (const std::optional<bool> one = single_occurrences()) return *one ? 1 : 0;
    if (std::all_of(slots_.begin(), slots_.end(),
                    [](const Slot& s) { return s.single() != nullptr; })) {
      return count_streamed();
    }
    size_t driver = 0;
    for (size_t i = 0; i < slots_.size(); ++i) {
      if (!slots_[i].read_positions(positions_[i])) return 0;
      if (positions_[i].size() < positions_[driver].size()) driver = i;
      cursors_[i] = 0;
    }
    const uint32_t driver_offset = slots_[driver].offset();
    uint32_t found = 0;
    std::optional<uint32_t> previous;
    for (const uint32_t p : positions_[driver]) {
      // A term indexed twice at one position is still one place.
      if (p < driver_offset || previous == p) continue;
      previous = p;
      const uint64_t start = p - driver_offset;
      bool all = true;
      for (size_t i = 0; i < slots_.size() && all; ++i) {
        if (i == driver) continue;
        const uint64_t want = start + slots_[i].offset();
        const std::vector<uint32_t>& list = positions_[i];
        size_t& c = cursors_[i];
        while (c < list.size() && list[c] < want) ++c;
        if (c == list.size()) return found;  // no later start can match either
        all = list[c] == want;
      }
      if (all) ++found;
    }
    return found;
  }

  // count() when every place is one term: the position lists are read as
  // they are decoded, merged without being copied. The term of the fewest
  // occurrences drives.
  uint32_t count_streamed() {
    size_t driver = 0;
    for (size_t i = 0; i < slots_.size(); ++i) {
      readers_[i] = slots_[i].single()->positions();
      if (slots_[i].single()->tf() < slots_[driver].single()->tf()) driver = i;
      // Below every position: the first comparison reads the first one.
      current_[i] = -1;
    }
    const uint32_t driver_offset = slots_[driver].offset();
    uint32_t found = 0;
    int64_t previous = -1;
    uint32_t p = 0;
    while (readers_[driver].next(p)) {
      if (p < driver_offset || int64_t{p} == previous) continue;
      previous = p;
      const int64_t start = int64_t{p} - int64_t{driver_offset};
      bool all = true;
      for (size_t i = 0; i < slots_.size() && all; ++i) {
        if (i == driver) continue;
        const int64_t want = start + int64_t{slots_[i].offset()};
        int64_t& at = current_[i];
        while (at < want) {
          uint32_t q = 0;
          if (!readers_[i].next(q)) return found;  // no later start can match either
          at = q;
        }
        all = at == want;
      }
      if (all) ++found;
    }
    return found;
  }

  // When every place is one term occurring once in the document, whether its
  // positions line up, read without copying any list; none otherwise.
  std::optional<bool> single_occurrences() const {
    std::optional<int64_t> start;
    for (const Slot& s : slots_) {
      const PositionalPostings* p = s.single();
      if (p == nullptr || p->tf() != 1) return std::nullopt;
    }
    for (const Slot& s : slots_) {
      uint32_t position = 0;
      if (!s.single()->only_position(position)) return false;
      const int64_t at = int64_t{position} - int64_t{s.offset()};
      if (start && *start != at) return false;
      start = at;
    }
    return start && *start >= 0;
  }

  std::span<Slot> slots_;
  std::vector<std::vector<uint32_t>> positions_;
  std::vector<size_t> cursors_;
  std::vector<inverted::postings::PositionReader> readers_;
  std::vector<int64_t> current_;
};

struct SegmentPlace {
  uint32_t offset = 0;
  std::vector<search::SegmentTermState> terms;
};

class PhraseScorerSupplier final : public ScorerSupplier {
 public:
  PhraseScorerSupplier(const segment::SegmentReader& segment, std::vector<SegmentPlace> places,
                       uint64_t cost, float weight, float avg_length)
      : segment_(segment), places_(std::move(places)), cost_(cost), weight_(weight),
        avg_length_(avg_length) {}

  uint64_t cost() const override { return cost_; }

  Result<std::unique_ptr<scoring::Scorer>> scorer() && override {
    std::vector<Slot> slots;
    slots.reserve(places_.size());
    for (const SegmentPlace& place : places_) {
      std::vector<PositionalPostings> walks;
      walks.reserve(place.terms.size());
      for (const search::SegmentTermState& s : place.terms) {
        KEST_ASSIGN_OR_RETURN(std::optional<std::span<const uint8_t>> bytes,
                              segment_.positions_bytes({s.offset, s.doc_freq, s.field, s.end}));
        PositionalPostings::open_back(walks, bytes);
      }
      // A term without positional postings here (a field indexed without
      // positions) cannot stand at a place.
      if (walks.empty())
        return std::unique_ptr<scoring::Scorer>(std::make_unique<ExhaustedScorer>());
      slots.emplace_back(std::move(walks), place.offset);
    }
    KEST_ASSIGN_OR_RETURN(
        FrequencyScoring scoring,
        FrequencyScoring::open(segment_, places_.front().terms.front().field, weight_, avg_length_));
    const size_t places = slots.size();
    return std::unique_ptr<scoring::Scorer>(
        std::make_unique<positional::PositionalScorer<PhraseFrequency>>(
            std::move(slots), std::move(scoring), PhraseFrequency(places)));
  }

 private:
  const segment::SegmentReader& segment_;
  const std::vector<SegmentPlace> places_;
  const uint64_t cost_;
  const float weight_;
  const float avg_length_;
};

// The place's terms present in the segment, and the documents holding any.
std::optional<SegmentPlace> place_in_segment(const BoundPhraseQuery::Place& place, SegmentId id,
                                             uint64_t& docs) {
  SegmentPlace out{place.offset, {}};
  docs = 0;
  for (const search::TermStates& t : place.terms) {
    if (const search::SegmentTermState* s = t.find(id)) {
      out.terms.push_back(*s);
      docs += s->doc_freq;
    }
  }
  if (out.terms.empty()) return std::nullopt;
  return out;
}

}  // namespace

std::vector<PhrasePlace> phrase_places(std::vector<analysis::Token> tokens) {
  std::vector<PhrasePlace> out;
  if (tokens.empty()) return out;
  // Analysis gives positions in order; grouping a run of equal positions
  // then needs no map (a phrase query builds this on every search).
  const auto by_position = [](const analysis::Token& a, const analysis::Token& b) {
    return a.position < b.position;
  };
  if (!std::is_sorted(tokens.begin(), tokens.end(), by_position)) {
    std::stable_sort(tokens.begin(), tokens.end(), by_position);
  }
  const uint32_t first = tokens.front().position;
  for (analysis::Token& t : tokens) {
    const uint32_t offset = t.position - first;
    if (out.empty() || out.back().offset != offset) out.push_back({offset, {}});
    std::vector<std::string>& terms = out.back().terms;
    if (std::find(terms.begin(), terms.end(), t.text) == terms.end()) {
      terms.push_back(std::move(t.text));
    }
  }
  return out;
}

Result<std::vector<PhrasePlace>> MatchPhraseQuery::places(
    const search::Searcher& searcher) const {
  KEST_TRY(field_kind::require_text_or_keyword(searcher, field_, "match_phrase"));
  const mapping::FieldMapping* mapped = field_kind::mapped_field(searcher, field_);
  // A keyword field's whole-text term is matched from its doc values when it
  // keeps no terms; a text field's words are not.
  if (mapped != nullptr && mapped->field_type.is(mapping::FieldKind::Text)) {
    KEST_TRY(field_kind::require_terms(mapped, field_, "match_phrase"));
  }
  std::optional<std::string_view> explicit_name;
  if (analyzer_) {
    explicit_name = *analyzer_;
  } else if (mapped != nullptr && mapped->field_type.is(mapping::FieldKind::Keyword)) {
    explicit_name = kKeywordAnalyzer;
  }
  const std::string name = searcher.store().resolve_search_analyzer(field_, explicit_name);
  KEST_ASSIGN_OR_RETURN(const analysis::Analyzer* analyzer, searcher.store().analyzers().get(name));
  return phrase_places(analyzer->analyze(text_));
}

Result<size_t> MatchPhraseQuery::clause_count(const search::Searcher& searcher) const {
  KEST_ASSIGN_OR_RETURN(const std::vector<PhrasePlace> found, places(searcher));
  size_t terms = 0;
  for (const PhrasePlace& place : found) terms += place.terms.size();
  return std::max<size_t>(terms, 1);
}

Result<std::unique_ptr<BoundQuery>> MatchPhraseQuery::bind(BindContext& context,
                                                           Scoring scoring) const {
  const search::Searcher& searcher = context.searcher();
  KEST_ASSIGN_OR_RETURN(std::vector<PhrasePlace> places, this->places(searcher));
  if (places.empty()) return std::unique_ptr<BoundQuery>(std::make_unique<BoundEmptyQuery>());
  if (places.size() == 1 && places.front().terms.size() == 1) {
    return TermQuery(field_, std::move(places.front().terms.front())).bind(context, scoring);
  }

  KEST_ASSIGN_OR_RETURN(const scoring::FieldStats stats, searcher.store().load_field_stats(field_));
  std::vector<BoundPhraseQuery::Place> bound;
  bound.reserve(places.size());
  float weight = 0.0f;
  for (const PhrasePlace& place : places) {
    BoundPhraseQuery::Place b{place.offset, {}};
    uint32_t most_docs = 0;
    for (const std::string& term : place.terms) {
      KEST_ASSIGN_OR_RETURN(search::TermStates states,
                            search::TermStates::build(searcher, field_, as_bytes(term)));
      most_docs = std::max(most_docs, states.doc_freq);
      b.terms.push_back(std::move(states));
    }
    weight += scoring::bm25_idf(stats.doc_count, most_docs);
    bound.push_back(std::move(b));
  }

  uint64_t cost = 0;
  for (const search::StoreSegment& segment : searcher.store().segments()) {
    std::optional<uint64_t> smallest;
    for (const BoundPhraseQuery::Place& place : bound) {
      uint64_t docs = 0;
      if (!place_in_segment(place, segment.id, docs)) {
        smallest.reset();
        break;
      }
      smallest = std::min(smallest.value_or(docs), docs);
    }
    cost += smallest.value_or(0);
  }
  return std::unique_ptr<BoundQuery>(
      std::make_unique<BoundPhraseQuery>(std::move(bound), weight, stats.avg_length, cost));
}

Result<std::unique_ptr<ScorerSupplier>> BoundPhraseQuery::scorer_supplier(
    const segment::SegmentReader& segment) const {
  std::vector<SegmentPlace> places;
  places.reserve(places_.size());
  uint64_t cost = UINT64_MAX;
  for (const Place& place : places_) {
    uint64_t docs = 0;
    std::optional<SegmentPlace> p = place_in_segment(place, segment.segment_id(), docs);
    if (!p) return std::unique_ptr<ScorerSupplier>();
    cost = std::min(cost, docs);
    places.push_back(std::move(*p));
  }
  return std::unique_ptr<ScorerSupplier>(std::make_unique<PhraseScorerSupplier>(
      segment, std::move(places), cost, weight_, avg_length_));
}

}  // namespace kest::query
