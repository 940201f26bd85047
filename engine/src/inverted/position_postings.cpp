#include "inverted/position_postings.h"

// Writes and reads the tag 3 and tag 4 layouts described in
// postings_format.cpp.

#include <algorithm>
#include <string>

#include "core/bytes.h"
#include "inverted/leb128.h"
#include "inverted/postings_format.h"

namespace kest::inverted::postings {
namespace {

// Up to this many distinct norm bytes in a block an insertion sort beats
// std::sort; most blocks see only a handful.
constexpr size_t kInsertionSortLimit = 20;

KestError damaged(const char* what) {
  return KestError::corrupted(std::string("positions list: ") + what);
}

}  // namespace

void PositionPostingListWriter::add(DocId doc, std::span<const uint32_t> positions,
                                    uint8_t norm) {
  KEST_CHECK(!positions.empty());
  KEST_CHECK(doc_count_ == 0 || doc > last_doc_);
  const auto tf = static_cast<uint32_t>(positions.size());
  put_varint32(data_, doc - last_doc_);
  put_varint32(data_, tf);
  std::vector<uint8_t>& stream = split() ? positions_ : data_;
  position_count_ += tf;
  uint32_t previous = 0;
  for (uint32_t position : positions) {
    put_varint32(stream, position - previous);
    previous = position;
  }
  last_doc_ = doc;
  ++doc_count_;
  if (max_tf_by_norm_[norm] == 0) seen_norms_.push_back(norm);
  max_tf_by_norm_[norm] = std::max(max_tf_by_norm_[norm], tf);
  largest_tf_ = std::max(largest_tf_, tf);
  if (++block_docs_ == kBlockSize) close_block();
}

void PositionPostingListWriter::close_block() {
  append_le32(entries_, last_doc_);
  if (split()) {
    // Every position takes a byte or more, so the count fits the u32 that
    // the positions length does.
    append_le32(entries_, static_cast<uint32_t>(data_.size()));
    append_le32(entries_, static_cast<uint32_t>(positions_.size()));
    append_le32(entries_, static_cast<uint32_t>(position_count_));
  } else {
    append_le32(entries_, static_cast<uint32_t>(data_.size() - block_start_));
  }
  ++block_count_;
  const size_t count_at = impacts_.size();
  impacts_.push_back(0);
  if (seen_norms_.size() <= kInsertionSortLimit) {
    for (size_t i = 1; i < seen_norms_.size(); ++i) {
      const uint8_t v = seen_norms_[i];
      size_t j = i;
      for (; j > 0 && seen_norms_[j - 1] > v; --j) seen_norms_[j] = seen_norms_[j - 1];
      seen_norms_[j] = v;
    }
  } else {
    std::sort(seen_norms_.begin(), seen_norms_.end());
  }
  // A pair is kept only when its tf beats every pair of a smaller norm byte:
  // a longer field with no larger tf can never score higher.
  uint32_t running = 0;
  uint8_t pairs = 0;
  for (uint8_t norm : seen_norms_) {
    const uint32_t tf = max_tf_by_norm_[norm];
    if (tf > running) {
      put_varint32(impacts_, tf - running - 1);
      impacts_.push_back(norm);
      running = tf;
      ++pairs;
    }
    max_tf_by_norm_[norm] = 0;
  }
  impacts_[count_at] = pairs;
  seen_norms_.clear();
  block_start_ = data_.size();
  block_docs_ = 0;
}

void PositionPostingListWriter::write_into(std::vector<uint8_t>& out) {
  append_le32(out, doc_count_);
  out.push_back(split() ? kSplitPositionsTag : kPositionsTag);
  if (doc_count_ > kBlockSize) {
    if (block_docs_ > 0) close_block();
    append_le32(out, block_count_);
    append_le32(out, largest_tf_);
    append_le32(out, static_cast<uint32_t>(impacts_.size()));
    if (split()) {
      append_le32(out, static_cast<uint32_t>(data_.size()));
      append_le32(out, static_cast<uint32_t>(positions_.size()));
    }
    out.insert(out.end(), entries_.begin(), entries_.end());
    out.insert(out.end(), impacts_.begin(), impacts_.end());
  } else if (split()) {
    put_varint32(out, static_cast<uint32_t>(data_.size()));
    put_varint32(out, static_cast<uint32_t>(positions_.size()));
  }
  out.insert(out.end(), data_.begin(), data_.end());
  out.insert(out.end(), positions_.begin(), positions_.end());
  reset();
}

void PositionPostingListWriter::reset() {
  // An open block's norm table entries must not leak into the next list.
  for (uint8_t norm : seen_norms_) max_tf_by_norm_[norm] = 0;
  seen_norms_.clear();
  data_.clear();
  positions_.clear();
  position_count_ = 0;
  entries_.clear();
  impacts_.clear();
  doc_count_ = 0;
  last_doc_ = 0;
  largest_tf_ = 0;
  block_docs_ = 0;
  block_start_ = 0;
  block_count_ = 0;
}

PositionPostingListReader::PositionPostingListReader(const ListHeader& header,
                                                     std::span<const uint8_t> list)
    : list_(list),
      cursor_(header.data_start),
      split_(header.format == PostingsFormat::SplitPositions),
      remaining_(header.doc_freq),
      doc_freq_(header.doc_freq),
      has_positions_(carries_positions(header.format)) {
  if (split_) {
    // The header checked both streams against the bytes.
    list_ = list.first(header.positions_offset);
    positions_stream_ = list.subspan(header.positions_offset, header.positions_length);
  }
}

Result<PositionPostingListReader> PositionPostingListReader::open(std::span<const uint8_t> list) {
  KEST_ASSIGN_OR_RETURN(ListHeader header, parse_list_header(list));
  return PositionPostingListReader(header, list);
}

Result<void> PositionPostingListReader::read_entry() {
  const uint8_t* p = list_.data() + cursor_;
  const uint8_t* end = list_.data() + list_.size();
  uint32_t delta = 0;
  uint32_t tf = 0;
  if (!get_varint32(p, end, delta) || !get_varint32(p, end, tf)) {
    remaining_ = 0;
    on_doc_ = false;
    return damaged("postings end before the document frequency is reached");
  }
  // The writers refuse repeated documents and empty position lists, and the
  // inverted merge feeds what this reader gives straight to them: a list that
  // breaks either rule is damaged.
  const bool first = remaining_ == doc_freq_;
  if ((delta == 0 && !first) || uint64_t{doc_} + delta >= kNoMoreDocs) {
    remaining_ = 0;
    on_doc_ = false;
    return damaged("documents do not rise");
  }
  if (tf == 0 && has_positions_) {
    remaining_ = 0;
    on_doc_ = false;
    return damaged("a document without positions");
  }
  cursor_ = static_cast<size_t>(p - list_.data());
  doc_ += delta;
  tf_ = tf;
  on_doc_ = true;
  --remaining_;
  return ok();
}

Result<void> PositionPostingListReader::decode_positions(std::vector<uint32_t>& out) {
  out.clear();
  first_position_ = 0;
  if (!has_positions_) return ok();
  const std::span<const uint8_t> stream = split_ ? positions_stream_ : list_;
  size_t& at = split_ ? pos_cursor_ : cursor_;
  const uint8_t* p = stream.data() + at;
  const uint8_t* end = stream.data() + stream.size();
  // Each position takes at least one byte: the check keeps a damaged tf from
  // reserving more than the list could hold.
  if (tf_ > static_cast<size_t>(end - p)) {
    remaining_ = 0;
    return damaged("positions end before the term frequency is reached");
  }
  out.reserve(tf_);
  uint32_t position = 0;
  for (uint32_t i = 0; i < tf_; ++i) {
    uint32_t delta = 0;
    if (!get_varint32(p, end, delta)) {
      remaining_ = 0;
      return damaged("positions end before the term frequency is reached");
    }
    position += delta;
    out.push_back(position);
  }
  if (!out.empty()) first_position_ = out.front();
  at = static_cast<size_t>(p - stream.data());
  return ok();
}

Result<PositionPostingListReader::Advance> PositionPostingListReader::advance(DocId target) {
  if (on_doc_ && doc_ >= target) return Advance{true, doc_};
  while (remaining_ > 0) {
    KEST_TRY(read_entry());
    if (doc_ >= target) {
      KEST_TRY(decode_positions(positions_));
      return Advance{true, doc_};
    }
    if (has_positions_) {
      const std::span<const uint8_t> stream = split_ ? positions_stream_ : list_;
      size_t& at = split_ ? pos_cursor_ : cursor_;
      const uint8_t* p = stream.data() + at;
      if (!skip_varints32(p, stream.data() + stream.size(), tf_)) {
        remaining_ = 0;
        return damaged("positions end before the term frequency is reached");
      }
      at = static_cast<size_t>(p - stream.data());
    }
  }
  return Advance{false, doc_};
}

Result<std::optional<DocId>> PositionPostingListReader::next_into(std::vector<uint32_t>& out) {
  if (remaining_ == 0) return std::optional<DocId>();
  KEST_TRY(read_entry());
  KEST_TRY(decode_positions(out));
  return std::optional<DocId>(doc_);
}

}  // namespace kest::inverted::postings
