#include "columnar/column_walk.h"

#include <algorithm>
#include <array>
#include <bit>
#include <utility>

#include "columnar/bitpack.h"
#include "core/bytes.h"
#include "core/check.h"

namespace kest::columnar::walk_detail {
namespace {

const uint8_t* word_bytes(const ColumnReader& column) {
  return column.fixed_values().bytes().data();
}

void decode_words(const ColumnReader& column, uint64_t slot, uint32_t n, int64_t* out) {
  const uint8_t* p = word_bytes(column) + 8 * slot;
  for (uint32_t i = 0; i < n; ++i) out[i] = static_cast<int64_t>(load_le64(p + 8 * size_t{i}));
}

void decode_bits(const ColumnReader& column, uint64_t slot, uint32_t n, int64_t* out) {
  for (uint32_t i = 0; i < n; ++i) out[i] = column.value_bit(slot + i) ? 1 : 0;
}

// Slots whose 8-byte window lies inside the readable bytes take one load;
// the last few, and every slot of a width above 57, go byte by byte.
void decode_packed(const ColumnReader& column, uint64_t slot, uint32_t n, int64_t* out) {
  const BitpackedHeader header = column.bitpacked_header();
  const std::span<const uint8_t> bits = column.packed_bits();
  const uint8_t width = header.width;
  const uint64_t base = header.base;
  const uint64_t fast_end = width > kMaxSingleLoadWidth || bits.size() < 8
                                ? 0
                                : (bits.size() - 8) * 8 / width + 1;
  const uint64_t mask = (uint64_t{1} << width) - 1;
  const uint8_t* p = bits.data();
  uint32_t i = 0;
  const uint64_t fast = fast_end > slot ? std::min<uint64_t>(fast_end - slot, n) : 0;
  uint64_t bit = slot * width;
  for (; i < fast; ++i, bit += width) {
    out[i] = static_cast<int64_t>(base + ((load_le64(p + bit / 8) >> (bit % 8)) & mask));
  }
  for (; i < n; ++i) {
    out[i] = writer::unpack_i64_bytewise(bits, (slot + i) * width, static_cast<int64_t>(base),
                                         width);
  }
}

void fill(uint32_t n, int64_t v, int64_t* out) { std::fill(out, out + n, v); }

}  // namespace

void decode_slots(const ColumnReader& column, uint64_t slot, uint32_t n, int64_t* out) {
  switch (column.kind()) {
    case ColumnType::I64:
    case ColumnType::SparseI64:
    case ColumnType::MultiI64:
      return decode_words(column, slot, n, out);
    case ColumnType::ConstantI64:
    case ColumnType::SparseConstantI64:
      return fill(n, column.word_i64(0), out);
    case ColumnType::BitpackedI64:
    case ColumnType::SparseBitpackedI64:
      return decode_packed(column, slot, n, out);
    case ColumnType::Bool:
    case ColumnType::SparseBool:
    case ColumnType::MultiBool:
      return decode_bits(column, slot, n, out);
    default:
      check_failed("walkable_as<int64_t>(column.kind())", __FILE__, __LINE__);
  }
}

void decode_slots(const ColumnReader& column, uint64_t slot, uint32_t n, double* out) {
  switch (column.kind()) {
    case ColumnType::F64:
    case ColumnType::SparseF64:
    case ColumnType::MultiF64: {
      const uint8_t* p = word_bytes(column) + 8 * slot;
      for (uint32_t i = 0; i < n; ++i) out[i] = std::bit_cast<double>(load_le64(p + 8 * size_t{i}));
      return;
    }
    case ColumnType::ConstantF64:
    case ColumnType::SparseConstantF64:
      std::fill(out, out + n, column.word_f64(0));
      return;
    default: {
      // Integer and boolean encodings, converted after an integer decode.
      int64_t buffer[kWalkBatch];
      for (uint32_t done = 0; done < n;) {
        const uint32_t step = std::min<uint32_t>(kWalkBatch, n - done);
        decode_slots(column, slot + done, step, buffer);
        for (uint32_t i = 0; i < step; ++i) out[done + i] = static_cast<double>(buffer[i]);
        done += step;
      }
      return;
    }
  }
}

void decode_slots(const ColumnReader& column, uint64_t slot, uint32_t n, uint32_t* out) {
  KEST_CHECK(walkable_as<uint32_t>(column.kind()));
  const U32Array ordinals = column.ordinals();
  const uint32_t terms = column.dict().term_count();
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t o = ordinals[slot + i];
    out[i] = o < terms ? o : kNoOrdinal;
  }
}

}  // namespace kest::columnar::walk_detail

namespace kest::columnar {
namespace {

// Makes room for n more documents past `size` (growing by doubling, so the
// zeroing of new room is paid once per element) and answers where they go.
DocId* room(std::vector<DocId>& out, size_t size, uint32_t n) {
  if (out.size() < size + n) out.resize(std::max(out.size() * 2, size + n));
  return out.data() + size;
}

// Eight consecutive slots of a run of width W span exactly W bytes, so within
// a group of eight the byte and bit of each slot are constants: with W a
// template argument every shift is an immediate and the loop has no
// per-value bit arithmetic. Tests the groups [group, group + groups) and
// writes the matching documents (first_doc for the group's first slot).
template <uint8_t W>
size_t select_packed_groups(const uint8_t* packed, uint64_t group, uint64_t groups, DocId first_doc,
                            uint64_t shift, uint64_t span, DocId* out) {
  constexpr uint64_t kMask = (uint64_t{1} << W) - 1;
  size_t k = 0;
  const uint8_t* g = packed + group * W;
  DocId doc = first_doc;
  for (uint64_t i = 0; i < groups; ++i, g += W, doc += 8) {
    [&]<size_t... J>(std::index_sequence<J...>) {
      ((out[k] = doc + static_cast<DocId>(J),
        k += static_cast<size_t>(
            ((load_le64(g + J * W / 8) >> (J * W % 8)) & kMask) + shift <= span)),
       ...);
    }(std::make_index_sequence<8>());
  }
  return k;
}

using SelectGroups = size_t (*)(const uint8_t*, uint64_t, uint64_t, DocId, uint64_t, uint64_t,
                                DocId*);

template <size_t... W>
constexpr std::array<SelectGroups, sizeof...(W)> select_table(std::index_sequence<W...>) {
  return {(W == 0 ? nullptr : &select_packed_groups<static_cast<uint8_t>(W)>)...};
}

// Widths 1 to 57: an 8-byte load holds any slot's field.
constexpr std::array<SelectGroups, kMaxSingleLoadWidth + 1> kSelectGroups =
    select_table(std::make_index_sequence<kMaxSingleLoadWidth + 1>());

}  // namespace

bool select_dense_i64_interval(const ColumnReader& column, DocId begin, DocId end, int64_t lo,
                               int64_t hi, std::vector<DocId>& out) {
  const ColumnType type = column.kind();
  if (type != ColumnType::I64 && type != ColumnType::BitpackedI64) return false;
  end = std::min(end, column.num_docs());
  if (begin >= end || lo > hi) return true;
  // Whole bytes of the absent bitmap: a set bit just outside the range only
  // sends the caller to the general walk.
  const std::span<const uint8_t> absent = column.absent_bitmap();
  uint8_t any = 0;
  for (size_t b = begin / 8; b <= (end - 1) / 8; ++b) any |= absent[b];
  if (any != 0) return false;

  // v in [lo, hi] as one unsigned comparison; a packed value is base + field,
  // so the test is field + (base - lo) <= span, all wrapping.
  const uint64_t span = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
  size_t size = out.size();
  if (type == ColumnType::I64) {
    const uint8_t* words = column.fixed_values().bytes().data();
    for (DocId first = begin; first < end;) {
      const uint32_t n = std::min<uint32_t>(kWalkBatch * 4, end - first);
      DocId* o = room(out, size, n);
      size_t k = 0;
      for (uint32_t i = 0; i < n; ++i) {
        const uint64_t v = load_le64(words + 8 * (size_t{first} + i));
        o[k] = first + i;
        k += static_cast<size_t>(v - static_cast<uint64_t>(lo) <= span);
      }
      size += k;
      first += n;
    }
    out.resize(size);
    return true;
  }
  const BitpackedHeader header = column.bitpacked_header();
  const std::span<const uint8_t> bits = column.packed_bits();
  const uint8_t width = header.width;
  const uint64_t shift = header.base - static_cast<uint64_t>(lo);
  const uint64_t mask = (uint64_t{1} << width) - 1;
  const uint64_t fast_end = width > kMaxSingleLoadWidth || bits.size() < 8
                                ? 0
                                : (bits.size() - 8) * 8 / width + 1;
  const uint8_t* p = bits.data();
  for (DocId first = begin; first < end;) {
    const uint32_t n = std::min<uint32_t>(kWalkBatch * 4, end - first);
    DocId* o = room(out, size, n);
    size_t k = 0;
    // Slots [from, to) of the chunk one at a time: one load while it stays
    // inside the readable bytes, byte by byte after.
    const auto one_by_one = [&](uint32_t from, uint32_t to) {
      for (uint32_t i = from; i < to; ++i) {
        const uint64_t slot = uint64_t{first} + i;
        const uint64_t bit = slot * width;
        const uint64_t field =
            slot < fast_end
                ? (load_le64(p + bit / 8) >> (bit % 8)) & mask
                : static_cast<uint64_t>(writer::unpack_i64_bytewise(bits, bit, 0, width)) & mask;
        o[k] = first + i;
        k += static_cast<size_t>(field + shift <= span);
      }
    };
    // Up to a group boundary, whole groups of eight whose every slot takes
    // one load, then the rest.
    uint32_t i = std::min<uint32_t>(n, (8 - first % 8) % 8);
    one_by_one(0, i);
    const uint64_t fast = fast_end > uint64_t{first} + i
                              ? std::min<uint64_t>(fast_end - first - i, n - i)
                              : 0;
    if (width <= kMaxSingleLoadWidth && fast >= 8) {
      const uint64_t groups = fast / 8;
      k += kSelectGroups[width](p, (uint64_t{first} + i) / 8, groups, first + i, shift, span,
                               o + k);
      i += static_cast<uint32_t>(groups * 8);
    }
    one_by_one(i, n);
    size += k;
    first += n;
  }
  out.resize(size);
  return true;
}

}  // namespace kest::columnar
