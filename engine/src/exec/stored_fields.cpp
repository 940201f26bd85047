/*
 * Reads a hit's output back from its segment: column values turned into JSON arrays, "_id" texts,
 * and the stored source. reader::field_values picks a read per column kind, and multi-valued kinds
 * go through multi_values. FieldReaderCache keeps opened column readers for a result set, keyed by
 * segment and field, plus one "_id" column per segment, so a page of hits opens each column once.
 * Reader::retrieve_fields_cached maps each requested name to the segment's field id and reads it
 * through that cache. check_output_fields runs before any search and refuses names that would read
 * as {} for every hit.
 */
#include "exec/stored_fields.h"

#include <cmath>

#include "core/check.h"
#include "core/json.h"
#include "mapping/field_kind_traits.h"
#include "mapping/mapping.h"
#include "segment/segment_reader.h"
#include "segment/stored_source.h"

namespace kest::exec {

namespace {

using columnar::ColumnType;

// JSON numbers cannot hold NaN or infinity, so these become null rather than a value no JSON
// parser would accept.
json::Value number(double v) { return std::isfinite(v) ? json::Value(v) : json::Value(nullptr); }

json::Array one(json::Value v) {
  json::Array out;
  out.push_back(std::move(v));
  return out;
}

std::optional<json::Array> keyword(const columnar::ColumnReader& column,
                                   std::optional<uint32_t> ordinal) {
  if (!ordinal) return std::nullopt;
  const std::optional<std::string_view> text = column.ordinal_to_string(*ordinal);
  if (!text) return std::nullopt;
  return one(json::Value(json::String(*text)));
}

// One element per slot of the document's range, in slot order. For a keyword column, a single
// ordinal without text drops the whole array, not only that element.
std::optional<json::Array> multi_values(const columnar::ColumnReader& column, DocId doc) {
  const columnar::SlotRange slots = column.doc_slots(doc);
  if (slots.empty()) return std::nullopt;
  json::Array out;
  out.reserve(slots.size());
  for (uint32_t s = slots.begin; s < slots.end; ++s) {
    switch (column.kind()) {
      case ColumnType::MultiI64: out.push_back(json::Value(column.word_i64(s))); break;
      case ColumnType::MultiF64: out.push_back(number(column.word_f64(s))); break;
      case ColumnType::MultiBool: out.push_back(json::Value(column.value_bit(s))); break;
      // Of the multi kinds field_values sends here, only MultiKeyword reaches this branch; its
      // slots hold ordinals into the keyword dictionary.
      default: {
        const std::optional<std::string_view> text =
            column.ordinal_to_string(column.ordinal(s));
        if (!text) return std::nullopt;
        out.push_back(json::Value(json::String(*text)));
      }
    }
  }
  return out;
}

}  // namespace

namespace reader {

std::optional<json::Array> field_values(const columnar::ColumnReader& column, DocId doc) {
  // Each kind has its own test for absence: an absent ordinal, an absent bit, a bool byte past 1,
  // or an empty optional from the non-plain readers.
  switch (column.kind()) {
    case ColumnType::Empty: return std::nullopt;
    case ColumnType::Keyword:
    case ColumnType::KeywordBlocked:
    case ColumnType::SparseKeywordBlocked: return keyword(column, column.keyword_ordinal(doc));
    case ColumnType::I64:
      // Dense plain columns hold a word for every document below num_docs; the bound is checked
      // first, so a doc past the column reads as no value rather than as a stray word.
      if (doc >= column.num_docs() || column.absent_bit(doc)) return std::nullopt;
      return one(json::Value(column.word_i64(doc)));
    case ColumnType::F64:
      if (doc >= column.num_docs() || column.absent_bit(doc)) return std::nullopt;
      return one(number(column.word_f64(doc)));
    case ColumnType::Bool:
    case ColumnType::SparseBool: {
      const uint8_t b = column.bool_value(doc);
      // 0 and 1 are false and true; any larger byte marks a document without a value.
      if (b > 1) return std::nullopt;
      return one(json::Value(b == 1));
    }
    case ColumnType::ConstantI64:
    case ColumnType::BitpackedI64:
    case ColumnType::SparseI64:
    case ColumnType::SparseConstantI64:
    case ColumnType::SparseBitpackedI64: {
      const std::optional<int64_t> v = column.i64_value_non_plain(doc);
      if (!v) return std::nullopt;
      return one(json::Value(*v));
    }
    case ColumnType::ConstantF64:
    case ColumnType::SparseF64:
    case ColumnType::SparseConstantF64: {
      const std::optional<double> v = column.f64_value_non_plain(doc);
      if (!v) return std::nullopt;
      return one(number(*v));
    }
    case ColumnType::MultiI64:
    case ColumnType::MultiF64:
    case ColumnType::MultiKeyword:
    case ColumnType::MultiBool: return multi_values(column, doc);
  }
  return std::nullopt;
}

}  // namespace reader

Result<std::optional<json::Array>> FieldReaderCache::with_column(
    const search::StoreSegment& segment, FieldId field, DocId doc) {
  using Out = std::optional<json::Array>;
  // A second caller while one is inside would share columns_ during an insert, so re-entry fails
  // the check instead.
  KEST_CHECK_MSG(!busy_, "a result set's field cache is used by one caller at a time");
  busy_ = true;
  // The destructor clears busy_ on every way out, including the early returns hidden in
  // KEST_ASSIGN_OR_RETURN and KEST_TRY.
  struct Release {
    bool& flag;
    ~Release() { flag = false; }
  } release{busy_};
  const auto key = std::pair(segment.id, field);
  auto it = columns_.find(key);
  if (it == columns_.end()) {
    // A page of hits reads a few documents: only their bytes are read in.
    KEST_ASSIGN_OR_RETURN(std::optional<columnar::ColumnReader> opened,
                          segment.reader->lookup_column(field));
    // A segment without the column gets no entry, so every later call for that field looks it up
    // again.
    if (!opened) return Out();
    it = columns_.emplace(key, std::move(*opened)).first;
  }
  // The document's blocks are verified before the read, so a damaged block surfaces as
  // IndexCorrupted rather than as a missing value.
  KEST_TRY(segment.reader->check_doc(it->second, doc));
  return reader::field_values(it->second, doc);
}

Result<const FieldReaderCache::IdColumn*> FieldReaderCache::id_column(
    const search::StoreSegment& segment) {
  // A linear scan, since a page of hits spans few segments.
  for (const IdColumn& c : id_columns_) {
    if (c.segment == segment.id) return &c;
  }
  const segment::FieldMeta* meta = segment.reader->find_field(mapping::kIdField);
  // A segment without an "_id" field gets an entry with no column, so its later reads skip the
  // lookup.
  if (meta == nullptr) return &id_columns_.emplace_back(IdColumn{segment.id, std::nullopt});
  // A page of hits reads a few ids: only their bytes are read in.
  KEST_ASSIGN_OR_RETURN(std::optional<columnar::ColumnReader> opened,
                        segment.reader->lookup_column(meta->id));
  // A failed lookup has already returned above without adding an entry, so the next call tries to
  // open the column again.
  return &id_columns_.emplace_back(IdColumn{segment.id, std::move(opened)});
}

Result<std::optional<std::string_view>> FieldReaderCache::id(const search::StoreSegment& segment,
                                                             DocId doc) {
  using Out = std::optional<std::string_view>;
  KEST_ASSIGN_OR_RETURN(const IdColumn* entry, id_column(segment));
  if (!entry->column) return Out();
  const columnar::ColumnReader& column = *entry->column;
  switch (column.kind()) {
    case ColumnType::Keyword:
    case ColumnType::KeywordBlocked: {
      // Every document of a dense column has a value: the absent bits,
      // whose blocks would cost a read per hit, are not consulted.
      KEST_TRY(segment.reader->check_dense_ordinal(column, doc));
      const std::optional<uint32_t> ordinal = column.dense_ordinal(doc);
      if (!ordinal) return Out();
      return column.ordinal_to_string(*ordinal);
    }
    case ColumnType::SparseKeywordBlocked: {
      KEST_TRY(segment.reader->check_doc(column, doc));
      const std::optional<uint32_t> ordinal = column.keyword_ordinal(doc);
      if (!ordinal) return Out();
      return column.ordinal_to_string(*ordinal);
    }
    // Only the first slot's text is the id; any further values are ignored.
    case ColumnType::MultiKeyword: {
      KEST_TRY(segment.reader->check_doc(column, doc));
      const columnar::SlotRange slots = column.doc_slots(doc);
      if (slots.empty()) return Out();
      return column.ordinal_to_string(column.ordinal(slots.begin));
    }
    // Columns of other kinds hold no keyword texts, so they give no id.
    default: return Out();
  }
}

std::vector<Result<std::optional<std::string>>> FieldReaderCache::ids(
    const search::StoreSegment& segment, std::span<const DocId> docs) {
  using Out = std::optional<std::string>;
  std::vector<Result<Out>> out;
  out.reserve(docs.size());
  // If the column cannot be opened, that one error is copied into every document's entry.
  const Result<const IdColumn*> entry = id_column(segment);
  if (!entry) {
    out.assign(docs.size(), Result<Out>(entry.error()));
    return out;
  }
  if (!(*entry)->column) {
    out.assign(docs.size(), Result<Out>(Out()));
    return out;
  }
  // Only a KeywordBlocked column takes the batch read. Keyword and the sparse or multi kinds fall
  // through to id() once per document, which copies each view into its own string.
  if ((*entry)->column->kind() == ColumnType::KeywordBlocked) {
    return segment.reader->dense_keywords(*(*entry)->column, docs);
  }
  for (const DocId doc : docs) {
    Result<std::optional<std::string_view>> text = id(segment, doc);
    if (!text) {
      out.push_back(std::move(text).error());
    } else if (*text) {
      out.push_back(Out(std::string(**text)));
    } else {
      out.push_back(Out());
    }
  }
  return out;
}

Result<void> check_output_fields(const search::SegmentStore& store,
                                 std::span<const std::string> names) {
  const mapping::Mapping* mapping = store.mapping();
  if (mapping == nullptr) return ok();
  const mapping::NestedTable& nested = mapping->nested_table();
  for (const std::string& name : names) {
    // A hit is a root document and holds none of the values of its nested
    // documents: the field would read as {} for every hit, as a sort on it
    // would leave every hit without a key.
    const mapping::FieldMapping* enclosing = nullptr;
    // Every nested field whose prefix starts the name is a candidate. When several match, as with
    // a nested field inside another, the one with the longer name is reported, which is the
    // innermost one.
    for (size_t i = 0; i < nested.prefixes.size(); ++i) {
      if (!name.starts_with(nested.prefixes[i])) continue;
      const mapping::FieldMapping& candidate = mapping->field(nested.nested_fields[i]);
      if (enclosing == nullptr || candidate.name.size() > enclosing->name.size()) {
        enclosing = &candidate;
      }
    }
    if (enclosing != nullptr) {
      return KestError::invalid_query(
          "fields[" + json::quoted_text(name) + "]: the field lies inside the nested field '" +
          json::quoted_text(enclosing->name) +
          "', whose values belong to its nested documents, not to the hits; read them from "
          "the hit's source or from inner_hits");
    }
    // A name the mapping does not hold may still be a dynamic field of some segment, so it passes
    // here.
    const mapping::FieldMapping* m = mapping->find(name);
    if (m == nullptr) continue;
    constexpr std::string_view kSource = "read it from the hit's source";
    // Kinds without a column (per the header: text, vectors, geo, nested) are refused. The keyword
    // sub-field, if the mapping has one, is offered as the name to ask for instead.
    if (!mapping::field_kind_traits(m->field_type.kind).has_column) {
      std::string message = "fields[" + json::quoted_text(name) + "]: a " +
                            std::string(m->field_type.mapping_name()) +
                            " field keeps no value per document; ";
      if (const mapping::FieldMapping* sub = mapping->keyword_sub_field(name)) {
        message += "ask for '" + json::quoted_text(sub->name) + "' instead, or ";
      }
      message += kSource;
      return KestError::invalid_query(std::move(message));
    }
    // A kind that does have a column can still turn doc values off in its mapping, which leaves
    // fields nothing to read.
    if (!m->doc_values) {
      return KestError::invalid_query("fields[" + json::quoted_text(name) +
                                      "]: the field keeps no doc values (\"doc_values\": false "
                                      "in its mapping), which fields reads; " +
                                      std::string(kSource));
    }
  }
  return ok();
}

Result<std::optional<json::Value>> Reader::get_source(SegmentId segment, DocId doc) const {
  const search::StoreSegment* s = store_.find_segment(segment);
  // A segment missing from the store gives no source rather than an error.
  if (s == nullptr) return std::optional<json::Value>();
  return segment::stored_source(*s->reader, doc);
}

Result<json::Object> Reader::retrieve_fields_cached(FieldReaderCache& cache, SegmentId segment,
                                                    DocId doc,
                                                    std::span<const std::string> names) const {
  json::Object out;
  const search::StoreSegment* s = store_.find_segment(segment);
  // A segment missing from the store gives an empty object, as if it held none of the names.
  if (s == nullptr) return out;
  for (const std::string& name : names) {
    const segment::FieldMeta* meta = s->reader->find_field(name);
    // Names are looked up per segment, so a dynamic field absent from this segment is simply left
    // out.
    if (meta == nullptr) continue;
    KEST_ASSIGN_OR_RETURN(std::optional<json::Array> values,
                          cache.with_column(*s, meta->id, doc));
    // A field with no value for this document gets no key, rather than an empty array.
    if (!values) continue;
    out.insert_or_assign(name, std::move(*values));
  }
  return out;
}

}  // namespace kest::exec
