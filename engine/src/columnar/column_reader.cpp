#include "columnar/column_reader.h"

// Reads the columns written by column_writer.cpp (layout there). The plain
// keyword list of type 1, which no writer produces any more, is:
//   u32 term count T, T x {u16 length, UTF-8 bytes}, then u32 per document.

#include <cmath>
#include <string>
#include <vector>

#include "core/utf8.h"

namespace kest::columnar {

namespace reader {

void multi_misread() {
  throw InternalError("multi-valued column read through a single-valued accessor");
}

}  // namespace reader

// Fills a reader region by region, each checked against the column's bytes
// before it is taken.
class ColumnOpener {
 public:
  explicit ColumnOpener(std::span<const uint8_t> bytes, const RangeCheck* check = nullptr)
      : bytes_(bytes), check_(check) {}

  Result<ColumnReader> open();

 private:
  size_t size() const { return bytes_.size(); }
  KestError truncated(uint64_t need) const {
    return KestError::corrupted("column " + std::to_string(r_.field_.value) + " truncated: need " +
                                std::to_string(need) + " bytes, got " + std::to_string(size()));
  }
  KestError damaged(const std::string& why) const {
    return KestError::corrupted("column " + std::to_string(r_.field_.value) + " " + why);
  }
  // Takes n bytes at pos_ and moves past them.
  Result<const uint8_t*> take(uint64_t n) {
    if (n > size() - pos_) return truncated(uint64_t{pos_} + n);
    const uint8_t* p = bytes_.data() + pos_;
    pos_ += static_cast<size_t>(n);
    return p;
  }

  // As take(), for bytes that opening reads: checked first when a check
  // was given.
  Result<const uint8_t*> take_read(uint64_t n) {
    const size_t at = pos_;
    KEST_ASSIGN_OR_RETURN(const uint8_t* p, take(n));
    if (check_ != nullptr && n > 0) KEST_TRY((*check_)(at, n));
    return p;
  }

  Result<void> read_presence();
  Result<void> read_offsets();
  Result<void> read_values(uint64_t slots);
  Result<void> read_packed_run(uint64_t slots);
  Result<void> read_blocked_dict(uint64_t slots);
  Result<void> read_plain_list();

  std::span<const uint8_t> bytes_;
  const RangeCheck* check_ = nullptr;
  size_t pos_ = 0;
  ColumnReader r_;
};

Result<ColumnReader> ColumnReader::open(std::span<const uint8_t> bytes) {
  return ColumnOpener(bytes).open();
}

Result<ColumnReader> ColumnReader::open_checked(std::span<const uint8_t> bytes,
                                                const RangeCheck& check) {
  return ColumnOpener(bytes, &check).open();
}

Result<ColumnReader> ColumnOpener::open() {
  if (size() < 7) return ColumnReader();
  if (check_ != nullptr) KEST_TRY((*check_)(0, 7));
  const uint8_t* p = bytes_.data();
  r_.bytes_ = bytes_;
  r_.field_ = FieldId(load_le16(p));
  const std::optional<ColumnType> type = column_type_from_byte(p[2]);
  if (!type) {
    return KestError::corrupted("unknown columnar type tag " + std::to_string(p[2]) +
                                ": file corruption");
  }
  r_.type_ = *type;
  const uint32_t doc_count = load_le32(p + 3);
  if (*type == ColumnType::Empty || doc_count == 0) return std::move(r_);
  r_.doc_count_ = doc_count;
  pos_ = 7;

  if (has_presence_set(*type)) {
    KEST_TRY(read_presence());
  } else {
    KEST_ASSIGN_OR_RETURN(r_.absent_, take((uint64_t{doc_count} + 7) / 8));
  }
  if (is_multi_valued(*type)) KEST_TRY(read_offsets());
  if (is_numeric(*type)) {
    KEST_ASSIGN_OR_RETURN(const uint8_t* h, take_read(20));
    r_.stats_ = NumericStats{load_le32(h), std::bit_cast<double>(load_le64(h + 4)),
                             std::bit_cast<double>(load_le64(h + 12))};
  }
  r_.value_start_ = pos_;
  const uint64_t slots = is_multi_valued(*type) ? r_.value_count_
                         : is_sparse(*type)     ? r_.presence_.present_count()
                                                : doc_count;
  KEST_TRY(read_values(slots));
  // A column read whole has its ordinals checked here, once: read one by
  // one, an ordinal past the dictionary would be no keyword, and a count of
  // its term would come up short without a word. A column read as documents
  // need it has each document's checked as it is made readable (check_doc).
  if (check_ == nullptr) {
    KEST_TRY(r_.check_ordinals());
    // Walks turn ordinals into terms through accessors without an error
    // path: a term they could not read would be a value gone missing.
    KEST_TRY(r_.dict_.check_blocked());
  }
  return std::move(r_);
}

Result<void> ColumnOpener::read_presence() {
  const uint64_t size = presence_set_size(r_.doc_count_);
  KEST_ASSIGN_OR_RETURN(const uint8_t* p, take_read(size));
  KEST_ASSIGN_OR_RETURN(
      r_.presence_,
      presence::deserialize_presence({p, static_cast<size_t>(size)}, r_.doc_count_,
                                     "column " + std::to_string(r_.field_.value)));
  return ok();
}

Result<void> ColumnOpener::read_offsets() {
  KEST_ASSIGN_OR_RETURN(const uint8_t* v, take_read(4));
  r_.value_count_ = load_le32(v);
  const uint32_t present = r_.presence_.present_count();
  KEST_ASSIGN_OR_RETURN(const uint8_t* offsets, take_read(4 * (uint64_t{present} + 1)));
  r_.value_offsets_ = U32Array(offsets, size_t{present} + 1);
  // Aggregations index value slots straight from these offsets, so they must
  // rise from 0 to exactly the value count.
  if (r_.value_offsets_[0] != 0) return damaged("has value offsets that do not start at 0");
  // A branch-free pass (it vectorises); the falling offset is searched for
  // only when there is one.
  uint32_t falling = 0;
  for (size_t r = 1; r <= present; ++r) {
    falling |= static_cast<uint32_t>(load_le32(offsets + 4 * r) < load_le32(offsets + 4 * r - 4));
  }
  if (falling != 0) {
    uint32_t r = 1;
    while (r_.value_offsets_[r] >= r_.value_offsets_[r - 1]) ++r;
    return damaged("has falling value offsets at rank " + std::to_string(r));
  }
  const uint32_t last = r_.value_offsets_[present];
  if (last != r_.value_count_) {
    return damaged("has value offsets ending at " + std::to_string(last) + " for " +
                   std::to_string(r_.value_count_) + " values");
  }
  return ok();
}

Result<void> ColumnOpener::read_values(uint64_t slots) {
  switch (r_.type_) {
    case ColumnType::Empty:
      return ok();
    case ColumnType::I64:
    case ColumnType::F64:
    case ColumnType::SparseI64:
    case ColumnType::SparseF64:
    case ColumnType::MultiI64:
    case ColumnType::MultiF64: {
      KEST_ASSIGN_OR_RETURN(const uint8_t* words, take(8 * slots));
      r_.fixed_values_ = U64Array(words, static_cast<size_t>(slots));
      return ok();
    }
    case ColumnType::ConstantI64:
    case ColumnType::ConstantF64:
    case ColumnType::SparseConstantI64:
    case ColumnType::SparseConstantF64: {
      KEST_ASSIGN_OR_RETURN(const uint8_t* word, take(8));
      r_.fixed_values_ = U64Array(word, 1);
      return ok();
    }
    case ColumnType::BitpackedI64:
    case ColumnType::SparseBitpackedI64:
      return read_packed_run(slots);
    case ColumnType::Bool:
    case ColumnType::SparseBool:
    case ColumnType::MultiBool: {
      KEST_ASSIGN_OR_RETURN(r_.bits_, take((slots + 7) / 8));
      r_.bit_count_ = static_cast<size_t>(slots);
      return ok();
    }
    case ColumnType::KeywordBlocked:
    case ColumnType::SparseKeywordBlocked:
    case ColumnType::MultiKeyword:
      return read_blocked_dict(slots);
    case ColumnType::Keyword:
      return read_plain_list();
  }
  return ok();
}

Result<void> ColumnOpener::read_packed_run(uint64_t slots) {
  KEST_ASSIGN_OR_RETURN(const uint8_t* h, take_read(kPackedRunHeaderBytes));
  const uint8_t width = h[8];
  // The writer packs 1 to 63 bits (equal values become a constant column), so
  // any other width is damage; above 63 it would also make shifts undefined.
  if (width == 0 || width > kMaxPackedWidth) {
    return damaged("has bit width " + std::to_string(width) + "; a packed run holds 1 to " +
                   std::to_string(kMaxPackedWidth));
  }
  r_.packed_base_ = static_cast<int64_t>(load_le64(h));
  r_.packed_width_ = width;
  r_.packed_count_ = slots;
  KEST_ASSIGN_OR_RETURN(r_.packed_, take(packed_byte_count(slots, width)));
  r_.packed_avail_ = size() - static_cast<size_t>(r_.packed_ - bytes_.data());
  return ok();
}

Result<void> ColumnOpener::read_blocked_dict(uint64_t slots) {
  KEST_ASSIGN_OR_RETURN(const uint8_t* h, take_read(12));
  const uint32_t term_count = load_le32(h);
  const uint64_t terms_length = load_le64(h + 4);
  KEST_ASSIGN_OR_RETURN(const uint8_t* terms, take(terms_length));
  // Every term needs its 2-byte length, so this bounds the term count (and
  // the list KeywordDict::terms() reserves) by the bytes present.
  if (uint64_t{term_count} * 2 > terms_length) {
    return damaged("has " + std::to_string(term_count) + " keyword terms in " +
                   std::to_string(terms_length) + " bytes");
  }
  const uint64_t offsets_size =
      8 * ((uint64_t{term_count} + kTermsPerBlock - 1) / kTermsPerBlock);
  KEST_ASSIGN_OR_RETURN(const uint8_t* offsets, take(offsets_size));
  r_.dict_ = KeywordDict::blocked(term_count, {terms, static_cast<size_t>(terms_length)},
                                  {offsets, static_cast<size_t>(offsets_size)});
  KEST_ASSIGN_OR_RETURN(const uint8_t* ordinals, take(4 * slots));
  r_.ordinals_ = U32Array(ordinals, static_cast<size_t>(slots));
  return ok();
}

Result<void> ColumnOpener::read_plain_list() {
  // The list is decoded whole here: all of the rest is read.
  if (check_ != nullptr && size() > pos_) KEST_TRY((*check_)(pos_, size() - pos_));
  KEST_ASSIGN_OR_RETURN(const uint8_t* t, take(4));
  const uint32_t term_count = load_le32(t);
  if (uint64_t{term_count} * 2 > size() - pos_) return truncated(pos_ + uint64_t{term_count} * 2);
  // Ordinal 0xFFFFFFFF means "no keyword", so no list can have that many terms.
  if (term_count == kNoOrdinal) return damaged("has too many keyword terms");
  std::vector<std::string_view> terms;
  terms.reserve(term_count);
  for (uint32_t i = 0; i < term_count; ++i) {
    KEST_ASSIGN_OR_RETURN(const uint8_t* len, take(2));
    KEST_ASSIGN_OR_RETURN(const uint8_t* text, take(load_le16(len)));
    const std::string_view term(reinterpret_cast<const char*>(text), load_le16(len));
    if (!is_utf8(term)) {
      return KestError::corrupted("keyword dictionary of column " +
                                  std::to_string(r_.field_.value) +
                                  " holds a term that is not valid UTF-8");
    }
    terms.push_back(term);
  }
  r_.dict_ = KeywordDict::plain(std::move(terms));
  KEST_ASSIGN_OR_RETURN(const uint8_t* ordinals, take(4 * uint64_t{r_.doc_count_}));
  r_.ordinals_ = U32Array(ordinals, r_.doc_count_);
  return ok();
}

Result<void> ColumnReader::check_doc(DocId d, const RangeCheck& check) const {
  if (d >= doc_count_) return ok();
  // The value slots of d: opening read the presence set and value offsets.
  uint64_t first = d;
  uint64_t end = uint64_t{d} + 1;
  if (has_presence_set(type_)) {
    const std::optional<uint32_t> rank = presence_.rank(d);
    if (!rank) return ok();
    first = *rank;
    end = first + 1;
    if (is_multi_valued(type_)) {
      const SlotRange slots = slots_of_rank(*rank);
      first = slots.begin;
      end = slots.end;
    }
  } else if (absent_ != nullptr) {
    KEST_TRY(check(static_cast<uint64_t>(absent_ + d / 8 - bytes_.data()), 1));
    if (absent_bit(d)) return ok();
  }
  return check_slots(first, end, check);
}

Result<void> ColumnReader::check_dense_ordinal(DocId d, const RangeCheck& check) const {
  if (d >= doc_count_ || (type_ != ColumnType::Keyword && type_ != ColumnType::KeywordBlocked)) {
    return ok();
  }
  return check_slots(d, uint64_t{d} + 1, check);
}

Result<void> ColumnReader::check_slots(uint64_t first, uint64_t end,
                                       const RangeCheck& check) const {
  const auto at = [&](const uint8_t* p, uint64_t n) -> Result<void> {
    if (n == 0) return ok();
    return check(static_cast<uint64_t>(p - bytes_.data()), n);
  };
  if (first >= end) return ok();
  if (!fixed_values_.empty()) {
    // The constant types hold one word for every slot.
    if (fixed_values_.size() == 1 && !is_multi_valued(type_)) {
      return at(fixed_values_.bytes().data(), 8);
    }
    return at(fixed_values_.bytes().data() + 8 * first, 8 * (end - first));
  }
  if (packed_ != nullptr) {
    // read_packed() loads up to 16 bytes from a value's first byte.
    const uint64_t from = first * packed_width_ / 8;
    const uint64_t to = std::min<uint64_t>((end * packed_width_ + 7) / 8 + 16, packed_avail_);
    return from < to ? at(packed_ + from, to - from) : ok();
  }
  if (bits_ != nullptr) return at(bits_ + first / 8, (end - 1) / 8 - first / 8 + 1);
  if (!ordinals_.empty()) {
    KEST_TRY(at(ordinals_.bytes().data() + 4 * first, 4 * (end - first)));
    for (uint64_t s = first; s < end; ++s) {
      const uint32_t o = ordinals_[static_cast<size_t>(s)];
      if (o >= dict_.term_count() && !(o == kNoOrdinal && none_allowed())) {
        return ordinal_outside();
      }
      if (dict_.form() != KeywordDict::Form::Blocked) continue;
      const std::span<const uint8_t> offsets = dict_.block_offset_bytes(o);
      KEST_TRY(at(offsets.data(), offsets.size()));
      const std::span<const uint8_t> terms = dict_.block_term_bytes(o);
      KEST_TRY(at(terms.data(), terms.size()));
      // The accessors read a damaged term as none: the read that makes the
      // document readable decodes it once and reports it.
      KEST_TRY(dict_.read_term(o));
    }
  }
  return ok();
}

KestError ColumnReader::ordinal_outside() const {
  return KestError::corrupted("column " + std::to_string(field_.value) +
                              " holds an ordinal outside its keyword dictionary");
}

bool ColumnReader::none_allowed() const noexcept { return type_ == ColumnType::Keyword; }

Result<void> ColumnReader::check_ordinals() const {
  // Damage is an ordinal at or past the term count, or for the plain list
  // an ordinal plus one (kNoOrdinal wrapping to 0) past it. Tested in runs
  // of a fixed length, which the compiler vectorises into a compare and an
  // or per four ordinals: 0.16 ms a million, where a test and branch per
  // ordinal took 0.30 and a running maximum 0.24.
  constexpr size_t kRun = 64;
  const uint8_t* p = ordinals_.bytes().data();
  const size_t n = ordinals_.size();
  const uint32_t terms = dict_.term_count();
  // With the mark allowed, ordinal + 1 wraps it to 0, below any count.
  const uint32_t shift = none_allowed() ? 1u : 0u;
  const uint64_t limit = uint64_t{terms} + shift;
  uint32_t past = 0;
  size_t i = 0;
  for (; i + kRun <= n; i += kRun) {
    for (size_t j = 0; j < kRun; ++j) {
      past |= static_cast<uint32_t>(uint64_t{load_le32(p + 4 * (i + j)) + shift} >= limit);
    }
  }
  for (; i < n; ++i) past |= static_cast<uint32_t>(uint64_t{load_le32(p + 4 * i) + shift} >= limit);
  if (past != 0) return ordinal_outside();
  return ok();
}

namespace {

std::string number_text(double v) {
  // Integers as integers, so that a bound reads as the value written.
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e18) {
    return std::to_string(static_cast<int64_t>(v));
  }
  return std::to_string(v);
}

}  // namespace

Result<void> check_column(const ColumnReader& column, SegmentId segment, uint32_t doc_count,
                          const ColumnRule& rule, std::string_view field_name,
                          std::string_view mapped) {
  // An Empty column records no count and holds nothing.
  if (column.kind() == ColumnType::Empty) return ok();
  const std::string where =
      "segment " + segment.debug() + " column " + std::to_string(column.field().value);
  // One shorter would read its last documents as holding no value.
  if (column.num_docs() != doc_count) {
    return KestError::corrupted(where + " spans " + std::to_string(column.num_docs()) +
                                " docs but the segment has " + std::to_string(doc_count));
  }
  const std::optional<ValueKind> kind = value_kind_of(column.kind());
  if (!rule.has_column || (rule.kind && kind && *kind != *rule.kind)) {
    return KestError::corrupted(where + " holds " +
                                std::string(kind ? value_kind_name(*kind) : "no") +
                                " values but field " + std::string(field_name) +
                                " is mapped as " + std::string(mapped));
  }
  // The writer's minimum and maximum cover every value; a column without
  // a comparable value keeps +inf and -inf, which no range refuses.
  if (const std::optional<NumericStats>& stats = column.stats(); stats) {
    const bool empty = stats->min == std::numeric_limits<double>::infinity() &&
                       stats->max == -std::numeric_limits<double>::infinity();
    if (!empty && (!(stats->min >= rule.min) || !(stats->max <= rule.max))) {
      return KestError::corrupted(where + " holds values in [" + number_text(stats->min) + ", " +
                                  number_text(stats->max) + "] past the range [" +
                                  number_text(rule.min) + ", " + number_text(rule.max) +
                                  "] of field " + std::string(field_name) + " (" +
                                  std::string(mapped) + ")");
    }
  }
  return ok();
}

}  // namespace kest::columnar
