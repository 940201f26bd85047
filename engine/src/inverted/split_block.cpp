#include "inverted/split_block.h"

#include <algorithm>

#include "core/bytes.h"
#include "inverted/block_kernels.h"
#include "inverted/leb128.h"
#include "inverted/varint_kernels.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kest::inverted::postings {

namespace {

// The fields of a block table entry used here: its last document, then
// where the block's data and positions end in their streams.
constexpr size_t kLastDocField = 0;
constexpr size_t kDataEndField = 4;
constexpr size_t kPositionsEndField = 8;
constexpr size_t kPositionCountField = 12;
// Positions decoded at a time by check_positions.
constexpr size_t kCheckChunk = 256;

bool skip_positions(const uint8_t*& p, const uint8_t* end, uint64_t k) noexcept {
#if defined(__x86_64__)
  if (block_simd().skip) return skip_varints_avx512(p, end, k);
#endif
  return skip_varints32(p, end, k);
}

}  // namespace

void SplitBlockReader::open(std::span<const uint8_t> list, const ListHeader& header) noexcept {
  doc_freq_ = header.doc_freq;
  data_ = list.data() + header.data_start;
  data_length_ = static_cast<uint32_t>(header.data_length);
  pos_ = list.data() + header.positions_offset;
  pos_length_ = static_cast<uint32_t>(header.positions_length);
  std::fill(docs_.begin() + kBlockSize, docs_.end(), kNoMoreDocs);
  if (header.has_table()) {
    table_ = list.data() + header.entries_offset;
    block_count_ = header.block_count;
  } else {
    table_ = nullptr;
    block_count_ = doc_freq_ == 0 ? 0 : 1;
  }
  block_ = UINT32_MAX;
  count_ = 0;
}

DocId SplitBlockReader::table_last(uint32_t k) const noexcept {
  return load_le32(table_ + size_t{k} * kSplitBlockEntrySize + kLastDocField);
}

bool SplitBlockReader::decode(uint32_t k, DocId after) noexcept {
  if (k >= block_count_) return false;
  const uint32_t n = k + 1 < block_count_ ? kBlockSize : doc_freq_ - kBlockSize * k;
  if (n == 0 || n > kBlockSize) return false;
  uint32_t data_begin = 0;
  uint32_t data_end = data_length_;
  uint32_t pos_begin = 0;
  uint32_t pos_end = pos_length_;
  uint64_t previous = 0;  // the document the first gap counts from
  uint64_t min_doc = 0;   // the smallest document the block may start with
  if (table_ != nullptr) {
    const uint8_t* entry = table_ + size_t{k} * kSplitBlockEntrySize;
    data_end = load_le32(entry + kDataEndField);
    pos_end = load_le32(entry + kPositionsEndField);
    if (k > 0) {
      const uint8_t* before = entry - kSplitBlockEntrySize;
      data_begin = load_le32(before + kDataEndField);
      pos_begin = load_le32(before + kPositionsEndField);
      previous = load_le32(before + kLastDocField);
      min_doc = previous + 1;
    }
  }
  if (data_begin > data_end || data_end > data_length_ || pos_begin > pos_end ||
      pos_end > pos_length_) {
    return false;
  }
  // Readers only move forward, even over a table whose documents do not.
  if (after != kNoMoreDocs) min_doc = std::max<uint64_t>(min_doc, uint64_t{after} + 1);

  const BlockSimd& simd = block_simd();
  const uint8_t* const data = data_ + data_begin;
  const size_t length = data_end - data_begin;
  const size_t values = size_t{2} * n;
  if ((length != values || !widen_bytes(data, length, raw_.data()))
#if defined(__x86_64__)
      && !(simd.short_varints && decode_short_varints(data, length, raw_.data(), values))
#endif
  ) {
    if (decode_varints(data, length, raw_.data(), values) != length) return false;
  }
  // Documents rise strictly after the first. Frequencies matter only to
  // positions, whose reads stay inside the block's position bytes.
  uint64_t doc = 0;
#if defined(__x86_64__)
  if (simd.avx512 ? !sum_gaps_avx512(raw_.data(), n, previous, docs_.data(), doc)
                  : !sum_gaps(raw_.data(), n, previous, docs_.data(), doc)) {
    return false;
  }
#else
  if (!sum_gaps(raw_.data(), n, previous, docs_.data(), doc)) return false;
#endif
  if (previous + raw_[0] < min_doc || doc >= kNoMoreDocs) return false;
  if (table_ != nullptr && doc != table_last(k)) return false;
  // A short block's unused entries read as past every document, for the
  // readers' loads of groups of documents.
  if (n < kBlockSize) [[unlikely]] std::fill(docs_.begin() + n, docs_.end(), kNoMoreDocs);
  count_ = n;
  block_ = k;
  block_pos_ = pos_ + pos_begin;
  block_pos_end_ = pos_ + pos_end;
  starts_ready_ = 0;
  mark_at_ = 0;
  mark_ = block_pos_;
  last_at_ = UINT32_MAX;
  return true;
}

uint32_t SplitBlockReader::find(DocId target) const noexcept {
#if defined(__x86_64__)
  if (block_simd().avx512) return count_below_avx512(docs_.data(), target);
#endif
  const auto it = std::lower_bound(docs_.begin(), docs_.begin() + count_, target);
  return static_cast<uint32_t>(it - docs_.begin());
}

uint64_t SplitBlockReader::positions_between(uint32_t from, uint32_t to) const noexcept {
#if defined(__x86_64__)
  if (block_simd().skip) {
    if (starts_ready_ == 0) {
      starts_ready_ = frequency_starts_avx512(raw_.data(), count_, starts_.data()) ? 1 : 2;
    }
    if (starts_ready_ == 1) return starts_[to] - starts_[from];
  }
#endif
  uint64_t before = 0;
  uint32_t i = from;
#if defined(__SSE2__)
  // Four frequencies at a time, each the high half of a 64-bit lane of its
  // entry, summed in 64 bits.
  __m128i sum0 = _mm_setzero_si128();
  __m128i sum1 = _mm_setzero_si128();
  for (; i + 4 <= to; i += 4) {
    const auto* entries = reinterpret_cast<const __m128i*>(raw_.data() + size_t{2} * i);
    sum0 = _mm_add_epi64(sum0, _mm_srli_epi64(_mm_loadu_si128(entries), 32));
    sum1 = _mm_add_epi64(sum1, _mm_srli_epi64(_mm_loadu_si128(entries + 1), 32));
  }
  alignas(16) uint64_t lanes[2];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), _mm_add_epi64(sum0, sum1));
  before = lanes[0] + lanes[1];
#endif
  for (; i < to; ++i) before += raw_[2 * i + 1];
  return before;
}

bool SplitBlockReader::entry_start(uint32_t i, const uint8_t*& start) const noexcept {
  if (mark_at_ > i) {
    mark_at_ = 0;
    mark_ = block_pos_;
  }
  // The positions of the entries between the mark and this one come first.
  start = mark_;
  return skip_positions(start, block_pos_end_, positions_between(mark_at_, i));
}

bool SplitBlockReader::only_position(uint32_t i, uint32_t& position) const noexcept {
  if (last_at_ == i) {
    PositionReader reader = positions(i);
    return reader.next(position);
  }
  const uint8_t* q = nullptr;
  if (!entry_start(i, q)) return false;
  // The mark stays at this entry's start: where its one position ends is
  // found by the next read's skip, not by a skip of its own. The entry
  // answered last by positions() ended at the mark; it is asked again
  // through a new skip.
  mark_at_ = i;
  mark_ = q;
  last_at_ = UINT32_MAX;
  return get_varint32(q, block_pos_end_, position);
}

bool SplitBlockReader::read_positions(uint32_t i, std::vector<uint32_t>& out) const {
  out.clear();
  last_at_ = UINT32_MAX;
  const uint8_t* q = nullptr;
  if (!entry_start(i, q)) return false;
  const uint8_t* const start = q;
  const uint32_t n = tf(i);
  // Each position takes a byte at least: a damaged frequency cannot make
  // this allocate beyond the block's bytes.
  out.reserve(std::min<size_t>(n, static_cast<size_t>(block_pos_end_ - q)));
  uint64_t at = 0;
  for (uint32_t k = 0; k < n; ++k) {
    uint32_t delta = 0;
    if (!get_varint32(q, block_pos_end_, delta)) return false;
    at += delta;
    if (at > UINT32_MAX) return false;
    out.push_back(static_cast<uint32_t>(at));
  }
  mark_at_ = i + 1;
  mark_ = q;
  last_at_ = i;
  last_start_ = start;
  return true;
}

bool SplitBlockReader::check_positions() const noexcept {
  uint64_t total = 0;
  uint32_t empty = 0;
  for (uint32_t i = 0; i < count_; ++i) {
    const uint32_t f = raw_[2 * i + 1];
    total += f;
    empty |= static_cast<uint32_t>(f == 0);
  }
  if (empty != 0) return false;
  if (table_ != nullptr) {
    const uint8_t* entry = table_ + size_t{block_} * kSplitBlockEntrySize;
    const uint32_t end = load_le32(entry + kPositionCountField);
    const uint32_t begin =
        block_ == 0 ? 0 : load_le32(entry - kSplitBlockEntrySize + kPositionCountField);
    if (end < begin || end - begin != total) return false;
  }
  const auto bytes = static_cast<size_t>(block_pos_end_ - block_pos_);
  // Each position takes a byte at least.
  if (total > bytes) return false;
  std::array<uint32_t, kCheckChunk> chunk;
  const uint8_t* p = block_pos_;
  size_t left = bytes;
  uint64_t sum = 0;
  for (uint64_t remaining = total; remaining > 0;) {
    const auto n = static_cast<size_t>(std::min<uint64_t>(remaining, kCheckChunk));
    const size_t used = decode_varints(p, left, chunk.data(), n);
    if (used == kVarintDecodeFailed) return false;
    for (size_t j = 0; j < n; ++j) sum += chunk[j];
    p += used;
    left -= used;
    remaining -= n;
  }
  if (left != 0) return false;
  if (sum <= UINT32_MAX) return true;
  // Only a block whose gaps add up past 2^32 - 1 can hold an entry whose
  // positions do: each entry is summed on its own.
  p = block_pos_;
  for (uint32_t i = 0; i < count_; ++i) {
    uint64_t at = 0;
    for (uint32_t k = 0; k < raw_[2 * i + 1]; ++k) {
      uint32_t delta = 0;
      if (!get_varint32(p, block_pos_end_, delta)) return false;
      at += delta;
      if (at > UINT32_MAX) return false;
    }
  }
  return true;
}

PositionReader SplitBlockReader::positions(uint32_t i) const noexcept {
  if (last_at_ == i) return PositionReader(last_start_, mark_);
  const uint8_t* q = nullptr;
  if (!entry_start(i, q)) {
    last_at_ = UINT32_MAX;
    return PositionReader::damaged();
  }
  const uint8_t* start = q;
  if (!skip_positions(q, block_pos_end_, tf(i))) {
    last_at_ = UINT32_MAX;
    return PositionReader::damaged();
  }
  mark_at_ = i + 1;
  mark_ = q;
  last_at_ = i;
  last_start_ = start;
  return PositionReader(start, q);
}

}  // namespace kest::inverted::postings
