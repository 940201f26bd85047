#include "query/multi_term/term_union.h"

#include <algorithm>
#include <bit>
#include <iterator>
#include <set>
#include <utility>

#include "deletion/live_docs.h"
#include "inverted/postings_cursor.h"
#include "query/window_scorers.h"
#include "scoring/buffered_union_scorer.h"
#include "scoring/term_scorers.h"
#include "scoring/top_docs_collector.h"
#include "segment/segment_reader.h"

namespace kest::query::multi_term {

using inverted::postings::PostingCursor;

namespace {

// Sets the bit of every document of one list below doc_count. A list is read
// through the cursor's run visitor, whose state stays in registers, with no
// term frequency or position kept. Documents past the segment's count can
// only come from damage; they rise strictly, so none after them counts
// either.
void or_list(std::span<const uint8_t> list, uint32_t doc_count, uint64_t* words) {
  PostingCursor cursor = PostingCursor::open(list);
  DocId doc = 0;
  uint32_t tf = 0;
  if (!cursor.read(doc, tf)) return;
  const auto set = [words, doc_count](DocId d, uint32_t) {
    if (d < doc_count) [[likely]]
      words[d / 64] |= uint64_t{1} << (d % 64);
  };
  if (cursor.inline_positions()) {
    cursor.visit_below<true>(kNoMoreDocs, doc, tf, set);
  } else {
    cursor.visit_below<false>(kNoMoreDocs, doc, tf, set);
  }
}

// Offers the set's live documents in order while the collector takes them,
// then counts the rest by popcount.
uint64_t offer_words(std::span<const uint64_t> words, const deletion::LiveDocs* live,
                     scoring::TopDocsCollector& collector, SegmentId segment_id) {
  const std::span<const uint64_t> live_words =
      live != nullptr ? live->words() : std::span<const uint64_t>();
  uint64_t count = 0;
  bool saturated = refuses(collector, 1.0f);
  for (size_t w = 0; w < words.size(); ++w) {
    uint64_t bits = words[w];
    if (live != nullptr) bits &= w < live_words.size() ? live_words[w] : 0;
    count += offer_constant_bits(bits, static_cast<DocId>(w * 64), 1.0f,
                                 ScoreSink{collector, segment_id}, saturated);
  }
  return count;
}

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
      if (!collector.counts_all()) break;
    }
  }
  return count;
}

}  // namespace

BitsetScorer::BitsetScorer(std::vector<uint64_t> words) : words_(std::move(words)) {
  seek(0);
}

void BitsetScorer::seek(uint64_t from) {
  word_ = static_cast<size_t>(from / 64);
  if (word_ >= words_.size()) {
    doc_ = kNoMoreDocs;
    return;
  }
  bits_ = words_[word_] & (~uint64_t{0} << (from % 64));
  next();
}

DocId BitsetScorer::next() {
  while (bits_ == 0) {
    if (++word_ >= words_.size()) {
      word_ = words_.size();
      return doc_ = kNoMoreDocs;
    }
    bits_ = words_[word_];
  }
  doc_ = static_cast<DocId>(word_ * 64 + static_cast<size_t>(std::countr_zero(bits_)));
  bits_ &= bits_ - 1;
  return doc_;
}

DocId BitsetScorer::advance(DocId target) {
  if (doc_ != kNoMoreDocs && doc_ < target) seek(target);
  return doc_;
}

bool ConstantScoreMultiTermSupplier::use_bitset() const noexcept {
  if (terms_.size() > kBitsetExpansionTerms) return true;
  if (terms_.size() < 2) return false;
  // The union sweeps every term once per window it visits (at most one per
  // posting); the bitset costs a pass over one word per 64 documents.
  const uint64_t windows = uint64_t{doc_count_} / scoring::kWindowSize + 1;
  const uint64_t words = uint64_t{doc_count_} / 64 + 1;
  return std::min(windows, total_) * terms_.size() > words;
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
      if (firsts.size() == k && doc >= *firsts.rbegin()) break;
      if (live != nullptr && !live->is_live(doc)) continue;
      if (firsts.insert(doc).second && firsts.size() > k) firsts.erase(std::prev(firsts.end()));
    }
  }
  // Fewer than k in all means no list was cut short: they are every match.
  uint64_t count = 0;
  for (const DocId d : firsts) {
    if (refuses(collector, 1.0f)) break;
    collector.offer(d, segment_id, 1.0f);
    ++count;
  }
  return count;
}

Result<std::optional<uint64_t>> ConstantScoreMultiTermSupplier::bulk_score(
    const segment::SegmentReader& segment, scoring::TopDocsCollector& collector,
    SegmentId segment_id) {
  const deletion::LiveDocs* live = segment.live_docs();
  // Without scorer calls per document, the bitset is cheaper than the union
  // well below the scorer path's threshold: about 1.5 ns per posting and 0.4
  // ns per word of the segment, against about 8 ns per posting through the
  // union (the 4,500 documents of "c?t" over 1.4M documents).
  const uint64_t words = uint64_t{doc_count_} / 64 + 1;
  // Without a total to count, the first k matches are among each list's
  // first k live documents: read those alone when that is much less than
  // every posting (a short prefix over a large segment).
  const uint64_t k = collector.k();
  if (!collector.counts_all() && k > 0 && terms_.size() > 1 && k * terms_.size() * 4 < total_) {
    return std::optional<uint64_t>(offer_first(live, collector, segment_id));
  }
  if (use_bitset() || (terms_.size() > 1 && total_ * 16 > words)) {
    return std::optional<uint64_t>(offer_words(gather_bitset(), live, collector, segment_id));
  }
  KEST_ASSIGN_OR_RETURN(std::unique_ptr<scoring::Scorer> scorer, std::move(*this).scorer());
  return std::optional<uint64_t>(offer_scorer(*scorer, live, collector, segment_id));
}

Result<std::unique_ptr<scoring::Scorer>> ConstantScoreMultiTermSupplier::scorer() && {
  if (use_bitset()) {
    return std::unique_ptr<scoring::Scorer>(std::make_unique<BitsetScorer>(gather_bitset()));
  }
  std::vector<std::unique_ptr<scoring::Scorer>> scorers;
  scorers.reserve(terms_.size());
  for (const SelectedTerm& t : terms_) {
    auto s =
        std::make_unique<scoring::FilterScorer>(PostingCursor::open(postings_.subspan(t.offset)));
    if (s->doc_id() != kNoMoreDocs) scorers.push_back(std::move(s));
  }
  if (scorers.empty()) {
    return std::unique_ptr<scoring::Scorer>(
        std::make_unique<BitsetScorer>(std::vector<uint64_t>()));
  }
  if (scorers.size() == 1) return std::move(scorers.front());
  return std::unique_ptr<scoring::Scorer>(
      std::make_unique<scoring::BufferedUnionScorer>(std::move(scorers)));
}

}  // namespace kest::query::multi_term
