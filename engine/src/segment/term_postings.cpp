#include "segment/term_postings.h"

// Reads the lists of inverted/postings_format.cpp from their data start (and,
// in lists with positions apart, their positions stream); block tables and
// impacts are passed over, not used.

#include <string>

#include "inverted/leb128.h"

namespace kest::segment {
namespace {

KestError damaged(const char* why) {
  return KestError::corrupted(std::string("postings list ") + why);
}

}  // namespace

Result<PostingsCursor> PostingsCursor::open(std::span<const uint8_t> list) {
  KEST_ASSIGN_OR_RETURN(inverted::postings::ListHeader header,
                        inverted::postings::parse_list_header(list));
  PostingsCursor c;
  c.list_ = list;
  c.format_ = header.format;
  c.doc_freq_ = header.doc_freq;
  c.remaining_ = header.doc_freq;
  c.position_ = header.data_start;
  if (header.format == inverted::postings::PostingsFormat::SplitPositions) {
    // The header checked both streams against the bytes.
    c.list_ = list.first(header.positions_offset);
    c.positions_stream_ = list.subspan(header.positions_offset, header.positions_length);
  }
  return c;
}

Result<bool> PostingsCursor::next() { return read_entry(nullptr); }

Result<bool> PostingsCursor::next_with_positions(std::vector<uint32_t>& positions) {
  positions.clear();
  return read_entry(&positions);
}

Result<bool> PostingsCursor::read_entry(std::vector<uint32_t>* positions) {
  if (remaining_ == 0) return false;
  const uint8_t* p = list_.data() + position_;
  const uint8_t* end = list_.data() + list_.size();
  uint32_t gap = 0;
  uint32_t freq = 0;
  if (!inverted::get_varint32(p, end, gap) || !inverted::get_varint32(p, end, freq)) {
    remaining_ = 0;
    return damaged("ends before its document count");
  }
  if (has_positions()) {
    const bool apart = format_ == inverted::postings::PostingsFormat::SplitPositions;
    const uint8_t* entry_end = p;
    if (apart) {
      p = positions_stream_.data() + stream_position_;
      end = positions_stream_.data() + positions_stream_.size();
    }
    if (positions == nullptr) {
      if (!inverted::skip_varints32(p, end, freq)) {
        remaining_ = 0;
        return damaged("ends inside a document's positions");
      }
    } else {
      // Bounded by the bytes: every position takes at least one.
      if (freq > static_cast<size_t>(end - p)) {
        remaining_ = 0;
        return damaged("ends inside a document's positions");
      }
      positions->reserve(freq);
      uint32_t at = 0;
      for (uint32_t i = 0; i < freq; ++i) {
        uint32_t delta = 0;
        if (!inverted::get_varint32(p, end, delta)) {
          remaining_ = 0;
          return damaged("ends inside a document's positions");
        }
        at += delta;
        positions->push_back(at);
      }
    }
    if (apart) {
      stream_position_ = static_cast<size_t>(p - positions_stream_.data());
      p = entry_end;
    }
  }
  doc_ += gap;  // the first gap counts from document 0
  freq_ = freq;
  --remaining_;
  position_ = static_cast<size_t>(p - list_.data());
  return true;
}

}  // namespace kest::segment
