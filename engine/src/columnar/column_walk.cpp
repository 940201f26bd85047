#include "columnar/column_walk.h"

#include <bit>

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
