#pragma once

// The unit of text analysis and the correction records that tie a character
// filter's output back to its input.

#include <cstdint>
#include <string>
#include <vector>

namespace kest::analysis {

// One analysed term. Offsets are byte offsets into the text handed to
// Analyzer::analyze (before character filtering), end exclusive.
struct Token {
  std::string text;
  uint64_t start_offset = 0;
  uint64_t end_offset = 0;
  uint32_t position = 0;

  bool operator==(const Token&) const = default;
};

// One change made by a character filter: from `offset` (a byte offset in the
// filter's output, just past the change) on, an output offset plus `delta`
// is the matching offset of the filter's input, until the next record.
// `delta` is cumulative: input length minus output length of every change up
// to and including this one. `written` is the number of output bytes the
// change wrote, ending at `offset`: offsets strictly inside them have no
// matching input offset, only the whole input the change replaced.
struct OffsetCorrection {
  uint64_t offset = 0;
  int64_t delta = 0;
  uint64_t written = 0;

  bool operator==(const OffsetCorrection&) const = default;
};

// The position a tokenizer gives its first token when appending to `tokens`:
// one past the list's final token, or 0 for an empty list.
inline uint32_t first_position(const std::vector<Token>& tokens) {
  return tokens.empty() ? 0 : tokens.back().position + 1;
}

}  // namespace kest::analysis
