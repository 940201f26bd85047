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
// The scorer loop scores every posting through virtual calls, which this
// walk avoids, and reads every block, which the bounds spare. Checking a score
// against the collector's minimum inline before offer was tried and gained
// nothing measurable: offer rejects it as cheaply.

#include <cstdint>
#include <optional>
#include <span>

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
// with the norm bytes). The conjunction's walks (scoring/conjunction.h) take
// their terms so.
struct TermLeg {
  PostingCursor cursor;
  std::optional<BlockBounds> bounds;
  Bm25Weight weight;
  std::span<const uint8_t> norms;
  std::optional<UniformBm25> uniform;
};

}  // namespace kest::scoring
