#include "query/multi_term/multi_term_supplier.h"

#include <algorithm>
#include <bit>
#include <iterator>
#include <set>
#include <utility>

#include "deletion/live_docs.h"
#include "inverted/postings_cursor.h"
#include "query/term_union.h"
#include "query/window_scorers.h"
#include "scoring/term_scorers.h"
#include "scoring/top_docs_collector.h"
#include "segment/segment_reader.h"

namespace kest::query::multi_term {

using inverted::postings::PostingCursor;

namespace {

// The scorer loop for a union of a few lists, offering only while the
// collector takes a 1.0; past that, counting on when it must count all.
uint64_t offer_scorer(scoring::Scorer& scorer, const deletion::LiveDocs* live,
                      scoring::TopDocsCollector& collector, SegmentId segment_id) {
  uint64_t count = 0;
  bool saturated = refuses(collector, 1.0f);
  for (DocId d = scorer.doc_id(); d != kNoMoreDocs; d = scorer.next()) {
    if (live != nullptr && !live->is_live(d)) continue;
    ++count;
    if (saturated) continue;
    collector.offer(d, segment_id, 1.0f);
    if (refuses(collector, 1.0f)) {
      saturated = true;
      if (!collector.counts_all()) {
        // The rest goes uncounted, if there is any.
        if (scorer.next() != kNoMoreDocs) collector.note_skipped();
        break;
      }
    }
  }
  return count;
}

}  // namespace

UnionShape ConstantScoreMultiTermSupplier::shape() const noexcept {
  return UnionShape{total_, doc_count_, terms_.size(), Scoring::Filter, true};
}

bool ConstantScoreMultiTermSupplier::use_bitset() const noexcept {
  return union_read(shape(), UnionUse::as_scorer()) == UnionRead::WholeBits;
}

std::vector<uint64_t> ConstantScoreMultiTermSupplier::gather_bitset() const {
  std::vector<uint64_t> words((size_t{doc_count_} + 63) / 64, 0);
  for (const SelectedTerm& t : terms_) or_list(postings_.subspan(t.offset), doc_count_, words.data());
  return words;
}

uint64_t ConstantScoreMultiTermSupplier::offer_first(const deletion::LiveDocs* live,
                                                     scoring::TopDocsCollector& collector,
                                                     SegmentId segment_id) const {
  const uint64_t k = collector.k();
  // The k smallest live documents met so far; once there are k, a list is
  // read only below the largest of them (lists ascend).
  std::set<DocId> firsts;
  for (const SelectedTerm& t : terms_) {
    PostingCursor cursor = PostingCursor::open(postings_.subspan(t.offset));
    DocId doc = 0;
    uint32_t tf = 0;
    // Documents past the segment's count can only come from damage.
    while (cursor.read(doc, tf) && doc < doc_count_) {
      if (firsts.size() == k && doc >= *firsts.rbegin()) {
        // The list's documents from here on go uncounted.
        if (doc > *firsts.rbegin() || cursor.remaining() > 0) collector.note_skipped();
        break;
      }
      if (live != nullptr && !live->is_live(doc)) continue;
      if (firsts.insert(doc).second && firsts.size() > k) {
        // A match dropped for a smaller one goes uncounted.
        firsts.erase(std::prev(firsts.end()));
        collector.note_skipped();
      }
    }
  }
  // Fewer than k in all means no list was cut short: they are every match.
  uint64_t count = 0;
  for (const DocId d : firsts) {
    if (refuses(collector, 1.0f)) {
      collector.note_skipped();
      break;
    }
    collector.offer(d, segment_id, 1.0f);
    ++count;
  }
  return count;
}

Result<std::optional<uint64_t>> ConstantScoreMultiTermSupplier::bulk_score(
    const segment::SegmentReader& segment, scoring::TopDocsCollector& collector,
    SegmentId segment_id) {
  const deletion::LiveDocs* live = segment.live_docs();
  // Every match scores alike: without a total to count, the first k
  // matches are among each list's first k live documents.
  switch (union_read(shape(), UnionUse::collected(collector.k(), collector.counts_all()))) {
    case UnionRead::FirstK:
      return std::optional<uint64_t>(offer_first(live, collector, segment_id));
    case UnionRead::WholeBits:
      return std::optional<uint64_t>(offer_bits(gather_bitset(), live, collector, segment_id));
    default:
      break;
  }
  KEST_ASSIGN_OR_RETURN(std::unique_ptr<scoring::Scorer> scorer, std::move(*this).scorer());
  return std::optional<uint64_t>(offer_scorer(*scorer, live, collector, segment_id));
}

Result<std::unique_ptr<scoring::Scorer>> ConstantScoreMultiTermSupplier::scorer() && {
  if (use_bitset()) {
    return std::unique_ptr<scoring::Scorer>(std::make_unique<UnionScorer>(gather_bitset()));
  }
  UnionScorers values;
  values.postings = total_;
  values.doc_count = doc_count_;
  values.scoring = Scoring::Filter;
  values.scorers.reserve(terms_.size());
  for (const SelectedTerm& t : terms_) {
    auto s =
        std::make_unique<scoring::FilterScorer>(PostingCursor::open(postings_.subspan(t.offset)));
    if (s->doc_id() != kNoMoreDocs) values.scorers.push_back(std::move(s));
  }
  if (values.scorers.size() == 1) return std::move(values.scorers.front());
  return std::unique_ptr<scoring::Scorer>(std::make_unique<UnionScorer>(std::move(values)));
}

}  // namespace kest::query::multi_term
