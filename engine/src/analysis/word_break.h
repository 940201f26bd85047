#pragma once

// Default word boundaries of Unicode text segmentation, written
// over ICU's Word_Break and Extended_Pictographic property values. ICU's own
// word break iterator is not used: it adds dictionary segmentation for CJK
// and Thai, which the default boundaries do not have.

#include <cstddef>
#include <string_view>

namespace kest::analysis {

// The piece of text between two word boundaries.
struct WordSegment {
  size_t end;         // the next boundary (byte offset)
  bool alphanumeric;  // the piece holds an Alphabetic or Nd/Nl/No character
};

// The segment that starts at `start`. REQUIRES: start < text.size() and
// start is a boundary (0, or the end of a segment this function returned).
// Runs of ASCII letters and digits take a fast path.
WordSegment next_word_segment(std::string_view text, size_t start);

// The same boundaries without the ASCII fast path: the rules alone, for the
// conformance tests and as the model the fast path is compared against.
WordSegment test_next_word_segment_rules_only(std::string_view text, size_t start);

}  // namespace kest::analysis
