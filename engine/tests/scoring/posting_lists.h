/*
 * Builds posting lists byte by byte for tests. Each encoder takes postings in rising document
 * order and writes a header holding the posting count and a layout tag. The block layouts then add
 * per-128-posting tables ahead of the delta-coded entries. put_varint is the integer coding they
 * all share, encode picks an encoder by ListKind, and damaged_variants derives cut and bit-flipped
 * copies of any encoded list. No state is kept between calls.
 */
#pragma once

// Test encoders for the four posting-list layouts the term scorers read
// (block-max, with positions inline or apart, plain), written from the format's rules so the
// scorers can be checked on lists of any shape. The golden vectors in
// term_scorers_test.cpp pin these encoders to the format.

#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

#include "core/bytes.h"
#include "core/ids.h"

namespace kest::scoring::testing {

struct TestPosting {
  // Postings must come in rising doc order, because every encoder writes doc minus the previous
  // doc as an unsigned gap.
  DocId doc;
  uint32_t tf;
  // Empty: gaps of 1 and 200 in turn, so that position varints of one and two
  // bytes mix.
  std::vector<uint32_t> positions = {};
};

// Base-128 varint with the lowest seven bits first and the top bit set on every byte but the last:
// 300 gives 0xac then 0x02, and any value below 128 takes one byte.
inline void put_varint(std::vector<uint8_t>& out, uint32_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

// Tag 2 layout: a 7-byte header (le32 count, tag byte, le16 block count), one 8-byte table entry
// per 128 postings, then all entries as gap and tf varints. Gaps run on across blocks, and the
// first gap is taken from 0.
inline std::vector<uint8_t> encode_block_max(const std::vector<TestPosting>& postings) {
  std::vector<uint8_t> data;
  std::vector<uint8_t> table;
  DocId prev = 0;
  for (size_t first = 0; first < postings.size(); first += 128) {
    const size_t last = std::min(postings.size(), first + 128);
    const size_t start = data.size();
    uint32_t max_tf = 0;
    for (size_t i = first; i < last; ++i) {
      put_varint(data, postings[i].doc - prev);
      put_varint(data, postings[i].tf);
      prev = postings[i].doc;
      max_tf = std::max(max_tf, postings[i].tf);
    }
    uint8_t entry[8];
    store_le32(entry, postings[last - 1].doc);
    // The table's max tf saturates at 65535, while the entries keep the real tf.
    store_le16(entry + 4, static_cast<uint16_t>(std::min<uint32_t>(max_tf, 65535)));
    // The third field is the byte length of this block's entries, not an offset.
    store_le16(entry + 6, static_cast<uint16_t>(data.size() - start));
    table.insert(table.end(), entry, entry + 8);
  }
  std::vector<uint8_t> out(7);
  store_le32(out.data(), static_cast<uint32_t>(postings.size()));
  out[4] = 2;
  // Rounds up, so 300 postings make 3 blocks; an empty list writes count 0, 0 blocks and nothing
  // after the header.
  store_le16(out.data() + 5, static_cast<uint16_t>((postings.size() + 127) / 128));
  out.insert(out.end(), table.begin(), table.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// norms: the norm byte of each document (the impacts' second half); documents
// beyond them, or every document when norms is empty, use byte 1. split: the
// positions apart from the entries (tag 4) instead of inline (tag 3).
inline std::vector<uint8_t> encode_with_positions(const std::vector<TestPosting>& postings,
                                                  const std::vector<uint8_t>& norms, bool split) {
  std::vector<uint8_t> data;
  std::vector<uint8_t> stream;  // split only
  uint32_t stream_count = 0;    // the positions in it
  std::vector<uint8_t> table;
  std::vector<uint8_t> impacts;
  DocId prev = 0;
  uint32_t largest = 0;
  for (size_t first = 0; first < postings.size(); first += 128) {
    const size_t last = std::min(postings.size(), first + 128);
    const size_t start = data.size();
    std::map<uint8_t, uint32_t> per_norm;
    for (size_t i = first; i < last; ++i) {
      const TestPosting& p = postings[i];
      put_varint(data, p.doc - prev);
      put_varint(data, p.tf);
      // Positions follow their entry inline, or go to the separate stream when split. Each is a
      // gap from the previous position, the first from 0.
      std::vector<uint8_t>& pos = split ? stream : data;
      // A running total over the whole list, so each split table entry holds the positions written
      // up to its block's end.
      stream_count += p.tf;
      if (p.positions.empty()) {
        for (uint32_t j = 0; j < p.tf; ++j) put_varint(pos, j % 2 == 0 ? 1 : 200);
      } else {
        uint32_t before = 0;
        for (uint32_t at : p.positions) {
          put_varint(pos, at - before);
          before = at;
        }
      }
      prev = p.doc;
      largest = std::max(largest, p.tf);
      const uint8_t norm = p.doc < norms.size() ? norms[p.doc] : 1;
      // For each norm byte, the largest tf in this block.
      per_norm[norm] = std::max(per_norm[norm], p.tf);
    }
    uint8_t entry[16];
    store_le32(entry, postings[last - 1].doc);
    if (split) {
      // Split entries store running ends (entry bytes, stream bytes and positions so far), not
      // per-block lengths.
      store_le32(entry + 4, static_cast<uint32_t>(data.size()));
      store_le32(entry + 8, static_cast<uint32_t>(stream.size()));
      store_le32(entry + 12, stream_count);
      table.insert(table.end(), entry, entry + 16);
    } else {
      // Inline entries store only this block's byte length.
      store_le32(entry + 4, static_cast<uint32_t>(data.size() - start));
      table.insert(table.end(), entry, entry + 8);
    }
    const size_t count_at = impacts.size();
    impacts.push_back(0);
    uint32_t m = 0;
    uint8_t pairs = 0;
    // Walks norms in rising byte order and keeps a pair only when its tf beats every kept one,
    // coding tf - m - 1. For example, {1:3, 5:2, 9:7} keeps (1,3) as 2 and (9,7) as 3 and drops
    // norm 5. A block has at most 128 postings, so the pair count fits its byte.
    for (const auto& [norm, tf] : per_norm) {
      if (tf <= m) continue;
      put_varint(impacts, tf - m - 1);
      impacts.push_back(norm);
      m = tf;
      ++pairs;
    }
    impacts[count_at] = pairs;
  }
  std::vector<uint8_t> out(5);
  store_le32(out.data(), static_cast<uint32_t>(postings.size()));
  out[4] = split ? 4 : 3;
  // Only lists above 128 postings get the fixed header, block table and impacts, and the inline
  // form writes just the first 12 header bytes. A one-block split list instead carries its two
  // region sizes as varints. A one-block inline list is the header plus its entries, and its
  // impacts are dropped.
  if (postings.size() > 128) {
    uint8_t header[20];
    store_le32(header, static_cast<uint32_t>((postings.size() + 127) / 128));
    store_le32(header + 4, largest);
    store_le32(header + 8, static_cast<uint32_t>(impacts.size()));
    store_le32(header + 12, static_cast<uint32_t>(data.size()));
    store_le32(header + 16, static_cast<uint32_t>(stream.size()));
    out.insert(out.end(), header, header + (split ? 20 : 12));
    out.insert(out.end(), table.begin(), table.end());
    out.insert(out.end(), impacts.begin(), impacts.end());
  } else if (split) {
    put_varint(out, static_cast<uint32_t>(data.size()));
    put_varint(out, static_cast<uint32_t>(stream.size()));
  }
  out.insert(out.end(), data.begin(), data.end());
  out.insert(out.end(), stream.begin(), stream.end());
  return out;
}

inline std::vector<uint8_t> encode_positions(const std::vector<TestPosting>& postings,
                                             const std::vector<uint8_t>& norms = {}) {
  return encode_with_positions(postings, norms, false);
}

inline std::vector<uint8_t> encode_split(const std::vector<TestPosting>& postings,
                                         const std::vector<uint8_t>& norms = {}) {
  return encode_with_positions(postings, norms, true);
}

// Tag 0: the 5-byte header, then gap and tf varints, with no table and no positions.
inline std::vector<uint8_t> encode_plain(const std::vector<TestPosting>& postings) {
  std::vector<uint8_t> out(5);
  store_le32(out.data(), static_cast<uint32_t>(postings.size()));
  out[4] = 0;
  DocId prev = 0;
  for (const TestPosting& p : postings) {
    put_varint(out, p.doc - prev);
    put_varint(out, p.tf);
    prev = p.doc;
  }
  return out;
}

enum class ListKind { BlockMax, Positions, Split, Plain };

// norms reach only the two positions layouts; an out-of-range kind gives an empty vector.
inline std::vector<uint8_t> encode(ListKind kind, const std::vector<TestPosting>& postings,
                                   const std::vector<uint8_t>& norms = {}) {
  switch (kind) {
    case ListKind::BlockMax:
      return encode_block_max(postings);
    case ListKind::Positions:
      return encode_positions(postings, norms);
    case ListKind::Split:
      return encode_split(postings, norms);
    case ListKind::Plain:
      return encode_plain(postings);
  }
  return {};
}

// The list cut at every step-th offset, then with one random bit flipped in
// each byte in turn: the damage a decoder must survive.
template <typename Rng>
std::vector<std::vector<uint8_t>> damaged_variants(const std::vector<uint8_t>& list, Rng& rng,
                                                   size_t step = 1) {
  // Prefixes of 0, step, 2·step … bytes up to the full length, then one copy per byte with a
  // single random bit flipped. A 10-byte list with step 1 yields 11 prefixes and 10 flips.
  std::vector<std::vector<uint8_t>> out;
  for (size_t cut = 0; cut <= list.size(); cut += step) {
    out.emplace_back(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(cut));
  }
  for (size_t i = 0; i < list.size(); ++i) {
    out.push_back(list);
    out.back()[i] ^= static_cast<uint8_t>(1u << (rng() % 8));
  }
  return out;
}

}  // namespace kest::scoring::testing
