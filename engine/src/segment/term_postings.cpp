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

Result<std::optional<ListRange>> find_list(
    const inverted::term_dict::TermDict& dict, std::span<const uint8_t> term,
    uint64_t postings_size, const std::function<Result<void>(uint64_t address)>& before_node) {
  using inverted::transducer::Node;
  using inverted::transducer::NodeTransition;
  // The path of the term: each node with the transition taken and the
  // outputs summed before it.
  struct Step {
    Node node;
    uint32_t taken;
    uint64_t sum;
  };
  std::vector<Step> path;
  path.reserve(term.size());
  auto read = [&](uint64_t address, Node& out) -> Result<void> {
    KEST_TRY(before_node(address));
    if (!dict.read_node(address, out)) return inverted::term_dict::detail::invalid_fst();
    return ok();
  };
  Node node;
  KEST_TRY(read(dict.root_address(), node));
  uint64_t sum = 0;
  for (uint8_t byte : term) {
    const int32_t i = node.find(byte);
    if (i < 0) {
      if (inverted::term_dict::detail::holds_label_never_in_utf8(node)) {
        return inverted::term_dict::detail::invalid_utf8();
      }
      return std::optional<ListRange>();
    }
    const NodeTransition t = node.transition(static_cast<uint32_t>(i));
    path.push_back(Step{node, static_cast<uint32_t>(i), sum});
    sum += t.output;
    KEST_TRY(read(t.target, node));
  }
  if (!node.is_final()) return std::optional<ListRange>();
  ListRange out{sum + node.final_output(), postings_size};
  // The next term is the smallest key below the first transition left
  // untaken: at the term's own node any transition (longer keys), above it
  // those after the one the path took, deepest first. Its smallest key
  // follows first transitions down to the first final node; every
  // transition points lower in the dictionary, so such a descent takes at
  // most one step per byte of it.
  auto smallest_below = [&](const Node& from, uint32_t i, uint64_t s) -> Result<uint64_t> {
    NodeTransition t = from.transition(i);
    Node n;
    for (uint64_t steps = 0;; ++steps) {
      s += t.output;
      if (steps > dict.bytes().size()) return inverted::term_dict::detail::invalid_fst();
      KEST_TRY(read(t.target, n));
      if (n.is_final()) return s + n.final_output();
      if (n.transition_count() == 0) return inverted::term_dict::detail::invalid_fst();
      t = n.transition(0);
    }
  };
  std::optional<uint64_t> next;
  if (node.transition_count() > 0) {
    KEST_ASSIGN_OR_RETURN(next, smallest_below(node, 0, sum));
  } else {
    for (size_t d = path.size(); d-- > 0;) {
      const Step& step = path[d];
      if (step.taken + 1 < step.node.transition_count()) {
        KEST_ASSIGN_OR_RETURN(next, smallest_below(step.node, step.taken + 1, step.sum));
        break;
      }
    }
  }
  if (next && *next > out.offset && *next <= postings_size) out.end = *next;
  return std::optional<ListRange>(out);
}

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
