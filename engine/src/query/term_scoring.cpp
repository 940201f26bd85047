/*
 * Builds the term query's per-segment scorer and one document's explanation from nothing but the
 * posting bytes and norm bytes. term_leg assembles the cursor, the BM25 weight, block bounds from
 * it and, when uniform_length finds a single shared length, uniform scoring; make_term_scorer
 * turns that leg into a UniformBm25Scorer or Bm25Scorer, or skips it for a FilterScorer in filter
 * context. explain_term rescans the list and uses term_weight too, so a boost folded into the
 * statistics shows in the explained score.
 */
#include "query/term_scoring.h"

#include <string>

#include "inverted/norms.h"
#include "inverted/postings_cursor.h"
#include "scoring/block_bounds.h"
#include "scoring/bm25_weight.h"
#include "scoring/term_scorers.h"
#include "scoring/term_top_k.h"

namespace kest::query::term {

using scoring::BlockBounds;
using scoring::Bm25Weight;
using inverted::postings::PostingCursor;

// Zero bytes are skipped. Examples: {0, 5, 5, 0} gives decode_norm(5); {5, 7} gives none at the 7;
// an empty or all-zero span gives none, leaving per-document lookup.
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

float term_weight(const TermStatistics& stats) noexcept {
  // The product is rounded to float once here; with boost 1 it is exactly the idf.
  return scoring::bm25_idf(stats.doc_count, stats.doc_freq) * stats.boost;
}

Result<scoring::TermLeg> term_leg(std::optional<std::span<const uint8_t>> postings,
                                 std::optional<std::span<const uint8_t>> norms,
                                 const TermStatistics& stats) {
  // A term the dictionary holds but whose posting bytes are missing is reported as corruption, not
  // as an empty match.
  if (!postings) {
    return KestError::corrupted("term dictionary points at postings the segment does not hold");
  }
  scoring::TermLeg leg{PostingCursor::open(*postings), std::nullopt,
                      Bm25Weight::build(term_weight(stats), stats.avg_length),
                      norms.value_or(std::span<const uint8_t>()), std::nullopt};
  // Built after the weight because the block bounds are scored with it.
  leg.bounds = leg.weight.block_bounds(*postings, norms);
  if (const std::optional<uint32_t> length = uniform_length(norms)) {
    leg.uniform = scoring::UniformBm25::build(leg.weight.weight, stats.avg_length, *length);
  }
  return leg;
}

Result<std::unique_ptr<scoring::Scorer>> make_term_scorer(
    std::optional<std::span<const uint8_t>> postings, std::optional<std::span<const uint8_t>> norms,
    const TermStatistics& stats, Scoring scoring) {
  // Filter context needs neither weight nor norms: only the cursor is opened.
  if (scoring == Scoring::Filter) {
    if (!postings) {
      return KestError::corrupted("term dictionary points at postings the segment does not hold");
    }
    return std::unique_ptr<scoring::Scorer>(
        std::make_unique<scoring::FilterScorer>(PostingCursor::open(*postings)));
  }
  KEST_ASSIGN_OR_RETURN(scoring::TermLeg leg, term_leg(postings, norms, stats));
  if (leg.uniform) {
    return std::unique_ptr<scoring::Scorer>(std::make_unique<scoring::UniformBm25Scorer>(
        *leg.uniform, leg.cursor, std::move(leg.bounds)));
  }
  return std::unique_ptr<scoring::Scorer>(std::make_unique<scoring::Bm25Scorer>(
      leg.weight, leg.cursor, leg.norms, std::move(leg.bounds)));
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
  // Scans from the list's start and stops at the first document at or past doc. Example: list {3,
  // 8} and doc 5 stops at 8 with found false; a list ending before doc leaves found false.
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
    // A document past the end of the norm bytes is given length 0.
    dl = doc < norms->size() ? static_cast<float>(inverted::norms::decode_norm((*norms)[doc]))
                             : 0.0f;
  }
  const float idf = scoring::bm25_idf(stats.doc_count, stats.doc_freq);
  const float w = term_weight(stats);
  const float avgdl = stats.avg_length;
  const float f = static_cast<float>(tf);
  // Scored with the boosted weight, while the idf detail below shows the unboosted idf; the boost
  // detail, when present, accounts for the difference.
  const float value = scoring::bm25_score(w, f, scoring::bm25_length_term(dl, avgdl));
  Explanation e{value,
                "score(freq=" + std::to_string(tf) + ") = idf * tf_norm, term=" + t +
                    ", field=" + std::string(field),
                {}};
  e.details.push_back({idf,
                       "idf(docFreq=" + std::to_string(stats.doc_freq) +
                           ", docCount=" + std::to_string(stats.doc_count) + ")",
                       {}});
  e.details.push_back(
      {f, "tf(freq=" + std::to_string(tf) + " in doc " + std::to_string(doc) + ")", {}});
  e.details.push_back({dl, "dl(fieldLength=" + format_float(dl) + ")", {}});
  e.details.push_back({avgdl, "avgdl(avgFieldLength=" + format_float_fixed(avgdl, 1) + ")", {}});
  // A boost folded into the weight, which then is idf times it.
  if (stats.boost != 1.0f) e.details.push_back({stats.boost, "boost", {}});
  return e;
}

}  // namespace kest::query::term
