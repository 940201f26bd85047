/*
 * Writes a column's keyword dictionary with its ordinals, and serves a reader's view of one in
 * three forms: none, a plain list, or blocked bytes read in place. The writer sorts the distinct
 * terms so that an ordinal is a position, and stores the offset of every 64th term. On the reader
 * side, terms() decodes the whole blocked list once and caches it in terms_ and decoded_, which
 * term() and decoded_terms() then read. Otherwise seek() and read_term() find a block through
 * block_bounds() and skip inside it. check_blocked() validates the same walk without keeping
 * anything.
 */
#include "columnar/keyword_dict.h"

// Keyword dictionary layout, followed in a column by its ordinals:
//
//   term count T     u32
//   terms length L   u64
//   terms            L bytes: T entries {u16 byte length, UTF-8 bytes} in
//                    ascending byte order; ordinal = position
//   block offsets    ceil(T / 64) x u64: offset of term 64·k from the start
//                    of the terms
//   ordinals         u32 per slot (written here for the given values);
//                    0xFFFFFFFF = no keyword

#include <algorithm>
#include <cstring>

#include <boost/unordered/unordered_flat_map.hpp>

#include "columnar/column_value.h"
#include "core/check.h"
#include "core/term_sort.h"
#include "core/utf8.h"

namespace kest::columnar {

// Example: values {"b","a","b"} give terms ["b","a"] in first-seen order and term_of {0,1,0}.
// Sorting gives ordinal_of {1,0}, so the ordinals written are {1,0,1} and term_bytes is 6.
void write_keyword_values(std::span<const std::string> values, ByteWriter& out) {
  // Each value's distinct term, found once: the ordinals below are then
  // looked up by index rather than by hashing every value again.
  boost::unordered_flat_map<std::string_view, uint32_t> index_of;
  // These views borrow the strings of `values`, which outlive every use inside this function.
  std::vector<std::string_view> terms;
  std::vector<uint32_t> term_of(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    const auto [it, inserted] =
        index_of.try_emplace(std::string_view(values[i]), static_cast<uint32_t>(terms.size()));
    if (inserted) terms.push_back(values[i]);
    term_of[i] = it->second;
  }
  // Keeps every ordinal below kNoOrdinal, so no term's ordinal can be read as "no keyword".
  KEST_CHECK(terms.size() < kNoOrdinal);
  // Terms in ascending byte order; ordinal = position.
  std::vector<uint32_t> sorted;
  sort_terms(terms, sorted);
  std::vector<uint32_t> ordinal_of(terms.size());
  uint64_t term_bytes = 0;
  for (size_t i = 0; i < sorted.size(); ++i) {
    const std::string_view term = terms[sorted[i]];
    // The u16 length cast when the terms are written relies on this bound.
    KEST_CHECK(term.size() <= kMaxKeywordBytes);
    ordinal_of[sorted[i]] = static_cast<uint32_t>(i);
    // Each entry is a 2-byte length followed by the term's bytes.
    term_bytes += 2 + term.size();
  }

  // The whole dictionary and ordinals at their final size, written in place.
  const size_t block_count = (terms.size() + kTermsPerBlock - 1) / kTermsPerBlock;
  std::vector<uint8_t>& buf = out.data();
  const size_t at = buf.size();
  // One resize to the exact total: 12 header bytes, the terms, 8 per block and 4 per value. The
  // example above needs 12+6+8+12 = 38 bytes.
  buf.resize(at + 4 + 8 + static_cast<size_t>(term_bytes) + 8 * block_count + 4 * values.size());
  // The pointer is taken after the resize, because resizing may reallocate the buffer.
  uint8_t* p = buf.data() + at;
  store_le32(p, static_cast<uint32_t>(terms.size()));
  store_le64(p + 4, term_bytes);
  p += 12;
  // The block offsets start right after the terms, which is exact because term_bytes was summed in
  // advance.
  uint8_t* offsets = p + term_bytes;
  const uint8_t* terms_start = p;
  for (size_t i = 0; i < sorted.size(); ++i) {
    // Terms 0, 64, 128 and so on record their offset from the start of the terms, so the first
    // offset is always 0.
    if (i % kTermsPerBlock == 0) {
      store_le64(offsets, static_cast<uint64_t>(p - terms_start));
      offsets += 8;
    }
    const std::string_view term = terms[sorted[i]];
    store_le16(p, static_cast<uint16_t>(term.size()));
    if (!term.empty()) std::memcpy(p + 2, term.data(), term.size());
    p += 2 + term.size();
  }
  // The loop advanced `offsets` past the last block offset, which is exactly where the ordinals
  // begin.
  p = offsets;
  // Ordinals are written in value order, one u32 per value, as lookups by ordinal_of.
  for (const uint32_t t : term_of) {
    store_le32(p, ordinal_of[t]);
    p += 4;
  }
}

// A plain dictionary counts as decoded from the start, so term() indexes terms_ directly.
KeywordDict KeywordDict::plain(std::vector<std::string_view> terms) {
  KeywordDict d;
  d.form_ = Form::Plain;
  KEST_CHECK(terms.size() < kNoOrdinal);
  d.term_count_ = static_cast<uint32_t>(terms.size());
  d.terms_ = std::move(terms);
  d.decoded_ = true;
  return d;
}

KeywordDict KeywordDict::blocked(uint32_t term_count, std::span<const uint8_t> term_bytes,
                                 std::span<const uint8_t> block_offsets) {
  // Requiring 2 bytes per term for its length lets terms() reserve term_count_ entries without a
  // count larger than the bytes.
  KEST_CHECK(uint64_t{term_count} * 2 <= term_bytes.size());
  // There must be exactly one u64 offset per block.
  KEST_CHECK(block_offsets.size() ==
             8 * ((uint64_t{term_count} + kTermsPerBlock - 1) / kTermsPerBlock));
  KeywordDict d;
  d.form_ = Form::Blocked;
  d.term_count_ = term_count;
  d.term_bytes_ = term_bytes;
  d.block_offsets_ = block_offsets;
  return d;
}

// The none form returns the empty terms_. The walk keeps pos <= size, so the unsigned subtractions
// below cannot wrap. Written as size - pos - 2 < len, the length test avoids overflowing pos + 2 +
// len.
Result<std::span<const std::string_view>> KeywordDict::terms() {
  if (decoded_ || form_ == Form::None) return std::span<const std::string_view>(terms_);
  const auto damaged = [](const std::string& why) {
    return KestError::corrupted("keyword dictionary damaged: " + why);
  };
  std::vector<std::string_view> out;
  out.reserve(term_count_);
  const size_t size = term_bytes_.size();
  size_t pos = 0;
  for (uint32_t o = 0; o < term_count_; ++o) {
    if (o % kTermsPerBlock == 0 &&
        load_le64(block_offsets_.data() + 8 * (o / kTermsPerBlock)) != pos) {
      return damaged("block offset of term " + std::to_string(o) + " is wrong");
    }
    if (size - pos < 2) return damaged("term " + std::to_string(o) + " runs past the terms");
    const size_t len = load_le16(term_bytes_.data() + pos);
    if (size - pos - 2 < len) return damaged("term " + std::to_string(o) + " runs past the terms");
    const std::string_view text = as_chars(term_bytes_.subspan(pos + 2, len));
    if (!is_utf8(text)) {
      return KestError::corrupted("keyword dict bytes are valid UTF-8 by construction");
    }
    out.push_back(text);
    pos += 2 + len;
  }
  // The result is stored only after every term passes, so a failed call keeps nothing and a later
  // call walks again.
  terms_ = std::move(out);
  decoded_ = true;
  return std::span<const std::string_view>(terms_);
}

std::optional<std::span<const std::string_view>> KeywordDict::decoded_terms() const {
  if (!decoded_) return std::nullopt;
  return std::span<const std::string_view>(terms_);
}

// The ordinal is bounded first, so neither terms_ nor seek() sees one at or beyond term_count_.
std::optional<std::string_view> KeywordDict::term(uint32_t ordinal) const {
  if (ordinal >= term_count_) return std::nullopt;
  if (decoded_) return terms_[ordinal];
  return seek(ordinal);
}

// Returns 16 bytes unless this is the last block, because the next block's offset is what ends
// this one. With T = 130 there are 3 blocks: ordinal 100 gets bytes 8 to 24, and ordinal 129 gets
// 8 bytes at 16.
std::span<const uint8_t> KeywordDict::block_offset_bytes(uint32_t ordinal) const {
  if (form_ != Form::Blocked || ordinal >= term_count_) return {};
  const size_t block = ordinal / kTermsPerBlock;
  const size_t blocks = block_offsets_.size() / 8;
  return block_offsets_.subspan(8 * block, block + 1 < blocks ? 16 : 8);
}

std::span<const uint8_t> KeywordDict::block_term_bytes(uint32_t ordinal) const {
  if (form_ != Form::Blocked || ordinal >= term_count_) return {};
  const auto [start, end] = block_bounds(ordinal / kTermsPerBlock);
  return term_bytes_.subspan(start, end - start);
}

std::pair<size_t, size_t> KeywordDict::block_bounds(size_t block) const {
  const size_t blocks = block_offsets_.size() / 8;
  return block_bounds_of(block_offsets_.subspan(8 * block, block + 1 < blocks ? 16 : 8),
                         term_bytes_.size());
}

// A damaged start gives the empty range {size, size}. A next offset below start or past size is
// ignored, so the block runs to the end of the terms. For example, size 500, start 200 and next
// 150 give {200, 500}.
std::pair<size_t, size_t> KeywordDict::block_bounds_of(std::span<const uint8_t> offsets,
                                                       size_t size) {
  if (offsets.size() < 8) return {size, size};
  const uint64_t start = load_le64(offsets.data());
  if (start > size) return {size, size};
  // A block ends where the next one starts: a term that would cross that
  // line is damage, and a lookup never reads past it.
  uint64_t end = size;
  if (offsets.size() >= 16) {
    const uint64_t next = load_le64(offsets.data() + 8);
    if (next >= start && next <= size) end = next;
  }
  return {static_cast<size_t>(start), static_cast<size_t>(end)};
}

std::optional<std::string_view> KeywordDict::seek(uint32_t ordinal) const {
  if (form_ != Form::Blocked) {
    throw InternalError(
        "internal error: entered unreachable code: ordinal_to_string_seek is only reached from "
        "the Blocked arm");
  }
  if (ordinal >= term_count_) return std::nullopt;
  const auto [start, end] = block_bounds(ordinal / kTermsPerBlock);
  // Ordinal 70 seeks in block 1 and skips 6 terms.
  return term_in_block(term_bytes_.subspan(start, end - start), ordinal % kTermsPerBlock);
}

std::optional<std::string_view> KeywordDict::term_in_block(std::span<const uint8_t> block,
                                                           uint32_t skip) {
  // Damage turns into none here because seek() callers have no error path.
  Result<std::string_view> text = read_term_in_block(block, skip);
  if (!text) return std::nullopt;
  return *text;
}

namespace {

KestError dict_damaged(const std::string& why) {
  return KestError::corrupted("keyword dictionary damaged: " + why);
}

}  // namespace

// Skipped terms are checked only for their length. Only the term that is returned is checked for
// UTF-8. Because the span is bounded to the block, no read crosses into the next block.
Result<std::string_view> KeywordDict::read_term_in_block(std::span<const uint8_t> block,
                                                         uint32_t skip) {
  const size_t size = block.size();
  size_t pos = 0;
  for (;; --skip) {
    if (size - pos < 2) return dict_damaged("a term runs past its block");
    const size_t len = load_le16(block.data() + pos);
    if (size - pos - 2 < len) return dict_damaged("a term runs past its block");
    if (skip == 0) {
      const std::string_view text = as_chars(block.subspan(pos + 2, len));
      if (!is_utf8(text)) return dict_damaged("a term is not valid UTF-8");
      return text;
    }
    pos += 2 + len;
  }
}

// Unlike seek(), a wrong form or an ordinal out of range stops here.
Result<std::string_view> KeywordDict::read_term(uint32_t ordinal) const {
  KEST_CHECK(form_ == Form::Blocked && ordinal < term_count_);
  const auto [start, end] = block_bounds(ordinal / kTermsPerBlock);
  return read_term_in_block(term_bytes_.subspan(start, end - start), ordinal % kTermsPerBlock);
}

// Repeats the walk of terms() without building a list. Plain and none forms pass without checks.
Result<void> KeywordDict::check_blocked() const {
  if (form_ != Form::Blocked) return ok();
  const size_t size = term_bytes_.size();
  const uint8_t* bytes = term_bytes_.data();
  size_t pos = 0;
  // The bytes of every term, or-ed by whether UTF-8 can hold them: one
  // branch-free pass over each term (it vectorises), one test at the end.
  uint32_t foreign = 0;
  for (uint32_t o = 0; o < term_count_; ++o) {
    if (o % kTermsPerBlock == 0 &&
        load_le64(block_offsets_.data() + 8 * (o / kTermsPerBlock)) != pos) {
      return dict_damaged("block offset of term " + std::to_string(o) + " is wrong");
    }
    if (size - pos < 2) return dict_damaged("term " + std::to_string(o) + " runs past the terms");
    const size_t len = load_le16(bytes + pos);
    if (size - pos - 2 < len) {
      return dict_damaged("term " + std::to_string(o) + " runs past the terms");
    }
    // This loop has no early exit, so each term's bytes are scanned in one straight pass. The
    // single test after the walk reports any foreign byte.
    for (size_t i = pos + 2; i < pos + 2 + len; ++i) {
      foreign |= static_cast<uint32_t>(never_in_utf8(bytes[i]));
    }
    pos += 2 + len;
  }
  if (foreign != 0) return dict_damaged("a term holds a byte that UTF-8 text never holds");
  return ok();
}

}  // namespace kest::columnar
