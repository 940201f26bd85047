/*
 * Parses an HNSW graph blob into an HnswIndex. The blob holds the header, then count vectors of
 * dims floats, then each node's level and its neighbour lists per layer, then an optional int8
 * block marked by a byte of 1. Each declared count is checked against the bytes remaining before
 * anything is resized. Once everything is loaded, check_graph tests the entry point, every
 * neighbour id and the int8 block against the node count, so a returned index refers only to nodes
 * it holds.
 */
#include "vector/format/hnsw_index.h"

#include <bit>
#include <string>

#include "core/bytes.h"
#include "vector/format/hnsw_format.h"

namespace kest::vector {

namespace {

Result<std::vector<uint32_t>> read_list(std::span<const uint8_t> bytes, size_t& pos) {
  KEST_ASSIGN_OR_RETURN(const uint32_t n, hnsw::read_u32(bytes, pos));
  // One check covers all n entries, so the loads below need no bounds test of their own; n = 3
  // needs 12 bytes after the length.
  KEST_TRY(hnsw::checked_len(bytes, pos, n, 4));
  std::vector<uint32_t> list(n);
  for (uint32_t& x : list) {
    x = load_le32(bytes.data() + pos);
    pos += 4;
  }
  return list;
}

// Refuses what would make a search or a later insertion misbehave: counts,
// links and levels that point outside the graph.
Result<void> check_graph(const HnswIndex& g) {
  const uint64_t count = g.count();
  if (g.entry_point) {
    if (*g.entry_point >= count) {
      return KestError::corrupted("HNSW entry_point " + std::to_string(*g.entry_point) +
                                  " out of range (num_vectors " + std::to_string(count) + ")");
    }
    // Layers are indexed by level, so the entry node needs max_level + 1 lists: a max level of 2
    // with only 2 lists fails here.
    if (g.max_level >= g.nodes[*g.entry_point].layers.size()) {
      return KestError::corrupted("HNSW max level " + std::to_string(g.max_level) +
                                  " exceeds the entry node's layers");
    }
  }
  for (uint64_t i = 0; i < count; ++i) {
    for (const std::vector<uint32_t>& list : g.nodes[i].layers) {
      for (uint32_t n : list) {
        if (n >= count) {
          return KestError::corrupted("HNSW node " + std::to_string(i) + " neighbour id " +
                                      std::to_string(n) + " out of range (num_vectors " +
                                      std::to_string(count) + ")");
        }
      }
    }
  }
  // The int8 block must match the graph in both vector count and dimensions, so that each node has
  // exactly one code.
  if (g.codes && (g.codes->dims != g.dims || g.codes->count != count)) {
    return KestError::corrupted("HNSW int8 block holds " + std::to_string(g.codes->count) +
                                " vectors of " + std::to_string(g.codes->dims) +
                                " dimensions, the graph " + std::to_string(count) + " of " +
                                std::to_string(g.dims));
  }
  return ok();
}

}  // namespace

Result<HnswIndex> HnswIndex::from_bytes(std::span<const uint8_t> bytes) {
  size_t pos = 0;
  KEST_ASSIGN_OR_RETURN(const hnsw::Header h, hnsw::read_header(bytes, pos));
  // M must lie in [2, kMaxM] and the max level at most kMaxLevel before anything past the header
  // is read.
  if (h.m < 2) return KestError::corrupted("HNSW M " + std::to_string(h.m) + " is below 2");
  if (h.m > kMaxM) {
    return KestError::corrupted("HNSW M " + std::to_string(h.m) + " exceeds " +
                                std::to_string(kMaxM));
  }
  if (h.max_level > kMaxLevel) {
    return KestError::corrupted("HNSW max level " + std::to_string(h.max_level) +
                                " exceeds " + std::to_string(kMaxLevel));
  }
  const uint64_t dims = h.dims;
  // Each node takes at least dims × 4 bytes of vector plus 8 bytes for its level and layer count.
  // With dims 128 each declared node needs 520 bytes, so a count too large for the rest fails
  // before the resize.
  KEST_TRY(hnsw::checked_len(bytes, pos, h.count, dims * 4 + 8));
  HnswIndex g;
  g.dims = dims;
  g.m = h.m;
  g.metric = h.metric;
  g.max_level = h.max_level;
  // -1 marks a graph with no entry point; any other value is taken as unsigned and range-checked
  // in check_graph.
  if (h.entry != -1) g.entry_point = std::bit_cast<uint32_t>(h.entry);
  g.vectors.resize(uint64_t{h.count} * dims);
  // These unchecked loads are covered by the checked_len above, which set aside dims × 4 bytes for
  // each vector.
  for (float& x : g.vectors) {
    x = std::bit_cast<float>(load_le32(bytes.data() + pos));
    pos += 4;
  }
  g.nodes.resize(h.count);
  for (Node& node : g.nodes) {
    KEST_ASSIGN_OR_RETURN(node.level, hnsw::read_u32(bytes, pos));
    KEST_ASSIGN_OR_RETURN(const uint32_t layers, hnsw::read_u32(bytes, pos));
    // Each layer needs at least its own 4-byte length, so a layer count that is too large fails
    // before the resize.
    KEST_TRY(hnsw::checked_len(bytes, pos, layers, 4));
    // As a delta's node is held to: a writer that loads the graph links
    // from a node's level, and writes the node into its next delta.
    if (node.level > kMaxLevel || layers > kMaxLevel + 1) {
      return KestError::corrupted("HNSW node " + std::to_string(&node - g.nodes.data()) +
                                  " of level " + std::to_string(node.level) + " with " +
                                  std::to_string(layers) + " layers");
    }
    node.layers.resize(layers);
    for (std::vector<uint32_t>& list : node.layers) {
      KEST_ASSIGN_OR_RETURN(list, read_list(bytes, pos));
    }
  }
  // A missing flag byte, or any value other than 1, leaves codes empty and quantization unchanged.
  // Any bytes left after this point are not read.
  if (pos < bytes.size() && bytes[pos] == 1) {
    ++pos;
    uint64_t length = 0;
    // The wide version stores the block length in 64 bits; version 2 stores it in 32.
    if (h.wide) {
      KEST_ASSIGN_OR_RETURN(length, hnsw::read_u64(bytes, pos));
    } else {
      KEST_ASSIGN_OR_RETURN(length, hnsw::read_u32(bytes, pos));
    }
    KEST_ASSIGN_OR_RETURN(auto block, hnsw::take_bytes(bytes, pos, length));
    KEST_ASSIGN_OR_RETURN(g.codes, QuantizedVectors::from_bytes(block));
    g.quantization = Quantization::Int8;
  }
  // Run last, because the neighbour ids, the entry point and the block size can only be checked
  // once the node count and all the lists are known.
  KEST_TRY(check_graph(g));
  return g;
}

}  // namespace kest::vector
