/*
 * Looks up terms in a dictionary stored as a finite-state transducer over term bytes, and walks
 * its terms in byte order. A lookup follows one transition per byte and sums their outputs, then
 * adds the final node's output. TermDict::open reads the version, chooses the footer size by
 * version, and takes the key count, root address and checksum from the footer; an empty span gives
 * the built-in empty dictionary. TermWalk descends the prefix once in start(), then next() runs a
 * depth-first search on a stack of frames, with term_ holding the current path. Any sign of damage
 * ends the walk with an error.
 */
#include "inverted/term_dict.h"

// Reads the layout described in transducer/node.cpp, written by
// transducer/term_dict_builder.cpp.

#include <limits>

namespace kest::inverted::term_dict {
namespace {

// What a builder given no key writes: header, the root 00 00 00 (no
// transitions, not final), key count 0, root address 18, masked CRC-32C.
constexpr uint8_t kEmptyDictionary[] = {
    0x03, 0, 0, 0, 0, 0, 0, 0,  // version
    0,    0, 0, 0, 0, 0, 0, 0,  // type
    0,    0, 0,                 // root node
    0,    0, 0, 0, 0, 0, 0, 0,  // key count
    0x12, 0, 0, 0, 0, 0, 0, 0,  // root address
    0x54, 0x6b, 0x2d, 0x0f,     // masked checksum
};
// The smallest input open accepts: header plus current footer. Shorter non-empty input is rejected
// before any footer field is read.
constexpr size_t kMinimumSize = transducer::kHeaderSize + transducer::kFooterSize;

// Caps at the uint64 maximum instead of wrapping, so a huge key count cannot make a small walk
// budget. For example, 2^33 times 2^32 gives the maximum, not 0.
uint64_t saturating_mul(uint64_t a, uint64_t b) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) {
    return std::numeric_limits<uint64_t>::max();
  }
  return a * b;
}

}  // namespace

namespace detail {

KestError invalid_fst() { return KestError::corrupted("invalid FST data in term dictionary"); }
KestError invalid_utf8() { return KestError::corrupted("invalid UTF-8 in term dictionary"); }

// A miss at a node holding such a label means the dictionary holds terms that are not text.
// Callers then report invalid UTF-8 instead of a plain not-found.
bool holds_label_never_in_utf8(const transducer::Node& node) {
  for (uint32_t i = 0; i < node.transition_count(); ++i) {
    if (never_in_utf8(node.input(i))) return true;
  }
  return false;
}

// Checks the term before copying it, so out never gains a term that is not UTF-8.
Result<void> emit_text(std::vector<TermEntry>& out, std::span<const uint8_t> term,
                       uint64_t output) {
  if (!is_utf8(term)) return invalid_utf8();
  out.push_back({std::string(as_chars(term)), output});
  return ok();
}

}  // namespace detail

// Sets root and checksum directly from the static bytes, so a default dictionary needs no call to
// open. region_ leaves out the footer, as open's does.
TermDict::TermDict()
    : bytes_(kEmptyDictionary),
      region_(std::span<const uint8_t>(kEmptyDictionary).first(sizeof(kEmptyDictionary) -
                                                               transducer::kFooterSize)),
      root_(transducer::kHeaderSize + 2),
      checksum_(load_le32(kEmptyDictionary + sizeof(kEmptyDictionary) - 4)) {}

// Checks only the shape of the bytes; no checksum is computed here. Older versions store no
// checksum, so checksum_ is 0 for them.
Result<TermDict> TermDict::open(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return TermDict();
  if (bytes.size() < kMinimumSize) return detail::invalid_fst();
  const uint64_t version = load_le64(bytes.data());
  if (version < transducer::kOldestVersion || version > transducer::kVersion) {
    return detail::invalid_fst();
  }
  const size_t footer =
      version == transducer::kVersion ? transducer::kFooterSize : transducer::kLegacyFooterSize;
  const uint8_t* tail = bytes.data() + bytes.size() - footer;
  TermDict dict;
  dict.bytes_ = bytes;
  dict.region_ = bytes.first(bytes.size() - footer);
  dict.version_ = version;
  dict.key_count_ = load_le64(tail);
  dict.root_ = load_le64(tail + 8);
  dict.checksum_ = version == transducer::kVersion ? load_le32(tail + 16) : 0;
  // The empty-final root is accepted only in the current version and only for input of exactly the
  // minimum size. Any other root must lie in [kHeaderSize, region size).
  if (dict.root_ == transducer::kEmptyFinalAddress) {
    if (version != transducer::kVersion || bytes.size() != kMinimumSize) {
      return detail::invalid_fst();
    }
  } else if (dict.root_ < transducer::kHeaderSize || dict.root_ >= dict.region_.size()) {
    return detail::invalid_fst();
  }
  return dict;
}

// The +1 terms keep the budget above zero for an empty dictionary. For example, 3 keys and a
// 100-byte region give 4 × 101 = 404 steps.
uint64_t TermDict::walk_budget() const noexcept {
  // A valid walk takes one transition per distinct term prefix: at most the
  // key count times the longest path, and a path is at most one node per
  // byte of the node region, as every transition points lower.
  return saturating_mul(key_count_ + 1, region_.size() + 1);
}

Result<std::optional<uint64_t>> TermDict::get(std::span<const uint8_t> term) const {
  transducer::Node node;
  if (!read_node(root_, node)) return detail::invalid_fst();
  uint64_t sum = 0;
  for (uint8_t byte : term) {
    const int32_t i = node.find(byte);
    if (i < 0) {
      if (detail::holds_label_never_in_utf8(node)) return detail::invalid_utf8();
      return std::optional<uint64_t>();
    }
    const transducer::NodeTransition t = node.transition(static_cast<uint32_t>(i));
    sum += t.output;
    if (!read_node(t.target, node)) return detail::invalid_fst();
  }
  // A term that is only a prefix of stored terms ends on a non-final node and is not found.
  if (!node.is_final()) return std::optional<uint64_t>();
  return std::optional<uint64_t>(sum + node.final_output());
}

TermWalk TermDict::walk() const { return TermWalk(*this, {}); }

TermWalk TermDict::walk_prefix(std::span<const uint8_t> prefix) const {
  return TermWalk(*this, prefix);
}

// Stops at the first error, and the terms gathered so far are dropped.
Result<std::vector<TermEntry>> TermDict::prefix_iter(std::string_view prefix) const {
  std::vector<TermEntry> out;
  TermWalk walk = walk_prefix(as_bytes(prefix));
  while (true) {
    KEST_ASSIGN_OR_RETURN(bool more, walk.next());
    if (!more) break;
    KEST_TRY(detail::emit_text(out, walk.term(), walk.output()));
  }
  return out;
}

TermWalk::TermWalk(const TermDict& dict, std::span<const uint8_t> prefix)
    : dict_(dict), term_(prefix.begin(), prefix.end()) {}

// Clears the stack and sets done_, so every later next() returns false.
KestError TermWalk::damaged() {
  done_ = true;
  stack_.clear();
  return detail::invalid_fst();
}

// A prefix that is not present ends the walk with false. If the prefix node is final, the prefix
// itself is yielded first. Its frame starts at transition 0, so the next call goes on into its
// children.
Result<bool> TermWalk::start() {
  started_ = true;
  transducer::Node node;
  if (!dict_.read_node(dict_.root_address(), node)) return damaged();
  uint64_t sum = 0;
  for (uint8_t byte : term_) {
    const int32_t i = node.find(byte);
    if (i < 0) {
      done_ = true;
      if (detail::holds_label_never_in_utf8(node)) return detail::invalid_utf8();
      return false;
    }
    const transducer::NodeTransition t = node.transition(static_cast<uint32_t>(i));
    sum += t.output;
    if (!dict_.read_node(t.target, node)) return damaged();
  }
  stack_.push_back(Frame{node, 0, sum});
  if (node.is_final()) {
    if (++yields_ > dict_.key_count()) return damaged();
    output_ = sum + node.final_output();
    return true;
  }
  return next();
}

Result<bool> TermWalk::next() {
  if (done_) return false;
  if (!started_) return start();
  const uint64_t budget = dict_.walk_budget();
  while (!stack_.empty()) {
    Frame& top = stack_.back();
    if (top.next == top.node.transition_count()) {
      // The root frame's bytes are the prefix, so popping it removes no byte.
      if (stack_.size() > 1) term_.pop_back();
      stack_.pop_back();
      continue;
    }
    const uint32_t i = top.next++;
    const transducer::NodeTransition t = top.node.transition(i);
    // Labels must rise strictly within a node, which keeps terms ordered and unique. Every
    // transition taken counts against the budget.
    if ((i > 0 && t.input <= top.node.input(i - 1)) || ++steps_ > budget) return damaged();
    // A label UTF-8 text never holds: the terms below it could only be
    // bytes, which no walk over text may pass over in silence.
    if (never_in_utf8(t.input)) return detail::invalid_utf8();
    transducer::Node child;
    // A non-final node with no transitions leads to no term, so it counts as damage.
    if (!dict_.read_node(t.target, child) ||
        (!child.is_final() && child.transition_count() == 0)) {
      return damaged();
    }
    const uint64_t sum = top.sum + t.output;
    stack_.push_back(Frame{child, 0, sum});  // invalidates top
    term_.push_back(t.input);
    // Returns at each final node but leaves its frame on the stack. The next call then continues
    // into its children.
    if (child.is_final()) {
      if (++yields_ > dict_.key_count()) return damaged();
      output_ = sum + child.final_output();
      return true;
    }
  }
  done_ = true;
  return false;
}

}  // namespace kest::inverted::term_dict
