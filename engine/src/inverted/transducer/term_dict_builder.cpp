#include "inverted/transducer/term_dict_builder.h"

// Produces the layout described in node.cpp.

#include <algorithm>

#include "core/bytes.h"
#include "core/check.h"
#include "inverted/transducer/crc32c.h"

namespace kest::inverted::term_dict {
namespace {

// Most dictionaries are small (a document of many fields makes one per
// field, each kept until the segment is written); the buffer grows as needed.
constexpr size_t kInitialCapacity = 256;
constexpr uint64_t kUnsetTarget = UINT64_MAX;
constexpr uint64_t kNoAddress = UINT64_MAX;
constexpr uint64_t kDictionaryType = 0;

}  // namespace

TermDictBuilder::Registry::Registry() = default;

uint64_t TermDictBuilder::Registry::hash(const OpenNode& node) {
  // FNV-1a style mixing over the node's content.
  uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&h](uint64_t v) { h = (h ^ v) * 0x100000001b3ull; };
  mix(node.final ? 1 : 0);
  mix(node.final_output);
  for (const transducer::NodeTransition& t : node.transitions) {
    mix(t.input);
    mix(t.output);
    mix(t.target);
  }
  return h;
}

bool TermDictBuilder::Registry::same(const OpenNode& a, const OpenNode& b) {
  return a.final == b.final && a.final_output == b.final_output &&
         a.transitions == b.transitions;
}

TermDictBuilder::Registry::Bucket* TermDictBuilder::Registry::bucket(uint64_t h) const {
  const auto number = static_cast<uint32_t>(h % kBuckets);
  if (!buckets_.empty()) return &buckets_[number];
  const auto it = sparse_.find(number);
  return it == sparse_.end() ? nullptr : &it->second;
}

TermDictBuilder::Registry::Bucket& TermDictBuilder::Registry::make_bucket(uint64_t h) {
  const auto number = static_cast<uint32_t>(h % kBuckets);
  if (!buckets_.empty()) return buckets_[number];
  if (sparse_.size() < kSparseBuckets || sparse_.contains(number)) return sparse_[number];
  buckets_.resize(kBuckets);
  for (auto& [n, ways] : sparse_) buckets_[n] = std::move(ways);
  sparse_ = {};
  return buckets_[number];
}

uint64_t TermDictBuilder::Registry::find(const OpenNode& node, uint64_t h) const {
  Bucket* found = bucket(h);
  if (found == nullptr) return kNoAddress;
  Bucket& ways = *found;
  if (ways[0].used && ways[0].hash == h && same(ways[0].node, node)) return ways[0].address;
  if (ways[1].used && ways[1].hash == h && same(ways[1].node, node)) {
    std::swap(ways[0], ways[1]);  // most recently used first
    return ways[0].address;
  }
  return kNoAddress;
}

void TermDictBuilder::Registry::insert(const OpenNode& node, uint64_t h, uint64_t address) {
  Bucket& ways = make_bucket(h);
  std::swap(ways[0], ways[1]);  // the least recently used entry is overwritten
  Entry& e = ways[0];
  e.used = true;
  e.hash = h;
  e.address = address;
  e.node.final = node.final;
  e.node.final_output = node.final_output;
  e.node.transitions.assign(node.transitions.begin(), node.transitions.end());
}

TermDictBuilder::TermDictBuilder() : TermDictBuilder(kInitialCapacity) {}

TermDictBuilder::TermDictBuilder(size_t capacity) : open_(1) {
  bytes_.reserve(std::max(capacity, size_t{16}));
  append_le64(bytes_, transducer::kVersion);
  append_le64(bytes_, kDictionaryType);
}

void TermDictBuilder::add(std::string_view term, uint64_t output) { add(as_bytes(term), output); }

void TermDictBuilder::add(std::span<const uint8_t> term, uint64_t output) {
  add_term(term, output);
  last_term_copy_.assign(term.begin(), term.end());
  last_term_ = last_term_copy_;
}

void TermDictBuilder::add_stable(std::string_view term, uint64_t output) {
  add_term(as_bytes(term), output);
  last_term_ = as_bytes(term);
}

void TermDictBuilder::materialize_path() {
  if (open_.size() < depth_) open_.resize(depth_);
  for (size_t d = materialized_; d < depth_; ++d) chain_node(d, kUnsetTarget, open_[d]);
  materialized_ = depth_;
}

void TermDictBuilder::chain_node(size_t depth, uint64_t child, OpenNode& out) const {
  out.final = depth == last_term_.size();
  out.final_output = 0;
  out.transitions.clear();
  if (!out.final) out.transitions.push_back({last_term_[depth], 0, child});
}

void TermDictBuilder::add_term(std::span<const uint8_t> term, uint64_t output) {
  const size_t shared = static_cast<size_t>(
      std::mismatch(last_term_.begin(), last_term_.end(), term.begin(), term.end()).first -
      last_term_.begin());
  // Ascending exactly when the last term is a proper prefix of this one or
  // the first differing byte is larger here: one pass finds both.
  if (key_count_ > 0) {
    const bool ascending = shared == last_term_.size()
                               ? shared < term.size()
                               : shared < term.size() && term[shared] > last_term_[shared];
    KEST_CHECK_MSG(ascending, "terms must be added in sorted order");
  }
  freeze_below(shared);
  materialize_path();
  for (size_t i = 0; i < shared; ++i) {
    transducer::NodeTransition& t = open_[i].transitions.back();
    const uint64_t common = std::min(t.output, output);
    const uint64_t rest = t.output - common;
    t.output = common;
    output -= common;
    if (rest != 0) {
      OpenNode& next = open_[i + 1];
      if (next.final) next.final_output += rest;
      for (transducer::NodeTransition& u : next.transitions) u.output += rest;
    }
  }
  if (shared == term.size()) {
    // Only the first term can end here: every later one is longer than its
    // common prefix with the term before.
    open_[shared].final = true;
    open_[shared].final_output = output;
  } else {
    open_[shared].transitions.push_back({term[shared], output, kUnsetTarget});
    // The rest of the term is a chain of one-transition nodes ending in a
    // final one; it stays implied by last_term_ rather than held as a node
    // per byte, which took some 90 bytes per byte of a long term.
    materialized_ = shared + 1;
    depth_ = term.size() + 1;
  }
  ++key_count_;
}

void TermDictBuilder::freeze_below(size_t depth) {
  uint64_t child = kUnsetTarget;  // the node frozen just before, one deeper
  while (depth_ > depth + 1) {
    const size_t d = depth_ - 1;
    uint64_t address = 0;
    if (d >= materialized_) {
      chain_node(d, child, chain_scratch_);
      address = freeze(chain_scratch_);
    } else {
      address = freeze(open_[d]);
    }
    --depth_;
    if (depth_ - 1 < materialized_) open_[depth_ - 1].transitions.back().target = address;
    child = address;
  }
  if (materialized_ < depth_ && child != kUnsetTarget) {
    // The frozen node's parent is still implied: make it, with its target.
    materialize_path();
    open_[depth_ - 1].transitions.back().target = child;
  }
  materialized_ = std::min(materialized_, depth_);
}

uint64_t TermDictBuilder::freeze(const OpenNode& node) {
  if (node.final && node.transitions.empty() && node.final_output == 0) {
    return transducer::kEmptyFinalAddress;
  }
  const uint64_t h = Registry::hash(node);
  const uint64_t known = registry_.find(node, h);
  if (known != kNoAddress) return known;
  const uint64_t address =
      transducer::write_node(bytes_, node.final, node.final_output, node.transitions);
  registry_.insert(node, h, address);
  return address;
}

std::vector<uint8_t> TermDictBuilder::finish() && {
  freeze_below(0);
  const uint64_t root = freeze(open_[0]);
  append_le64(bytes_, key_count_);
  append_le64(bytes_, root);
  const uint32_t crc = transducer::mask_crc(transducer::crc32c(bytes_));
  append_le32(bytes_, crc);
  return std::move(bytes_);
}

}  // namespace kest::inverted::term_dict
