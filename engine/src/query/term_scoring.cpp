#include "query/term_scoring.h"

#include <string>

#include "inverted/norms.h"
#include "scoring/block_bounds.h"
#include "scoring/bm25_weight.h"
#include "scoring/posting_cursor.h"
#include "scoring/term_scorers.h"
#include "scoring/term_top_k.h"

namespace kest::query::term {

using search::BlockBounds;
using search::Bm25Weight;
using search::PostingCursor;

std::optional<uint32_t> uniform_length(std::optional<std::span<const uint8_t>> norms) {
  if (!norms) return 1;
  uint8_t seen = 0;
  for (uint8_t b : *norms) {
    if (b == 0 || b == seen) continue;
    if (seen != 0) return std::nullopt;
    seen = b;
  }
  if (seen == 0) return std::nullopt;
  return inverted::norms::decode_norm(seen);
}

Result<std::unique_ptr<Scorer>> make_term_scorer(std::optional<std::span<const uint8_t>> postings,
                                                 std::optional<std::span<const uint8_t>> norms,
                                                 const TermStatistics& stats, Scoring scoring) {
  if (!postings) {
    return KestError::corrupted("term dictionary points at postings the segment does not hold");
  }
  if (scoring == Scoring::Filter) {
    return std::unique_ptr<Scorer>(std::make_unique<search::FilterScorer>(PostingCursor::open(*postings)));
  }
  const Bm25Weight weight = Bm25Weight::for_term(stats.doc_count, stats.doc_freq, stats.avg_length);
  std::optional<BlockBounds> bounds = weight.block_bounds(*postings, norms);
  const PostingCursor cursor = PostingCursor::open(*postings);
  if (const std::optional<uint32_t> length = uniform_length(norms)) {
    const search::UniformBm25 uniform =
        search::UniformBm25::build(weight.weight, stats.avg_length, *length);
    return std::unique_ptr<Scorer>(
        std::make_unique<search::UniformBm25Scorer>(uniform, cursor, std::move(bounds)));
  }
  return std::unique_ptr<Scorer>(std::make_unique<search::Bm25Scorer>(
      weight, cursor, norms.value_or(std::span<const uint8_t>()), std::move(bounds)));
}

Result<uint64_t> collect_top_k(std::optional<std::span<const uint8_t>> postings,
                               std::optional<std::span<const uint8_t>> norms,
                               const TermStatistics& stats, const deletion::LiveDocs* live,
                               search::TopDocsCollector& collector, SegmentId segment) {
  if (!postings) {
    return KestError::corrupted("term dictionary points at postings the segment does not hold");
  }
  const Bm25Weight weight = Bm25Weight::for_term(stats.doc_count, stats.doc_freq, stats.avg_length);
  std::optional<BlockBounds> bounds = weight.block_bounds(*postings, norms);
  const PostingCursor cursor = PostingCursor::open(*postings);
  if (const std::optional<uint32_t> length = uniform_length(norms)) {
    const search::UniformBm25 uniform =
        search::UniformBm25::build(weight.weight, stats.avg_length, *length);
    return search::collect_term_top_k(cursor, bounds, uniform, live, collector, segment);
  }
  return search::collect_term_top_k(cursor, bounds, weight,
                                    norms.value_or(std::span<const uint8_t>()), live, collector,
                                    segment);
}

Explanation term_not_in_segment(std::string_view term, std::string_view field) {
  return Explanation{0.0f,
                     "term '" + std::string(term) + "' not found in field '" + std::string(field) +
                         "' in this segment",
                     {}};
}

Explanation explain_term(std::optional<std::span<const uint8_t>> postings,
                         std::optional<std::span<const uint8_t>> norms, DocId doc,
                         std::string_view term, std::string_view field,
                         const TermStatistics& stats) {
  const std::string t(term);
  if (!postings) return Explanation{0.0f, "term '" + t + "' not found", {}};
  PostingCursor cursor = PostingCursor::open(*postings);
  DocId d = 0;
  uint32_t tf = 0;
  bool found = false;
  while (cursor.read(d, tf)) {
    if (d >= doc) {
      found = d == doc;
      break;
    }
  }
  if (!found || tf == 0) {
    return Explanation{0.0f, "doc " + std::to_string(doc) + " does not contain term '" + t + "'", {}};
  }
  float dl = 1.0f;
  if (norms) {
    dl = doc < norms->size() ? static_cast<float>(inverted::norms::decode_norm((*norms)[doc]))
                             : 0.0f;
  }
  const float w = search::bm25_idf(stats.doc_count, stats.doc_freq);
  const float avgdl = stats.avg_length;
  const float f = static_cast<float>(tf);
  const float value = ((f * search::kTfFactor) / (((0.75f * dl) / avgdl + 0.25f) * 1.2f + f)) * w;
  Explanation e{value,
                "score(freq=" + std::to_string(tf) + ") = idf * tf_norm, term=" + t +
                    ", field=" + std::string(field),
                {}};
  e.details.push_back({w,
                       "idf(docFreq=" + std::to_string(stats.doc_freq) +
                           ", docCount=" + std::to_string(stats.doc_count) + ")",
                       {}});
  e.details.push_back(
      {f, "tf(freq=" + std::to_string(tf) + " in doc " + std::to_string(doc) + ")", {}});
  e.details.push_back({dl, "dl(fieldLength=" + format_float(dl) + ")", {}});
  e.details.push_back({avgdl, "avgdl(avgFieldLength=" + format_float_fixed(avgdl, 1) + ")", {}});
  return e;
}

}  // namespace kest::query::term
