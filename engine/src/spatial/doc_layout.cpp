/*
 * Writes and reads the fields that lead every geo store: a header packing the document count with
 * a multi-valued flag, then a present count. Sparse stores add a presence set and their present
 * document ids, and multi-valued stores add per-row item starts. decode checks each part against
 * the bytes and against the others before row, items_of_row and item_docs index into them. row
 * maps a document to its rank among present documents.
 */
#include "spatial/doc_layout.h"

#include <bit>
#include <string>

#include "columnar/presence.h"
#include "core/check.h"

namespace kest::spatial {

namespace {

// Every decode failure becomes IndexCorrupted led by the store's name, as in "geo point store:
// starts decrease".
KestError damaged(std::string_view what, const std::string& detail) {
  return KestError::corrupted(std::string(what) + ": " + detail);
}

}  // namespace

Result<void> DocLayout::encode(std::span<const DocId> item_docs, bool multi, uint32_t num_docs,
                               std::string_view what, ByteWriter& out) {
  // Checked before the header is written: bit 31 carries the multi flag, so a larger count would
  // spill into it.
  if (num_docs > kMaxGeoStoreDocs) {
    return KestError::invalid_value("a segment of " + std::to_string(num_docs) +
                                    " docs exceeds the " + std::string(what) + "'s row bound");
  }
  std::vector<DocId> present;
  std::vector<uint32_t> starts;
  // Runs of equal documents collapse into one present entry, recording the index of each run's
  // first item: item_docs {2, 2, 5} give present {2, 5} and starts {0, 2}, which the closing entry
  // makes {0, 2, 3}.
  for (size_t i = 0; i < item_docs.size(); ++i) {
    const DocId d = item_docs[i];
    KEST_CHECK(d < num_docs);
    if (present.empty() || present.back() != d) {
      KEST_CHECK(present.empty() || present.back() < d);
      present.push_back(d);
      starts.push_back(static_cast<uint32_t>(i));
    }
  }
  starts.push_back(static_cast<uint32_t>(item_docs.size()));
  out.u32_le(num_docs | (multi ? 0x80000000u : 0u));
  if (present.size() == num_docs) {
    out.u32_le(num_docs);
  } else {
    // decode reads the set's first four bytes as the present count, so no separate count is
    // written here.
    columnar::presence::serialize_presence(num_docs, present, out);
    for (DocId d : present) out.u32_le(d);
  }
  if (multi) {
    out.u32_le(static_cast<uint32_t>(item_docs.size()));
    for (uint32_t s : starts) out.u32_le(s);
  }
  return {};
}

Result<DocLayout> DocLayout::decode(ByteReader& in, std::string_view what) {
  if (in.remaining() < 8) return damaged(what, "shorter than 8 bytes");
  // Taken before the header is read, since the presence set starts right after the header word.
  const std::span<const uint8_t> whole = in.rest();
  DocLayout out;
  KEST_ASSIGN_OR_RETURN(uint32_t header, in.u32_le());
  KEST_ASSIGN_OR_RETURN(uint32_t present, in.u32_le());
  out.num_docs = header & kMaxGeoStoreDocs;
  out.multi = (header & 0x80000000u) != 0;
  if (present > out.num_docs) {
    return damaged(what, std::to_string(present) + " present documents of " +
                             std::to_string(out.num_docs));
  }
  if (present != out.num_docs) {
    const uint64_t size = columnar::presence_set_size(out.num_docs);
    // whole holds at least 8 bytes here, so the subtraction cannot wrap; the present count was
    // already read from the set's first four bytes, hence the skip of size - 4.
    if (size > whole.size() - 4) return damaged(what, "presence set runs past the end");
    const std::span<const uint8_t> set = whole.subspan(4, static_cast<size_t>(size));
    KEST_ASSIGN_OR_RETURN(columnar::PresenceSet checked,
                          columnar::presence::deserialize_presence(set, out.num_docs, what));
    KEST_TRY(in.skip(static_cast<size_t>(size - 4)));
    if (uint64_t{present} * 4 > in.remaining()) return damaged(what, "doc ids run past the end");
    out.doc_ids.resize(present);
    for (DocId& d : out.doc_ids) d = load_le32(in.take(4)->data());
    // The listed documents must be exactly those of the bitmap, so that every
    // row a lookup computes names a listed document.
    size_t i = 0;
    bool agree = checked.present_count() == present;
    checked.for_each_present([&](DocId d, uint32_t) {
      agree = agree && i < out.doc_ids.size() && out.doc_ids[i] == d;
      ++i;
    });
    if (!agree) return damaged(what, "doc ids disagree with the presence set");
    out.presence.assign(set.begin(), set.end());
  }
  if (out.multi) {
    KEST_ASSIGN_OR_RETURN(out.item_count, in.u32_le());
    if ((uint64_t{present} + 1) * 4 > in.remaining()) {
      return damaged(what, "starts run past the end");
    }
    out.starts.resize(size_t{present} + 1);
    for (uint32_t& s : out.starts) s = load_le32(in.take(4)->data());
    // With starts beginning at 0, ending at item_count and never decreasing, every items_of_row
    // range lies within the items.
    if (out.starts[0] != 0 || out.starts.back() != out.item_count) {
      return damaged(what, "starts do not span the items");
    }
    for (size_t k = 1; k < out.starts.size(); ++k) {
      if (out.starts[k] < out.starts[k - 1]) return damaged(what, "starts decrease");
    }
  } else {
    out.item_count = present;
  }
  return out;
}

std::optional<uint32_t> DocLayout::row(DocId d) const {
  if (!sparse()) {
    if (d >= num_docs) return std::nullopt;
    return d;
  }
  const uint64_t blocks = columnar::presence_block_count(num_docs);
  const uint32_t b = d / columnar::kPresenceBlockDocs;
  if (b >= blocks) return std::nullopt;
  const uint8_t* block = presence.data() + 4 + 4 * blocks + columnar::kPresenceBlockBytes * b;
  const uint32_t k = (d % columnar::kPresenceBlockDocs) / 8;
  const uint32_t bit = d % 8;
  const uint32_t byte = block[k];
  if (((byte >> bit) & 1u) == 0) return std::nullopt;
  // A document 13 past its block's start reads bitmap byte k = 1, bit 5. Its row is the block's
  // rank word, plus the byte at kPresenceBitmapBytes + 1, plus the set bits below bit 5, so a
  // bitmap byte 0b00110101 adds 3 for bits 0, 2 and 4.
  return load_le32(presence.data() + 4 + 4 * size_t{b}) +
         block[columnar::kPresenceBitmapBytes + k] +
         static_cast<uint32_t>(std::popcount(byte & ((1u << bit) - 1u)));
}

std::vector<DocId> DocLayout::item_docs() const {
  std::vector<DocId> out;
  // Each row's document is written over its items [starts[r], starts[r + 1]); in a dense store row
  // r is document r.
  if (multi) {
    out.resize(item_count);
    for (size_t r = 0; r + 1 < starts.size(); ++r) {
      const DocId d = sparse() ? doc_ids[r] : static_cast<DocId>(r);
      for (uint32_t i = starts[r]; i < starts[r + 1]; ++i) out[i] = d;
    }
  } else if (sparse()) {
    out = doc_ids;
  }
  return out;
}

std::vector<DocId> DocLayout::present_docs() const {
  if (sparse()) return doc_ids;
  // A dense store holds every document from 0 to num_docs - 1.
  std::vector<DocId> out(num_docs);
  for (uint32_t d = 0; d < num_docs; ++d) out[d] = d;
  return out;
}

}  // namespace kest::spatial
