#pragma once

// The node encoding of the term-dictionary transducer: the writer used by
// TermDictBuilder and the bounds-checked reader used by every lookup and
// walk. The byte layout is described at the top of node.cpp.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/check.h"
#include "core/result.h"

namespace kest::inverted::transducer {

// Written format version; versions 1 and 2 are still read (no checksum;
// version 1 nodes also have no transition index).
inline constexpr uint64_t kVersion = 3;
inline constexpr uint64_t kOldestVersion = 1;
// u64 version + u64 type; no node starts before it.
inline constexpr size_t kHeaderSize = 16;
// u64 key count + u64 root address, then in version 3 a u32 masked CRC-32C.
inline constexpr size_t kLegacyFooterSize = 16;
inline constexpr size_t kFooterSize = 20;
// Address of the final node without transitions and with output 0, which is
// never written.
inline constexpr uint64_t kEmptyFinalAddress = 0;
// Nodes with more transitions than this carry a 256-byte transition index.
inline constexpr uint32_t kIndexThreshold = 32;
// State-byte kinds, by the two top bits.
inline constexpr uint8_t kOneToPrevious = 0xc0;  // 11: one transition to the node before
inline constexpr uint8_t kOneTransition = 0x80;  // 10: one transition
inline constexpr uint8_t kFinalFlag = 0x40;      // 0x: any transitions, bit 6 = final

// Bytes common enough in terms to be coded in the state byte of a
// one-transition node: index i + 1 stands for kCommonInputs[i].
inline constexpr std::string_view kCommonInputs =
    "te/oasripcnw.hlm-du012g=:bf3y5&_4v9678k%?xCDASFIBEjPTzRNM+LOqHG";
static_assert(kCommonInputs.size() == 63);

// 1 to 63 for a common byte, 0 otherwise.
uint8_t common_index(uint8_t byte);

struct NodeTransition {
  uint8_t input = 0;
  uint64_t output = 0;
  uint64_t target = 0;
  bool operator==(const NodeTransition&) const = default;
};

// Appends a node to `out` (whose current end is the node's first byte) and
// answers its address, the offset of its last byte. Picks the smallest kind:
// one transition to the node that ends right before it, one transition, or
// the general form. REQUIRES: transitions ascending by input, every target
// 0 or below out.size(), out.size() >= kHeaderSize, and not the empty final
// node (final, no transitions, final output 0).
uint64_t write_node(std::vector<uint8_t>& out, bool final, uint64_t final_output,
                    std::span<const NodeTransition> transitions);

namespace detail {
inline constexpr uint64_t kNoAddress = UINT64_MAX;
inline constexpr uint8_t kMaxPackedSize = 8;
inline constexpr size_t kIndexSize = 256;

// Low `size` bytes (0 to 8) of the little-endian integer at p, which must not
// reach past limit. Away from the end one unaligned load and a mask: the
// packed integers are the bulk of a walk's decoding.
KEST_ALWAYS_INLINE uint64_t unpack(const uint8_t* p, uint8_t size, const uint8_t* limit) noexcept {
  if (limit - p >= 8) [[likely]] {
    const uint64_t mask = size >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * size)) - 1;
    return load_le64(p) & mask;
  }
  uint64_t v = 0;
  for (uint8_t i = 0; i < size; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

KEST_ALWAYS_INLINE uint64_t target_of(uint64_t start, uint64_t delta) noexcept {
  if (delta == 0) return kEmptyFinalAddress;
  return delta > start ? kNoAddress : start - delta;
}
}  // namespace detail

// A node read from a dictionary, every size and run checked against the node
// region (the dictionary's bytes before its footer), which it views.
class Node {
 public:
  // Reads the node at `address`. Answers false for bytes that cannot form a
  // node there (damaged dictionary): an address outside the region, a size
  // above 8, runs reaching below the header. Inline and without resetting
  // the fields a kind does not use (no accessor reads them): walks read a
  // node per transition taken.
  KEST_ALWAYS_INLINE static bool read(std::span<const uint8_t> region, uint64_t address,
                                      uint64_t version, Node& out) noexcept;

  bool is_final() const noexcept { return final_; }
  uint64_t final_output() const noexcept { return final_output_; }
  uint32_t transition_count() const noexcept { return count_; }
  uint64_t address() const noexcept { return address_; }

  // Input of the i-th transition in ascending order. REQUIRES: i < count.
  uint8_t input(uint32_t i) const noexcept {
    return kind_ == Kind::Many ? inputs_[count_ - 1 - i] : input_;
  }
  // The i-th transition in ascending input order. Its target always lies
  // below this node's first byte, so every walk terminates; a target that is
  // no node at all fails when read. REQUIRES: i < count.
  KEST_ALWAYS_INLINE NodeTransition transition(uint32_t i) const noexcept {
    if (kind_ != Kind::Many) return {input_, output_, target_};
    const uint32_t j = count_ - 1 - i;
    NodeTransition t;
    t.input = inputs_[j];
    t.output = output_size_ == 0
                   ? 0
                   : detail::unpack(outputs_ + size_t{j} * output_size_, output_size_, limit_);
    t.target = detail::target_of(
        start_, detail::unpack(deltas_ + size_t{j} * target_size_, target_size_, limit_));
    return t;
  }
  // Position of the transition on `byte`, or -1.
  int32_t find(uint8_t byte) const noexcept;

 private:
  enum class Kind : uint8_t { EmptyFinal, ToPrevious, One, Many };

  Kind kind_ = Kind::EmptyFinal;
  bool final_ = true;
  uint8_t input_ = 0;
  uint8_t target_size_ = 0;
  uint8_t output_size_ = 0;
  uint32_t count_ = 0;
  uint64_t address_ = 0;
  uint64_t start_ = 0;
  uint64_t final_output_ = 0;
  // One-transition kinds.
  uint64_t output_ = 0;
  uint64_t target_ = 0;
  // General kind: the runs, lowest address first, the optional index, and
  // the region's end, which bounds the packed reads.
  const uint8_t* outputs_ = nullptr;
  const uint8_t* deltas_ = nullptr;
  const uint8_t* inputs_ = nullptr;
  const uint8_t* index_ = nullptr;
  const uint8_t* limit_ = nullptr;
};

bool Node::read(std::span<const uint8_t> region, uint64_t address, uint64_t version,
                Node& out) noexcept {
  out.address_ = address;
  out.final_output_ = 0;
  if (address == kEmptyFinalAddress) {
    out.kind_ = Kind::EmptyFinal;
    out.final_ = true;
    out.count_ = 0;
    return true;
  }
  if (address < kHeaderSize || address >= region.size()) return false;
  const uint8_t* base = region.data();
  const uint8_t* limit = base + region.size();
  // Bytes from the header's end up to and including the state byte.
  const uint64_t room = address - kHeaderSize + 1;
  const uint8_t state = base[address];
  if ((state & kOneTransition) != 0) {
    const uint8_t common = state & 0x3f;
    const uint64_t fixed = common == 0 ? 2 : 1;
    if (room < fixed) return false;
    out.final_ = false;
    out.count_ = 1;
    out.input_ = common == 0 ? base[address - 1] : static_cast<uint8_t>(kCommonInputs[common - 1]);
    if ((state & kOneToPrevious) == kOneToPrevious) {
      out.kind_ = Kind::ToPrevious;
      out.start_ = address - fixed + 1;
      // start_ >= 16 here, so the target is at least 15: a start of 16 gives
      // an address no node can have, refused when it is read.
      out.target_ = out.start_ - 1;
      out.output_ = 0;
      return true;
    }
    if (room < fixed + 1) return false;
    const uint8_t sizes = base[address - fixed];
    const auto target_size = static_cast<uint8_t>(sizes >> 4);
    const auto output_size = static_cast<uint8_t>(sizes & 0x0f);
    if (target_size > detail::kMaxPackedSize || output_size > detail::kMaxPackedSize) return false;
    const uint64_t size = fixed + 1 + target_size + output_size;
    if (room < size) return false;
    out.kind_ = Kind::One;
    out.start_ = address - size + 1;
    out.output_ = detail::unpack(base + out.start_, output_size, limit);
    out.target_ = detail::target_of(
        out.start_, detail::unpack(base + out.start_ + output_size, target_size, limit));
    return true;
  }
  out.kind_ = Kind::Many;
  out.final_ = (state & kFinalFlag) != 0;
  uint32_t count = state & 0x3f;
  uint64_t size = 2;  // sizes byte and state byte
  if (count == 0) {
    if (room < 3) return false;
    const uint8_t stored = base[address - 1];
    count = stored == 1 ? 256 : stored;
    size = 3;
  }
  if (room < size) return false;
  const uint8_t sizes = base[address - size + 1];
  const auto target_size = static_cast<uint8_t>(sizes >> 4);
  const auto output_size = static_cast<uint8_t>(sizes & 0x0f);
  if (target_size > detail::kMaxPackedSize || output_size > detail::kMaxPackedSize) return false;
  const bool indexed = version >= 2 && count > kIndexThreshold;
  const uint64_t final_size = (out.final_ && output_size != 0) ? output_size : 0;
  size += (indexed ? detail::kIndexSize : 0) +
          uint64_t{count} * (1u + target_size + output_size) + final_size;
  if (room < size) return false;
  out.count_ = count;
  out.target_size_ = target_size;
  out.output_size_ = output_size;
  out.start_ = address - size + 1;
  const uint8_t* p = base + out.start_;
  out.limit_ = limit;
  out.final_output_ = final_size != 0 ? detail::unpack(p, output_size, limit) : 0;
  out.outputs_ = p + final_size;
  out.deltas_ = out.outputs_ + size_t{count} * output_size;
  out.inputs_ = out.deltas_ + size_t{count} * target_size;
  out.index_ = indexed ? out.inputs_ + count : nullptr;
  return true;
}

}  // namespace kest::inverted::transducer
