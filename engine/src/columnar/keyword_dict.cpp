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

#include <boost/unordered/unordered_flat_map.hpp>

#include "columnar/column_value.h"
#include "core/check.h"

namespace kest::columnar {

void write_keyword_values(std::span<const std::string> values, ByteWriter& out) {
  boost::unordered_flat_map<std::string_view, uint32_t> ordinal_of;
  std::vector<std::string_view> terms;
  for (const std::string& v : values) {
    if (ordinal_of.emplace(v, 0).second) terms.push_back(v);
  }
  // std::string_view compares through char_traits<char>, which orders bytes
  // as unsigned: "B" (0x42) before "a" (0x61), a prefix before its extensions.
  std::sort(terms.begin(), terms.end());
  KEST_CHECK(terms.size() < kNoOrdinal);
  for (size_t i = 0; i < terms.size(); ++i) ordinal_of[terms[i]] = static_cast<uint32_t>(i);

  out.u32_le(static_cast<uint32_t>(terms.size()));
  const size_t length_at = out.size();
  out.u64_le(0);
  const size_t terms_at = out.size();
  std::vector<uint64_t> block_offsets;
  block_offsets.reserve((terms.size() + kTermsPerBlock - 1) / kTermsPerBlock);
  for (size_t i = 0; i < terms.size(); ++i) {
    if (i % kTermsPerBlock == 0) block_offsets.push_back(out.size() - terms_at);
    KEST_CHECK(terms[i].size() <= kMaxKeywordBytes);
    out.u16_le(static_cast<uint16_t>(terms[i].size()));
    out.bytes(terms[i]);
  }
  out.patch_u64_le(length_at, out.size() - terms_at);
  for (const uint64_t offset : block_offsets) out.u64_le(offset);
  for (const std::string& v : values) out.u32_le(ordinal_of.find(v)->second);
}

bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const uint8_t c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    size_t len;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1Fu;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0Fu;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07u;
    } else {
      return false;
    }
    if (static_cast<size_t>(end - p) < len) return false;
    for (size_t i = 1; i < len; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3Fu);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    p += len;
  }
  return true;
}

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
  KEST_CHECK(uint64_t{term_count} * 2 <= term_bytes.size());
  KEST_CHECK(block_offsets.size() ==
             8 * ((uint64_t{term_count} + kTermsPerBlock - 1) / kTermsPerBlock));
  KeywordDict d;
  d.form_ = Form::Blocked;
  d.term_count_ = term_count;
  d.term_bytes_ = term_bytes;
  d.block_offsets_ = block_offsets;
  return d;
}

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
    if (!is_valid_utf8(text)) {
      return KestError::corrupted("keyword dict bytes are valid UTF-8 by construction");
    }
    out.push_back(text);
    pos += 2 + len;
  }
  terms_ = std::move(out);
  decoded_ = true;
  return std::span<const std::string_view>(terms_);
}

std::optional<std::span<const std::string_view>> KeywordDict::decoded_terms() const {
  if (!decoded_) return std::nullopt;
  return std::span<const std::string_view>(terms_);
}

std::optional<std::string_view> KeywordDict::term(uint32_t ordinal) const {
  if (ordinal >= term_count_) return std::nullopt;
  if (decoded_) return terms_[ordinal];
  return seek(ordinal);
}

std::optional<std::string_view> KeywordDict::seek(uint32_t ordinal) const {
  if (form_ != Form::Blocked) {
    throw InternalError(
        "internal error: entered unreachable code: ordinal_to_string_seek is only reached from "
        "the Blocked arm");
  }
  if (ordinal >= term_count_) return std::nullopt;
  const size_t size = term_bytes_.size();
  const uint64_t start = load_le64(block_offsets_.data() + 8 * (ordinal / kTermsPerBlock));
  if (start > size) return std::nullopt;
  size_t pos = static_cast<size_t>(start);
  for (uint32_t skip = ordinal % kTermsPerBlock;; --skip) {
    if (size - pos < 2) return std::nullopt;
    const size_t len = load_le16(term_bytes_.data() + pos);
    if (size - pos - 2 < len) return std::nullopt;
    if (skip == 0) {
      const std::string_view text = as_chars(term_bytes_.subspan(pos + 2, len));
      if (!is_valid_utf8(text)) return std::nullopt;
      return text;
    }
    pos += 2 + len;
  }
}

}  // namespace kest::columnar
