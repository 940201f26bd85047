/*
 * Test helpers that turn (document, value) pairs into column bytes through ColumnWriter and decode
 * one document back through the reader's low-level accessors. The decoder picks its path from the
 * column type: a slot range for multi-valued columns, the presence rank for sparse ones, and the
 * absent bit for dense ones. It never goes through the scan or walk code, so it can serve as an
 * independent reference. The small constructors, value_less and PrintTo let tests build expected
 * values, order them the way a multi-valued column stores them, and print them in failure
 * messages.
 */
#pragma once

// Helpers shared by the columnar tests: writing one column from a list of
// (document, value) pairs, and reading every value of a document back through
// the reader's views.

#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "columnar/column_reader.h"
#include "columnar/column_value.h"
#include "columnar/column_writer.h"

namespace kest::columnar {

// Found by argument-dependent lookup in ColumnValue's namespace, so gtest prints values as kind
// and content in failure messages.
inline void PrintTo(const ColumnValue& v, std::ostream* os) {
  switch (v.kind()) {
    case ValueKind::I64: *os << "i64:" << v.i64_value(); break;
    case ValueKind::F64: *os << "f64:" << v.f64_value(); break;
    case ValueKind::Bool: *os << "bool:" << v.bool_value(); break;
    case ValueKind::Keyword: *os << "kw:\"" << v.keyword_text() << "\""; break;
  }
}

namespace testing {

using DocValues = std::vector<std::pair<DocId, ColumnValue>>;

// The result of ColumnValue::keyword is unwrapped with value(), so the text passed must be one the
// constructor accepts.
inline ColumnValue kw(std::string text) { return ColumnValue::keyword(std::move(text)).value(); }
inline ColumnValue i64(int64_t v) { return ColumnValue::i64(v); }
inline ColumnValue f64(double v) { return ColumnValue::f64(v); }
inline ColumnValue boolean(bool v) { return ColumnValue::boolean(v); }

// Two values of one kind in the order a multi-valued column stores them.
inline bool value_less(const ColumnValue& a, const ColumnValue& b) {
  // Only a's kind is checked, so both values must be of the same kind.
  switch (a.kind()) {
    case ValueKind::I64: return a.i64_value() < b.i64_value();
    case ValueKind::F64: return a.f64_value() < b.f64_value();
    case ValueKind::Bool: return a.bool_value() < b.bool_value();
    case ValueKind::Keyword: return a.keyword_text() < b.keyword_text();
  }
  return false;
}

// Pairs go to add_at in the order given, and finish receives doc_count, so documents after the
// last value still count toward the column's length.
inline std::vector<uint8_t> write_column(FieldId field, uint32_t doc_count,
                                         const DocValues& values) {
  ColumnWriter writer(field);
  for (const auto& [doc, value] : values) writer.add_at(doc, value);
  ByteWriter out;
  std::move(writer).finish(doc_count, out);
  return out.take();
}

// Every value of document d in slot order, read through the views only.
inline std::vector<ColumnValue> read_doc(const ColumnReader& r, DocId d) {
  std::vector<ColumnValue> out;
  const ColumnType t = r.kind();
  // Constant float encodings always read word 0 whatever the slot; a keyword slot whose ordinal
  // has no string, such as the none ordinal, yields nothing.
  const auto value_at = [&](uint64_t slot) -> std::optional<ColumnValue> {
    switch (value_kind_of(t).value()) {
      case ValueKind::I64: return i64(r.i64_at_slot(slot));
      case ValueKind::F64:
        return f64(t == ColumnType::SparseConstantF64 || t == ColumnType::ConstantF64
                       ? r.word_f64(0)
                       : r.word_f64(slot));
      case ValueKind::Bool: return boolean(r.value_bit(slot));
      case ValueKind::Keyword: {
        const std::optional<std::string_view> s = r.ordinal_to_string(r.ordinal(slot));
        if (!s) return std::nullopt;
        return kw(std::string(*s));
      }
    }
    return std::nullopt;
  };
  // The check for Empty columns and documents past the end runs before value_at is ever called, so
  // no accessor is asked about them.
  if (t == ColumnType::Empty || d >= r.num_docs()) return out;
  if (is_multi_valued(t)) {
    // A multi-valued document's values fill the half-open slot range it owns, and an empty range
    // gives no values.
    const SlotRange slots = r.doc_slots(d);
    for (uint32_t s = slots.begin; s < slots.end; ++s) {
      if (auto v = value_at(s)) out.push_back(*v);
    }
    return out;
  }
  if (is_sparse(t)) {
    // In a sparse column the document's rank in the presence set is its slot; a document that is
    // not present has no rank and so no value.
    if (auto rank = r.presence().rank(d)) {
      if (auto v = value_at(*rank)) out.push_back(*v);
    }
    return out;
  }
  // Dense columns check the absent bit before reading anything.
  if (r.absent_bit(d)) return out;
  if (t == ColumnType::BitpackedI64 || t == ColumnType::ConstantI64) {
    // Packed and constant integers are decoded per document rather than per slot, and the result
    // is dereferenced without a check.
    out.push_back(i64(*r.i64_value_dense_encoded(d)));
  } else if (auto v = value_at(d)) {
    out.push_back(*v);
  }
  return out;
}

}  // namespace testing
}  // namespace kest::columnar
