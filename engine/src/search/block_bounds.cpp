/*
 * Builds upper bounds on a term's BM25 score for each posting block from a list's header and block
 * table, then answers range-maximum, block-end and seek queries over them. compute checks the
 * header, the block table and the impacts, and gives nullopt on any inconsistency. A list with
 * positions and at most 128 documents has no table, so it is read entry by entry as a single
 * block. block_from keeps a cursor, so rising targets scan forward while others binary search;
 * max_within, block_end_at and seek all go through it, and block_start builds its offsets on first
 * use.
 */
#include "search/block_bounds.h"

#include <cmath>
#include <limits>

#include "core/bytes.h"

namespace kest::search {
namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();
constexpr uint16_t kSaturatedTf = 65535;

// A NaN on either side is dropped; starting from kNegInf, the result stays kNegInf until some real
// value arrives.
float max_ignoring_nan(float a, float b) {
  if (std::isnan(b)) return a;
  if (std::isnan(a)) return b;
  return a < b ? b : a;
}

// The bound of every block of a table list under a negative weight: tf 1 at
// the largest length term of the cache.
float negative_weight_bound(const Bm25Weight& weight) {
  // The weight is negative here, so the largest cache entry gives the largest denominator and the
  // quotient nearest zero, which is the highest score tf 1 can give.
  float largest = kNegInf;
  for (float c : weight.cache) largest = max_ignoring_nan(largest, c);
  const double f = static_cast<double>(kTfFactor) * static_cast<double>(weight.weight) /
                   (1.0 + static_cast<double>(largest));
  return widen_bound(static_cast<float>(f));
}

// The limit of the BM25 score as tf grows without end: (k1 + 1) x w.
float saturated_bound(const Bm25Weight& weight) {
  return widen_bound(
      static_cast<float>(static_cast<double>(kTfFactor) * static_cast<double>(weight.weight)));
}

uint64_t expected_blocks(uint32_t doc_freq) {
  // Ceiling division: 300 documents give (300 + 127) / 128 = 3 blocks.
  return (uint64_t{doc_freq} + kPostingBlockSize - 1) / kPostingBlockSize;
}

}  // namespace

std::optional<BlockBounds> Bm25Weight::block_bounds(
    std::span<const uint8_t> list, std::optional<std::span<const uint8_t>> norms) const {
  return BlockBounds::compute(*this, list, norms);
}

std::optional<BlockBounds> BlockBounds::compute(const Bm25Weight& weight,
                                                std::span<const uint8_t> list,
                                                std::optional<std::span<const uint8_t>> norms) {
  // Fewer than 5 bytes hold no count and tag, and a count of 0 has no blocks to bound.
  if (list.size() < 5) return std::nullopt;
  const uint32_t doc_freq = load_le32(list.data());
  const uint8_t tag = list[4];
  if (doc_freq == 0) return std::nullopt;
  const bool negative = weight.weight < 0.0f;
  BlockBounds out;
  out.doc_freq_ = doc_freq;

  if (tag == kTagPositions && doc_freq <= kPostingBlockSize) {
    // Kind 3: one block, bounded by the largest real score of its postings.
    PostingCursor cursor = PostingCursor::open(list);
    float bound = kNegInf;
    DocId doc = 0;
    uint32_t tf = 0;
    bool any = false;
    while (cursor.read(doc, tf)) {
      uint8_t norm = 1;
      // Without norms every document scores at norm 1; a document past the end of the norms table
      // is scored at norm 0.
      if (norms) norm = doc < norms->size() ? (*norms)[doc] : 0;
      bound = max_ignoring_nan(bound, bm25_bound(weight, tf, norm));
      out.last_doc_ = doc;
      any = true;
    }
    // A list whose first entry cannot be read leaves no last document, so it gets no bounds.
    if (!any) return std::nullopt;
    out.one_block_ = true;
    out.bounds_.push_back(bound);
    out.overall_ = bound;
    return out;
  }

  uint64_t blocks = 0;
  uint64_t table = 0;  // offset of the first entry
  uint64_t impacts_end = 0;
  if (tag == kTagBlockMax) {
    if (list.size() < 7) return std::nullopt;
    // Block-max header: a u16 block count at 5 and the table at 7. With positions: a u32 count at
    // 5, the impacts length at 13 and the table at 17. The sums are 64-bit, so they cannot wrap.
    blocks = load_le16(list.data() + 5);
    table = 7;
    impacts_end = table + 8 * blocks;
  } else if (tag == kTagPositions) {
    if (list.size() < 17) return std::nullopt;
    blocks = load_le32(list.data() + 5);
    table = 17;
    impacts_end = table + 8 * blocks + load_le32(list.data() + 13);
  } else {
    return std::nullopt;
  }
  // A table must hold exactly one entry per 128 postings, and the table plus the impacts must lie
  // inside the list.
  if (blocks != expected_blocks(doc_freq) || impacts_end > list.size()) return std::nullopt;
  out.data_start_ = static_cast<size_t>(impacts_end);

  const size_t n = static_cast<size_t>(blocks);
  out.last_docs_.resize(n);
  out.byte_lengths_.resize(n);
  out.bounds_.resize(n);
  uint64_t data_bytes = 0;
  const float negative_bound = negative ? negative_weight_bound(weight) : 0.0f;
  ByteReader impacts(list.subspan(static_cast<size_t>(table + 8 * blocks),
                                  static_cast<size_t>(impacts_end - (table + 8 * blocks))),
                     "impacts");
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* entry = list.data() + table + 8 * i;
    const DocId last = load_le32(entry);
    // Last documents must rise strictly and stay below kNoMoreDocs; block_from's search and the
    // block starts in max_within and seek depend on that.
    if (last == kNoMoreDocs || (i > 0 && last <= out.last_docs_[i - 1])) return std::nullopt;
    out.last_docs_[i] = last;
    float bound = kNegInf;
    if (tag == kTagBlockMax) {
      const uint16_t max_tf = load_le16(entry + 4);
      out.byte_lengths_[i] = load_le16(entry + 6);
      if (negative) {
        bound = negative_bound;
      } else if (max_tf == kSaturatedTf) {
        bound = saturated_bound(weight);
      } else {
        // Block-max entries store no norm, so the bound is taken at norm 1.
        bound = bm25_bound(weight, max_tf, 1);
      }
    } else {
      out.byte_lengths_[i] = load_le32(entry + 4);
      // Each block's impacts are a count byte, then that many pairs of a varint step and a norm
      // byte. tf grows by step + 1, so steps 0 and 2 give tf 1 and then 4.
      auto count = impacts.u8();
      if (!count) return std::nullopt;
      uint64_t tf = 0;
      for (uint32_t j = 0; j < *count; ++j) {
        auto step = impacts.varint32();
        auto norm = impacts.u8();
        if (!step || !norm) return std::nullopt;
        tf += uint64_t{*step} + 1;
        if (tf > std::numeric_limits<uint32_t>::max()) return std::nullopt;
        if (!negative) {
          bound = max_ignoring_nan(bound, bm25_bound(weight, static_cast<uint32_t>(tf), *norm));
        }
      }
      // The impacts are still read under a negative weight, which keeps the reader aligned on the
      // next block's impacts.
      if (negative) bound = negative_bound;
    }
    out.bounds_[i] = bound;
    data_bytes += out.byte_lengths_[i];
  }
  // data_start_ is at most the list's size after the earlier check, so this subtraction cannot
  // wrap.
  if (data_bytes > list.size() - out.data_start_) return std::nullopt;

  float overall = kNegInf;
  for (float b : out.bounds_) overall = max_ignoring_nan(overall, b);
  out.overall_ = overall;
  out.last_doc_ = out.last_docs_.back();
  return out;
}

uint32_t BlockBounds::block_from(DocId target) noexcept {
  // Gives the first block whose last document is at least target, or the block count if there is
  // none. With last documents 99, 199, 299, cursor 1 and target 250, the forward scan stops at 2.
  const uint32_t h = block_count();
  uint32_t c = cursor_;
  if (c < h && (c == 0 || target > last_docs_[c - 1])) {
    while (c < h && last_docs_[c] < target) ++c;
  } else {
    uint32_t lo = 0;
    uint32_t hi = h;
    while (lo < hi) {
      const uint32_t mid = lo + (hi - lo) / 2;
      if (last_docs_[mid] < target) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    c = lo;
  }
  cursor_ = c;
  return c;
}

float BlockBounds::max_within(DocId from, DocId to) noexcept {
  // An empty range holds no document, so its bound is 0.
  if (from >= to) return 0.0f;
  if (one_block_) return last_doc_ >= from ? bounds_[0] : 0.0f;
  const uint32_t h = block_count();
  const uint32_t g = block_from(from);
  if (g == h) return 0.0f;
  // Last documents are below kNoMoreDocs, so a block start never wraps.
  const DocId start = g == 0 ? 0 : last_docs_[g - 1] + 1;
  if (start >= to) return 0.0f;
  float m = bounds_[g];
  // Block i joins while its first document, the previous last + 1, is still below to.
  for (uint32_t i = g + 1; i < h && last_docs_[i - 1] + 1 < to; ++i) {
    m = max_ignoring_nan(m, bounds_[i]);
  }
  return m;
}

DocId BlockBounds::block_end_at(DocId target) noexcept {
  if (one_block_) return last_doc_ >= target ? last_doc_ : kNoMoreDocs;
  const uint32_t g = block_from(target);
  return g == block_count() ? kNoMoreDocs : last_docs_[g];
}

size_t BlockBounds::block_start(uint32_t block) {
  // The offsets are built once: starts_[i] is data_start_ plus the byte lengths of the blocks
  // before i.
  if (starts_.empty()) {
    starts_.resize(last_docs_.size() + 1);
    starts_[0] = data_start_;
    for (size_t i = 0; i < byte_lengths_.size(); ++i) {
      starts_[i + 1] = starts_[i] + byte_lengths_[i];
    }
  }
  return starts_[block];
}

BlockBounds::SeekResult BlockBounds::seek(PostingCursor& cursor, DocId current, DocId target) {
  // A single block never repositions; target is found only if the block's last document reaches
  // it.
  if (one_block_) return {last_doc_ >= target, last_doc_};
  const uint32_t e = block_from(target);
  if (e == block_count()) return {false, kNoMoreDocs};
  // The cursor only jumps when it still stands at or before the previous block's end. With
  // doc_freq 300 and e = 2, 44 entries remain and the gaps count from last_docs_[1].
  if (e > 0 && current <= last_docs_[e - 1]) {
    // The block count matches the document count, so 128 x e < doc_freq_.
    cursor.reposition(block_start(e), doc_freq_ - kPostingBlockSize * e, last_docs_[e - 1]);
  }
  return {true, last_docs_[e]};
}

}  // namespace kest::search
