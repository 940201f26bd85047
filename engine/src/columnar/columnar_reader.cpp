#include "columnar/columnar_reader.h"

// Reads the component written by columnar_writer.cpp. A column's end, with
// s its start, H = s + 7, Dn = H + ceil(D / 8) (after a dense bitmap),
// S = H + 4 + 68·ceil(D / 256) (after a presence set), p the present count
// at H, v the value count at S, M = S + 4 + 4·(p + 1) (after the offsets), T
// and L the term count and terms length of a keyword dictionary and w a
// bit-packed width:
//
//   D = 0 or Empty                 H
//   Keyword                        end of the plain list at Dn + 4·D
//   I64, F64                       Dn + 20 + 8·D
//   Bool                           Dn + ceil(D / 8)
//   ConstantI64, ConstantF64       Dn + 28
//   BitpackedI64                   Dn + 29 + ceil(D·w / 8), w at Dn + 28
//   KeywordBlocked                 Dn + 12 + L + 8·ceil(T / 64) + 4·D, T, L at Dn
//   SparseI64, SparseF64           S + 20 + 8·p
//   SparseKeywordBlocked           S + 12 + L + 8·ceil(T / 64) + 4·p, T, L at S
//   SparseBool                     S + ceil(p / 8)
//   SparseConstantI64/F64          S + 28
//   SparseBitpackedI64             S + 29 + ceil(p·w / 8), w at S + 28
//   MultiI64, MultiF64             M + 20 + 8·v
//   MultiKeyword                   M + 12 + L + 8·ceil(T / 64) + 4·v, T, L at M
//   MultiBool                      M + ceil(v / 8)
//
// Sums saturate: an end past 2^64 is beyond any component.

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <numeric>
#include <string>

namespace kest::columnar {

namespace {

constexpr uint64_t kSaturated = std::numeric_limits<uint64_t>::max();

uint64_t add(uint64_t a, uint64_t b) { return a > kSaturated - b ? kSaturated : a + b; }
uint64_t mul(uint64_t a, uint64_t b) { return b != 0 && a > kSaturated / b ? kSaturated : a * b; }

class EndFinder {
 public:
  EndFinder(std::span<const uint8_t> bytes, const RangeCheck* check, const RangeCopy* copy)
      : bytes_(bytes), check_(check), copy_(copy) {}

  // Later reads are checked and read in place, not copied.
  void read_checked() { copy_ = nullptr; }

  // The `width` bytes (at most 12) at pos, read through the copy when there
  // is one, else checked and read in place.
  Result<const uint8_t*> at(uint64_t pos, uint64_t width) {
    if (pos > bytes_.size() || bytes_.size() - pos < width) return truncated(add(pos, width));
    if (copy_ != nullptr) {
      KEST_TRY((*copy_)(pos, std::span<uint8_t>(scratch_, static_cast<size_t>(width))));
      return scratch_;
    }
    if (check_ != nullptr) KEST_TRY((*check_)(pos, width));
    return bytes_.data() + pos;
  }

  Result<uint64_t> end_of(uint64_t start, ColumnType type, uint32_t doc_count) {
    const uint64_t h = start + 7;
    if (type == ColumnType::Empty || doc_count == 0) return h;
    const uint64_t d = doc_count;
    const uint64_t dn = h + (d + 7) / 8;
    const uint64_t s = h + 4 + 68 * ((d + 255) / 256);
    switch (type) {
      case ColumnType::Empty: return h;
      case ColumnType::Keyword: return plain_list_end(dn, d);
      case ColumnType::I64:
      case ColumnType::F64: return add(dn, 20 + 8 * d);
      case ColumnType::Bool: return add(dn, (d + 7) / 8);
      case ColumnType::ConstantI64:
      case ColumnType::ConstantF64: return add(dn, 28);
      case ColumnType::BitpackedI64: return packed_end(dn, d);
      case ColumnType::KeywordBlocked: return dict_end(dn, d);
      default: break;
    }
    KEST_ASSIGN_OR_RETURN(const uint64_t p, u32(h));
    switch (type) {
      case ColumnType::SparseI64:
      case ColumnType::SparseF64: return add(s, 20 + 8 * p);
      case ColumnType::SparseKeywordBlocked: return dict_end(s, p);
      case ColumnType::SparseBool: return add(s, (p + 7) / 8);
      case ColumnType::SparseConstantI64:
      case ColumnType::SparseConstantF64: return add(s, 28);
      case ColumnType::SparseBitpackedI64: return packed_end(s, p);
      default: break;
    }
    KEST_ASSIGN_OR_RETURN(const uint64_t v, u32(s));
    const uint64_t m = s + 4 + 4 * (p + 1);
    switch (type) {
      case ColumnType::MultiI64:
      case ColumnType::MultiF64: return add(m, 20 + 8 * v);
      case ColumnType::MultiKeyword: return dict_end(m, v);
      case ColumnType::MultiBool: return add(m, (v + 7) / 8);
      default: break;
    }
    return h;  // every type is handled above
  }

 private:
  KestError truncated(uint64_t need) const {
    return KestError::corrupted("columnar component truncated: need " + std::to_string(need) +
                                " bytes, got " + std::to_string(bytes_.size()));
  }
  Result<uint64_t> u32(uint64_t pos) {
    KEST_ASSIGN_OR_RETURN(const uint8_t* p, at(pos, 4));
    return load_le32(p);
  }

  Result<uint64_t> packed_end(uint64_t run, uint64_t n) {
    KEST_ASSIGN_OR_RETURN(const uint8_t* w, at(run + 28, 1));
    return add(run, 29 + (n * *w + 7) / 8);
  }
  Result<uint64_t> dict_end(uint64_t dict, uint64_t slots) {
    KEST_ASSIGN_OR_RETURN(const uint8_t* p, at(dict, 12));
    const uint64_t terms = load_le32(p);
    const uint64_t length = load_le64(p + 4);
    return add(add(dict + 12, length), 8 * ((terms + 63) / 64) + 4 * slots);
  }
  Result<uint64_t> plain_list_end(uint64_t list, uint64_t docs) {
    KEST_ASSIGN_OR_RETURN(const uint64_t terms, u32(list));
    uint64_t pos = list + 4;
    // Each term moves pos by at least 2 bytes and every length is read from
    // inside the component, so the walk ends within the component's size.
    for (uint64_t i = 0; i < terms; ++i) {
      KEST_ASSIGN_OR_RETURN(const uint8_t* len, at(pos, 2));
      pos += 2 + uint64_t{load_le16(len)};
    }
    return add(pos, mul(4, docs));
  }

  std::span<const uint8_t> bytes_;
  const RangeCheck* check_;
  const RangeCopy* copy_;
  uint8_t scratch_[12] = {};
};

}  // namespace

// Pages of ids (dense_keywords) read through the copy, per reader: a fresh
// process's first query reads a few bytes of a few blocks once, where
// loading them would give each block its pages, while a process that keeps
// searching reads the same blocks again and again, where loading them once
// pays.
constexpr uint32_t kCopiedPages = 1;

struct ColumnarReader::Walk {
  std::mutex mu;
  RangeCopy copy;
  std::atomic<uint32_t> copied_pages{0};
  std::vector<ColumnEntry> entries;
  uint16_t count = 0;
  uint64_t next = 2;  // where the next column starts
  bool done = false;

  // Walks over the next column, if there is one; false at the end. `want`:
  // the field a lookup seeks, whose column's reads are checked rather than
  // copied. On error nothing changes, and the next call tries again.
  Result<bool> step(std::span<const uint8_t> bytes, const RangeCheck* check,
                    std::optional<FieldId> want) {
    const uint64_t size = bytes.size();
    if (done || entries.size() >= count || next > size || size - next < 7) {
      done = true;
      return false;
    }
    // A lookup that walks to the last column has most likely come for it:
    // its header is read as opening will read it again.
    const bool last = entries.size() + 1 == count;
    EndFinder finder(bytes, check, copy && !(want && last) ? &copy : nullptr);
    KEST_ASSIGN_OR_RETURN(const uint8_t* p, finder.at(next, 7));
    const std::optional<ColumnType> type = column_type_from_byte(p[2]);
    if (!type) {
      return KestError::corrupted("unknown columnar type tag " + std::to_string(p[2]) +
                                  ": file corruption");
    }
    // Taken before the end is found: its reads reuse the finder's bytes.
    const FieldId field(load_le16(p));
    const uint32_t doc_count = load_le32(p + 3);
    // Lookups take the first column of a field and merges every one: two
    // columns for a field, or columns out of order, would answer each its own.
    if (!entries.empty() && field.value <= entries.back().field.value) {
      return KestError::corrupted("columnar component: column for field " +
                                  std::to_string(field.value) + " follows one for field " +
                                  std::to_string(entries.back().field.value));
    }
    if (want && field == *want) finder.read_checked();
    KEST_ASSIGN_OR_RETURN(const uint64_t end, finder.end_of(next, *type, doc_count));
    // Bytes past the last counted column are columns the count leaves out.
    if (last && end < size) {
      return KestError::corrupted("columnar component: its " + std::to_string(count) +
                                  " columns end at byte " + std::to_string(end) + " of " +
                                  std::to_string(size));
    }
    entries.push_back({next, field, end});
    next = end;
    return true;
  }
};

Result<ColumnarReader> ColumnarReader::open(std::span<const uint8_t> component) {
  return open(component, RangeCheck());
}

Result<ColumnarReader> ColumnarReader::open(std::span<const uint8_t> component,
                                            RangeCheck check) {
  KEST_ASSIGN_OR_RETURN(ColumnarReader reader, open(component, std::move(check), RangeCopy()));
  while (true) {
    KEST_ASSIGN_OR_RETURN(const bool more,
                          reader.walk_->step(component, reader.check_.get(), std::nullopt));
    if (!more) return reader;
  }
}

Result<ColumnarReader> ColumnarReader::open(std::span<const uint8_t> component,
                                            RangeCheck check, RangeCopy copy) {
  ColumnarReader reader;
  reader.bytes_ = component;
  if (check) reader.check_ = std::make_shared<const RangeCheck>(std::move(check));
  reader.walk_ = std::make_shared<Walk>();
  Walk& walk = *reader.walk_;
  walk.copy = std::move(copy);
  if (component.size() < 2) {
    walk.done = true;
    return reader;
  }
  EndFinder finder(component, reader.check_.get(), walk.copy ? &walk.copy : nullptr);
  KEST_ASSIGN_OR_RETURN(const uint8_t* head, finder.at(0, 2));
  walk.count = load_le16(head);
  // No writer stores a count of 0 (an empty component has no bytes): with
  // columns after it, every lookup would find none of them.
  if (walk.count == 0 && component.size() > 2) {
    return KestError::corrupted("columnar component counts no columns but holds " +
                                std::to_string(component.size() - 2) + " bytes of them");
  }
  return reader;
}

std::vector<ColumnEntry> ColumnarReader::entries() const {
  if (walk_ == nullptr) return {};
  std::lock_guard lock(walk_->mu);
  return walk_->entries;
}

Result<std::optional<ColumnEntry>> ColumnarReader::find(FieldId field) const {
  using Out = std::optional<ColumnEntry>;
  if (walk_ == nullptr) return Out();
  Walk& walk = *walk_;
  std::lock_guard lock(walk.mu);
  for (const ColumnEntry& e : walk.entries) {
    if (e.field == field) return Out(e);
  }
  while (true) {
    KEST_ASSIGN_OR_RETURN(const bool more, walk.step(bytes_, check_.get(), field));
    if (!more) return Out();
    if (walk.entries.back().field == field) return Out(walk.entries.back());
  }
}

Result<std::optional<std::span<const uint8_t>>> ColumnarReader::column_bytes(
    FieldId field) const {
  using Out = std::optional<std::span<const uint8_t>>;
  KEST_ASSIGN_OR_RETURN(const std::optional<ColumnEntry> e, find(field));
  if (!e) return Out();
  if (e->end > bytes_.size()) {
    return KestError::corrupted("column " + std::to_string(field.value) + " truncated: need " +
                                std::to_string(e->end) + " bytes, got " +
                                std::to_string(bytes_.size()));
  }
  const size_t start = static_cast<size_t>(e->start);
  return Out(bytes_.subspan(start, static_cast<size_t>(e->end) - start));
}

RangeCheck ColumnarReader::column_check(std::span<const uint8_t> column) const {
  const uint64_t start = static_cast<uint64_t>(column.data() - bytes_.data());
  return [check = check_, start](uint64_t offset, uint64_t length) {
    return (*check)(start + offset, length);
  };
}

Result<std::optional<ColumnReader>> ColumnarReader::column(FieldId field) const {
  KEST_ASSIGN_OR_RETURN(std::optional<std::span<const uint8_t>> bytes, column_bytes(field));
  if (!bytes) return std::optional<ColumnReader>();
  // Walks read any of the column: all of it is checked first.
  if (check_ != nullptr && !bytes->empty()) {
    KEST_TRY((*check_)(static_cast<uint64_t>(bytes->data() - bytes_.data()), bytes->size()));
  }
  KEST_ASSIGN_OR_RETURN(ColumnReader column, ColumnReader::open(*bytes));
  return std::optional<ColumnReader>(std::move(column));
}

Result<std::optional<ColumnReader>> ColumnarReader::lookup_column(FieldId field) const {
  if (check_ == nullptr) return column(field);
  KEST_ASSIGN_OR_RETURN(std::optional<std::span<const uint8_t>> bytes, column_bytes(field));
  if (!bytes) return std::optional<ColumnReader>();
  KEST_ASSIGN_OR_RETURN(ColumnReader column,
                        ColumnReader::open_checked(*bytes, column_check(*bytes)));
  return std::optional<ColumnReader>(std::move(column));
}

Result<void> ColumnarReader::check_doc(const ColumnReader& column, DocId d) const {
  if (check_ == nullptr || column.num_docs() == 0) return ok();
  return column.check_doc(d, column_check(column.bytes()));
}

Result<void> ColumnarReader::check_dense_ordinal(const ColumnReader& column, DocId d) const {
  if (check_ == nullptr || column.num_docs() == 0) return ok();
  return column.check_dense_ordinal(d, column_check(column.bytes()));
}

std::vector<Result<std::optional<std::string>>> ColumnarReader::dense_keywords(
    const ColumnReader& column, std::span<const DocId> docs) const {
  using One = Result<std::optional<std::string>>;
  std::vector<One> out(docs.size(), One(std::optional<std::string>()));
  const RangeCopy* copy = walk_ != nullptr && walk_->copy ? &walk_->copy : nullptr;
  if (column.kind() != ColumnType::KeywordBlocked || copy == nullptr ||
      walk_->copied_pages.fetch_add(1, std::memory_order_relaxed) >= kCopiedPages) {
    for (size_t i = 0; i < docs.size(); ++i) {
      if (Result<void> readable = check_dense_ordinal(column, docs[i]); !readable) {
        out[i] = std::move(readable).error();
        continue;
      }
      const std::optional<uint32_t> ordinal = column.dense_ordinal(docs[i]);
      if (!ordinal) continue;
      if (const std::optional<std::string_view> text = column.ordinal_to_string(*ordinal)) {
        out[i] = std::optional<std::string>(*text);
      }
    }
    return out;
  }
  // Component offsets of what the column's views point at.
  const auto place = [&](const uint8_t* p) { return static_cast<uint64_t>(p - bytes_.data()); };
  const KeywordDict& dict = column.dict();
  std::vector<uint32_t> ordinals(docs.size(), kNoOrdinal);
  std::vector<size_t> order(docs.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return docs[a] < docs[b]; });
  for (const size_t i : order) {
    if (docs[i] >= column.num_docs()) continue;
    uint8_t word[4];
    if (Result<void> r = (*copy)(place(column.ordinals().bytes().data()) + 4 * uint64_t{docs[i]},
                                 word);
        !r) {
      out[i] = std::move(r).error();
      continue;
    }
    const uint32_t o = load_le32(word);
    if (o == kNoOrdinal && column.none_allowed()) continue;
    if (o >= dict.term_count()) {
      out[i] = column.ordinal_outside();
      continue;
    }
    ordinals[i] = o;
  }
  // Block offsets and terms lie in ordinal order.
  std::erase_if(order, [&](size_t i) { return ordinals[i] == kNoOrdinal; });
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return ordinals[a] < ordinals[b]; });
  std::vector<std::pair<size_t, size_t>> bounds(docs.size());
  for (const size_t i : order) {
    const std::span<const uint8_t> offsets = dict.block_offset_bytes(ordinals[i]);
    uint8_t stored[16];
    const std::span<uint8_t> into(stored, offsets.size());
    if (Result<void> r = (*copy)(place(offsets.data()), into); !r) {
      out[i] = std::move(r).error();
      continue;
    }
    bounds[i] = KeywordDict::block_bounds_of(into, dict.term_bytes().size());
  }
  std::vector<uint8_t> block;
  std::optional<std::pair<size_t, size_t>> held;  // the bounds of the block in `block`
  for (const size_t i : order) {
    if (!out[i]) continue;
    const auto [start, end] = bounds[i];
    if (held != bounds[i]) {
      held.reset();
      block.resize(end - start);
      if (Result<void> r = (*copy)(place(dict.term_bytes().data()) + start, block); !r) {
        out[i] = std::move(r).error();
        continue;
      }
      held = bounds[i];
    }
    Result<std::string_view> text =
        KeywordDict::read_term_in_block(block, ordinals[i] % kTermsPerBlock);
    if (!text) {
      out[i] = std::move(text).error();
      continue;
    }
    out[i] = std::optional<std::string>(*text);
  }
  return out;
}

}  // namespace kest::columnar
