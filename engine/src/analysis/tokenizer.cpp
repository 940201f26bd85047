#include "analysis/tokenizer.h"

#include <algorithm>
#include <string>

#include "analysis/unicode.h"
#include "analysis/word_break.h"

namespace kest::analysis {

namespace {

// Prose averages one token per six to eight bytes; reserving that much
// up front saves the reallocations (and the token moves) while the list
// grows. The cap keeps a text with few tokens from reserving far more than
// it needs.
constexpr size_t kBytesPerTokenGuess = 8;
constexpr size_t kMaxReservedTokens = size_t{1} << 15;

void reserve_for(std::string_view text, std::vector<Token>& tokens) {
  const size_t needed =
      tokens.size() + std::min(text.size() / kBytesPerTokenGuess, kMaxReservedTokens);
  // Growing geometrically keeps repeated calls on one list linear.
  if (needed > tokens.capacity()) tokens.reserve(std::max(needed, 2 * tokens.capacity()));
}

// Built in place: a temporary token cost a move of its text into the list.
void emit(std::string_view text, size_t start, size_t end, uint32_t position,
          std::vector<Token>& tokens) {
  Token& token = tokens.emplace_back();
  token.text.assign(text.data() + start, end - start);
  token.start_offset = start;
  token.end_offset = end;
  token.position = position;
}

enum class Run { With, Without };

// Emits the maximal runs of characters whose properties have `bit` set
// (Run::With) or clear (Run::Without).
void emit_runs(std::string_view text, CharProps bit, Run run, std::vector<Token>& tokens) {
  uint32_t position = first_position(tokens);
  reserve_for(text, tokens);
  const CharProps* bmp = detail::bmp_props_table();
  size_t run_start = 0;
  bool in_run = false;
  for (size_t i = 0; i < text.size();) {
    DecodedChar d = decode_utf8(text, i);
    const CharProps props =
        d.code_point < 0x10000 ? bmp[d.code_point] : detail::compute_props(d.code_point);
    const bool inside = ((props & bit) != 0) == (run == Run::With);
    if (inside && !in_run) {
      run_start = i;
      in_run = true;
    } else if (!inside && in_run) {
      emit(text, run_start, i, position++, tokens);
      in_run = false;
    }
    i += d.length;
  }
  if (in_run) emit(text, run_start, text.size(), position, tokens);
}

}  // namespace

void KeywordTokenizer::tokenize(std::string_view text, std::vector<Token>& tokens) const {
  if (text.empty()) return;
  emit(text, 0, text.size(), first_position(tokens), tokens);
}

void LetterTokenizer::tokenize(std::string_view text, std::vector<Token>& tokens) const {
  emit_runs(text, kAlphabetic, Run::With, tokens);
}

void WhitespaceTokenizer::tokenize(std::string_view text, std::vector<Token>& tokens) const {
  emit_runs(text, kWhiteSpace, Run::Without, tokens);
}

void StandardTokenizer::tokenize(std::string_view text, std::vector<Token>& tokens) const {
  uint32_t position = first_position(tokens);
  reserve_for(text, tokens);
  size_t start = 0;
  while (start < text.size()) {
    const WordSegment segment = next_word_segment(text, start);
    if (segment.alphanumeric) emit(text, start, segment.end, position++, tokens);
    start = segment.end;
  }
}

void PatternTokenizer::tokenize(std::string_view text, std::vector<Token>& tokens) const {
  uint32_t position = first_position(tokens);
  MatchIterator matches(regex_, text);
  size_t previous_end = 0;
  size_t start;
  size_t end;
  while (matches.next(&start, &end)) {
    if (start > previous_end) emit(text, previous_end, start, position++, tokens);
    previous_end = end;
  }
  if (previous_end < text.size()) emit(text, previous_end, text.size(), position, tokens);
}

void PathHierarchyTokenizer::tokenize(std::string_view text, std::vector<Token>& tokens) const {
  if (text.empty()) return;
  uint32_t position = first_position(tokens);
  const bool replace = replacement_.has_value() && *replacement_ != separator_;
  std::string replacement_bytes;
  if (replace) append_utf8(*replacement_, replacement_bytes);

  // `prefix` holds the replaced text up to the current character, so each
  // token is a copy of it rather than a fresh replacement pass.
  std::string prefix;
  size_t emitted = 0;
  for (size_t i = 0; i < text.size();) {
    DecodedChar d = decode_utf8(text, i);
    const bool is_separator = d.code_point == separator_;
    if (is_separator && i != 0 && emitted < kMaxPathHierarchyDepth) {
      tokens.push_back(Token{prefix, 0, i, position++});
      ++emitted;
    }
    if (is_separator && replace) {
      prefix += replacement_bytes;
    } else {
      prefix.append(text.substr(i, d.length));
    }
    i += d.length;
  }
  tokens.push_back(Token{std::move(prefix), 0, text.size(), position});
}

}  // namespace kest::analysis
