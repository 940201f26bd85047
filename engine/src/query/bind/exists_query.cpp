/*
 * Decides where a field's presence is recorded and walks that record per segment.
 * ExistsQuery::bind checks the mapping: an unmapped path or a nested field becomes a
 * constant-score should of exists queries over the mapped fields below it; an indexed ip field
 * read from its column becomes a should of column presence and the field's terms holding a ':';
 * any other field sums each segment's stored present count into a BoundExistsQuery. Per segment,
 * scorer_supplier resolves the source and returns a supplier. Its scorer reads norm bytes,
 * presence-set bits, a dense 0..n-1 range or a geo store's documents, each scoring 1.
 */
#include "query/bind/exists_query.h"

#include <algorithm>
#include <bit>
#include <memory>
#include <utility>
#include <vector>

#include "columnar/column_type.h"
#include "core/json.h"
#include "mapping/field_kind_traits.h"
#include "mapping/mapping.h"
#include "query/bind/bool_query.h"
#include "query/bind/constant_score_query.h"
#include "query/bind_context.h"
#include "query/range_scorer.h"
#include "query/field_kind.h"
#include "query/multi_term/multi_term_query.h"
#include "query/multi_term/regex_automaton.h"
#include "scoring/field_stats.h"
#include "search/searcher.h"
#include "spatial/geo_point_store.h"
#include "spatial/geo_shape_store.h"

namespace kest::query {
namespace {

using segment::PresenceSource;

// The full names of the mapped fields below `path` (any depth), ascending and
// without repeats.
std::vector<std::string> fields_below(const mapping::Mapping& mapping, std::string_view path) {
  // The trailing dot keeps siblings out: for path "a", "a.b" is taken but "ab" is not.
  const std::string prefix = std::string(path) + ".";
  std::vector<std::string> names;
  for (const mapping::FieldMapping& f : mapping.fields()) {
    if (f.name.starts_with(prefix)) names.push_back(f.name);
  }
  // Sorting first lets std::unique drop every repeat, since it only removes adjacent equal names.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// Costs every document of the segment, an upper bound: the scorer skips documents whose norm byte
// is zero.
class NormsSupplier final : public ScorerSupplier {
 public:
  NormsSupplier(std::span<const uint8_t> norms, uint32_t doc_count)
      : norms_(norms), doc_count_(doc_count) {}
  uint64_t cost() const override { return doc_count_; }
  Result<std::unique_ptr<scoring::Scorer>> scorer() && override {
    return std::unique_ptr<scoring::Scorer>(std::make_unique<ExistsScorer>(norms_, doc_count_));
  }

 private:
  std::span<const uint8_t> norms_;
  uint32_t doc_count_;
};

// The set's present count is its exact match count, so the cost is exact.
class PresenceSupplier final : public ScorerSupplier {
 public:
  explicit PresenceSupplier(columnar::PresenceSet set) : set_(set) {}
  uint64_t cost() const override { return set_.present_count(); }
  Result<std::unique_ptr<scoring::Scorer>> scorer() && override {
    return std::unique_ptr<scoring::Scorer>(std::make_unique<PresenceScorer>(set_));
  }

 private:
  columnar::PresenceSet set_;
};

// Matches documents 0 to doc_count - 1 with no lookup.
class DenseSupplier final : public ScorerSupplier {
 public:
  explicit DenseSupplier(uint32_t doc_count) : doc_count_(doc_count) {}
  uint64_t cost() const override { return doc_count_; }
  Result<std::unique_ptr<scoring::Scorer>> scorer() && override {
    return std::unique_ptr<scoring::Scorer>(std::make_unique<DenseExistsScorer>(doc_count_));
  }

 private:
  uint32_t doc_count_;
};

// An ip field's column holds the addresses that are IPv4 numbers (IPv4 and
// IPv4-mapped); every other address is only a term of the field. Presence of
// an indexed ip field with doc values is therefore the column's presence
// joined with the documents of the field's terms that are IPv6 texts (the
// ones with a ':'; the mapped ones among them are in the column as well).
class ColumnPresence final : public Query {
 public:
  explicit ColumnPresence(std::string field) : field_(std::move(field)) {}
  // Binds straight to a Column-source BoundExistsQuery. Going through ExistsQuery::bind would
  // reach the ip branch again and build this same should once more. The total counts only the
  // segments that hold the field.
  Result<std::unique_ptr<BoundQuery>> bind(BindContext& context, Scoring) const override {
    uint64_t total = 0;
    for (const search::StoreSegment& s : context.searcher().store().segments()) {
      const segment::FieldMeta* meta = s.reader->find_field(field_);
      if (meta == nullptr) continue;
      KEST_ASSIGN_OR_RETURN(const uint32_t n,
                            s.reader->present_count(meta->id, PresenceSource::Column));
      total += n;
    }
    return std::unique_ptr<BoundQuery>(
        std::make_unique<BoundExistsQuery>(field_, total, PresenceSource::Column));
  }

 private:
  const std::string field_;
};

class Ipv6Terms final : public Query {
 public:
  explicit Ipv6Terms(std::string field) : field_(std::move(field)) {}
  Result<std::unique_ptr<BoundQuery>> bind(BindContext&, Scoring) const override {
    // Matches every term that contains a colon. The field's IPv4 texts have none, so only IPv6
    // texts match.
    KEST_ASSIGN_OR_RETURN(multi_term::RegexAutomaton automaton,
                          multi_term::RegexAutomaton::build(".*:.*"));
    return std::unique_ptr<BoundQuery>(std::make_unique<BoundMultiTermQuery>(
        field_, std::make_shared<const multi_term::RegexAutomaton>(std::move(automaton))));
  }

 private:
  const std::string field_;
};

// A field whose mapping keeps no record of which documents hold it: an
// answer would be empty whatever the documents hold.
KestError no_presence(const mapping::FieldMapping& f) {
  const std::string name = json::quoted_text(f.name);
  const std::string type(f.field_type.mapping_name());
  // Kinds with a column get a message naming both index and doc_values, and the others get one
  // naming index only.
  const bool column = mapping::field_kind_traits(f.field_type.kind).has_column;
  return KestError::invalid_query(
      "exists query on [" + name + "]: a [" + type + "] field's presence is recorded by its " +
      (column ? "index or its doc values and [" + name + "] has index and doc_values disabled"
              : "index and [" + name + "] has index disabled"));
}

// bit is an offset inside the window and must be below kWindowSize; bits already set stay set.
void set_bit(std::span<uint64_t, scoring::kWindowWords> words, uint32_t bit) {
  words[bit / 64] |= uint64_t{1} << (bit % 64);
}

}  // namespace

Result<std::unique_ptr<BoundQuery>> ExistsQuery::bind(BindContext& context,
                                                      Scoring scoring) const {
  const search::Searcher& searcher = context.searcher();
  const mapping::Mapping* mapping = searcher.store().mapping();
  // Without a mapping the source stays Detect, and each segment then resolves its own in
  // scorer_supplier.
  PresenceSource source = PresenceSource::Detect;
  if (mapping != nullptr) {
    const mapping::FieldMapping* f = field_kind::mapped_field(searcher, field_);
    if (f == nullptr || f->field_type.is(mapping::FieldKind::Nested)) {
      const std::vector<std::string> names = fields_below(*mapping, field_);
      // With no mapped field below the path, the query binds to NotRecorded, so scorer_supplier
      // gives no supplier in any segment and nothing matches.
      if (names.empty()) {
        return std::unique_ptr<BoundQuery>(
            std::make_unique<BoundExistsQuery>(field_, 0, PresenceSource::NotRecorded));
      }
      BoolClauses clauses;
      for (const std::string& name : names) {
        clauses.should.push_back(std::make_unique<ExistsQuery>(name));
      }
      // Wrapping the should in constant_score gives a document the score 1.0 however many of the
      // fields below it it holds.
      return ConstantScoreQuery(std::make_unique<BoolQuery>(std::move(clauses), 1u), 1.0f)
          .bind(context, scoring);
    }
    source = scoring::presence_source(mapping, field_);
    // f is not null here, because a null f took the branch above.
    if (source == PresenceSource::NotRecorded) return no_presence(*f);
    if (f->field_type.is(mapping::FieldKind::Ip) && source == PresenceSource::Column) {
      // Without an index the IPv6 addresses exist only as terms that were never written, so exists
      // would miss those documents; the bind is refused rather than undercounting.
      if (!f->index) {
        const std::string name = json::quoted_text(field_);
        return KestError::invalid_query(
            "exists query on [" + name + "]: [" + name +
            "] is not indexed and its doc values hold IPv4 addresses only, so a document "
            "holding an IPv6 address cannot be told from one without the field; map [" +
            name + "] with index: true");
      }
      BoolClauses clauses;
      clauses.should.push_back(std::make_unique<ColumnPresence>(field_));
      clauses.should.push_back(std::make_unique<Ipv6Terms>(field_));
      return ConstantScoreQuery(std::make_unique<BoolQuery>(std::move(clauses), 1u), 1.0f)
          .bind(context, scoring);
    }
  }
  uint64_t total = 0;
  // Segments without the field add nothing; a failing present_count ends the bind with its error.
  for (const search::StoreSegment& s : searcher.store().segments()) {
    const segment::FieldMeta* meta = s.reader->find_field(field_);
    if (meta == nullptr) continue;
    KEST_ASSIGN_OR_RETURN(const uint32_t n, s.reader->present_count(meta->id, source));
    total += n;
  }
  return std::unique_ptr<BoundQuery>(std::make_unique<BoundExistsQuery>(field_, total, source));
}

namespace {

// The documents of a geo store, none when the store is absent or empty.
template <typename Store>
std::unique_ptr<ScorerSupplier> geo_present(const Store* store) {
  // Returning none for an empty store means the segment gets no supplier, never one that matches
  // nothing.
  if (store == nullptr) return nullptr;
  std::vector<DocId> docs = store->present_docs();
  if (docs.empty()) return nullptr;
  return std::make_unique<RangeScorerSupplier>(std::move(docs));
}

}  // namespace

Result<std::unique_ptr<ScorerSupplier>> BoundExistsQuery::scorer_supplier(
    const segment::SegmentReader& segment) const {
  using Out = std::unique_ptr<ScorerSupplier>;
  const segment::FieldMeta* meta = segment.find_field(field_);
  if (meta == nullptr) return Out();
  PresenceSource source = source_;
  // Detect is resolved against this segment's own metadata, so different segments may walk
  // different sources.
  if (source == PresenceSource::Detect) {
    KEST_ASSIGN_OR_RETURN(source, segment.detect_presence_source(meta->id));
  }
  switch (source) {
    case PresenceSource::Norms: {
      KEST_ASSIGN_OR_RETURN(const std::optional<inverted::norms::FieldNormsReader> norms,
                            segment.field_norms(meta->id));
      // A segment with no norms for the field matches nothing in it.
      if (!norms) return Out();
      return Out(std::make_unique<NormsSupplier>(norms->bytes(), segment.doc_count()));
    }
    case PresenceSource::Column: {
      KEST_ASSIGN_OR_RETURN(const std::optional<columnar::ColumnReader> column,
                            segment.column(meta->id));
      if (!column) return Out();
      // Kinds with a presence set may leave documents without values. The others are dense.
      if (columnar::has_presence_set(column->kind())) {
        return Out(std::make_unique<PresenceSupplier>(column->presence()));
      }
      // Dense encodings are written only when every document has a value.
      if (column->num_docs() == 0) return Out();
      // Under the dense rule above, num_docs also counts every matching document.
      return Out(std::make_unique<DenseSupplier>(column->num_docs()));
    }
    case PresenceSource::ExplicitPresence: {
      KEST_ASSIGN_OR_RETURN(const std::optional<columnar::PresenceSet> set,
                            segment.presence_view(meta->id));
      if (!set) return Out();
      return Out(std::make_unique<PresenceSupplier>(*set));
    }
    case PresenceSource::GeoPoints: {
      KEST_ASSIGN_OR_RETURN(const std::shared_ptr<const spatial::GeoPointStore> store,
                            segment.geo_points(meta->id));
      return geo_present(store.get());
    }
    case PresenceSource::GeoShapes: {
      KEST_ASSIGN_OR_RETURN(const std::shared_ptr<const spatial::GeoShapeStore> store,
                            segment.geo_shapes(meta->id));
      return geo_present(store.get());
    }
    // Neither source has anything to walk here, so the segment gets no supplier.
    case PresenceSource::NotRecorded:
    case PresenceSource::Detect:
      return Out();
  }
  // Reached only by a source value outside the listed cases, which also gets no supplier.
  return Out();
}

// ---- ExistsScorer

ExistsScorer::ExistsScorer(std::span<const uint8_t> norms, uint32_t doc_count)
    : norms_(norms.first(std::min<size_t>(norms.size(), doc_count))) {
  // norms_ is already cut to min(norm bytes, doc_count), so the scan never reads a byte past the
  // segment's documents.
  current_ = scan_from(0);
}

DocId ExistsScorer::scan_from(DocId d) const {
  // A d at or past the cut span skips the loop and gives kNoMoreDocs.
  for (size_t i = d; i < norms_.size(); ++i) {
    if (norms_[i] != 0) return static_cast<DocId>(i);
  }
  return kNoMoreDocs;
}

DocId ExistsScorer::next() {
  // Once exhausted the scorer stays at kNoMoreDocs instead of scanning from kNoMoreDocs + 1.
  if (current_ != kNoMoreDocs) current_ = scan_from(current_ + 1);
  return current_;
}

DocId ExistsScorer::advance(DocId target) {
  // A target at or behind the current document leaves it in place, so advance never moves
  // backwards.
  if (current_ < target) current_ = scan_from(target);
  return current_;
}

void ExistsScorer::fill_window(DocId base, std::span<uint64_t, scoring::kWindowWords> words) {
  const DocId end = scoring::window_end(base);
  // The window may run past the norms, so only docs below both the window end and the cut span are
  // tested.
  const size_t limit = std::min<size_t>(end, norms_.size());
  for (size_t d = base; d < limit; ++d) {
    if (norms_[d] != 0) set_bit(words, static_cast<uint32_t>(d - base));
  }
  // Every match inside the window has just been reported in bits, so the iterator moves to the
  // first match at or after the window end.
  if (current_ < end) current_ = scan_from(end);
}

// ---- PresenceScorer

PresenceScorer::PresenceScorer(columnar::PresenceSet set) : set_(set) {
  current_ = first_at_or_after(0);
}

DocId PresenceScorer::first_at_or_after(uint64_t d) const {
  // d is 64-bit, so current_ + 1 cannot wrap even when current_ is near the DocId limit.
  const uint64_t end = uint64_t{set_.block_count()} * columnar::kPresenceBlockDocs;
  while (d < end) {
    const uint32_t b = static_cast<uint32_t>(d / columnar::kPresenceBlockDocs);
    const uint32_t w = static_cast<uint32_t>(d % columnar::kPresenceBlockDocs / 64);
    // Bits below d's position in its word are masked off. For d = 70 the second word of block 0 is
    // read with its low 6 bits cleared, so a set bit 6 answers 70.
    const uint64_t bits = set_.word(b, w) & (~uint64_t{0} << (d % 64));
    if (bits != 0) return static_cast<DocId>(d - d % 64 + static_cast<uint64_t>(std::countr_zero(bits)));
    // An empty remainder jumps to the next word's first document, 70 to 128.
    d = d - d % 64 + 64;
  }
  return kNoMoreDocs;
}

DocId PresenceScorer::next() {
  if (current_ != kNoMoreDocs) current_ = first_at_or_after(uint64_t{current_} + 1);
  return current_;
}

DocId PresenceScorer::advance(DocId target) {
  if (current_ < target) current_ = first_at_or_after(target);
  return current_;
}

void PresenceScorer::fill_window(DocId base, std::span<uint64_t, scoring::kWindowWords> words) {
  // Presence blocks and windows share the 64-document word grid.
  const uint64_t first_word = base / 64;
  // Each block holds four 64-document words, as word / 4 and word % 4 index them below. Words past
  // the set's end add nothing.
  const uint64_t word_count = uint64_t{set_.block_count()} * 4;
  for (size_t k = 0; k < scoring::kWindowWords && first_word + k < word_count; ++k) {
    const uint64_t word = first_word + k;
    // The words are OR-ed in, so bits other scorers already set in the shared window stay set.
    words[k] |= set_.word(static_cast<uint32_t>(word / 4), static_cast<uint32_t>(word % 4));
  }
  const DocId end = scoring::window_end(base);
  // The last window has nothing after it; otherwise the iterator resumes at the first set bit at
  // or after the window end.
  if (current_ < end) current_ = end == kNoMoreDocs ? kNoMoreDocs : first_at_or_after(end);
}

// ---- DenseExistsScorer

DocId DenseExistsScorer::next() {
  // current_ stops at count_, which doc_id reports as kNoMoreDocs.
  if (current_ < count_) ++current_;
  return doc_id();
}

DocId DenseExistsScorer::advance(DocId target) {
  // This never moves backwards and is clamped to count_: with count_ 10, a target of 20 leaves
  // current_ at 10, which reads as kNoMoreDocs.
  current_ = std::max(current_, std::min(target, count_));
  return doc_id();
}

void DenseExistsScorer::fill_window(DocId base, std::span<uint64_t, scoring::kWindowWords> words) {
  if (base < count_) {
    // n is the number of documents of the window that are below count_. For count_ 130 and base 0
    // with a window of at least 130, n is 130.
    const uint32_t n = std::min<uint32_t>(count_ - base, scoring::kWindowSize);
    for (uint32_t k = 0; k < n / 64; ++k) words[k] = ~uint64_t{0};
    // The partial word gets its low n % 64 bits: with n 130, words 0 and 1 are full and word 2
    // gets 0b11.
    if (n % 64 != 0) words[n / 64] |= (uint64_t{1} << (n % 64)) - 1;
  }
  // The iterator moves to the window end, but never past count_ and never backwards.
  current_ = std::min(count_, std::max(current_, scoring::window_end(base)));
}

}  // namespace kest::query
