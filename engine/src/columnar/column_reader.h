#pragma once

// The reader of one column (the layout is described in column_writer.cpp).
// What every reader checks of a column before it reads one, a query's and
// the merge's alike:
//   - opening: every region the header and counts promise against the
//     bytes, the presence set and value offsets against themselves, so that
//     the per-document accessors, which run inside other subsystems' loops
//     and have no error result, never read outside the column;
//   - check_column(): the column against its segment and its field's
//     mapping: it spans the segment's documents, holds the kind of values
//     the field's type writes, and its stored minimum and maximum lie in the
//     field's range;
//   - a column opened whole: its keyword ordinals against the dictionary's
//     term count, one pass over them (a count of a term must not come up
//     short without a word), and the blocked dictionary's term lengths,
//     block offsets and bytes (KeywordDict::check_blocked(): no byte that
//     UTF-8 never holds), since walks turn ordinals into terms through
//     accessors that would read a damaged term as no value;
//   - a column opened for lookups: each document's ordinals and the term
//     they name, decoded and checked as UTF-8, when check_doc() makes the
//     document readable.
// What only the merge, the full verifier, checks: every value against its
// field's range (reads trust the stored minimum and maximum), and every
// term as UTF-8 when it decodes the dictionary (KeywordDict::terms()).

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include "columnar/bitpack.h"
#include "columnar/column_type.h"
#include "columnar/keyword_dict.h"
#include "columnar/le_array.h"
#include "columnar/presence.h"
#include "core/bytes.h"
#include "core/check.h"
#include "core/ids.h"
#include "core/result.h"

namespace kest::columnar {

struct NumericStats {
  uint32_t missing = 0;  // documents without a value
  double min = 0;        // +inf when no value compared (all NaN)
  double max = 0;        // -inf likewise
};

struct BitpackedHeader {
  uint64_t base = 0;
  uint8_t width = 0;
  size_t packed_start = 0;  // position of the packed bits within the column bytes
};

// Value slots [begin, end) of one present document of a multi-valued column.
struct SlotRange {
  uint32_t begin = 0;
  uint32_t end = 0;
  uint32_t size() const noexcept { return end - begin; }
  bool empty() const noexcept { return begin == end; }
};

namespace reader {

// Ends the call with the internal failure "multi-valued column read through a
// single-valued accessor". Callers choose accessors by ColumnType, so reaching
// it is a bug, never a property of the data.
[[noreturn]] void multi_misread();

}  // namespace reader

// Makes bytes [offset, offset + length) of a view readable before a reader
// looks at them: a segment reads and verifies them on first touch. Offsets
// count from the start of the view the reader was given.
using RangeCheck = std::function<Result<void>(uint64_t offset, uint64_t length)>;

class ColumnReader {
 public:
  // The empty reader: field 0, type Empty, no documents.
  ColumnReader() = default;

  // Opens a column from its bytes (later bytes are ignored). Fewer than 7
  // bytes give the empty reader; type Empty or a document count of 0 give an
  // empty reader that keeps its field and type. IndexCorrupted: "unknown
  // columnar type tag {}: file corruption"; "column {} truncated: need {}
  // bytes, got {}" for a region beyond the bytes; a bit width the writer
  // never produces (0, or above 63); a damaged presence set; value offsets
  // that do not start at 0, fall, or end anywhere but the value count; a
  // blocked dictionary whose term count cannot fit its bytes; a plain keyword
  // list term that is not UTF-8 ("keyword dictionary of column {} holds a
  // term that is not valid UTF-8"); an ordinal outside the dictionary
  // (check_ordinals()).
  static Result<ColumnReader> open(std::span<const uint8_t> bytes);
  // The same reader over bytes that are not all readable yet: `check` is
  // asked first for every range opening reads (the header, a presence set,
  // value offsets, the headers of values and dictionaries), nothing else.
  // Its errors pass up. Accessors may then be used only for documents that
  // check_doc() answered for.
  static Result<ColumnReader> open_checked(std::span<const uint8_t> bytes,
                                           const RangeCheck& check);

  // Asks `check` for every byte that the per-document accessors (values,
  // ordinals and their keyword terms, absent bits) read for document d,
  // with offsets from the start of the column's bytes; its errors pass up,
  // and an ordinal of d outside the dictionary is IndexCorrupted as
  // check_ordinals() tells it. Nothing for a document beyond num_docs().
  Result<void> check_doc(DocId d, const RangeCheck& check) const;
  // The same for what dense_ordinal(d) and the term of its ordinal read:
  // the ordinal and its dictionary block, no absent bit.
  Result<void> check_dense_ordinal(DocId d, const RangeCheck& check) const;

  FieldId field() const noexcept { return field_; }
  ColumnType kind() const noexcept { return type_; }
  // Documents the column covers (0 for an empty reader).
  uint32_t num_docs() const noexcept { return doc_count_; }
  // Present documents of a sparse or multi-valued column; 0 for dense types.
  uint32_t num_present() const noexcept { return presence_.present_count(); }
  // Values of a multi-valued column; 0 otherwise.
  uint32_t num_values() const noexcept { return value_count_; }
  std::span<const uint8_t> bytes() const noexcept { return bytes_; }
  // Where the dense absent bitmap starts (7), or 0 without one.
  size_t absent_offset() const noexcept {
    return absent_ ? static_cast<size_t>(absent_ - bytes_.data()) : 0;
  }
  // Where the values begin: a constant, a bit-packed run's base, value bits,
  // a keyword dictionary or the value array.
  size_t values_offset() const noexcept { return value_start_; }
  // The numeric header of numeric types.
  const std::optional<NumericStats>& stats() const noexcept { return stats_; }

  // ---- Views. Indexes must be in range: the checked accessors end the call
  // as a broken invariant otherwise; the arrays check only in debug builds.

  // Dense types: whether document d has its absent bit set (d < num_docs()).
  bool absent_bit(DocId d) const {
    KEST_CHECK(d < doc_count_ && absent_ != nullptr);
    return (absent_[d / 8] >> (d % 8)) & 1u;
  }
  // Dense types: the absent bitmap, ceil(num_docs / 8) bytes.
  std::span<const uint8_t> absent_bitmap() const noexcept {
    return absent_ ? std::span<const uint8_t>(absent_, (size_t{doc_count_} + 7) / 8)
                   : std::span<const uint8_t>();
  }
  // Sparse and multi-valued types (empty otherwise): the checked presence set
  // with rank lookups and walks, and its parts as arrays.
  const PresenceSet& presence() const noexcept { return presence_; }
  U32Array rank_bases() const noexcept { return presence_.rank_bases(); }
  // 64 bytes per block of 256 documents: bitmap, then prefix counts.
  std::span<const uint8_t> presence_blocks() const noexcept { return presence_.blocks(); }

  // Multi-valued types: num_present() + 1 offsets rising from 0 to
  // num_values() (checked when the column was opened).
  U32Array value_offsets() const noexcept { return value_offsets_; }
  SlotRange slots_of_rank(uint32_t r) const {
    KEST_CHECK(r < value_offsets_.size() - (value_offsets_.empty() ? 0 : 1));
    return {value_offsets_[r], value_offsets_[r + 1]};
  }
  // Multi-valued types: the slots of document d, empty when it has no value.
  SlotRange doc_slots(DocId d) const {
    if (!is_multi_valued(type_)) return {};
    const std::optional<uint32_t> r = presence_.rank(d);
    return r ? slots_of_rank(*r) : SlotRange{};
  }

  // The 8-byte values (i64 or f64 bits by type): num_docs (I64, F64), 1 (the
  // constant types), num_present (SparseI64, SparseF64), num_values
  // (MultiI64, MultiF64), none otherwise.
  U64Array fixed_values() const noexcept { return fixed_values_; }
  int64_t word_i64(size_t slot) const {
    KEST_CHECK(slot < fixed_values_.size());
    return static_cast<int64_t>(fixed_values_[slot]);
  }
  double word_f64(size_t slot) const {
    KEST_CHECK(slot < fixed_values_.size());
    return std::bit_cast<double>(fixed_values_[slot]);
  }

  // Keyword types: one ordinal per slot; kNoOrdinal means no keyword. An
  // ordinal at or beyond dict().term_count() is damage: open() refuses it,
  // and check_doc() for the document that holds it; the accessors here,
  // which have no error path, read it as no keyword. The types the writer
  // writes never hold kNoOrdinal (a slot is a value: a document without one
  // has no slot, or its absent bit), so there it is damage too: read as no
  // keyword, a document would lose its value unseen (a count short, a merge
  // dropping it for good). Only the plain list, which is read and never
  // written, keeps it as no keyword (none_allowed()).
  U32Array ordinals() const noexcept { return ordinals_; }
  bool none_allowed() const noexcept;
  uint32_t ordinal(size_t slot) const {
    KEST_CHECK(slot < ordinals_.size());
    return ordinals_[slot];
  }
  // IndexCorrupted "column {} holds an ordinal outside its keyword dictionary"
  // (ordinal_outside()) when some ordinal is not below the term count, nor
  // kNoOrdinal where none_allowed().
  Result<void> check_ordinals() const;
  KestError ordinal_outside() const;

  // Bool types: bit `slot` of the value bits (num_docs, num_present or
  // num_values of them).
  size_t bit_count() const noexcept { return bit_count_; }
  bool value_bit(size_t slot) const {
    KEST_CHECK(slot < bit_count_);
    return (bits_[slot / 8] >> (slot % 8)) & 1u;
  }

  KeywordDict& dict() noexcept { return dict_; }
  const KeywordDict& dict() const noexcept { return dict_; }

  // ---- Per-document accessors of single-valued columns. On a multi-valued
  // column each ends the call through reader::multi_misread().

  // The value of d as f64 for numeric and bool types; none when absent and
  // for Empty and keyword types.
  std::optional<double> numeric_value_encoded(DocId d) const;
  // Constant, bit-packed and sparse integer types.
  std::optional<int64_t> i64_value_non_plain(DocId d) const {
    if (has_presence_set(type_)) return i64_value_sparse(d);
    return i64_value_dense_encoded(d);
  }
  // ConstantF64 and sparse float types.
  std::optional<double> f64_value_non_plain(DocId d) const {
    if (has_presence_set(type_)) return f64_value_sparse(d);
    return f64_value_dense_encoded(d);
  }
  // ConstantI64 and BitpackedI64; none for other types (plain I64 is read
  // through the value words).
  std::optional<int64_t> i64_value_dense_encoded(DocId d) const {
    if (type_ == ColumnType::BitpackedI64) {
      if (!dense_has_value(d)) return std::nullopt;
      return read_packed(packed_, packed_avail_, d, packed_base_, packed_width_);
    }
    if (type_ == ColumnType::ConstantI64) {
      if (!dense_has_value(d)) return std::nullopt;
      return word_i64(0);
    }
    return std::nullopt;
  }
  // ConstantF64 only; none for other types.
  std::optional<double> f64_value_dense_encoded(DocId d) const {
    if (type_ != ColumnType::ConstantF64 || !dense_has_value(d)) return std::nullopt;
    return word_f64(0);
  }
  // SparseI64, SparseConstantI64, SparseBitpackedI64; none for other types.
  std::optional<int64_t> i64_value_sparse(DocId d) const {
    if (is_multi_valued(type_)) reader::multi_misread();
    if (type_ != ColumnType::SparseI64 && type_ != ColumnType::SparseConstantI64 &&
        type_ != ColumnType::SparseBitpackedI64) {
      return std::nullopt;
    }
    const std::optional<uint32_t> slot = presence_.rank(d);
    if (!slot) return std::nullopt;
    return i64_at_slot(*slot);
  }
  // SparseF64, SparseConstantF64; none for other types.
  std::optional<double> f64_value_sparse(DocId d) const {
    if (is_multi_valued(type_)) reader::multi_misread();
    if (type_ == ColumnType::SparseConstantF64) {
      if (!presence_.contains(d)) return std::nullopt;
      return word_f64(0);
    }
    if (type_ != ColumnType::SparseF64) return std::nullopt;
    const std::optional<uint32_t> slot = presence_.rank(d);
    if (!slot) return std::nullopt;
    return word_f64(*slot);
  }
  // 0 false, 1 true, 2 absent (also for non-bool types).
  uint8_t bool_value(DocId d) const {
    if (has_presence_set(type_)) return bool_value_sparse(d);
    if (type_ != ColumnType::Bool || !dense_has_value(d)) return 2;
    return value_bit(d) ? 1 : 0;
  }
  uint8_t bool_value_sparse(DocId d) const {
    if (is_multi_valued(type_)) reader::multi_misread();
    if (type_ != ColumnType::SparseBool) return 2;
    const std::optional<uint32_t> slot = presence_.rank(d);
    if (!slot) return 2;
    return value_bit(*slot) ? 1 : 0;
  }
  // SparseKeywordBlocked; none when absent or without a keyword.
  std::optional<uint32_t> keyword_ordinal_sparse(DocId d) const {
    if (is_multi_valued(type_)) reader::multi_misread();
    if (type_ != ColumnType::SparseKeywordBlocked) return std::nullopt;
    const std::optional<uint32_t> slot = presence_.rank(d);
    if (!slot) return std::nullopt;
    return known_ordinal(ordinal(*slot));
  }
  std::optional<std::string_view> keyword_value_sparse(DocId d) const {
    const std::optional<uint32_t> o = keyword_ordinal_sparse(d);
    if (!o) return std::nullopt;
    return ordinal_to_string(*o);
  }
  // Any single-valued keyword type (Keyword, KeywordBlocked,
  // SparseKeywordBlocked): the ordinal of d, none when it has none.
  std::optional<uint32_t> keyword_ordinal(DocId d) const {
    if (type_ == ColumnType::Keyword || type_ == ColumnType::KeywordBlocked) {
      if (!dense_has_value(d)) return std::nullopt;
      return known_ordinal(ordinal(d));
    }
    return keyword_ordinal_sparse(d);
  }
  // The dense keyword types (Keyword, KeywordBlocked): the ordinal of d, its
  // absent bit not read; none for d beyond num_docs(), kNoOrdinal or an
  // ordinal the dictionary lacks. The writer makes a dense column only when
  // every document has a value, so its absent bitmap is all zeros and this
  // agrees with keyword_ordinal(); a read of a few documents' keywords
  // (hit ids) then verifies no block of the bitmap. Other types: none.
  std::optional<uint32_t> dense_ordinal(DocId d) const {
    if (type_ != ColumnType::Keyword && type_ != ColumnType::KeywordBlocked) return std::nullopt;
    if (d >= doc_count_) return std::nullopt;
    return known_ordinal(ordinal(d));
  }

  // ---- Accessors by slot or ordinal, any type where they apply.

  // SparseConstantI64: the constant; the bit-packed types: the slot's value;
  // otherwise value word `slot` as i64.
  int64_t i64_at_slot(uint64_t slot) const {
    if (type_ == ColumnType::SparseConstantI64) return word_i64(0);
    if (packed_ != nullptr) {
      KEST_CHECK(slot < packed_count_);
      return read_packed(packed_, packed_avail_, slot, packed_base_, packed_width_);
    }
    return word_i64(slot);
  }
  // Types BitpackedI64 and SparseBitpackedI64 only.
  BitpackedHeader bitpacked_header() const {
    KEST_CHECK(packed_ != nullptr);
    return {static_cast<uint64_t>(packed_base_), packed_width_,
            static_cast<size_t>(packed_ - bytes_.data())};
  }
  // Readable bytes from the packed bits to the end of the column: what
  // read_packed() and writer::unpack_i64_bytewise() are given.
  std::span<const uint8_t> packed_bits() const noexcept {
    return packed_ ? std::span<const uint8_t>(packed_, packed_avail_) : std::span<const uint8_t>();
  }
  // The term of an ordinal: none without a dictionary, at or beyond its term
  // count, or when the term's bytes are damaged.
  std::optional<std::string_view> ordinal_to_string(uint32_t ordinal) const {
    return dict_.term(ordinal);
  }
  // Blocked dictionaries only (a broken invariant otherwise).
  std::optional<std::string_view> ordinal_to_string_seek(uint32_t ordinal) const {
    return dict_.seek(ordinal);
  }

  // ---- Walks over the documents that have a value, in ascending order:
  // dense types documents 0 to num_docs - 1 (absent bits honoured), sparse
  // types the present documents with a running slot. body(d, value) is called
  // for each such d that pred(d) accepts. Empty and keyword types call
  // nothing; multi-valued types end the call through reader::multi_misread().

  // Values as i64: integers as stored, bools 0 or 1, floats truncated toward
  // zero (NaN 0, out of range saturated).
  template <typename Pred, typename Body>
  void for_each_present_i64_where(Pred&& pred, Body&& body) const;
  // Values as f64: floats as stored, integers to the nearest f64, bools 0 or 1.
  template <typename Pred, typename Body>
  void for_each_present_numeric_where(Pred&& pred, Body&& body) const;

 private:
  // Asks `check` for value slots [first, end) and, for a blocked
  // dictionary, the blocks of their ordinals' terms; an ordinal among them
  // outside the dictionary is IndexCorrupted.
  Result<void> check_slots(uint64_t first, uint64_t end, const RangeCheck& check) const;
  bool dense_has_value(DocId d) const {
    return d < doc_count_ && !((absent_[d / 8] >> (d % 8)) & 1u);
  }
  // Unchecked reads for the walks, whose slots are in range by construction.
  uint64_t raw_word(uint64_t slot) const { return fixed_values_[slot]; }
  bool raw_bit(uint64_t slot) const { return (bits_[slot / 8] >> (slot % 8)) & 1u; }
  std::optional<uint32_t> known_ordinal(uint32_t o) const {
    if (o >= dict_.term_count()) return std::nullopt;  // kNoOrdinal included
    return o;
  }
  template <typename Get, typename Pred, typename Body>
  void walk_dense(const Get& get, Pred& pred, Body& body) const;
  template <typename Get, typename Pred, typename Body>
  void walk_sparse(const Get& get, Pred& pred, Body& body) const;
  template <typename T, typename Convert, typename Pred, typename Body>
  void walk_as(const Convert& convert, Pred& pred, Body& body) const;
  template <typename Convert>
  auto packed_reader(const Convert& convert) const;

  std::span<const uint8_t> bytes_;
  FieldId field_;
  ColumnType type_ = ColumnType::Empty;
  uint32_t doc_count_ = 0;
  uint32_t value_count_ = 0;
  size_t value_start_ = 0;
  std::optional<NumericStats> stats_;
  PresenceSet presence_;
  const uint8_t* absent_ = nullptr;
  U32Array value_offsets_;
  U64Array fixed_values_;
  U32Array ordinals_;
  const uint8_t* bits_ = nullptr;
  size_t bit_count_ = 0;
  const uint8_t* packed_ = nullptr;
  size_t packed_avail_ = 0;
  uint64_t packed_count_ = 0;
  int64_t packed_base_ = 0;
  uint8_t packed_width_ = 0;
  KeywordDict dict_;

  friend class ColumnOpener;
};

// What a field's mapping lets its column hold, for check_column().
struct ColumnRule {
  // False for a field whose values never go to a column (text, vectors,
  // geo and nested fields): any column but an Empty one is damage.
  bool has_column = true;
  // The kind of the field's values; none leaves the kind unchecked.
  std::optional<ValueKind> kind;
  // The range every numeric value lies in (an integer field's 32 bits, a
  // float field's finite 32-bit magnitudes): the column's stored minimum and
  // maximum must lie in it.
  double min = -std::numeric_limits<double>::infinity();
  double max = std::numeric_limits<double>::infinity();
};

// The checks every reader of a column makes before it reads one, the
// segment's reads and the merge alike: a column other than Empty spans the
// segment's `doc_count` documents ("segment {} column {} spans {} docs but
// the segment has {}", the segment in its debug form), and holds what its
// field's rule allows ("segment {} column {} holds {} values but field {}
// is mapped as {}", "segment {} column {} holds values up to [{}, {}] past
// the field's range [{}, {}]"). `field_name` and `mapped` name the field
// and its mapped type in messages. IndexCorrupted.
Result<void> check_column(const ColumnReader& column, SegmentId segment, uint32_t doc_count,
                          const ColumnRule& rule, std::string_view field_name,
                          std::string_view mapped);

// ---- Per-document reads kept inline for callers' loops.

inline std::optional<double> ColumnReader::numeric_value_encoded(DocId d) const {
  switch (type_) {
    case ColumnType::Empty:
    case ColumnType::Keyword:
    case ColumnType::KeywordBlocked:
    case ColumnType::SparseKeywordBlocked:
      return std::nullopt;
    case ColumnType::I64:
      if (!dense_has_value(d)) return std::nullopt;
      return static_cast<double>(word_i64(d));
    case ColumnType::F64:
      if (!dense_has_value(d)) return std::nullopt;
      return word_f64(d);
    case ColumnType::Bool:
    case ColumnType::SparseBool: {
      const uint8_t b = bool_value(d);
      if (b == 2) return std::nullopt;
      return b;
    }
    case ColumnType::ConstantI64:
    case ColumnType::BitpackedI64:
    case ColumnType::SparseI64:
    case ColumnType::SparseConstantI64:
    case ColumnType::SparseBitpackedI64: {
      const std::optional<int64_t> v = i64_value_non_plain(d);
      if (!v) return std::nullopt;
      return static_cast<double>(*v);
    }
    case ColumnType::ConstantF64:
    case ColumnType::SparseF64:
    case ColumnType::SparseConstantF64:
      return f64_value_non_plain(d);
    case ColumnType::MultiI64:
    case ColumnType::MultiF64:
    case ColumnType::MultiKeyword:
    case ColumnType::MultiBool:
      reader::multi_misread();
  }
  return std::nullopt;
}

// ---- Walk templates.

namespace detail {
// Truncation toward zero that is defined for every double.
inline int64_t saturating_trunc(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (v < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}
}  // namespace detail

template <typename Get, typename Pred, typename Body>
void ColumnReader::walk_dense(const Get& get, Pred& pred, Body& body) const {
  const uint32_t full = doc_count_ / 8 * 8;
  for (uint32_t base = 0; base < doc_count_; base += 8) {
    const uint32_t absent = absent_[base / 8];
    if (absent == 0 && base < full) [[likely]] {
      // The writer's dense columns: eight documents without a bit test.
      for (DocId d = base; d < base + 8; ++d) {
        if (pred(d)) body(d, get(d));
      }
      continue;
    }
    const uint32_t end = std::min<uint32_t>(doc_count_ - base, 8);
    for (uint32_t j = 0; j < end; ++j) {
      if ((absent >> j) & 1u) continue;
      const DocId d = base + j;
      if (pred(d)) body(d, get(d));
    }
  }
}

template <typename Get, typename Pred, typename Body>
void ColumnReader::walk_sparse(const Get& get, Pred& pred, Body& body) const {
  presence_.for_each_present([&](DocId d, uint32_t slot) {
    if (pred(d)) body(d, get(slot));
  });
}

// Reads slots of the bit-packed run for a walk. Slots whose 8-byte window lies
// inside the column (all but the last few) take the single load without the
// per-value bounds test of read_packed(); widths above 57 never do.
template <typename Convert>
auto ColumnReader::packed_reader(const Convert& convert) const {
  const uint8_t width = packed_width_;
  const uint64_t fast_slots = width > kMaxSingleLoadWidth || packed_avail_ < 8
                                  ? 0
                                  : (packed_avail_ - 8) * 8 / width + 1;
  return [&convert, this, width, fast_slots](uint64_t s) {
    if (s >= fast_slots) [[unlikely]] {
      return convert(read_packed(packed_, packed_avail_, s, packed_base_, width));
    }
    const uint64_t bit = s * width;
    const uint64_t mask = (uint64_t{1} << width) - 1;
    const uint64_t field = (load_le64(packed_ + bit / 8) >> (bit % 8)) & mask;
    return convert(static_cast<int64_t>(static_cast<uint64_t>(packed_base_) + field));
  };
}

// One switch per walk, outside the loop; each arm instantiates the loop with
// its own value read.
template <typename T, typename Convert, typename Pred, typename Body>
void ColumnReader::walk_as(const Convert& convert, Pred& pred, Body& body) const {
  const auto read_i64 = [&convert, this](uint64_t s) {
    return convert(static_cast<int64_t>(raw_word(s)));
  };
  const auto read_f64 = [&convert, this](uint64_t s) {
    return convert(std::bit_cast<double>(raw_word(s)));
  };
  const auto read_bit = [&convert, this](uint64_t s) { return convert(raw_bit(s)); };
  switch (type_) {
    case ColumnType::Empty:
    case ColumnType::Keyword:
    case ColumnType::KeywordBlocked:
    case ColumnType::SparseKeywordBlocked:
      return;
    case ColumnType::MultiI64:
    case ColumnType::MultiF64:
    case ColumnType::MultiKeyword:
    case ColumnType::MultiBool:
      reader::multi_misread();
    case ColumnType::I64: return walk_dense(read_i64, pred, body);
    case ColumnType::F64: return walk_dense(read_f64, pred, body);
    case ColumnType::Bool: return walk_dense(read_bit, pred, body);
    case ColumnType::BitpackedI64: return walk_dense(packed_reader(convert), pred, body);
    case ColumnType::SparseI64: return walk_sparse(read_i64, pred, body);
    case ColumnType::SparseF64: return walk_sparse(read_f64, pred, body);
    case ColumnType::SparseBool: return walk_sparse(read_bit, pred, body);
    case ColumnType::SparseBitpackedI64: return walk_sparse(packed_reader(convert), pred, body);
    case ColumnType::ConstantI64:
    case ColumnType::ConstantF64:
    case ColumnType::SparseConstantI64:
    case ColumnType::SparseConstantF64: {
      // Read once per walk.
      const T v = value_kind_of(type_) == ValueKind::I64 ? read_i64(0) : read_f64(0);
      const auto constant = [v](uint64_t) { return v; };
      if (is_sparse(type_)) return walk_sparse(constant, pred, body);
      return walk_dense(constant, pred, body);
    }
  }
}

template <typename Pred, typename Body>
void ColumnReader::for_each_present_i64_where(Pred&& pred, Body&& body) const {
  const auto convert = [](auto v) -> int64_t {
    if constexpr (std::is_same_v<decltype(v), double>) {
      return detail::saturating_trunc(v);
    } else {
      return static_cast<int64_t>(v);
    }
  };
  walk_as<int64_t>(convert, pred, body);
}

template <typename Pred, typename Body>
void ColumnReader::for_each_present_numeric_where(Pred&& pred, Body&& body) const {
  const auto convert = [](auto v) -> double { return static_cast<double>(v); };
  walk_as<double>(convert, pred, body);
}

}  // namespace kest::columnar
