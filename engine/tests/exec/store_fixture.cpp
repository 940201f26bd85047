/*
 * Builds test segments from JSON documents. Each document is flattened and read into tokens and
 * columns under the mapping, and given an "_id" token and keyword column. It is then added as a
 * root document followed by its nested children. Each finished segment is assembled, optionally
 * altered, opened and given its live documents. build() wraps every reader added so far in a
 * SegmentStore, and search_request parses a request body and runs it over such a store.
 */
#include "store_fixture.h"

#include <gtest/gtest.h>

#include "columnar/column_value.h"
#include "core/check.h"
#include "core/json.h"
#include "deletion/doc_bitmap.h"
#include "deletion/live_docs.h"
#include "exec/execute.h"
#include "exec/search_expression.h"
#include "field_value/document_id.h"
#include "field_value/field_reader.h"
#include "field_value/flatten.h"
#include "field_value/nested_children.h"
#include "mapping/mapping_json.h"
#include "segment/segment_builder.h"
#include "segment/segment_reader.h"

namespace kest::exec::testing {

namespace {

mapping::Mapping parse_mapping(std::string_view text) {
  mapping::Mapping m;
  // Empty text keeps a default Mapping, yet "_id" is still added, so segments can hold that field.
  if (!text.empty()) m = mapping::from_json(json::parse(text).value()).value();
  m.ensure_id_field().value();
  return m;
}

}  // namespace

StoreBuilder::StoreBuilder(std::string_view mapping_json)
    : mapping_(std::make_shared<const mapping::Mapping>(parse_mapping(mapping_json))),
      store_mapping_(mapping_json.empty() ? nullptr : mapping_),
      analyzers_(std::make_shared<const analysis::AnalyzerRegistry>()) {}

StoreBuilder& StoreBuilder::segment(uint64_t id, const std::vector<std::string>& docs,
                                    const std::vector<size_t>& deleted,
                                    const std::vector<std::string>& raw_sources) {
  const mapping::Mapping& m = *mapping_;
  segment::SegmentBuilder b = segment::SegmentBuilder::create(SegmentId(id), m).value();
  std::vector<segment::DocRange> blocks;
  for (size_t i = 0; i < docs.size(); ++i) {
    const json::Value value = json::parse(docs[i]).value();
    const json::Object& original = value.as_object();
    // flatten_objects may return no object, and then the original object is read as it stands.
    std::optional<json::Object> flattened = field_value::flatten_objects(original, "", m).value();
    const json::Object& object = flattened ? *flattened : original;
    field_value::DocumentFields root =
        field_value::read_flattened_fields(object, "", m, *analyzers_).value();
    std::vector<field_value::NestedChild> children =
        field_value::nested_children(object, m, *analyzers_).value();
    // Without an id in the document, one is made from segment id and position: segment 3, document
    // 0 gives "s3d0".
    const std::string doc_id = field_value::document_id(original).value().value_or(
        "s" + std::to_string(id) + "d" + std::to_string(i));
    const FieldId id_field = *m.field_id(mapping::kIdField);
    root.tokens.push_back(field_value::FieldTokens{id_field, {analysis::Token{doc_id, 0, 0, 0}}});
    root.columns.push_back(
        field_value::FieldColumnValue{id_field, columnar::ColumnValue::keyword(doc_id).value()});
    // A raw source is used only when its position is in range and it is non-empty; otherwise the
    // parsed value is re-serialized, so whitespace in docs is not kept.
    const std::string source = i < raw_sources.size() && !raw_sources[i].empty()
                                   ? raw_sources[i]
                                   : json::to_string(value);
    // Taken before the root is added, so [start, doc_count()) spans the root and all its children.
    const DocId start = b.doc_count();
    b.add_document(root.tokens, source);
    b.mark_root();
    b.add_stores(start, std::move(root));
    for (field_value::NestedChild& child : children) {
      const DocId c = b.doc_count();
      // Children are stored with an empty object as their source.
      b.add_document(child.fields.tokens, std::string_view("{}"));
      b.mark_child(child.nested_field);
      b.add_stores(c, std::move(child.fields));
    }
    blocks.push_back({start, b.doc_count()});
  }
  segment::SegmentParts parts = std::move(b).into_parts().value();
  std::vector<uint8_t> bytes = segment::builder::assemble_segment(parts, checksum_block_).value();
  if (alter_) alter_(bytes);
  auto reader = std::make_shared<segment::SegmentReader>(
      segment::SegmentReader::open(std::move(bytes)).value());
  deletion::DocBitmap bitmap;
  // Deleted positions index blocks, so a whole root-and-children block is removed; an out-of-range
  // position throws from at().
  for (size_t p : deleted) bitmap.add_range(blocks.at(p).start, blocks.at(p).end);
  std::optional<std::span<const uint64_t>> roots;
  // Nested segments pass their level-0 documents to LiveDocs::build.
  if (reader->nested_paths() != nullptr) roots = reader->nested_paths()->level_docs(0);
  std::optional<deletion::LiveDocs> live =
      deletion::LiveDocs::build(reader->doc_count(), deleted.empty() ? nullptr : &bitmap, roots);
  // Live docs are set only when build returns a value.
  if (live) reader->set_live_docs(std::make_shared<const deletion::LiveDocs>(std::move(*live)));
  readers_.push_back(std::move(reader));
  return *this;
}

StoreBuilder& StoreBuilder::assemble_with(uint32_t checksum_block,
                                         std::function<void(std::vector<uint8_t>&)> alter) {
  checksum_block_ = checksum_block;
  alter_ = std::move(alter);
  return *this;
}

// Readers are shared, so each call makes a new store over the same opened segments.
std::shared_ptr<const search::SegmentStore> StoreBuilder::build() const {
  return std::make_shared<const search::SegmentStore>(
      search::SegmentStore::create(readers_, store_mapping_, analyzers_).value());
}

Result<results::SearchResults> search_request(
    const std::shared_ptr<const search::SegmentStore>& store, std::string_view body) {
  KEST_ASSIGN_OR_RETURN(json::Value v, json::parse(body));
  // 10 is the hit count used when the body gives none; parse errors return before any search runs.
  KEST_ASSIGN_OR_RETURN(SearchExpression request, expression::parse_search(v, 10));
  return run_search(store, request);
}

}  // namespace kest::exec::testing
