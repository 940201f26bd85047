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

#include <boost/unordered/unordered_flat_map.hpp>

#include "inverted/transducer/node.h"

namespace kest::inverted::term_dict {

class TermDictBuilder {
 public:
  // Writes the version and type at once. `capacity` bytes are reserved for
  // the dictionary: a caller that knows about how large it gets spares the
  // growth, which holds the old and the new buffer at once.
  TermDictBuilder();
  explicit TermDictBuilder(size_t capacity);

  // REQUIRES: term above every term added before (strictly ascending bytes):
  // a repeated or smaller term is a broken invariant ("terms must be added in
  // sorted order").
  void add(std::span<const uint8_t> term, uint64_t output);
  void add(std::string_view term, uint64_t output);
  // As add, keeping a view of the term's bytes rather than a copy until the
  // next add or finish: a caller whose terms stay put spares the copy, which
  // for one huge term is as large as the term. REQUIRES: the bytes stay valid
  // and unchanged until then.
  void add_stable(std::string_view term, uint64_t output);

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
  // Buckets are made as nodes land in them until kSparseBuckets are in use,
  // and only then the whole table: a document of many small fields builds a
  // dictionary per field, and the full table (1.3 MB, all of it written)
  // cost each of them more than the dictionary itself. Which bucket a node
  // lands in, and so which nodes are shared, is the same either way.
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
    static constexpr size_t kSparseBuckets = 256;
    struct Entry {
      bool used = false;
      uint64_t hash = 0;  // compared first: most entries of a bucket differ
      uint64_t address = 0;
      OpenNode node;
    };
    using Bucket = std::array<Entry, kWays>;
    static bool same(const OpenNode& a, const OpenNode& b);
    // The bucket of hash h, or null when it was never made.
    Bucket* bucket(uint64_t h) const;
    Bucket& make_bucket(uint64_t h);
    // Every bucket once the table is whole; empty before.
    mutable std::vector<Bucket> buckets_;
    // The buckets made so far, by number, while the table is not whole.
    mutable boost::unordered_flat_map<uint32_t, Bucket> sparse_;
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
  // add without recording the term as the last one.
  void add_term(std::span<const uint8_t> term, uint64_t output);

  std::vector<uint8_t> bytes_;
  // The open path has depth_ nodes: open_[0] (the root) up to
  // open_[materialized_ - 1] are held here (entries past them keep their
  // capacity); the deeper ones are the one-transition chain that spells the
  // rest of last_term_, made only when frozen or when a term branches off it.
  std::vector<OpenNode> open_;
  size_t depth_ = 1;
  size_t materialized_ = 1;
  OpenNode chain_scratch_;
  // The last term added: a view of last_term_copy_, or of the caller's bytes
  // after add_stable.
  std::span<const uint8_t> last_term_;
  std::vector<uint8_t> last_term_copy_;
  Registry registry_;
  uint64_t key_count_ = 0;
};

}  // namespace kest::inverted::term_dict
