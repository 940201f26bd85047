/*
 * Computes upper bounds of BM25 scores for each block of a posting list, so scorers can skip
 * blocks that cannot compete. compute parses the block table. A list without one is bounded as a
 * single block by reading every posting. Tables of more than four blocks keep the weight and list,
 * and their bounds are computed when settle first needs them; smaller tables are bounded at once
 * by compute_bounds, from each block's max tf or by visiting its impacts. block_from keeps a block
 * cursor: moves forward scan from it, other moves binary search. max_within, block_end_at and seek
 * all answer through block_from, and seek repositions a posting cursor at the start of a block.
 */
#include "scoring/block_bounds.h"

#include <cmath>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "inverted/postings_format.h"
#include "scoring/scorer.h"

namespace kest::scoring {
namespace {

using inverted::postings::BlockTable;
using inverted::postings::ImpactsReader;
using inverted::postings::kBlockSize;
using inverted::postings::PostingCursor;
using inverted::postings::PostingsFormat;

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// A NaN argument is ignored. Only when both are NaN does the answer stay NaN: (-inf, NaN) gives
// -inf.
float max_ignoring_nan(float a, float b) {
  if (std::isnan(b)) return a;
  if (std::isnan(a)) return b;
  return a < b ? b : a;
}

// The bound of every block of a table list under a negative weight: tf 1 at
// the largest length term of the cache.
float negative_weight_bound(const Bm25Weight& weight) {
  // With w below 0, the score kTfFactor·w/(1 + c) is greatest where c is largest, so the bound
  // uses the largest length term of the cache.
  float largest = kNegInf;
  for (const float c : weight.length_terms()) largest = max_ignoring_nan(largest, c);
  const double f = static_cast<double>(kTfFactor) * static_cast<double>(weight.weight) /
                   (1.0 + static_cast<double>(largest));
  return widen_bound(static_cast<float>(f));
}

// The limit of the BM25 score as tf grows without end: (k1 + 1) x w.
float saturated_bound(const Bm25Weight& weight) {
  return widen_bound(
      static_cast<float>(static_cast<double>(kTfFactor) * static_cast<double>(weight.weight)));
}

}  // namespace

std::optional<BlockBounds> Bm25Weight::block_bounds(
    std::span<const uint8_t> list, std::optional<std::span<const uint8_t>> norms) const {
  return BlockBounds::compute(*this, list, norms);
}

std::optional<BlockBounds> BlockBounds::compute_one_block(
    const Bm25Weight& weight, std::span<const uint8_t> list,
    std::optional<std::span<const uint8_t>> norms) {
  PostingCursor cursor = PostingCursor::open(list);
  if (!cursor.has_positions()) return std::nullopt;
  BlockBounds out;
  float bound = kNegInf;
  DocId doc = 0;
  uint32_t tf = 0;
  bool any = false;
  while (cursor.read(doc, tf)) {
    uint8_t norm = 1;
    // Without norms every document reads norm 1; a document past the norms array reads 0.
    if (norms) norm = doc < norms->size() ? (*norms)[doc] : 0;
    bound = max_ignoring_nan(bound, bm25_bound(weight, tf, norm));
    // Postings are read in ascending order, so this ends as the list's last document.
    out.last_doc_ = doc;
    any = true;
  }
  // An empty list gets no bounds, so callers cannot bound from an empty table.
  if (!any) return std::nullopt;
  out.one_block_ = true;
  out.bounds_.push_back(bound);
  out.overall_ = bound;
  return out;
}

std::optional<BlockBounds> BlockBounds::compute(const Bm25Weight& weight,
                                                std::span<const uint8_t> list,
                                                std::optional<std::span<const uint8_t>> norms) {
  Result<std::optional<BlockTable>> parsed = BlockTable::parse(list);
  if (!parsed) return std::nullopt;
  // Kind 3 has no table; plain and short lists have none either.
  if (!parsed->has_value()) return compute_one_block(weight, list, norms);
  const BlockTable& table = **parsed;
  if (table.doc_freq() == 0) return std::nullopt;
  const Result<std::span<const uint64_t>> starts = table.data_offsets();
  if (!starts) return std::nullopt;

  const uint32_t n = table.block_count();
  BlockBounds out;
  out.doc_freq_ = table.doc_freq();
  out.starts_.assign(starts->begin(), starts->end());
  out.last_docs_.resize(n);
  for (uint32_t k = 0; k < n; ++k) {
    const DocId last = table.last_doc(k);
    // Last documents must rise strictly and stay below kNoMoreDocs, or there are no bounds at all;
    // max_within's last + 1 relies on this.
    if (last == kNoMoreDocs || (k > 0 && last <= out.last_docs_[k - 1])) return std::nullopt;
    out.last_docs_[k] = last;
  }
  out.last_doc_ = out.last_docs_.back();
  // A few blocks cost less to bound now than to keep the weight for later.
  constexpr uint32_t kEagerBlocks = 4;
  // With more than four blocks, bounds_ stays empty here and settle fills it on first use.
  if (n > kEagerBlocks) {
    out.deferred_ = std::make_shared<const Deferred>(Deferred{weight, list});
    return out;
  }
  if (!compute_bounds(weight, table, out.bounds_, out.overall_)) return std::nullopt;
  return out;
}

bool BlockBounds::compute_bounds(const Bm25Weight& weight, const BlockTable& table,
                                 std::vector<float>& bounds, float& overall) {
  const bool negative = weight.weight < 0.0f;
  const float negative_bound = negative ? negative_weight_bound(weight) : 0.0f;
  const bool block_max = table.format() == PostingsFormat::BlockMax;
  const uint32_t n = table.block_count();
  bounds.resize(n);
  ImpactsReader impacts = table.impacts_reader();
  // Blocks repeat the same few (small tf, norm byte) pairs: each bound is
  // computed once.
  constexpr uint32_t kMemoTf = 8;
  std::vector<float> memo(kMemoTf * 256, std::numeric_limits<float>::quiet_NaN());
  const auto bound_of = [&](uint32_t tf, uint8_t norm) {
    // tf - 1 is unsigned, so tf 0 wraps and is computed directly. tf 1 to 8 share the memo: tf 3
    // with norm 10 uses slot 2·256 + 10 = 522.
    if (tf - 1 >= kMemoTf) return bm25_bound(weight, tf, norm);
    float& m = memo[(tf - 1) * 256 + norm];
    if (std::isnan(m)) m = bm25_bound(weight, tf, norm);
    return m;
  };
  for (uint32_t k = 0; k < n; ++k) {
    float bound = kNegInf;
    if (block_max) {
      if (negative) {
        bound = negative_bound;
      } else if (table.block_max_tf_saturated(k)) {
        bound = saturated_bound(weight);
      } else {
        bound = bm25_bound(weight, table.block_max_tf(k), 1);
      }
    } else {
      // Read even under a negative weight: damaged impacts give no bounds.
      float largest = kNegInf;
      const bool read = impacts.visit_next_block([&](uint32_t tf, uint8_t norm) {
        if (!negative) largest = max_ignoring_nan(largest, bound_of(tf, norm));
      });
      // One block of impacts that cannot be read fails every bound.
      if (!read) return false;
      bound = negative ? negative_bound : largest;
    }
    bounds[k] = bound;
  }
  overall = kNegInf;
  for (float b : bounds) overall = max_ignoring_nan(overall, b);
  return true;
}

void BlockBounds::settle_deferred() const noexcept {
  // deferred_ is moved out first, so this runs at most once. If parsing or bounding fails, every
  // block and the overall bound become kNoBound.
  const std::shared_ptr<const Deferred> deferred = std::move(deferred_);
  deferred_.reset();
  // The list parsed when the bounds were built: it parses again the same.
  Result<std::optional<BlockTable>> parsed = BlockTable::parse(deferred->list);
  if (parsed && parsed->has_value() &&
      compute_bounds(deferred->weight, **parsed, bounds_, overall_)) {
    return;
  }
  bounds_.assign(last_docs_.size(), kNoBound);
  overall_ = kNoBound;
}

uint32_t BlockBounds::block_from(DocId target) noexcept {
  const uint32_t h = block_count();
  uint32_t c = cursor_;
  // Scans forward from the cursor when the target lies past the previous block. For last docs
  // {100, 300, 500}, cursor 1 and target 350, it stops at block 2. Otherwise it binary searches
  // for the first block whose last doc is at least the target.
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
  if (from >= to) return 0.0f;
  settle();
  // A single block bounds any range that its last document reaches.
  if (one_block_) return last_doc_ >= from ? bounds_[0] : 0.0f;
  const uint32_t h = block_count();
  const uint32_t g = block_from(from);
  if (g == h) return 0.0f;
  // Last documents are below kNoMoreDocs, so a block start never wraps.
  const DocId start = g == 0 ? 0 : last_docs_[g - 1] + 1;
  if (start >= to) return 0.0f;
  float m = bounds_[g];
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

BlockBounds::SeekResult BlockBounds::seek(PostingCursor& cursor, DocId current, DocId target) {
  if (one_block_) return {last_doc_ >= target, last_doc_};
  const uint32_t e = block_from(target);
  if (e == block_count()) return {false, kNoMoreDocs};
  // Repositions only when current lies before block e. The postings left are doc_freq_ - 128·e,
  // and the previous block's last document serves as the base.
  if (e > 0 && current <= last_docs_[e - 1]) {
    // The block count matches the document count, so 128 x e < doc_freq_;
    // the offsets were checked against the list's size.
    cursor.reposition(static_cast<size_t>(starts_[e]), doc_freq_ - kBlockSize * e,
                      last_docs_[e - 1]);
  }
  // Answers found, with the last document of the target's block.
  return {true, last_docs_[e]};
}

}  // namespace kest::scoring
