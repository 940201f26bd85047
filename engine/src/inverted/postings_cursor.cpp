#include "inverted/postings_cursor.h"

// Block-at-a-time reading of the layouts described in postings_format.cpp.

#include <algorithm>
#include <string>

#include "inverted/leb128.h"
#include "inverted/varint_kernels.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kest::inverted::postings {
namespace {

constexpr size_t kFailed = 0;  // no block ends at offset 0: data starts at 5 or later

}  // namespace

Result<ListCursor> ListCursor::open(std::span<const uint8_t> list) {
  KEST_ASSIGN_OR_RETURN(ListHeader header, parse_list_header(list));
  ListCursor cursor;
  cursor.list_ = list;
  cursor.header_ = header;
  cursor.unloaded_ = header.doc_freq;
  if (header.doc_freq == 0) return cursor;
  if (!cursor.load_block(0, header.data_start, 0)) return cursor.status().error();
  return cursor;
}

Result<void> ListCursor::status() const {
  if (damage_ == nullptr) return ok();
  return KestError::corrupted(std::string("postings list: ") + damage_);
}

DocId ListCursor::exhaust() {
  doc_ = kNoMoreDocs;
  index_ = 0;
  block_docs_ = 0;
  unloaded_ = 0;
  return doc_;
}

DocId ListCursor::fail(const char* why) {
  damage_ = why;
  return exhaust();
}

DocId ListCursor::next_block() {
  if (unloaded_ == 0) return exhaust();
  const DocId base = docs_[block_docs_ - 1];
  if (!load_block(block_ + 1, next_offset_, base)) return doc_;
  return doc_;
}

DocId ListCursor::advance_blocks(DocId target) {
  if (!header_.has_table()) {
    // No table: chunks are found only by decoding the ones before them.
    while (docs_[block_docs_ - 1] < target) {
      if (unloaded_ == 0) return exhaust();
      if (!load_block(block_ + 1, next_offset_, docs_[block_docs_ - 1])) return doc_;
    }
  } else {
    const uint8_t* entries = list_.data() + header_.entries_offset;
    const bool short_lengths = header_.format == PostingsFormat::BlockMax;
    uint32_t k = block_ + 1;
    uint64_t offset = next_offset_;
    DocId base = docs_[block_docs_ - 1];
    while (k < header_.block_count) {
      const uint8_t* entry = entries + size_t{k} * kBlockEntrySize;
      const DocId last = load_le32(entry);
      if (last >= target) break;
      offset += short_lengths ? load_le16(entry + 6) : load_le32(entry + 4);
      base = last;
      ++k;
    }
    if (k == header_.block_count) return exhaust();
    if (offset > list_.size()) return fail("blocks reach beyond the list");
    unloaded_ = header_.doc_freq - kBlockSize * k;
    if (!load_block(k, static_cast<size_t>(offset), base)) return doc_;
  }
  uint32_t i = 0;
  while (docs_[i] < target) ++i;
  index_ = i;
  doc_ = docs_[i];
  return doc_;
}

bool ListCursor::load_block(uint32_t block, size_t offset, DocId base) {
  const uint32_t count = std::min(kBlockSize, unloaded_);
  size_t limit = list_.size();
  const bool exact = header_.has_table();
  if (exact) {
    const uint8_t* entry = list_.data() + header_.entries_offset + size_t{block} * kBlockEntrySize;
    const uint64_t length =
        header_.format == PostingsFormat::BlockMax ? load_le16(entry + 6) : load_le32(entry + 4);
    if (offset + length > list_.size()) {
      fail("block reaches beyond the list");
      return false;
    }
    limit = offset + static_cast<size_t>(length);
  }
  if (offset > limit) {
    fail("block starts beyond the list");
    return false;
  }
  const size_t end = decode_block(offset, limit, exact, count, base);
  if (end == kFailed) return false;
  if (exact && docs_[count - 1] != load_le32(list_.data() + header_.entries_offset +
                                             size_t{block} * kBlockEntrySize)) {
    fail("block's last document disagrees with its table entry");
    return false;
  }
  block_ = block;
  block_docs_ = count;
  index_ = 0;
  unloaded_ -= count;
  next_offset_ = end;
  block_end_ = limit;
  doc_ = docs_[0];
  return true;
}

size_t ListCursor::decode_block(size_t offset, size_t limit, bool exact, uint32_t count,
                                DocId base) {
  if (header_.format == PostingsFormat::Positions) {
    return decode_with_positions(offset, limit, exact, count, base);
  }
  return decode_pairs(offset, limit, exact, count, base);
}

size_t ListCursor::decode_pairs(size_t offset, size_t limit, bool exact, uint32_t count,
                                DocId base) {
  const size_t avail = limit - offset;
  const size_t used = decode_varints(list_.data() + offset, avail, raw_, size_t{2} * count);
  if (used == kVarintDecodeFailed) {
    fail("postings end early or hold an overlong number");
    return kFailed;
  }
  if (exact && used != avail) {
    fail("block length disagrees with its postings");
    return kFailed;
  }
  // Documents must rise strictly (which also rules out wrapping past 2^32),
  // except that the list's very first posting may be document 0.
  const bool first_block = offset == header_.data_start;
  if (!prefix_sum(count, base, first_block) || docs_[count - 1] == kNoMoreDocs) {
    fail("documents do not rise");
    return kFailed;
  }
  return offset + used;
}

#if defined(__SSE2__)

// Four postings per step: split the interleaved (delta, tf) pairs, add the
// deltas up across the lanes, and compare each document with the one before
// it. Lanes past `count` read the arrays' slack and are ignored.
bool ListCursor::prefix_sum(uint32_t count, DocId base, bool first_block) {
  const __m128i sign = _mm_set1_epi32(INT32_MIN);
  __m128i running = _mm_set1_epi32(static_cast<int>(base));
  __m128i bad = _mm_setzero_si128();
  for (uint32_t i = 0; i < count; i += 4) {
    const __m128 a = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(raw_ + 2 * i)));
    const __m128 b =
        _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(raw_ + 2 * i + 4)));
    __m128i docs = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m128i freqs = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
    docs = _mm_add_epi32(docs, _mm_slli_si128(docs, 4));
    docs = _mm_add_epi32(docs, _mm_slli_si128(docs, 8));
    docs = _mm_add_epi32(docs, running);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(docs_ + i), docs);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(freqs_ + i), freqs);
    // Each lane's predecessor: the previous lane, or the last document before.
    const __m128i before = _mm_or_si128(_mm_slli_si128(docs, 4), _mm_srli_si128(running, 12));
    // Unsigned "not above", through the signed compare of sign-flipped lanes.
    __m128i not_above =
        _mm_cmpeq_epi32(_mm_cmpgt_epi32(_mm_xor_si128(docs, sign), _mm_xor_si128(before, sign)),
                        _mm_setzero_si128());
    if (count - i < 4) {
      alignas(16) static constexpr int32_t kLanes[4][4] = {
          {0, 0, 0, 0}, {-1, 0, 0, 0}, {-1, -1, 0, 0}, {-1, -1, -1, 0}};
      not_above = _mm_and_si128(not_above,
                                _mm_load_si128(reinterpret_cast<const __m128i*>(kLanes[count - i])));
    }
    if (i == 0 && first_block) not_above = _mm_slli_si128(_mm_srli_si128(not_above, 4), 4);
    bad = _mm_or_si128(bad, not_above);
    running = _mm_shuffle_epi32(docs, _MM_SHUFFLE(3, 3, 3, 3));
  }
  return _mm_movemask_epi8(bad) == 0;
}

#else

bool ListCursor::prefix_sum(uint32_t count, DocId base, bool first_block) {
  DocId running = base;
  bool bad = false;
  for (uint32_t i = 0; i < count; ++i) {
    const DocId doc = running + raw_[2 * i];
    bad |= doc <= running && !(i == 0 && first_block);
    docs_[i] = doc;
    freqs_[i] = raw_[2 * i + 1];
    running = doc;
  }
  return !bad;
}

#endif

size_t ListCursor::decode_with_positions(size_t offset, size_t limit, bool exact, uint32_t count,
                                         DocId base) {
  const uint8_t* const start = list_.data();
  const uint8_t* p = start + offset;
  const uint8_t* end = start + limit;
  uint64_t running = base;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t delta = 0;
    uint32_t tf = 0;
    if (!get_varint32(p, end, delta) || !get_varint32(p, end, tf)) {
      fail("postings end early or hold an overlong number");
      return kFailed;
    }
    if (delta == 0 && !(i == 0 && offset == header_.data_start)) {
      fail("documents do not rise");
      return kFailed;
    }
    running += delta;
    position_offsets_[i] = static_cast<uint32_t>(p - start);
    if (!skip_varints32(p, end, tf)) {
      fail("positions end before the term frequency is reached");
      return kFailed;
    }
    docs_[i] = static_cast<DocId>(running);
    freqs_[i] = tf;
  }
  if (running >= kNoMoreDocs) {
    fail("documents do not rise");
    return kFailed;
  }
  if (exact && p != end) {
    fail("block length disagrees with its postings");
    return kFailed;
  }
  return static_cast<size_t>(p - start);
}

Result<std::span<const uint32_t>> ListCursor::positions() {
  if (!has_positions() || doc_ == kNoMoreDocs) return std::span<const uint32_t>();
  const uint64_t key = (uint64_t{block_} << 8) | index_;
  if (positions_for_ == key) return std::span<const uint32_t>(positions_);
  const uint8_t* p = list_.data() + position_offsets_[index_];
  const uint8_t* end = list_.data() + block_end_;
  const uint32_t tf = freqs_[index_];
  positions_.clear();
  positions_.reserve(tf);  // bounded: the block decode skipped tf numbers inside the bytes
  uint32_t position = 0;
  for (uint32_t i = 0; i < tf; ++i) {
    uint32_t delta = 0;
    if (!get_varint32(p, end, delta)) {
      return KestError::corrupted("postings list: positions hold an overlong number");
    }
    position += delta;
    positions_.push_back(position);
  }
  positions_for_ = key;
  return std::span<const uint32_t>(positions_);
}

}  // namespace kest::inverted::postings
