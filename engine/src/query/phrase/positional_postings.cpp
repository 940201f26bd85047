#include "query/phrase/positional_postings.h"

#include <algorithm>

namespace kest::query::positional {

using inverted::postings::BlockTable;
using inverted::postings::kBlockSize;
using inverted::postings::ListHeader;
using inverted::postings::PostingCursor;

std::optional<PositionalPostings> PositionalPostings::open(
    std::optional<std::span<const uint8_t>> list) {
  if (!list) return std::nullopt;
  const Result<ListHeader> header = inverted::postings::parse_list_header(*list);
  if (!header || !inverted::postings::carries_positions(header->format) ||
      header->data_start > list->size()) {
    return std::nullopt;
  }
  PositionalPostings p;
  p.doc_freq_ = header->doc_freq;
  if (header->has_table()) {
    Result<std::optional<BlockTable>> table = BlockTable::parse(*list);
    if (!table || !*table) return std::nullopt;
    const Result<std::span<const uint64_t>> starts = (*table)->data_offsets();
    if (!starts) return std::nullopt;
    const uint32_t blocks = (*table)->block_count();
    p.block_last_.reserve(blocks);
    for (uint32_t k = 0; k < blocks; ++k) {
      const DocId last = (*table)->last_doc(k);
      // Skipping trusts the last documents to rise; a table where they do not
      // is read linearly instead.
      if (k > 0 && last <= p.block_last_.back()) {
        p.block_last_.clear();
        break;
      }
      p.block_last_.push_back(last);
    }
    if (!p.block_last_.empty()) p.block_start_.assign(starts->begin(), starts->end());
  }
  p.cursor_ = PostingCursor::open(*list);
  p.next();
  return p;
}

void PositionalPostings::exhaust() noexcept {
  doc_ = kNoMoreDocs;
  tf_ = 0;
  // An exhausted walk stays exhausted even if entries were left unread.
  cursor_.reposition(SIZE_MAX, 0, 0);
}

DocId PositionalPostings::advance(DocId target) noexcept {
  if (doc_ >= target) return doc_;
  const auto blocks = static_cast<uint32_t>(block_last_.size());
  if (blocks > 1 && block_last_[block_] < target) {
    // Gallop, then bisect: the target is usually a few blocks ahead.
    uint32_t lo = block_ + 1;
    uint32_t step = 1;
    uint32_t hi = lo;
    while (hi < blocks && block_last_[hi] < target) {
      lo = hi + 1;
      hi = std::min(blocks, hi + step);
      step *= 2;
    }
    if (lo >= blocks) {
      exhaust();
      return doc_;
    }
    const auto first = std::lower_bound(block_last_.begin() + lo,
                                        block_last_.begin() + std::min(blocks, hi + 1), target);
    const auto k = static_cast<uint32_t>(first - block_last_.begin());
    if (k >= blocks) {
      exhaust();
      return doc_;
    }
    // The cursor reads in an earlier block when the current document lies at
    // or below the end of the block before k.
    if (doc_ <= block_last_[k - 1]) {
      cursor_.reposition(static_cast<size_t>(block_start_[k]), doc_freq_ - kBlockSize * k,
                         block_last_[k - 1]);
    }
    block_ = k;
  }
  if (!cursor_.read_until(target, doc_, tf_)) [[unlikely]]
    exhaust();
  return doc_;
}

bool PositionalPostings::read_positions(std::vector<uint32_t>& out) const {
  if (!positions().read_into(out).has_value()) {
    out.clear();
    return false;
  }
  return true;
}

}  // namespace kest::query::positional
