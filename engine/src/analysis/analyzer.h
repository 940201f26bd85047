#pragma once

// An analyzer (character filters, one tokenizer, token filters) and the
// registry of an index's analyzers by name.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/char_filter.h"
#include "analysis/filter.h"
#include "analysis/string_map.h"
#include "analysis/token.h"
#include "analysis/tokenizer.h"
#include "core/result.h"

namespace kest::analysis {

// Text analysed in pieces holds about this much text's tokens at a time.
inline constexpr size_t kAnalysisPieceBytes = size_t{64} << 10;

// A fixed pipeline, immutable once built; `analyze` may run on several
// threads at once.
class Analyzer {
 public:
  // REQUIRES: tokenizer is not null, nor any filter.
  Analyzer(std::string name, std::vector<std::unique_ptr<CharFilter>> char_filters,
           std::unique_ptr<Tokenizer> tokenizer, std::vector<std::unique_ptr<TokenFilter>> filters);
  Analyzer(Analyzer&&) noexcept = default;
  Analyzer& operator=(Analyzer&&) noexcept = default;

  // The registry key it was built under.
  const std::string& name() const { return name_; }

  // The tokens of `text`: character filters, tokenizer (positions from 0),
  // offsets led back into `text`, then token filters. Offsets always lie in
  // [0, text.size()] with start <= end, and a token cut from text that a
  // character filter wrote covers all of the text it replaced. Never fails;
  // the empty text gives no token. Without character filters the text is
  // tokenized in place.
  std::vector<Token> analyze(std::string_view text) const;

  // The tokens analyze(text) gives, handed to `sink` a list at a time; the
  // lists follow each other in the order of analyze()'s list, and the sink
  // may take their tokens. A pipeline that allows it (no character filter,
  // a tokenizer that cuts after spaces, only per-token filters) analyses a
  // text longer than `piece_bytes` in pieces cut after a space, so that the
  // tokens of a long text are never all held at once; any other pipeline
  // hands over one list. Never fails.
  using PieceSink = std::function<void(std::vector<Token>&)>;
  void analyze_in_pieces(std::string_view text, const PieceSink& sink,
                         size_t piece_bytes = kAnalysisPieceBytes) const;

 private:
  std::string name_;
  std::vector<std::unique_ptr<CharFilter>> char_filters_;
  std::unique_ptr<Tokenizer> tokenizer_;
  std::vector<std::unique_ptr<TokenFilter>> filters_;
  bool cuts_in_pieces_ = false;
};

// Built-in analyzers: standard tokenizer + lowercase; letter tokenizer +
// lowercase; standard tokenizer + lowercase + English stop words.
Analyzer standard_analyzer();
Analyzer simple_analyzer();
Analyzer stop_analyzer();

// The analyzers of one index by exact, case-sensitive name. Immutable once
// built (share it by std::shared_ptr<const AnalyzerRegistry>); analyzers
// handed out stay valid as long as the registry.
class AnalyzerRegistry {
 public:
  // The five built-ins: standard, simple, whitespace, keyword, stop.
  AnalyzerRegistry();
  AnalyzerRegistry(AnalyzerRegistry&&) noexcept = default;
  AnalyzerRegistry& operator=(AnalyzerRegistry&&) noexcept = default;

  // Adds `analyzer` under its name, replacing one of the same name (a
  // built-in too). For building only, before the registry is shared.
  void insert(Analyzer analyzer);

  // The analyzer registered under exactly `name`, or InvalidQuery
  // `unknown analyzer "<name>" (this index has: <names sorted bytewise,
  // joined by ", ">)`.
  Result<const Analyzer*> get(std::string_view name) const;

  // All names, sorted bytewise.
  std::vector<std::string> names() const;
  size_t size() const { return analyzers_.size(); }

 private:
  // Owned through pointers so that insertions never move an analyzer.
  StringMap<std::unique_ptr<Analyzer>> analyzers_;
};

}  // namespace kest::analysis
