#pragma once

// The node encoding of the term-dictionary transducer: the writer used by
// TermDictBuilder and the bounds-checked reader used by every lookup and
// walk. The byte layout is described at the top of node.cpp.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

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

// A node read from a dictionary, every size and run checked against the node
// region (the dictionary's bytes before its footer), which it views.
class Node {
 public:
  // Reads the node at `address`. Answers false for bytes that cannot form a
  // node there (damaged dictionary): an address outside the region, a size
  // above 8, runs reaching below the header.
  static bool read(std::span<const uint8_t> region, uint64_t address, uint64_t version,
                   Node& out);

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
  NodeTransition transition(uint32_t i) const noexcept;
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
  // General kind: the runs, lowest address first, and the optional index.
  const uint8_t* outputs_ = nullptr;
  const uint8_t* deltas_ = nullptr;
  const uint8_t* inputs_ = nullptr;
  const uint8_t* index_ = nullptr;
};

}  // namespace kest::inverted::transducer
