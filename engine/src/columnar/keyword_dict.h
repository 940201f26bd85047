#pragma once

// The keyword dictionary of a keyword column: its distinct terms in ascending
// byte order, a term's ordinal being its position, with the byte offset of
// every 64th term so one term can be found without decoding the others.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/result.h"

namespace kest::columnar {

// The ordinal of a slot that holds no keyword.
inline constexpr uint32_t kNoOrdinal = 0xFFFFFFFFu;
// Terms between two stored offsets: a seek skips at most 63 terms.
inline constexpr uint32_t kTermsPerBlock = 64;

// Appends the blocked dictionary of `values` followed by one u32 ordinal per
// value, in value order.
void write_keyword_values(std::span<const std::string> values, ByteWriter& out);

// A column's keyword dictionary as a reader sees it: none, a plain list
// decoded when the column was opened, or a blocked dictionary read in place
// whose full term list is decoded on first request. Views borrow the column
// bytes, so moving the dictionary keeps them valid. Not for use by two
// threads at once (the term list is filled without a lock).
class KeywordDict {
 public:
  enum class Form : uint8_t { None, Plain, Blocked };

  KeywordDict() = default;
  static KeywordDict plain(std::vector<std::string_view> terms);
  // term_bytes: the L bytes of {u16 length, bytes} entries; block_offsets:
  // ceil(T / 64) u64 offsets into them. REQUIRES: 2·T <= L (each entry needs
  // its length), so the term count bounds any allocation by the bytes.
  static KeywordDict blocked(uint32_t term_count, std::span<const uint8_t> term_bytes,
                             std::span<const uint8_t> block_offsets);

  Form form() const noexcept { return form_; }
  // Ordinals below this name a term; 0 without a dictionary.
  uint32_t term_count() const noexcept { return term_count_; }

  // Every term in ordinal order. A blocked dictionary is decoded on the first
  // call and the list kept; IndexCorrupted when a term runs past the term
  // bytes, disagrees with its block offset, or is not UTF-8 ("keyword dict
  // bytes are valid UTF-8 by construction"); nothing is kept then.
  Result<std::span<const std::string_view>> terms();
  // Blocked only: what seek() and the lookups rely on, checked in one pass
  // without keeping anything: every term within the term bytes, each block
  // offset where its block's first term starts, and no term byte that UTF-8
  // text never holds (0xC0, 0xC1, 0xF5 to 0xFF). IndexCorrupted "keyword
  // dictionary damaged: ..." otherwise. Other misformed sequences are left
  // to the reads that decode a term (read_term_in_block()).
  Result<void> check_blocked() const;
  // The decoded list when there is one (plain, or blocked after terms()).
  std::optional<std::span<const std::string_view>> decoded_terms() const;

  // The term of an ordinal: none at or beyond term_count(). A blocked
  // dictionary answers from the decoded list once it exists, else by seeking.
  std::optional<std::string_view> term(uint32_t ordinal) const;
  // Blocked only (a broken invariant otherwise): one block-offset lookup and
  // at most 63 skips. A term whose bytes are damaged (outside the term bytes,
  // not UTF-8) reads as none: callers in per-document loops have no error
  // path.
  std::optional<std::string_view> seek(uint32_t ordinal) const;

  // Blocked only, for a reader that reads bytes in as lookups need them: the
  // stored block offsets a seek for `ordinal` reads (its block's, and the
  // next block's, which ends the block), then, once those are readable,
  // the term bytes the seek may read. Empty at or beyond the term count.
  std::span<const uint8_t> block_offset_bytes(uint32_t ordinal) const;
  std::span<const uint8_t> block_term_bytes(uint32_t ordinal) const;

  // The same seek for a reader that copies the bytes out instead: the term
  // bytes' place, where a block lies in them given the stored offsets that
  // block_offset_bytes() names (the first 8 bytes its own, the next 8, when
  // present, the next block's), and the term `skip` entries into a block's
  // bytes (none when damaged, as seek() gives).
  std::span<const uint8_t> term_bytes() const noexcept { return term_bytes_; }
  static std::pair<size_t, size_t> block_bounds_of(std::span<const uint8_t> offsets, size_t size);
  static std::optional<std::string_view> term_in_block(std::span<const uint8_t> block,
                                                       uint32_t skip);
  // The same for a read that decodes the term and has an error path: a term
  // that runs past its block or is not UTF-8 is IndexCorrupted "keyword
  // dictionary damaged: ..." rather than none.
  static Result<std::string_view> read_term_in_block(std::span<const uint8_t> block,
                                                     uint32_t skip);
  // read_term_in_block() of the ordinal's block (blocked only, ordinal below
  // the term count).
  Result<std::string_view> read_term(uint32_t ordinal) const;

 private:
  // Where block `block`'s terms lie in the term bytes: from its stored
  // offset to the next block's (or the end of the terms).
  std::pair<size_t, size_t> block_bounds(size_t block) const;

  Form form_ = Form::None;
  uint32_t term_count_ = 0;
  std::span<const uint8_t> term_bytes_;
  std::span<const uint8_t> block_offsets_;
  bool decoded_ = false;
  std::vector<std::string_view> terms_;
};

}  // namespace kest::columnar
