#pragma once

// The per-segment part of the term query that needs only the term's posting
// bytes and the field's norm bytes: which scorer scores the segment, and the
// explanation of one document.
//
// Scorer choice, in scoring context: a field without norms, or whose non-zero
// norm bytes in the segment are all one value, has documents of one length,
// so its scores come from the eight-entry tf table (UniformBm25Scorer);
// otherwise each document's norm byte is looked up (Bm25Scorer). In filter
// context a FilterScorer decodes gaps and tfs only and scores 1.0.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "core/result.h"
#include "scoring/scorer.h"
#include "scoring/term_top_k.h"
#include "query/explanation.h"
#include "query/query.h"

namespace kest::query::term {

// BM25 collection statistics of the term's field over the whole snapshot.
struct TermStatistics {
  uint32_t doc_count = 0;  // N: documents holding the field
  float avg_length = 1.0f;  // avgdl
  uint32_t doc_freq = 0;   // n: documents holding the term, summed over segments
  // A boost of the clause folded into the weight (1 without one): the
  // term's scores are those of the weight idf * boost, so that every
  // execution that reads a term's postings itself (block bounds, the
  // window and conjunction walks) scores the boosted term as a term.
  float boost = 1.0f;
};

// The BM25 weight of the term: its idf times the folded boost, rounded
// once (exactly the idf without a boost).
float term_weight(const TermStatistics& stats) noexcept;

// The length the segment's documents share, when they do: 1 without norms,
// the decoded length of the one distinct non-zero norm byte, or none when
// there are two or more distinct non-zero bytes or none at all.
std::optional<uint32_t> uniform_length(std::optional<std::span<const uint8_t>> norms);

// The parts the term's scorer is built from in scoring context: the cursor,
// bounds, weight, norms and, for a segment of one length, the uniform
// scoring. Fails as make_term_scorer does.
Result<scoring::TermLeg> term_leg(std::optional<std::span<const uint8_t>> postings,
                                 std::optional<std::span<const uint8_t>> norms,
                                 const TermStatistics& stats);

// The segment's scorer for the term. postings: the bytes from the term's
// posting offset to the end of its field's postings, none when the segment
// gives none for a term its own dictionary holds (IndexCorrupted). norms: the
// field's norm bytes in the segment, none when the field has no norms.
Result<std::unique_ptr<scoring::Scorer>> make_term_scorer(
    std::optional<std::span<const uint8_t>> postings, std::optional<std::span<const uint8_t>> norms,
    const TermStatistics& stats, Scoring scoring);

// The BM25 explanation of one document, whatever the scoring context: a scan
// of the posting list from its start. postings none: "term '{term}' not
// found"; a document not in the list (or with tf 0): "doc {doc} does not
// contain term '{term}'"; else the score with the idf, tf, dl and avgdl
// details. Never fails.
Explanation explain_term(std::optional<std::span<const uint8_t>> postings,
                         std::optional<std::span<const uint8_t>> norms, DocId doc,
                         std::string_view term, std::string_view field,
                         const TermStatistics& stats);

// The explanation of a segment whose dictionary lacks the term.
Explanation term_not_in_segment(std::string_view term, std::string_view field);

}  // namespace kest::query::term
