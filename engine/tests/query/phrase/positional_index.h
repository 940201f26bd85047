#pragma once

// A small index of analysed texts for the positional queries: field "body"
// (text) is analysed by "test" (whitespace, lower case, the stop words "the"
// and "of", and "quick" and "fast" as synonyms), "tag" is a keyword and "n"
// an integer. The analysed tokens of every body are kept for brute-force
// models.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analysis/analyzer.h"
#include "analysis/token.h"
#include "core/ids.h"
#include "inverted/postings_format.h"
#include "search/searcher.h"
#include "search/segment_store.h"
#include "segment/segment_reader.h"

namespace kest::query::testing {

inline constexpr FieldId kBody{0};
inline constexpr FieldId kTag{1};
inline constexpr FieldId kNumber{2};

struct PositionalDoc {
  // Most fixtures list bodies alone; the constructor spares them the tag.
  PositionalDoc(std::string body_text, std::optional<std::string> tag_text = std::nullopt)  // NOLINT
      : body(std::move(body_text)), tag(std::move(tag_text)) {}
  std::string body;
  std::optional<std::string> tag;
};

class PositionalIndex {
 public:
  // One segment per list, with ids 1, 2, ... in list order, the body's lists
  // written in the given layout.
  explicit PositionalIndex(const std::vector<std::vector<PositionalDoc>>& segments,
                           inverted::postings::PostingsFormat positions_format =
                               inverted::postings::PostingsFormat::SplitPositions);

  search::Searcher& searcher() { return *searcher_; }
  const search::SegmentStore& store() const { return *store_; }
  size_t segment_count() const { return readers_.size(); }
  const segment::SegmentReader& reader(size_t i) const { return *readers_[i]; }
  // The analysed body tokens of document d of segment i.
  const std::vector<analysis::Token>& tokens(size_t i, DocId d) const { return tokens_[i][d]; }
  size_t doc_count(size_t i) const { return tokens_[i].size(); }
  // The analyser of the body field.
  const analysis::Analyzer& analyzer() const;

 private:
  std::shared_ptr<const analysis::AnalyzerRegistry> analyzers_;
  std::vector<std::shared_ptr<const segment::SegmentReader>> readers_;
  std::vector<std::vector<std::vector<analysis::Token>>> tokens_;
  std::unique_ptr<search::SegmentStore> store_;
  std::unique_ptr<search::Searcher> searcher_;
};

}  // namespace kest::query::testing
