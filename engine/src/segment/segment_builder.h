#pragma once

// The segment builder: gathers the documents the index writer receives
// between two flushes (their analysed tokens, stored sources, column values
// and explicitly recorded presence, and whether each is a root document or a
// nested child) and finishes them into the payloads of one segment.
//
// Calling order for one root document: add_document, mark_root, add_stores;
// then for each of its nested children in order: add_document, mark_child,
// add_stores. add_fields comes before them when dynamic mapping added fields
// for the document. Finally into_parts once, then assemble_segment.
//
// Postings stay unencoded until into_parts, each document costing hash-map
// lookups and appends to flat per-field arrays: no allocation per posting,
// and term bytes are interned into an arena once per distinct term. Stored
// sources are packed into document-store blocks as they arrive and
// compressed by into_parts.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "columnar/columnar_writer.h"
#include "core/ids.h"
#include "core/result.h"
#include "field_value/document_fields.h"
#include "inverted/postings_format.h"
#include "mapping/mapping.h"
#include "segment/block_checksums.h"
#include "segment/nested_paths.h"
#include "segment/segment_header.h"
#include "spatial/geo_point_store.h"
#include "spatial/geo_shape_store.h"
#include "store/doc_store.h"

namespace kest::segment {

// What a finished builder (or a segment merge) hands to assemble_segment.
// The payloads may be empty except the document store's.
struct SegmentParts {
  SegmentId segment_id;
  uint32_t doc_count = 0;
  std::vector<FieldMeta> fields;  // one per mapping field, in id order
  std::vector<uint8_t> inverted;
  std::vector<uint8_t> columnar;
  std::vector<uint8_t> spatial;
  std::vector<uint8_t> field_presence;
  // The document store component is doc_store followed by each of
  // doc_store_blocks in order. A builder leaves the store's tables in
  // doc_store and its compressed blocks, as it made them, in
  // doc_store_blocks: the component is written and checksummed in those
  // pieces and never joined in memory. Parts given a whole component leave
  // doc_store_blocks empty.
  std::vector<uint8_t> doc_store;
  std::vector<std::vector<uint8_t>> doc_store_blocks;
  std::shared_ptr<const NestedPaths> nested_paths;  // null without table
};

namespace builder {

// The field list entry of a mapped field: name, type, id and the flags of
// its store, index, doc_values and norms options.
FieldMeta field_meta(const mapping::FieldMapping& field, FieldId id);

// The segment's bytes: the header (entries for the block checksum table,
// then the non-empty payloads among inverted, columnar, spatial and field
// presence, in that order, then always the document store; both document
// counts equal to parts.doc_count) followed by the table, checksumming the
// payloads in blocks of `checksum_block` bytes (kBlockForSize:
// block_checksums::block_for the payloads' total), and the payloads in
// entry order, written into one buffer allocated at its final size.
// InvalidValue when the field list exceeds what the header can describe
// (more than 65,535 fields, or a name over 65,535 bytes). REQUIRES: a
// nested table, when present, covers parts.doc_count documents;
// checksum_block is kBlockForSize or a power of two within the table's
// limits.
inline constexpr uint32_t kBlockForSize = 0;
Result<std::vector<uint8_t>> assemble_segment(const SegmentParts& parts,
                                              uint32_t checksum_block = kBlockForSize);

// The header of a segment of `parts`' id, documents, fields and nested
// table (its payloads are not looked at) whose block checksum table and
// payloads, in order, have these entries; their offsets are set from the
// header's own length. InvalidValue as assemble_segment.
Result<SegmentHeader> header_for(const SegmentParts& parts, const ComponentEntry& table,
                                 std::span<const ComponentEntry> payloads);

// The same bytes in pieces, for a writer that writes them without joining
// them: the header and the block checksum table (with assemble_segment's
// errors), then the pieces, those first and the payloads after them (the
// document store as doc_store and then each of its blocks), viewing
// `parts`.
Result<std::vector<uint8_t>> segment_header_bytes(const SegmentParts& parts,
                                                  uint32_t checksum_block = kBlockForSize);
std::vector<std::span<const uint8_t>> segment_pieces(const SegmentParts& parts,
                                                     std::span<const uint8_t> header);

}  // namespace builder

class SegmentBuilder {
 public:
  // An empty builder over a copy of the mapping. InvalidValue when the
  // mapping holds more fields, or longer names, than a segment header can
  // describe (the mapping refuses such fields itself; this keeps the builder
  // from ever being able to write a header that decodes differently).
  static Result<SegmentBuilder> create(SegmentId segment_id, const mapping::Mapping& mapping);

  SegmentBuilder(SegmentBuilder&&) noexcept;
  SegmentBuilder& operator=(SegmentBuilder&&) noexcept;
  ~SegmentBuilder();

  SegmentId segment_id() const noexcept { return segment_id_; }
  uint32_t doc_count() const noexcept { return doc_count_; }
  const mapping::Mapping& mapping() const noexcept { return mapping_; }

  // Appends the listed fields of the writer's mapping (ascending ids) to the
  // builder's copy. InvalidValue, with the fields before the failing one
  // appended, when a field would take the builder past the header's limits.
  // Broken invariants: a nested field ("a nested field (\"{}\") cannot be
  // appended to a segment under construction"), an id other than the
  // builder's field count ("fields are appended to the builder in id order;
  // \"{}\" is out of step"), a field the builder's mapping refuses.
  Result<void> add_fields(const mapping::Mapping& mapping, std::span<const FieldId> ids);

  // Adds the next document's postings, field lengths and stored source; the
  // document gets number doc_count(). REQUIRES: every field id is in the
  // builder's mapping, each field has at most one entry, and the source fits
  // the document store (store::kMaxDocumentBytes).
  void add_document(std::span<const field_value::FieldTokens> tokens,
                    std::span<const uint8_t> source);
  void add_document(std::span<const field_value::FieldTokens> tokens, std::string_view source);
  // add_document in two steps, for a caller that frees the tokens before it
  // makes the source: add_tokens, then add_source or add_source_taking,
  // which takes a large source over instead of copying it (the document
  // store's add_taking; `source` is left as it was otherwise). The document
  // gets its number, doc_count(), with its source. Broken invariant: two
  // add_tokens without a source between them.
  void add_tokens(std::span<const field_value::FieldTokens> tokens);
  // As add_tokens, freeing each field's tokens (leaving an empty entry) as
  // soon as they are read: a document of many fields then never holds all
  // its tokens beside all its postings.
  void add_tokens_freeing(std::span<field_value::FieldTokens> tokens);
  void add_source(std::string_view source);
  void add_source_taking(std::string&& source);

  // Records the document just added as a root document (owner 0 when the
  // mapping has nested fields; nothing otherwise).
  void mark_root();
  // Records the document just added as a child of the nested field. Broken
  // invariant: a field that is not one of the mapping's nested fields.
  // Both marks: exactly one mark follows each add_document.
  void mark_child(FieldId nested_field);

  // Adds the column values and explicit presence of the document just added
  // (number `doc`), and its geo values to the field's geo store; vectors
  // belong to the vector index. REQUIRES: doc + 1 == doc_count().
  void add_stores(DocId doc, field_value::DocumentFields fields);

  // The layout of text fields' lists: SplitPositions unless set otherwise.
  // Positions writes them as older versions did, for tests of segments made
  // by those. REQUIRES: a format that carries positions.
  void set_positions_format(inverted::postings::PostingsFormat format) {
    KEST_CHECK(inverted::postings::carries_positions(format));
    positions_format_ = format;
  }

  // Finishes the payloads. InvalidValue when a postings list or a section of
  // the inverted component exceeds its format's limits.
  Result<SegmentParts> into_parts() &&;

 private:
  // add_document's tokens and field lengths, for document doc_count().
  void add_document_tokens(std::span<const field_value::FieldTokens> tokens);
  // One field's tokens and norm for document d, then what follows the last.
  void add_field_entry(const field_value::FieldTokens& entry, DocId d);
  void end_document_tokens(DocId d);
  struct FieldPostings;
  class TermArena;

  SegmentBuilder(SegmentId segment_id, const mapping::Mapping& mapping);
  void register_field(FieldId id);
  FieldPostings& postings_of(FieldId field);
  template <typename Tokens>
  void add_field_tokens(FieldPostings& postings, const Tokens& tokens, DocId doc);
  // One field's dictionary, postings and norms run, from its postings.
  struct FinishedField {
    FieldId id;
    std::vector<uint8_t> dictionary;
    std::vector<std::vector<uint8_t>> postings;  // pieces, laid end to end
    std::optional<std::vector<uint8_t>> norms;
  };
  Result<FinishedField> finish_field(size_t field);
  struct TermStart;
  struct TermOrder;
  struct EncodedRange;
  static EncodedRange encode_range(const FieldPostings& fp, const TermOrder& grouped,
                                   uint32_t lo, uint32_t hi, const std::vector<uint8_t>* lengths,
                                   std::span<uint64_t> offsets,
                                   inverted::postings::PostingsFormat positions_format);
  Result<std::vector<uint8_t>> finish_inverted();
  void require_mark_slot() const;

  SegmentId segment_id_;
  mapping::Mapping mapping_;
  uint32_t doc_count_ = 0;
  inverted::postings::PostingsFormat positions_format_ =
      inverted::postings::PostingsFormat::SplitPositions;

  // Per field id: whether the field's lists record positions (text only),
  // and whether it keeps norms.
  std::vector<uint8_t> positions_;
  std::vector<uint8_t> has_norms_;
  std::vector<FieldId> norms_fields_;
  // Per field id: the encoded length of each document (norms fields only).
  std::vector<std::vector<uint8_t>> norms_;
  // Per field id: the field's postings, created when it first has tokens.
  std::vector<std::unique_ptr<FieldPostings>> postings_;
  std::unique_ptr<TermArena> arena_;

  columnar::ColumnarWriter columns_;
  store::DocStoreWriter docs_;
  // Per field id: documents that recorded the field's presence explicitly.
  std::vector<std::vector<DocId>> present_;
  // One store per geo field that received a value.
  std::map<FieldId, spatial::GeoPointStore> geo_points_;
  std::map<FieldId, spatial::GeoShapeStore> geo_shapes_;

  // Whether add_tokens gave the next document its tokens.
  bool tokens_added_ = false;

  std::vector<FieldId> nested_fields_;
  std::vector<uint16_t> owners_;

  // Scratch of add_document, kept for its capacity.
  struct Group {
    uint32_t term = 0;
    uint32_t count = 0;
    uint64_t start = 0;
  };
  std::vector<Group> groups_;
  std::vector<uint32_t> token_groups_;
  struct TokenKey;
  std::vector<TokenKey> token_keys_;
};

}  // namespace kest::segment
