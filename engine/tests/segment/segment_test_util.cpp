/*
 * Test helpers for segment tests build mappings and token lists, render one document's column
 * values as tagged strings, collect a term's postings into comparable entries, and drive every
 * reader accessor of an opened segment so that decoding errors surface. The helpers only call
 * SegmentReader, ColumnReader and cursor methods, and keep no state between calls. read_everything
 * builds on read_term_lists and column_values. It returns the first error that any accessor
 * reports and throws the values it reads away.
 */
#include "segment_test_util.h"

#include <cstdio>

#include "columnar/column_type.h"
#include "inverted/postings_cursor.h"

namespace kest::segment::testing {

mapping::Mapping make_mapping(std::vector<mapping::FieldMapping> fields) {
  mapping::MappingBuilder b;
  b.fields = std::move(fields);
  // The builder is moved into build, so it must not be used afterwards.
  return std::move(b).build();
}

// Each text gets the next position counting from 0, and every offset is zero: {"a", "b"} gives
// tokens at positions 0 and 1.
std::vector<analysis::Token> tokens(std::initializer_list<const char*> texts) {
  std::vector<analysis::Token> out;
  uint32_t position = 0;
  for (const char* t : texts) out.push_back(analysis::Token{t, 0, 0, position++});
  return out;
}

// Positions are taken as given, so gaps and repeated positions stay in the list; offsets are zero.
std::vector<analysis::Token> tokens_at(std::vector<std::pair<std::string, uint32_t>> items) {
  std::vector<analysis::Token> out;
  for (auto& [text, position] : items) out.push_back(analysis::Token{text, 0, 0, position});
  return out;
}

namespace {

std::string number(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "f:%.17g", v);
  return buf;
}

// An ordinal the dictionary cannot resolve renders as a marker instead of failing, so damaged
// columns can still be compared.
std::string keyword(const columnar::ColumnReader& c, uint32_t ordinal) {
  const std::optional<std::string_view> term = c.ordinal_to_string(ordinal);
  return term ? "k:" + std::string(*term) : "k:<damaged>";
}

}  // namespace

std::vector<std::string> column_values(const columnar::ColumnReader& c, DocId doc) {
  using columnar::ColumnType;
  std::vector<std::string> out;
  // A document past the column's end yields no values, the same result as a document that has
  // none.
  if (doc >= c.num_docs()) return out;
  const ColumnType type = c.kind();
  if (columnar::is_multi_valued(type)) {
    // For multi-valued columns, each slot in the document's range is rendered in stored order. Any
    // multi type other than integers, floats and keywords is read as bits.
    const columnar::SlotRange slots = c.doc_slots(doc);
    for (uint32_t s = slots.begin; s < slots.end; ++s) {
      switch (type) {
        case ColumnType::MultiI64:
          out.push_back("i:" + std::to_string(c.i64_at_slot(s)));
          break;
        case ColumnType::MultiF64:
          out.push_back(number(c.word_f64(s)));
          break;
        case ColumnType::MultiKeyword:
          out.push_back(keyword(c, c.ordinal(s)));
          break;
        default:
          out.push_back(std::string("b:") + (c.value_bit(s) ? "1" : "0"));
          break;
      }
    }
    return out;
  }
  switch (type) {
    case ColumnType::Empty:
      break;
    case ColumnType::I64:
      // A set absent bit means the document has no value, so its word is not rendered.
      if (!c.absent_bit(doc)) out.push_back("i:" + std::to_string(c.word_i64(doc)));
      break;
    case ColumnType::F64:
      if (!c.absent_bit(doc)) out.push_back(number(c.word_f64(doc)));
      break;
    case ColumnType::Bool:
    case ColumnType::SparseBool: {
      // Only 0 and 1 are rendered; a result of 2 adds nothing.
      const uint8_t b = c.bool_value(doc);
      if (b != 2) out.push_back(std::string("b:") + (b ? "1" : "0"));
      break;
    }
    case ColumnType::Keyword:
    case ColumnType::KeywordBlocked:
    case ColumnType::SparseKeywordBlocked:
      if (const std::optional<uint32_t> o = c.keyword_ordinal(doc)) {
        out.push_back(keyword(c, *o));
      }
      break;
    case ColumnType::ConstantF64:
    case ColumnType::SparseF64:
    case ColumnType::SparseConstantF64:
      // These float encodings return an empty optional when the document has no value.
      if (const std::optional<double> v = c.f64_value_non_plain(doc)) out.push_back(number(*v));
      break;
    default:
      // Every remaining single-valued type goes through the integer path.
      if (const std::optional<int64_t> v = c.i64_value_non_plain(doc)) {
        out.push_back("i:" + std::to_string(*v));
      }
      break;
  }
  return out;
}

Result<std::vector<PostingEntry>> read_postings(const SegmentReader& reader, FieldId field,
                                                std::string_view term) {
  std::vector<PostingEntry> out;
  KEST_ASSIGN_OR_RETURN(std::optional<PostingsCursor> cursor, reader.postings(field, term));
  // A term the field does not have gives an empty list, not an error.
  if (!cursor) return out;
  std::vector<uint32_t> positions;
  for (;;) {
    // next_with_positions refills the same vector on each step, and the entry takes a copy of it.
    KEST_ASSIGN_OR_RETURN(bool more, cursor->next_with_positions(positions));
    if (!more) break;
    out.push_back(PostingEntry{cursor->doc(), cursor->freq(), positions});
  }
  return out;
}

namespace {

// Walks every term of a field's dictionary and looks each one up again by its bytes. It then
// drains the term's postings with the sequential cursor and decodes the same raw list a second
// time with the block cursor. A walked term that cannot be found again, or a list the second
// cursor flags as damaged, becomes a corruption error.
Result<void> read_term_lists(const SegmentReader& reader, const FieldIndex& index) {
  inverted::term_dict::TermWalk walk = index.term_dict.walk();
  std::vector<uint32_t> positions;
  for (;;) {
    KEST_ASSIGN_OR_RETURN(bool more, walk.next());
    if (!more) break;
    const std::vector<uint8_t> term(walk.term().begin(), walk.term().end());
    KEST_ASSIGN_OR_RETURN(std::optional<TermState> state, reader.term_state(index.field, term));
    if (!state) return KestError::corrupted("test: a walked term is not found");
    KEST_ASSIGN_OR_RETURN(std::optional<PostingsCursor> cursor, reader.postings(index.field, term));
    for (;;) {
      // Draining the whole list makes the cursor decode every document and position.
      KEST_ASSIGN_OR_RETURN(bool next, cursor->next_with_positions(positions));
      if (!next) break;
    }
    KEST_ASSIGN_OR_RETURN(const std::optional<std::span<const uint8_t>> list,
                          reader.postings_bytes(*state));
    if (!list) return KestError::corrupted("test: no postings bytes for a found term");
    // Again with the queries' cursor, positions included.
    auto entries = inverted::postings::PostingCursor::open(*list);
    DocId doc = 0;
    uint32_t tf = 0;
    while (entries.read(doc, tf)) KEST_TRY(entries.positions(tf).read_into(positions));
    if (entries.corrupted()) return KestError::corrupted("test: postings list damaged");
  }
  return ok();
}

}  // namespace

// Reads, in order, each indexed field's terms and norms, each field's column values and presence
// data, every stored document and the nested blocks.
Result<void> read_everything(const SegmentReader& reader) {
  KEST_ASSIGN_OR_RETURN(const std::vector<FieldId> indexed, reader.indexed_field_ids());
  for (FieldId field : indexed) {
    KEST_ASSIGN_OR_RETURN(const std::optional<FieldIndex> index, reader.field_index(field));
    // A field listed as indexed must have an index; otherwise the segment is reported as
    // corrupted.
    if (!index) return KestError::corrupted("test: listed field has no index");
    KEST_TRY(read_term_lists(reader, *index));
    if (index->norms) {
      // norm returns a plain value, so each one is read and dropped.
      for (DocId d = 0; d < reader.doc_count(); ++d) (void)index->norms->norm(d);
    }
  }
  for (const FieldMeta& f : reader.fields()) {
    KEST_ASSIGN_OR_RETURN(std::optional<columnar::ColumnReader> column, reader.column(f.id));
    if (column) {
      for (DocId d = 0; d < column->num_docs(); ++d) column_values(*column, d);
    }
    KEST_ASSIGN_OR_RETURN(std::optional<columnar::PresenceSet> set, reader.presence_view(f.id));
    if (set) set->for_each_present([](DocId, uint32_t) {});
    // The count itself is dropped; only a failure is returned.
    KEST_TRY(reader.present_count(f.id, PresenceSource::Detect));
  }
  KEST_ASSIGN_OR_RETURN(store::DocStoreReader docs, reader.doc_store());
  for (DocId d = 0; d < docs.doc_count(); ++d) KEST_TRY(docs.get(d));
  if (const auto& nested = reader.nested_paths()) {
    for (DocId d = 0; d < reader.doc_count(); ++d) {
      // Documents outside any nested block are skipped; for the rest, the block's offsets are
      // decoded.
      if (const std::optional<DocRange> block = nested->block_of(d)) {
        nested->block_offsets(*block);
      }
    }
  }
  return ok();
}

}  // namespace kest::segment::testing
