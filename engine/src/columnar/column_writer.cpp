#include "columnar/column_writer.h"

// Column layout (all integers little-endian; D = document count, P = present
// documents, V = values, N = slots holding values):
//
//   field            u16   FieldId
//   type             u8    ColumnType code
//   D                u32   0 for Empty; a column with D = 0 ends here
//   presence               dense types: ceil(D / 8) bytes, bit d set = document
//                          d has no value (written as zeros: the writer makes
//                          dense columns only when every document has a value);
//                          sparse and multi-valued types: the presence set
//                          (presence.cpp), 4 + 68·ceil(D / 256) bytes
//   V                u32   multi-valued types
//   value offsets          multi-valued types: (P + 1) x u32, offset 0 is 0,
//                          offset r + 1 - offset r = values of present
//                          document r, the last equals V
//   numeric header   20    numeric types: u32 missing count (D - P), f64
//                          minimum, f64 maximum of the stored values (integers
//                          as the nearest f64, NaN skipped; +inf / -inf when
//                          nothing compares)
//   values                 8-byte values (one per slot, or one for the
//                          constant types); a bit-packed run (bitpack.h) after
//                          its u64 base and u8 width; value bits (bit i of the
//                          ceil(N / 8) bytes = slot i is true); or a keyword
//                          dictionary and its ordinals (keyword_dict.cpp)
//
// A slot is the document itself (dense), its rank among the present documents
// (sparse), or one of the run offset r .. offset r + 1 of present document r
// (multi-valued).

#include <algorithm>
#include <limits>

#include "columnar/bitpack.h"
#include "columnar/keyword_dict.h"
#include "columnar/presence.h"
#include "core/check.h"

namespace kest::columnar {

namespace {

// Short runs sort fastest by insertion; one document rarely has more values.
constexpr size_t kInsertionSortMax = 20;

// A stable sort that stays in bounds for any comparator, including IEEE
// less-than over NaN (which is not a strict weak order, so the standard
// algorithms would be undefined).
template <typename T, typename Less>
void stable_sort_run(std::span<T> run, Less less, std::vector<T>& scratch) {
  if (run.size() <= kInsertionSortMax) {
    for (size_t i = 1; i < run.size(); ++i) {
      T moving = std::move(run[i]);
      size_t j = i;
      for (; j > 0 && less(moving, run[j - 1]); --j) run[j] = std::move(run[j - 1]);
      run[j] = std::move(moving);
    }
    return;
  }
  const size_t mid = run.size() / 2;
  stable_sort_run(run.first(mid), less, scratch);
  stable_sort_run(run.subspan(mid), less, scratch);
  scratch.clear();
  size_t a = 0;
  size_t b = mid;
  while (a < mid && b < run.size()) {
    // Taking the right element only when strictly less keeps equal values in
    // their input order.
    if (less(run[b], run[a])) {
      scratch.push_back(std::move(run[b++]));
    } else {
      scratch.push_back(std::move(run[a++]));
    }
  }
  while (a < mid) scratch.push_back(std::move(run[a++]));
  while (b < run.size()) scratch.push_back(std::move(run[b++]));
  std::move(scratch.begin(), scratch.end(), run.begin());
}

// Sorts each run of equal documents, keeping values parallel to docs.
template <typename T>
void sort_document_runs(std::span<const DocId> docs, std::vector<T>& values) {
  std::vector<T> scratch;
  const auto less = [](const T& a, const T& b) { return a < b; };
  for (size_t i = 0; i < docs.size();) {
    size_t j = i + 1;
    while (j < docs.size() && docs[j] == docs[i]) ++j;
    if (j - i > 1) stable_sort_run(std::span<T>(values).subspan(i, j - i), less, scratch);
    i = j;
  }
}

uint32_t checked_u32(size_t n) {
  // The format's counts and offsets are u32; a segment holds far fewer
  // values than that long before the writer's memory budget flushes it.
  KEST_CHECK(n <= std::numeric_limits<uint32_t>::max());
  return static_cast<uint32_t>(n);
}

struct MinMax {
  double min = std::numeric_limits<double>::infinity();
  double max = -std::numeric_limits<double>::infinity();
  void add(double v) {
    if (v < min) min = v;
    if (v > max) max = v;
  }
};

}  // namespace

void ColumnWriter::add_at(DocId doc, ColumnValue value) {
  const ValueKind kind = value.kind();
  if (!kind_) kind_ = kind;
  KEST_CHECK_MSG(*kind_ == kind, "column of field " + std::to_string(field_.value) +
                                     " mixes value kinds");
  if (!docs_.empty()) {
    KEST_CHECK(doc >= docs_.back());
    if (docs_.back() == doc) multi_valued_ = true;
  }
  docs_.push_back(doc);
  switch (kind) {
    case ValueKind::I64: i64s_.push_back(value.i64_value()); break;
    case ValueKind::F64: f64s_.push_back(value.f64_value()); break;
    case ValueKind::Bool: bools_.push_back(value.bool_value() ? 1 : 0); break;
    case ValueKind::Keyword: keywords_.push_back(std::move(value).take_keyword()); break;
  }
}

void ColumnWriter::write_empty(FieldId field, ByteWriter& out) {
  out.u16_le(field.value);
  out.u8(column_type_code(ColumnType::Empty));
  out.u32_le(0);
}

void ColumnWriter::finish(uint32_t doc_count, ByteWriter& out) && {
  if (docs_.empty()) {
    write_empty(field_, out);
    return;
  }
  KEST_CHECK_MSG(docs_.back() < doc_count, "column of field " + std::to_string(field_.value) +
                                               " holds a document beyond the segment");
  checked_u32(docs_.size());
  if (multi_valued_) {
    finish_multi_valued(doc_count, out);
  } else {
    finish_single_valued(doc_count, out);
  }
  *this = ColumnWriter(field_);
}

void ColumnWriter::finish_multi_valued(uint32_t doc_count, ByteWriter& out) {
  switch (*kind_) {
    case ValueKind::I64: sort_document_runs(docs_, i64s_); break;
    case ValueKind::F64: sort_document_runs(docs_, f64s_); break;
    case ValueKind::Bool: sort_document_runs(docs_, bools_); break;
    case ValueKind::Keyword: sort_document_runs(docs_, keywords_); break;
  }

  // One entry per document; a keyword repeated within a document is kept
  // once, other repeated values are all kept.
  std::vector<DocId> present;
  std::vector<uint32_t> offsets{0};
  size_t kept = 0;
  for (size_t i = 0; i < docs_.size(); ++i) {
    const bool same_doc = i > 0 && docs_[i] == docs_[i - 1];
    if (!same_doc) {
      if (i > 0) offsets.push_back(checked_u32(kept));
      present.push_back(docs_[i]);
    }
    if (*kind_ == ValueKind::Keyword) {
      if (same_doc && keywords_[i] == keywords_[kept - 1]) continue;
      if (kept != i) keywords_[kept] = std::move(keywords_[i]);
    }
    ++kept;
  }
  offsets.push_back(checked_u32(kept));
  if (*kind_ == ValueKind::Keyword) keywords_.resize(kept);

  switch (*kind_) {
    case ValueKind::Keyword:
      write_keyword_column(ColumnType::MultiKeyword, doc_count, present, offsets, out);
      break;
    case ValueKind::Bool:
      write_bool_column(ColumnType::MultiBool, doc_count, present, offsets, out);
      break;
    case ValueKind::I64:
      write_header(ColumnType::MultiI64, doc_count, present, offsets, out);
      for (const int64_t v : i64s_) out.u64_le(static_cast<uint64_t>(v));
      break;
    case ValueKind::F64:
      write_header(ColumnType::MultiF64, doc_count, present, offsets, out);
      for (const double v : f64s_) out.f64_le(v);
      break;
  }
}

void ColumnWriter::finish_single_valued(uint32_t doc_count, ByteWriter& out) {
  const bool sparse = doc_count > docs_.size();
  // A dense column lists no present documents: with one value per document
  // below doc_count and as many values as documents, every document has one.
  const std::span<const DocId> present =
      sparse ? std::span<const DocId>(docs_) : std::span<const DocId>();
  switch (*kind_) {
    case ValueKind::Keyword:
      write_keyword_column(sparse ? ColumnType::SparseKeywordBlocked : ColumnType::KeywordBlocked,
                           doc_count, present, {}, out);
      break;
    case ValueKind::Bool:
      write_bool_column(sparse ? ColumnType::SparseBool : ColumnType::Bool, doc_count, present,
                        {}, out);
      break;
    case ValueKind::F64: finish_f64(doc_count, present, out); break;
    case ValueKind::I64: finish_i64(doc_count, present, out); break;
  }
}

void ColumnWriter::finish_f64(uint32_t doc_count, std::span<const DocId> present,
                              ByteWriter& out) const {
  const bool sparse = !present.empty();
  const double first = f64s_.front();
  // IEEE equality: 0.0 and -0.0 are one constant, a NaN equals nothing.
  const bool constant =
      std::all_of(f64s_.begin(), f64s_.end(), [first](double v) { return v == first; });
  if (constant) {
    write_header(sparse ? ColumnType::SparseConstantF64 : ColumnType::ConstantF64, doc_count,
                 present, {}, out);
    out.f64_le(first);
    return;
  }
  write_header(sparse ? ColumnType::SparseF64 : ColumnType::F64, doc_count, present, {}, out);
  for (const double v : f64s_) out.f64_le(v);
}

void ColumnWriter::finish_i64(uint32_t doc_count, std::span<const DocId> present,
                              ByteWriter& out) const {
  const bool sparse = !present.empty();
  const auto [lo_it, hi_it] = std::minmax_element(i64s_.begin(), i64s_.end());
  const int64_t lo = *lo_it;
  const int64_t hi = *hi_it;
  if (lo == hi) {
    write_header(sparse ? ColumnType::SparseConstantI64 : ColumnType::ConstantI64, doc_count,
                 present, {}, out);
    out.u64_le(static_cast<uint64_t>(lo));
    return;
  }
  // hi - lo always fits 64 unsigned bits; a width of 64 saves nothing.
  const uint8_t width = bit_width_of(static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo));
  const uint64_t n = i64s_.size();
  if (width <= kMaxPackedWidth && packed_byte_count(n, width) + kPackedRunHeaderBytes < 8 * n) {
    write_header(sparse ? ColumnType::SparseBitpackedI64 : ColumnType::BitpackedI64, doc_count,
                 present, {}, out);
    out.u64_le(static_cast<uint64_t>(lo));
    out.u8(width);
    pack_i64s(i64s_, lo, width, out);
    return;
  }
  write_header(sparse ? ColumnType::SparseI64 : ColumnType::I64, doc_count, present, {}, out);
  for (const int64_t v : i64s_) out.u64_le(static_cast<uint64_t>(v));
}

void ColumnWriter::write_header(ColumnType type, uint32_t doc_count,
                                std::span<const DocId> present, std::span<const uint32_t> offsets,
                                ByteWriter& out) const {
  out.u16_le(field_.value);
  out.u8(column_type_code(type));
  out.u32_le(doc_count);
  if (doc_count == 0) return;
  const uint32_t present_count =
      has_presence_set(type) ? checked_u32(present.size()) : doc_count;
  if (has_presence_set(type)) {
    presence::serialize_presence(doc_count, present, out);
  } else {
    out.data().resize(out.size() + (uint64_t{doc_count} + 7) / 8, 0);
  }
  if (is_multi_valued(type)) {
    KEST_CHECK(offsets.size() == present.size() + 1);
    out.u32_le(offsets.back());
    for (const uint32_t o : offsets) out.u32_le(o);
  }
  if (is_numeric(type)) {
    MinMax mm;
    if (value_kind_of(type) == ValueKind::I64) {
      for (const int64_t v : i64s_) mm.add(static_cast<double>(v));
    } else {
      for (const double v : f64s_) mm.add(v);  // NaN compares false both ways
    }
    out.u32_le(doc_count - present_count);
    out.f64_le(mm.min);
    out.f64_le(mm.max);
  }
}

void ColumnWriter::write_bool_column(ColumnType type, uint32_t doc_count,
                                     std::span<const DocId> present,
                                     std::span<const uint32_t> offsets, ByteWriter& out) const {
  write_header(type, doc_count, present, offsets, out);
  const size_t start = out.size();
  out.data().resize(start + (bools_.size() + 7) / 8, 0);
  uint8_t* bits = out.data().data() + start;
  for (size_t i = 0; i < bools_.size(); ++i) {
    if (bools_[i]) bits[i / 8] = static_cast<uint8_t>(bits[i / 8] | (1u << (i % 8)));
  }
}

void ColumnWriter::write_keyword_column(ColumnType type, uint32_t doc_count,
                                        std::span<const DocId> present,
                                        std::span<const uint32_t> offsets, ByteWriter& out) const {
  write_header(type, doc_count, present, offsets, out);
  write_keyword_values(keywords_, out);
}

}  // namespace kest::columnar
