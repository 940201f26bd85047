#pragma once

// Builds a term dictionary (the transducer layout of node.cpp) from terms
// given in ascending byte order. The path of the last term stays open; when a
// new term arrives, the open nodes below its common prefix with the last term
// can no longer change and are written, each replaced by an equal node
// written earlier when the sharing table knows one. Outputs are pushed
// towards the root: along the common prefix each transition keeps the smaller
// of its output and the new term's remaining output, and the difference moves
// down to the next node.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "inverted/transducer/node.h"

namespace kest::inverted::term_dict {

class TermDictBuilder {
 public:
  // Writes the version and type at once.
  TermDictBuilder();

  // REQUIRES: term above every term added before (strictly ascending bytes):
  // a repeated or smaller term is a broken invariant ("terms must be added in
  // sorted order").
  void add(std::span<const uint8_t> term, uint64_t output);
  void add(std::string_view term, uint64_t output);

  uint64_t key_count() const noexcept { return key_count_; }

  // Writes the open nodes up to the root, the key count, the root address and
  // the masked CRC-32C, and answers the dictionary bytes. The builder is used
  // up.
  std::vector<uint8_t> finish() &&;

 private:
  struct OpenNode {
    bool final = false;
    uint64_t final_output = 0;
    // The last transition leads to the next open node; its target is unset
    // until that node is written.
    std::vector<transducer::NodeTransition> transitions;
  };

  // Remembers recently written nodes so that equal ones are written once:
  // 10,000 buckets of two entries, least recently used replaced first.
  class Registry {
   public:
    Registry();
    // The hash of a node's content, which picks its bucket.
    static uint64_t hash(const OpenNode& node);
    // The address of a node equal to `node` (whose hash is `h`) written
    // earlier, or UINT64_MAX.
    uint64_t find(const OpenNode& node, uint64_t h) const;
    void insert(const OpenNode& node, uint64_t h, uint64_t address);

   private:
    static constexpr size_t kBuckets = 10000;
    static constexpr size_t kWays = 2;
    struct Entry {
      bool used = false;
      uint64_t hash = 0;  // compared first: most entries of a bucket differ
      uint64_t address = 0;
      OpenNode node;
    };
    static bool same(const OpenNode& a, const OpenNode& b);
    mutable std::vector<std::array<Entry, kWays>> buckets_;
  };

  // Writes (or finds) the open nodes deeper than `depth`, linking each to its
  // parent's last transition.
  void freeze_below(size_t depth);
  uint64_t freeze(const OpenNode& node);
  // Makes every open node an entry of open_.
  void materialize_path();
  // The open node at `depth` of the chain that last_term_ implies, its
  // transition (if any) leading to `child`.
  void chain_node(size_t depth, uint64_t child, OpenNode& out) const;

  std::vector<uint8_t> bytes_;
  // The open path has depth_ nodes: open_[0] (the root) up to
  // open_[materialized_ - 1] are held here (entries past them keep their
  // capacity); the deeper ones are the one-transition chain that spells the
  // rest of last_term_, made only when frozen or when a term branches off it.
  std::vector<OpenNode> open_;
  size_t depth_ = 1;
  size_t materialized_ = 1;
  OpenNode chain_scratch_;
  std::vector<uint8_t> last_term_;
  Registry registry_;
  uint64_t key_count_ = 0;
};

}  // namespace kest::inverted::term_dict
