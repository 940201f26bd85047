#pragma once

// A small index built with the segment builder, opened with the segment
// reader and wrapped in a searcher, together with its contents in plain form
// for brute-force models.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/ids.h"
#include "search/searcher.h"
#include "search/segment_store.h"
#include "segment/segment_reader.h"

namespace kest::query::testing {

// Field ids of the test mapping.
inline constexpr FieldId kTitle{0};        // text
inline constexpr FieldId kTag{1};          // keyword
inline constexpr FieldId kComments{2};     // nested
inline constexpr FieldId kCommentText{3};  // text, "comments.text"
inline constexpr FieldId kNumber{4};       // integer with a column, "n"

struct TestDoc {
  std::vector<std::string> title;                  // tokens, as indexed
  std::optional<std::string> tag;                  // one keyword value, indexed whole
  std::vector<std::vector<std::string>> comments;  // one child document each
  std::optional<int64_t> n = std::nullopt;         // one value in the column
};

// A document as the model sees it: per field name, term -> frequency.
struct ModelDoc {
  uint16_t level = 0;  // 0 root, 1 a child of "comments"
  std::map<std::string, std::map<std::string, uint32_t>> fields;
  std::optional<int64_t> n = std::nullopt;  // the column's value
};

class TestIndex {
 public:
  // One segment per list, with ids 1, 2, ... in list order. Every document
  // has a stored source; a document's comments follow it as child documents.
  explicit TestIndex(const std::vector<std::vector<TestDoc>>& segments);

  search::Searcher& searcher() { return *searcher_; }
  const search::SegmentStore& store() const { return *store_; }
  size_t segment_count() const { return readers_.size(); }
  const segment::SegmentReader& reader(size_t i) const { return *readers_[i]; }
  // Documents of segment i by number, children included.
  const std::vector<ModelDoc>& docs(size_t i) const { return docs_[i]; }
  // The norm byte of a document's field in segment i; none when the field
  // keeps no norms.
  std::optional<uint8_t> norm(size_t i, std::string_view field, DocId doc) const;

 private:
  std::vector<std::shared_ptr<const segment::SegmentReader>> readers_;
  std::vector<std::vector<ModelDoc>> docs_;
  std::unique_ptr<search::SegmentStore> store_;
  std::unique_ptr<search::Searcher> searcher_;
};

}  // namespace kest::query::testing
