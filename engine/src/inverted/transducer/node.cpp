#include "inverted/transducer/node.h"

// A term dictionary is a minimal acyclic transducer from terms to u64
// outputs (postings offsets). All integers are little-endian.
//
//   u64 version (3) | u64 type (0) | nodes | u64 key count | u64 root address
//   | u32 masked CRC-32C of every byte before it
//
// Nodes are written after every node they point to. A node's address is the
// offset of its last byte, its state byte s, and it is read backwards from
// there. Address 0 is the final node without transitions and output 0, never
// written. A transition of a node whose first byte is at offset S to the node
// at address A stores the delta S - A (0 for A = 0), so deltas stay small.
// Packed integers take the fewest bytes (1 to 8) that hold the largest value
// of their node; 0 packs into one byte. Bytes, lowest address first:
//
// s = 11cccccc, one transition to the node ending right before this one,
//   output 0, not final:        [input, when c = 0] s
// s = 10cccccc, one transition, not final:
//   output (O bytes) | delta (T bytes) | u8 (T << 4) | O | [input, when c = 0] s
// s = 0fnnnnnn, n transitions (f: final):
//   [final output (O bytes), when final and O > 0]
//   [n outputs (O bytes each), when O > 0] | n deltas (T bytes each) | n inputs
//   [256-byte index, when n > 32: byte b holds the ascending position of the
//    transition on b, 255 for none]
//   u8 (T << 4) | O | [u8 count, when nnnnnn = 0: 1 stands for 256] | s
//   Runs list transitions in descending input order, so that reading
//   backwards meets them ascending.
//
// c is a byte's index in kCommonInputs (1 to 63), 0 when the input byte is
// stored. O is 0 when every output of the node is 0.

#include <algorithm>
#include <cstring>

namespace kest::inverted::transducer {
namespace {

constexpr std::array<uint8_t, 256> make_common_index() {
  std::array<uint8_t, 256> table{};
  for (size_t i = 0; i < kCommonInputs.size(); ++i) {
    table[static_cast<uint8_t>(kCommonInputs[i])] = static_cast<uint8_t>(i + 1);
  }
  return table;
}

constexpr auto kCommonIndex = make_common_index();
using detail::kIndexSize;
constexpr uint8_t kNoTransition = 255;
// Transition counts 1 to 63 fit the state byte; 0 and 64 and above need the
// count byte, where 1 (never needed otherwise) stands for 256.
constexpr uint32_t kMaxCountInState = 63;

uint8_t packed_size(uint64_t v) {
  uint8_t k = 1;
  while (k < 8 && v >= (uint64_t{1} << (8 * k))) ++k;
  return k;
}

void pack(std::vector<uint8_t>& out, uint64_t v, uint8_t size) {
  for (uint8_t i = 0; i < size; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

uint8_t common_index(uint8_t byte) { return kCommonIndex[byte]; }

uint64_t write_node(std::vector<uint8_t>& out, bool final, uint64_t final_output,
                    std::span<const NodeTransition> transitions) {
  const uint64_t start = out.size();
  const size_t n = transitions.size();
  if (!final && n == 1) {
    const NodeTransition& t = transitions[0];
    const uint8_t common = common_index(t.input);
    if (t.output == 0 && t.target != kEmptyFinalAddress && t.target == start - 1) {
      if (common == 0) out.push_back(t.input);
      out.push_back(static_cast<uint8_t>(kOneToPrevious | common));
      return out.size() - 1;
    }
    const uint64_t delta = t.target == kEmptyFinalAddress ? 0 : start - t.target;
    const uint8_t target_size = packed_size(delta);
    const uint8_t output_size = t.output == 0 ? 0 : packed_size(t.output);
    pack(out, t.output, output_size);
    pack(out, delta, target_size);
    out.push_back(static_cast<uint8_t>((target_size << 4) | output_size));
    if (common == 0) out.push_back(t.input);
    out.push_back(static_cast<uint8_t>(kOneTransition | common));
    return out.size() - 1;
  }
  uint8_t output_size = 0;
  bool any_output = final && final_output != 0;
  for (const NodeTransition& t : transitions) any_output = any_output || t.output != 0;
  if (any_output) {
    output_size = final ? packed_size(final_output) : 1;
    for (const NodeTransition& t : transitions) {
      output_size = std::max(output_size, packed_size(t.output));
    }
  }
  uint8_t target_size = 0;
  for (const NodeTransition& t : transitions) {
    const uint64_t delta = t.target == kEmptyFinalAddress ? 0 : start - t.target;
    target_size = std::max(target_size, packed_size(delta));
  }
  if (final && output_size != 0) pack(out, final_output, output_size);
  if (output_size != 0) {
    for (size_t i = n; i-- > 0;) pack(out, transitions[i].output, output_size);
  }
  for (size_t i = n; i-- > 0;) {
    const uint64_t target = transitions[i].target;
    pack(out, target == kEmptyFinalAddress ? 0 : start - target, target_size);
  }
  for (size_t i = n; i-- > 0;) out.push_back(transitions[i].input);
  if (n > kIndexThreshold) {
    const size_t at = out.size();
    out.resize(at + kIndexSize, kNoTransition);
    for (size_t i = 0; i < n; ++i) out[at + transitions[i].input] = static_cast<uint8_t>(i);
  }
  out.push_back(static_cast<uint8_t>((target_size << 4) | output_size));
  if (n == 0 || n > kMaxCountInState) out.push_back(static_cast<uint8_t>(n == 256 ? 1 : n));
  const uint8_t count_bits = (n >= 1 && n <= kMaxCountInState) ? static_cast<uint8_t>(n) : 0;
  out.push_back(static_cast<uint8_t>((final ? kFinalFlag : 0) | count_bits));
  return out.size() - 1;
}

int32_t Node::find(uint8_t byte) const noexcept {
  switch (kind_) {
    case Kind::EmptyFinal:
      return -1;
    case Kind::ToPrevious:
    case Kind::One:
      return input_ == byte ? 0 : -1;
    case Kind::Many:
      break;
  }
  if (index_ != nullptr) {
    const uint32_t i = index_[byte];
    // A damaged index could name another transition: trust only a match.
    if (i >= count_ || inputs_[count_ - 1 - i] != byte) return -1;
    return static_cast<int32_t>(i);
  }
  const void* hit = std::memchr(inputs_, byte, count_);
  if (hit == nullptr) return -1;
  const auto j = static_cast<uint32_t>(static_cast<const uint8_t*>(hit) - inputs_);
  return static_cast<int32_t>(count_ - 1 - j);
}

}  // namespace kest::inverted::transducer
