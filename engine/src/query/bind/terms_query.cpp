#include "query/bind/terms_query.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <utility>

#include "core/check.h"
#include "query/bind/boost_query.h"
#include "query/bind/cost_hint.h"
#include "query/bind_context.h"
#include "query/term_query.h"
#include "segment/segment_reader.h"

namespace kest::query {
namespace {

struct Match {
  DocId doc;
  float score;
};

// Sorted scores of one segment, built by draining one value's scorer after
// another.
class UnionScoresSupplier final : public ScorerSupplier {
 public:
  UnionScoresSupplier(std::vector<DocId> docs, std::vector<float> scores)
      : docs_(std::move(docs)), scores_(std::move(scores)) {}

  uint64_t cost() const override { return docs_.size(); }
  Result<std::unique_ptr<scoring::Scorer>> scorer() && override {
    return std::unique_ptr<scoring::Scorer>(
        std::make_unique<SortedScoresScorer>(std::move(docs_), std::move(scores_)));
  }

 private:
  std::vector<DocId> docs_;
  std::vector<float> scores_;
};

}  // namespace

Result<std::unique_ptr<BoundQuery>> TermsUnionQuery::bind(BindContext& context,
                                                          Scoring scoring) const {
  std::vector<std::unique_ptr<BoundQuery>> bound;
  bound.reserve(values_.size());
  for (const auto& [value, count] : values_) {
    const std::unique_ptr<Query> q = repeated_clause(std::make_unique<TermQuery>(field_, value),
                                                     count);
    KEST_ASSIGN_OR_RETURN(std::unique_ptr<BoundQuery> b, q->bind(context, scoring));
    bound.push_back(std::move(b));
  }
  return std::unique_ptr<BoundQuery>(
      std::make_unique<BoundTermsUnionQuery>(std::move(bound), scoring));
}

namespace {

// The values' matches scattered into per-document sums over the segment,
// window by window through each scorer's score_window: for lists dense
// enough that a sum per document costs less than sorting their entries.
void add_dense(scoring::Scorer& scorer, std::vector<float>& sums, std::vector<uint64_t>& marked) {
  const DocId doc_count = static_cast<DocId>(sums.size());
  scoring::WindowWords words;
  std::array<float, scoring::kWindowSize> scores;
  for (DocId d = scorer.doc_id(); d < doc_count; d = scorer.doc_id()) {
    const DocId base = d & ~(scoring::kWindowSize - 1);
    const DocId end = std::min(doc_count, scoring::window_end(base));
    words.fill(0);
    scorer.score_window(base, end, words, scores.data());
    for (size_t w = 0; w < scoring::kWindowWords; ++w) {
      marked[base / 64 + w] |= words[w];
      for (uint64_t bits = words[w]; bits != 0; bits &= bits - 1) {
        const size_t slot = w * 64 + static_cast<size_t>(std::countr_zero(bits));
        sums[base + slot] += scores[slot];
      }
    }
  }
}

}  // namespace

Result<std::unique_ptr<ScorerSupplier>> BoundTermsUnionQuery::scorer_supplier(
    const segment::SegmentReader& segment) const {
  std::vector<std::unique_ptr<ScorerSupplier>> suppliers;
  uint64_t entries = 0;
  for (const std::unique_ptr<BoundQuery>& v : values_) {
    KEST_ASSIGN_OR_RETURN(std::unique_ptr<ScorerSupplier> supplier, v->scorer_supplier(segment));
    if (supplier == nullptr) continue;
    entries = saturating_add(entries, supplier->cost());
    suppliers.push_back(std::move(supplier));
  }
  if (suppliers.empty()) return std::unique_ptr<ScorerSupplier>();
  std::vector<DocId> docs;
  std::vector<float> scores;
  const uint32_t doc_count = segment.doc_count();
  if (entries >= doc_count / kDenseDocsPerEntry) {
    // Each value's scores are added in list order, as the sorted path adds
    // them: both give the same bits.
    std::vector<float> sums(doc_count, 0.0f);
    std::vector<uint64_t> marked(doc_count / 64 + scoring::kWindowWords, 0);
    for (std::unique_ptr<ScorerSupplier>& s : suppliers) {
      KEST_ASSIGN_OR_RETURN(std::unique_ptr<scoring::Scorer> scorer, std::move(*s).scorer());
      s.reset();
      add_dense(*scorer, sums, marked);
    }
    for (size_t w = 0; w < marked.size(); ++w) {
      for (uint64_t bits = marked[w]; bits != 0; bits &= bits - 1) {
        const DocId d = static_cast<DocId>(w * 64 + static_cast<size_t>(std::countr_zero(bits)));
        docs.push_back(d);
        scores.push_back(sums[d]);
      }
    }
  } else {
    std::vector<Match> matches;
    matches.reserve(entries);
    for (std::unique_ptr<ScorerSupplier>& s : suppliers) {
      KEST_ASSIGN_OR_RETURN(std::unique_ptr<scoring::Scorer> scorer, std::move(*s).scorer());
      s.reset();
      for (DocId d = scorer->doc_id(); d != kNoMoreDocs; d = scorer->next()) {
        matches.push_back(Match{d, scorer->score()});
      }
    }
    // Stable: a document's scores stay in list order, and are summed so.
    std::stable_sort(matches.begin(), matches.end(),
                     [](const Match& a, const Match& b) { return a.doc < b.doc; });
    for (const Match& m : matches) {
      if (docs.empty() || docs.back() != m.doc) {
        docs.push_back(m.doc);
        scores.push_back(0.0f);
      }
      scores.back() += m.score;
    }
  }
  if (docs.empty()) return std::unique_ptr<ScorerSupplier>();
  if (scoring_ == Scoring::Filter) std::fill(scores.begin(), scores.end(), 1.0f);
  return std::unique_ptr<ScorerSupplier>(
      std::make_unique<UnionScoresSupplier>(std::move(docs), std::move(scores)));
}

QueryShape BoundTermsUnionQuery::shape() const {
  QueryShape out;
  out.cost = sum_costs(values_);
  return out;
}

SortedScoresScorer::SortedScoresScorer(std::vector<DocId> docs, std::vector<float> scores)
    : docs_(std::move(docs)), scores_(std::move(scores)) {
  KEST_CHECK(docs_.size() == scores_.size());
  max_ = scores_.empty() ? 0.0f : *std::max_element(scores_.begin(), scores_.end());
  stand(0);
}

void SortedScoresScorer::stand(size_t at) {
  at_ = at;
  doc_ = at < docs_.size() ? docs_[at] : kNoMoreDocs;
}

DocId SortedScoresScorer::next() {
  if (doc_ != kNoMoreDocs) stand(at_ + 1);
  return doc_;
}

DocId SortedScoresScorer::advance(DocId target) {
  if (doc_ >= target) return doc_;
  stand(static_cast<size_t>(std::lower_bound(docs_.begin() + static_cast<std::ptrdiff_t>(at_),
                                             docs_.end(), target) -
                            docs_.begin()));
  return doc_;
}

}  // namespace kest::query
