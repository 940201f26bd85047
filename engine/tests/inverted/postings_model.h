#pragma once

// Random postings and a brute-force model for the postings tests.

#include <cstdint>
#include <random>
#include <vector>

#include "core/bytes.h"
#include "inverted/block_max_postings.h"
#include "inverted/leb128.h"
#include "inverted/position_postings.h"
#include "inverted/postings_format.h"

namespace kest::inverted::testing {

struct ModelPosting {
  DocId doc = 0;
  std::vector<uint32_t> positions;  // its size is the term frequency
  uint8_t norm = 1;
  uint32_t tf() const { return static_cast<uint32_t>(positions.size()); }
};

// Gaps and frequencies drawn so that every LEB128 length (1 to 5 bytes) turns
// up, with small values most common, as in real lists.
inline uint32_t draw_skewed(std::mt19937_64& rng, uint32_t cap) {
  const uint32_t bits = std::uniform_int_distribution<uint32_t>(0, 99)(rng) < 80
                            ? std::uniform_int_distribution<uint32_t>(1, 7)(rng)
                            : std::uniform_int_distribution<uint32_t>(8, 31)(rng);
  const uint64_t v = std::uniform_int_distribution<uint64_t>(0, (uint64_t{1} << bits) - 1)(rng);
  return static_cast<uint32_t>(std::min<uint64_t>(v, cap));
}

// n postings with rising documents (the first may be 0) that stay below
// kNoMoreDocs, each with 1 to a few positions.
inline std::vector<ModelPosting> random_postings(std::mt19937_64& rng, size_t n,
                                                 uint32_t max_gap = 1u << 20) {
  std::vector<ModelPosting> out;
  out.reserve(n);
  uint64_t doc = std::uniform_int_distribution<uint32_t>(0, 3)(rng);
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) {
      doc += 1 + draw_skewed(rng, max_gap);
      // Keep room for the remaining postings below kNoMoreDocs.
      const uint64_t ceiling = uint64_t{kNoMoreDocs} - 1 - (n - i);
      if (doc > ceiling) doc = out.back().doc + 1;
    }
    ModelPosting p;
    p.doc = static_cast<DocId>(doc);
    const uint32_t tf = 1 + std::min<uint32_t>(draw_skewed(rng, 40), 40);
    uint32_t position = 0;
    for (uint32_t k = 0; k < tf; ++k) {
      position += draw_skewed(rng, 5000);
      p.positions.push_back(position);
    }
    p.norm = static_cast<uint8_t>(std::uniform_int_distribution<uint32_t>(0, 255)(rng));
    out.push_back(std::move(p));
  }
  return out;
}

inline std::vector<uint8_t> encode_block_max(const std::vector<ModelPosting>& postings) {
  postings::BlockMaxPostingListWriter writer;
  for (const ModelPosting& p : postings) writer.add(p.doc, p.tf());
  std::vector<uint8_t> out;
  writer.write_into(out).value();
  return out;
}

// Inline positions (tag 3) unless asked otherwise: the older layout, which
// the tests of what it alone has (positions found back from an entry's end)
// read.
inline std::vector<uint8_t> encode_positions(
    const std::vector<ModelPosting>& postings,
    postings::PostingsFormat format = postings::PostingsFormat::Positions) {
  postings::PositionPostingListWriter writer(format);
  for (const ModelPosting& p : postings) writer.add(p.doc, p.positions, p.norm);
  std::vector<uint8_t> out;
  writer.write_into(out);
  return out;
}

// Plain lists are never written by the engine but must stay readable.
inline std::vector<uint8_t> encode_plain(const std::vector<ModelPosting>& postings,
                                         uint8_t tag = 0) {
  std::vector<uint8_t> out(5);
  store_le32(out.data(), static_cast<uint32_t>(postings.size()));
  out[4] = tag;
  DocId previous = 0;
  for (const ModelPosting& p : postings) {
    put_varint32(out, p.doc - previous);
    put_varint32(out, p.tf());
    previous = p.doc;
  }
  return out;
}

inline std::vector<uint8_t> encode_split(const std::vector<ModelPosting>& postings) {
  return encode_positions(postings, postings::PostingsFormat::SplitPositions);
}

// The four layouts, for tests that run over each.
enum class ListFormat { BlockMax, Positions, Split, Plain };

inline const char* format_name(ListFormat f) {
  switch (f) {
    case ListFormat::BlockMax: return "block-max";
    case ListFormat::Positions: return "positions";
    case ListFormat::Split: return "split positions";
    case ListFormat::Plain: return "plain";
  }
  return "";
}

inline bool carries_positions(ListFormat f) {
  return f == ListFormat::Positions || f == ListFormat::Split;
}

inline std::vector<uint8_t> encode(ListFormat f, const std::vector<ModelPosting>& postings) {
  switch (f) {
    case ListFormat::BlockMax: return encode_block_max(postings);
    case ListFormat::Positions: return encode_positions(postings);
    case ListFormat::Split: return encode_split(postings);
    case ListFormat::Plain: return encode_plain(postings, 7);
  }
  return {};
}

}  // namespace kest::inverted::testing
