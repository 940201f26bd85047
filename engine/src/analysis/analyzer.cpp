#include "analysis/analyzer.h"

#include <algorithm>

#include "analysis/unicode.h"
#include "core/check.h"
#include "core/json.h"

namespace kest::analysis {

namespace {

std::vector<std::unique_ptr<TokenFilter>> lowercase_only() {
  std::vector<std::unique_ptr<TokenFilter>> filters;
  filters.push_back(std::make_unique<LowercaseFilter>());
  return filters;
}

bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The first byte of the well-formed character of `text` that `offset` falls
// inside, or `offset` itself where a character (or ill-formed text) begins.
// Looks back at most three bytes, the most a character continues for, so
// damaged text costs no more.
uint64_t character_start(std::string_view text, uint64_t offset) {
  if (offset >= text.size() || !continuation_byte(text[offset])) return offset;
  for (uint64_t back = 1; back <= 3 && back <= offset; ++back) {
    const uint64_t lead = offset - back;
    if (continuation_byte(text[lead])) continue;
    return lead + decode_utf8(text, lead).length > offset ? lead : offset;
  }
  return offset;
}

// A filter that rewrites single bytes (a pattern's \C) can lead an offset
// into a character even where the filters' corrections are exact; such a
// token takes the whole character, start down and end up.
void widen_to_characters(std::string_view text, Token& token) {
  token.start_offset = character_start(text, token.start_offset);
  const uint64_t end = character_start(text, token.end_offset);
  if (end < token.end_offset) token.end_offset = end + decode_utf8(text, end).length;
}

}  // namespace

Analyzer::Analyzer(std::string name, std::vector<std::unique_ptr<CharFilter>> char_filters,
                   std::unique_ptr<Tokenizer> tokenizer,
                   std::vector<std::unique_ptr<TokenFilter>> filters)
    : name_(std::move(name)),
      char_filters_(std::move(char_filters)),
      tokenizer_(std::move(tokenizer)),
      filters_(std::move(filters)) {
  KEST_CHECK(tokenizer_ != nullptr);
  for (const auto& f : char_filters_) KEST_CHECK(f != nullptr);
  for (const auto& f : filters_) KEST_CHECK(f != nullptr);
  cuts_in_pieces_ = char_filters_.empty() && tokenizer_->cuts_after_spaces() &&
                    std::all_of(filters_.begin(), filters_.end(),
                                [](const auto& f) { return f->per_token(); });
}

std::vector<Token> Analyzer::analyze(std::string_view text) const {
  std::vector<Token> tokens;
  if (char_filters_.empty()) {
    tokenizer_->tokenize(text, tokens);
  } else {
    // Each filter's corrections lead its output back to its own input, so
    // offsets go back through the filters one by one, last filter first.
    std::vector<std::vector<OffsetCorrection>> corrections;
    corrections.reserve(char_filters_.size());
    std::string current(text);
    bool changed = false;
    for (const auto& char_filter : char_filters_) {
      CharFilterOutput output = char_filter->filter(current);
      changed |= !output.corrections.empty();
      corrections.push_back(std::move(output.corrections));
      current = std::move(output.text);
    }
    if (!changed) {
      tokenizer_->tokenize(text, tokens);
    } else {
      tokenizer_->tokenize(current, tokens);
      for (Token& token : tokens) {
        for (auto it = corrections.rbegin(); it != corrections.rend(); ++it) {
          if (it->empty()) continue;
          token.start_offset = correct_offset(*it, token.start_offset, TokenEdge::kStart);
          token.end_offset = correct_offset(*it, token.end_offset, TokenEdge::kEnd);
        }
        widen_to_characters(text, token);
      }
    }
  }
  for (const auto& filter : filters_) filter->apply(tokens);
  return tokens;
}

namespace {

bool ascii_alphanumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The end of the piece that starts at `start`: just after the first space
// from start + piece_bytes on that a letter or digit follows, or the text's
// end when there is none.
size_t piece_end(std::string_view text, size_t start, size_t piece_bytes) {
  for (size_t i = std::max<size_t>(start + piece_bytes, 1); i < text.size(); ++i) {
    if (text[i - 1] == ' ' && ascii_alphanumeric(text[i])) return i;
  }
  return text.size();
}

}  // namespace

void Analyzer::analyze_in_pieces(std::string_view text, const PieceSink& sink,
                                 size_t piece_bytes) const {
  if (!cuts_in_pieces_ || text.size() <= piece_bytes) {
    std::vector<Token> tokens = analyze(text);
    if (!tokens.empty()) sink(tokens);
    return;
  }
  std::vector<Token> tokens;
  // The tokenizer numbers each piece's tokens from 0; they continue the
  // count of the pieces before.
  uint64_t counted = 0;
  for (size_t start = 0; start < text.size();) {
    const size_t end = piece_end(text, start, piece_bytes);
    tokens.clear();
    tokenizer_->tokenize(text.substr(start, end - start), tokens);
    if (!tokens.empty()) {
      const uint64_t base = counted;
      counted += uint64_t{tokens.back().position} + 1;
      for (Token& token : tokens) {
        token.position = static_cast<uint32_t>(token.position + base);
        token.start_offset += start;
        token.end_offset += start;
      }
      for (const auto& filter : filters_) filter->apply(tokens);
      if (!tokens.empty()) sink(tokens);
    }
    start = end;
  }
}

Analyzer standard_analyzer() {
  return Analyzer("standard", {}, std::make_unique<StandardTokenizer>(), lowercase_only());
}

Analyzer simple_analyzer() {
  return Analyzer("simple", {}, std::make_unique<LetterTokenizer>(), lowercase_only());
}

Analyzer stop_analyzer() {
  std::vector<std::unique_ptr<TokenFilter>> filters = lowercase_only();
  filters.push_back(std::make_unique<StopFilter>(english_stop_words()));
  return Analyzer("stop", {}, std::make_unique<StandardTokenizer>(), std::move(filters));
}

AnalyzerRegistry::AnalyzerRegistry() {
  insert(standard_analyzer());
  insert(simple_analyzer());
  insert(Analyzer("whitespace", {}, std::make_unique<WhitespaceTokenizer>(), {}));
  insert(Analyzer("keyword", {}, std::make_unique<KeywordTokenizer>(), {}));
  insert(stop_analyzer());
}

void AnalyzerRegistry::insert(Analyzer analyzer) {
  std::string name = analyzer.name();
  analyzers_.insert_or_assign(std::move(name), std::make_unique<Analyzer>(std::move(analyzer)));
}

Result<const Analyzer*> AnalyzerRegistry::get(std::string_view name) const {
  auto it = analyzers_.find(name);
  if (it != analyzers_.end()) return static_cast<const Analyzer*>(it->second.get());
  // The names listed stop once the list is long enough to spot the one
  // meant: settings may define any number, each of any length.
  constexpr size_t kListedBytes = 400;
  const std::vector<std::string> all = names();
  std::string listed;
  size_t shown = 0;
  for (; shown < all.size() && listed.size() < kListedBytes; ++shown) {
    if (!listed.empty()) listed += ", ";
    listed += json::quoted_text(all[shown]);
  }
  if (shown < all.size()) listed += " and " + std::to_string(all.size() - shown) + " more";
  return KestError::invalid_query("unknown analyzer \"" + json::quoted_text(name) +
                                  "\" (this index has: " + listed + ")");
}

std::vector<std::string> AnalyzerRegistry::names() const {
  std::vector<std::string> out;
  out.reserve(analyzers_.size());
  for (const auto& [name, analyzer] : analyzers_) out.push_back(name);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace kest::analysis
