#include "inverted/postings_cursor.h"

#include <algorithm>

#include "core/bytes.h"
#include "inverted/postings_format.h"
#include "inverted/varint_kernels.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kest::inverted::postings {

Result<void> PositionReader::read_into(std::vector<uint32_t>& out) {
  out.clear();
  // Each position takes at least one byte, so the bytes bound the count.
  out.reserve(static_cast<size_t>(end_ - p_));
  uint32_t position = 0;
  while (next(position)) out.push_back(position);
  if (damaged_) return KestError::corrupted("postings list: damaged positions");
  return ok();
}

bool PositionReader::fail() noexcept {
  damaged_ = true;
  p_ = end_;
  return false;
}

PostingCursor PostingCursor::open(std::span<const uint8_t> list) {
  PostingCursor c;
  c.begin_ = list.data();
  c.end_ = list.data() + list.size();
  c.p_ = c.end_;
  c.data_ = c.end_;
  // Scorers have no error channel: a damaged header reads as an empty list.
  const Result<ListHeader> header = parse_list_header(list);
  if (!header) {
    c.damaged_ = true;
    return c;
  }
  // Fewer bytes than a header: an empty list, not a damaged one.
  if (header->data_start > list.size()) return c;
  c.remaining_ = header->doc_freq;
  c.inline_positions_ = header->format == PostingsFormat::Positions;
  c.p_ = list.data() + header->data_start;
  c.data_ = c.p_;
  if (header->format == PostingsFormat::SplitPositions) {
    // The header checked both streams against the bytes.
    c.split_ = true;
    c.end_ = c.data_ + header->data_length;
    c.doc_freq_ = header->doc_freq;
    c.block_count_ = header->block_count;
    if (header->has_table()) c.table_ = list.data() + header->entries_offset;
    c.pos_begin_ = list.data() + header->positions_offset;
    c.pos_end_ = c.pos_begin_ + header->positions_length;
  }
  return c;
}

PositionReader PostingCursor::split_positions(uint32_t tf) const noexcept {
  if (remaining_ >= doc_freq_ || tf == 0) return PositionReader::damaged();
  // The entry read last: remaining_ counts the entries after it.
  const uint32_t block = (doc_freq_ - remaining_ - 1) / kBlockSize;
  if (mark_block_ == block && mark_count_ == positions_read_ && last_start_ != nullptr) {
    return PositionReader(last_start_, mark_pos_);
  }
  // Damage forgets the mark, so that no later call trusts it.
  const auto damaged = [this] {
    mark_block_ = UINT32_MAX;
    last_start_ = nullptr;
    return PositionReader::damaged();
  };
  const uint64_t first = positions_read_ - tf;  // the entry's first position
  if (mark_block_ != block || mark_count_ > first) {
    // Start over at the block's first position, found in the table. A
    // block's positions are read within its own stretch of the stream, so
    // that a damaged block cannot pass for a sound one by reading its
    // neighbour's.
    uint64_t byte_at = 0;
    uint64_t count_at = 0;
    const auto stream = static_cast<uint64_t>(pos_end_ - pos_begin_);
    uint64_t byte_stop = stream;
    uint64_t count_stop = UINT64_MAX;
    if (table_ != nullptr) {
      if (block >= block_count_) return damaged();
      const uint8_t* entry = table_ + size_t{block} * kSplitBlockEntrySize;
      byte_stop = load_le32(entry + 8);
      count_stop = load_le32(entry + 12);
      if (block > 0) {
        byte_at = load_le32(entry - kSplitBlockEntrySize + 8);
        count_at = load_le32(entry - kSplitBlockEntrySize + 12);
      }
    } else if (block > 0) {
      return damaged();
    }
    if (byte_at > byte_stop || byte_stop > stream || count_at > first) return damaged();
    mark_block_ = block;
    mark_count_ = count_at;
    mark_count_end_ = count_stop;
    mark_pos_ = pos_begin_ + byte_at;
    mark_pos_end_ = pos_begin_ + byte_stop;
  }
  // The entry's positions must lie inside its block, by count as by byte.
  if (positions_read_ > mark_count_end_) return damaged();
  const uint8_t* q = mark_pos_;
  if (!skip_varints32(q, mark_pos_end_, first - mark_count_)) return damaged();
  const uint8_t* start = q;
  if (!skip_varints32(q, mark_pos_end_, tf)) return damaged();
  mark_count_ = positions_read_;
  mark_pos_ = q;
  last_start_ = start;
  return PositionReader(start, q);
}

PositionReader PostingCursor::inline_positions(uint32_t tf) const noexcept {
  // The entry ends with its tf position varints, each closed by a byte below
  // 0x80, and the byte before them closes its tf varint: the (tf + 1)-th such
  // byte back from the end is where the positions start.
  const uint8_t* start = p_;
  uint64_t ends = 0;
  while (true) {
    if (start == data_) return PositionReader::damaged();
    if ((start[-1] & 0x80) == 0) {
      if (ends == tf) break;
      ++ends;
    }
    --start;
  }
  return PositionReader(start, p_);
}

void PostingCursor::reposition(size_t offset, uint32_t remaining, DocId last) noexcept {
  const auto size = static_cast<size_t>(end_ - begin_);
  p_ = begin_ + (offset < size ? offset : size);
  remaining_ = remaining;
  last_ = last;
  min_doc_ = uint64_t{last} + 1;
  // The positions before the block, for positions apart; a block the table
  // does not hold counts none, and positions() then finds the damage.
  positions_read_ = 0;
  if (table_ != nullptr && remaining < doc_freq_) {
    const uint32_t block = (doc_freq_ - remaining) / kBlockSize;
    if (block > 0 && block <= block_count_) {
      positions_read_ = load_le32(table_ + size_t{block - 1} * kSplitBlockEntrySize + 12);
    }
  }
}

uint32_t PostingCursor::read_many(DocId* docs, uint32_t* tfs, uint32_t max) noexcept {
  // The longest run the block kernel decodes at once.
  constexpr uint32_t kMaxRun = 64;
  uint32_t n = 0;
  const uint8_t* p = p_;
  uint64_t last = last_;
  uint64_t min_doc = min_doc_;
  uint64_t counted = positions_read_;
  uint32_t remaining = remaining_;
  bool damaged = false;
  while (n < max && remaining != 0) {
#if defined(__SSE2__)
    // Eight entries of one byte each for gap and frequency: sixteen bytes
    // with no top bit set. Gaps of 0 (allowed only for a list's first
    // document) and documents that could reach kNoMoreDocs (eight gaps add
    // at most 8 x 127) take the entry at a time path, which tells damage.
    if (!inline_positions_ && max - n >= 8 && remaining >= 8 && end_ - p >= 16 &&
        min_doc > last && last + 8 * 127 < kNoMoreDocs) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i gaps = _mm_and_si128(bytes, _mm_set1_epi16(0x00ff));
      const __m128i zero = _mm_setzero_si128();
      if ((_mm_movemask_epi8(bytes) | _mm_movemask_epi8(_mm_cmpeq_epi16(gaps, zero))) == 0) {
        // Prefix sums of the eight gaps in 16-bit lanes (at most 1016).
        __m128i sums = _mm_add_epi16(gaps, _mm_slli_si128(gaps, 2));
        sums = _mm_add_epi16(sums, _mm_slli_si128(sums, 4));
        sums = _mm_add_epi16(sums, _mm_slli_si128(sums, 8));
        const __m128i base = _mm_set1_epi32(static_cast<int32_t>(static_cast<uint32_t>(last)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(docs + n),
                         _mm_add_epi32(base, _mm_unpacklo_epi16(sums, zero)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(docs + n + 4),
                         _mm_add_epi32(base, _mm_unpackhi_epi16(sums, zero)));
        const __m128i freqs = _mm_srli_epi16(bytes, 8);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(tfs + n), _mm_unpacklo_epi16(freqs, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(tfs + n + 4), _mm_unpackhi_epi16(freqs, zero));
        // The frequencies' sum: byte sums of each half against zero.
        const __m128i halves = _mm_sad_epu8(_mm_srli_epi16(bytes, 8), zero);
        counted += static_cast<uint64_t>(_mm_cvtsi128_si32(halves)) +
                   static_cast<uint64_t>(_mm_extract_epi16(halves, 4));
        last += static_cast<uint64_t>(_mm_extract_epi16(sums, 7));
        min_doc = last + 1;
        p += 16;
        remaining -= 8;
        n += 8;
        continue;
      }
    }
#endif
    // Gaps of two bytes here and there: the rest of the run's varints in one
    // call of the block kernel, then checked and summed as the entries are.
    // Damage anywhere in them takes the entry at a time path below.
    if (!inline_positions_ && max - n >= 8 && remaining >= 8 && min_doc > last) {
      const uint32_t want = std::min(max - n, remaining);
      uint32_t raw[2 * kMaxRun];
      if (want <= kMaxRun) {
        const size_t used =
            decode_varints(p, static_cast<size_t>(end_ - p), raw, size_t{2} * want);
        if (used != kVarintDecodeFailed) {
          uint32_t k = 0;
          for (; k < want; ++k) {
            const uint64_t d = last + raw[2 * k];
            if (raw[2 * k] == 0 || d >= kNoMoreDocs) break;
            docs[n + k] = static_cast<DocId>(d);
            tfs[n + k] = raw[2 * k + 1];
            counted += raw[2 * k + 1];
            last = d;
          }
          if (k == want) {
            min_doc = last + 1;
            p += used;
            remaining -= want;
            n += want;
            continue;
          }
          // Damage at entry k: the entries before it stand.
          n += k;
          damaged = true;
          break;
        }
      }
    }
    uint32_t tf = 0;
    if (!decode(p, last, min_doc, tf)) {
      damaged = true;
      break;
    }
    docs[n] = static_cast<DocId>(last);
    tfs[n] = tf;
    counted += tf;
    --remaining;
    ++n;
  }
  if (damaged) {
    fail();
    return n;
  }
  p_ = p;
  last_ = last;
  min_doc_ = min_doc;
  positions_read_ = counted;
  remaining_ = remaining;
  return n;
}

bool PostingCursor::fail() noexcept {
  damaged_ = true;
  remaining_ = 0;
  p_ = end_;
  return false;
}

}  // namespace kest::inverted::postings
