#pragma once

// The top-k hits of a single term in one segment, collected without the
// scorer loop: the term query's bulk path when no total has to be counted.
//
// Block-max skipping: once the collector is full, a block whose score bound
// lies below the collector's minimum cannot place a hit, so its postings are
// never decoded; the cursor jumps to the next block worth reading. A block
// whose bound reaches the minimum is read whole and every live posting offered,
// scored exactly as the term scorers score it, so the hits and their scores
// are those of the exhaustive loop. A list without bounds is read whole.
//
// Measured on a 1.4M-document corpus, top 10 of a term of middling frequency
// (one segment, no totals): 0.055 ms through the scorer loop, which scores
// every posting through virtual calls, 0.027 ms here. Checking a score
// against the collector's minimum inline before offer was tried and gained
// nothing measurable: offer rejects it as cheaply.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/ids.h"
#include "inverted/postings_cursor.h"
#include "scoring/block_bounds.h"
#include "scoring/bm25_weight.h"

namespace kest::deletion {
class LiveDocs;
}  // namespace kest::deletion

namespace kest::scoring {

using inverted::postings::PostingCursor;

class TopDocsCollector;

// Offers the term's postings to the collector, skipping the blocks that
// cannot place a hit, and answers the number of postings offered. norms: one
// byte per document (documents beyond them read byte 0). live: none when every
// document is live.
uint64_t collect_term_top_k(PostingCursor cursor, std::optional<BlockBounds>& bounds,
                            const Bm25Weight& weight, std::span<const uint8_t> norms,
                            const deletion::LiveDocs* live, TopDocsCollector& collector,
                            SegmentId segment);

// The same for a segment whose documents share one length.
uint64_t collect_term_top_k(PostingCursor cursor, std::optional<BlockBounds>& bounds,
                            const UniformBm25& uniform, const deletion::LiveDocs* live,
                            TopDocsCollector& collector, SegmentId segment);

// One term of a segment as its scorer reads it: the list, its bounds, and
// the scoring the term scorers would use (uniform when set, else the weight
// with the norm bytes).
struct TermLeg {
  PostingCursor cursor;
  std::optional<BlockBounds> bounds;
  Bm25Weight weight;
  std::span<const uint8_t> norms;
  std::optional<UniformBm25> uniform;
};

// The top-k hits of the conjunction of the legs, all scoring: the documents
// on which every leg stands, scored as the sum of the legs' scores from -0.0
// in list order, exactly as the conjunction scorer over the legs' term
// scorers leads and sums them. The first leg leads (the caller puts the
// rarest first). Answers the number of documents offered. REQUIRES: at
// least two legs.
//
// The lead's entries are read a region at a time (at most kWindowSize
// documents, within no leg's block end once the collector is full) and
// scored before any other leg moves: their norm bytes lie far apart in the
// column, and asked for one entry at a time each read waited on its own. Then
// each other leg is moved to every one of them in turn; the lead, the rarest,
// is not jumped ahead to the others. The other legs walk FollowerPostings:
// runs of entries decoded together and searched without a branch. Unless
// the collector counts every match, a region whose block bounds cannot reach
// the full collector's minimum is skipped whole, and a document whose lead
// score and the other legs' block bounds cannot reach it is dropped (without
// a branch) before the other legs move; the count offered is then a lower
// bound. On a rare term beside a frequent one, most of the frequent list's
// blocks are never read.
//
// Measured on a 1.39M-document corpus, two words of one document (100
// pairs, one thread, each pair once per pass): 0.287 ms per query moving
// the other legs an entry at a time and scoring the lead as each entry was
// read, 0.246 ms here (process time, under load). Earlier, on a
// 1.4M-document corpus: 0.257 ms leapfrogging every match, 0.19 ms with the
// region skipping; before that 0.40 ms through the conjunction scorer. Skipping
// the score (and its norm byte) of a match whose legs' bounds at their tf,
// at the most favourable length, sum below the collector's minimum was tried
// and measured no faster; so was bounding the lead by its tf alone before
// reading its norm byte (it never pruned), and reading every leg window by
// window into bits (slower on sparse pairs).
uint64_t collect_conjunction_top_k(std::vector<TermLeg>& legs, const deletion::LiveDocs* live,
                                   TopDocsCollector& collector, SegmentId segment);

}  // namespace kest::scoring
