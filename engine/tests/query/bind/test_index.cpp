/*
 * Builds the small index the bind tests run against. Each list of TestDocs becomes one segment:
 * the segment builder assembles it, a segment reader opens it, and all the readers go into one
 * SegmentStore that a Searcher wraps. Alongside, every document is recorded as a ModelDoc in the
 * order the builder numbers documents, a root followed by its comment children, so a model's index
 * equals the document's number in its segment. Token counts are summed per field over all segments
 * and handed to the store as its field statistics. norm reads a norm byte back through a reader.
 */
#include "test_index.h"

#include <gtest/gtest.h>

#include <utility>

#include "analysis/analyzer.h"
#include "columnar/column_value.h"
#include "field_value/document_fields.h"
#include "mapping/mapping.h"
#include "segment/segment_builder.h"

namespace kest::query::testing {
namespace {

// Fields are listed in the same order as the header's id constants, kTitle through kNumber.
mapping::Mapping test_mapping() {
  using mapping::FieldKind;
  using mapping::FieldMapping;
  mapping::MappingBuilder b;
  b.fields = {FieldMapping::with_defaults("title", FieldKind::Text),
              FieldMapping::with_defaults("tag", FieldKind::Keyword),
              FieldMapping::with_defaults("comments", FieldKind::Nested),
              FieldMapping::with_defaults("comments.text", FieldKind::Text),
              FieldMapping::with_defaults("n", FieldKind::Integer)};
  return std::move(b).build();
}

std::vector<analysis::Token> as_tokens(const std::vector<std::string>& texts) {
  std::vector<analysis::Token> out;
  uint32_t position = 0;
  // Each text becomes one token, with positions counted from 0 in list order; the two other
  // members stay 0.
  for (const std::string& t : texts) out.push_back({t, 0, 0, position++});
  return out;
}

std::map<std::string, uint32_t> frequencies(const std::vector<std::string>& texts) {
  std::map<std::string, uint32_t> out;
  // Repeats add up: {"a", "b", "a"} gives {a: 2, b: 1}.
  for (const std::string& t : texts) ++out[t];
  return out;
}

// N and the average length over every document holding the field.
struct StatsSum {
  uint32_t docs = 0;
  uint64_t tokens = 0;
  void add(size_t n) {
    // A document with no tokens in the field is not one of the documents holding it, so it adds
    // neither to N nor to the total.
    if (n == 0) return;
    ++docs;
    tokens += n;
  }
  scoring::FieldStats stats() const {
    // With no documents the average is 1.0 rather than a division by zero; lengths 3 and 5 give
    // {2, 4.0}.
    return {docs, docs == 0 ? 1.0f : static_cast<float>(tokens) / static_cast<float>(docs)};
  }
};

}  // namespace

TestIndex::TestIndex(const std::vector<std::vector<TestDoc>>& segments) {
  const mapping::Mapping mapping = test_mapping();
  std::map<std::string, StatsSum> sums;
  std::vector<search::StoreSegment> store_segments;
  for (size_t i = 0; i < segments.size(); ++i) {
    // Segment ids start at 1, not 0.
    const SegmentId id(i + 1);
    segment::SegmentBuilder b = segment::SegmentBuilder::create(id, mapping).value();
    std::vector<ModelDoc> model;
    for (const TestDoc& d : segments[i]) {
      std::vector<field_value::FieldTokens> tokens;
      ModelDoc m;
      // An empty title adds neither tokens nor a model entry, so the model holds only fields the
      // document has.
      if (!d.title.empty()) {
        tokens.push_back({kTitle, as_tokens(d.title)});
        m.fields["title"] = frequencies(d.title);
      }
      if (d.tag) {
        tokens.push_back({kTag, as_tokens({*d.tag})});
        m.fields["tag"] = {{*d.tag, 1}};
      }
      // Both sums are fed for every root, and add drops the empty cases itself.
      sums["title"].add(d.title.size());
      sums["tag"].add(d.tag ? 1 : 0);
      field_value::DocumentFields fields;
      if (d.n) {
        fields.columns.push_back({kNumber, columnar::ColumnValue::i64(*d.n)});
        m.n = d.n;
      }
      // Every document gets the stored source "{}", and mark_root follows the document it marks.
      b.add_document(tokens, "{}");
      b.mark_root();
      // The columns are stored under the number of the document just added.
      b.add_stores(b.doc_count() - 1, std::move(fields));
      // The root's model goes in before its children's, keeping model indexes in step with
      // document numbers.
      model.push_back(std::move(m));
      for (const std::vector<std::string>& c : d.comments) {
        std::vector<field_value::FieldTokens> child;
        // Level 1: a child of "comments", starting with no fields.
        ModelDoc cm{1, {}};
        if (!c.empty()) {
          child.push_back({kCommentText, as_tokens(c)});
          cm.fields["comments.text"] = frequencies(c);
        }
        sums["comments.text"].add(c.size());
        b.add_document(child, "{}");
        b.mark_child(kComments);
        // A child holds no column values, so its stores are empty.
        b.add_stores(b.doc_count() - 1, {});
        model.push_back(std::move(cm));
      }
    }
    // Read before into_parts consumes the builder; the count includes children.
    const uint32_t doc_count = b.doc_count();
    segment::SegmentParts parts = std::move(b).into_parts().value();
    auto reader = std::make_shared<const segment::SegmentReader>(
        segment::SegmentReader::open(segment::builder::assemble_segment(parts).value()).value());
    store_segments.push_back({id, doc_count, reader});
    // One reader is shared by the store's segment list and readers_.
    readers_.push_back(std::move(reader));
    docs_.push_back(std::move(model));
  }
  std::map<std::string, scoring::FieldStats, std::less<>> stats;
  for (const auto& [name, sum] : sums) {
    // A field that no document in any segment held gets no statistics entry.
    if (sum.docs > 0) stats.emplace(name, sum.stats());
  }
  store_ = std::make_unique<search::SegmentStore>(
      std::move(store_segments), std::make_shared<const mapping::Mapping>(mapping),
      std::make_shared<const analysis::AnalyzerRegistry>(), std::move(stats));
  // The searcher refers to store_; store_ is declared before searcher_, so the searcher is
  // destroyed first.
  searcher_ = std::make_unique<search::Searcher>(*store_);
}

// Looks the field up by name in segment i. An unknown field, a field without an index, or an index
// without norms gives nullopt; otherwise norm_or_zero gives the byte for the document.
std::optional<uint8_t> TestIndex::norm(size_t i, std::string_view field, DocId doc) const {
  const segment::FieldMeta* meta = readers_[i]->find_field(field);
  if (meta == nullptr) return std::nullopt;
  const std::optional<segment::FieldIndex> index = readers_[i]->field_index(meta->id).value();
  if (!index || !index->norms) return std::nullopt;
  return index->norms->norm_or_zero(doc);
}

}  // namespace kest::query::testing
