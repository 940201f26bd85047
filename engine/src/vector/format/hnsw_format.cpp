#include "vector/format/hnsw_format.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "core/bytes.h"
#include "vector/format/hnsw_index.h"
#include "vector/kernels/distance.h"

namespace kest::vector {

namespace hnsw {

KestError truncated(uint64_t need, uint64_t at, uint64_t total) {
  return KestError::corrupted("vector index blob truncated: need " + std::to_string(need) +
                              " bytes at offset " + std::to_string(at) + ", have " +
                              std::to_string(total) + " total");
}

KestError too_many(uint64_t count, uint64_t each, uint64_t remaining) {
  return KestError::corrupted("vector index blob declares " + std::to_string(count) +
                              " elements (≥" + std::to_string(each) + " B each) but only " +
                              std::to_string(remaining) + " bytes remain");
}

KestError unknown_metric(uint8_t code) {
  return KestError::corrupted("unknown distance metric byte " + std::to_string(code) +
                              ": segment is corrupted or was written by a newer version of Kest");
}

Result<uint32_t> read_u32(std::span<const uint8_t> bytes, size_t& pos) {
  if (bytes.size() < pos || bytes.size() - pos < 4) return truncated(4, pos, bytes.size());
  const uint32_t v = load_le32(bytes.data() + pos);
  pos += 4;
  return v;
}

Result<uint64_t> read_u64(std::span<const uint8_t> bytes, size_t& pos) {
  if (bytes.size() < pos || bytes.size() - pos < 8) return truncated(8, pos, bytes.size());
  const uint64_t v = load_le64(bytes.data() + pos);
  pos += 8;
  return v;
}

Result<std::span<const uint8_t>> take_bytes(std::span<const uint8_t> bytes, size_t& pos,
                                            uint64_t n) {
  if (bytes.size() < pos || bytes.size() - pos < n) return truncated(n, pos, bytes.size());
  const std::span<const uint8_t> out = bytes.subspan(pos, n);
  pos += n;
  return out;
}

Result<void> checked_len(std::span<const uint8_t> bytes, size_t pos, uint64_t count,
                         uint64_t each) {
  const uint64_t remaining = bytes.size() > pos ? bytes.size() - pos : 0;
  if (each != 0 && count > remaining / each) return too_many(count, each, remaining);
  return ok();
}

Result<Header> read_header(std::span<const uint8_t> bytes, size_t& pos) {
  Header h;
  pos = 0;
  if (bytes.size() > 4 && std::equal(kMagic, kMagic + 4, bytes.begin())) {
    if (bytes[4] != kVersion && bytes[4] != kWideVersion) {
      return KestError::segment_format_unknown("unknown HNSW format version: " +
                                               std::to_string(bytes[4]));
    }
    h.wide = bytes[4] == kWideVersion;
    pos = 5;
  } else {
    h.legacy = true;
  }
  KEST_ASSIGN_OR_RETURN(h.dims, read_u32(bytes, pos));
  KEST_ASSIGN_OR_RETURN(h.m, read_u32(bytes, pos));
  KEST_ASSIGN_OR_RETURN(auto metric, take_bytes(bytes, pos, 1));
  h.metric = metric[0];
  if (h.metric > kMaxMetricCode) return unknown_metric(h.metric);
  if (h.legacy && h.metric == kMetricCosine) {
    return KestError::segment_format_migration_required(
        "this cosine vector graph was written by an earlier format that stored raw vectors; "
        "unit-length vectors are now required on disk, so the collection must be re-indexed");
  }
  KEST_ASSIGN_OR_RETURN(h.count, read_u32(bytes, pos));
  KEST_ASSIGN_OR_RETURN(const uint32_t entry, read_u32(bytes, pos));
  h.entry = std::bit_cast<int32_t>(entry);
  KEST_ASSIGN_OR_RETURN(h.max_level, read_u32(bytes, pos));
  return h;
}

}  // namespace hnsw

std::vector<uint8_t> HnswIndex::to_bytes(uint64_t narrow_limit) const {
  const uint64_t block = codes ? codes->byte_size() : 0;
  const bool wide = block > narrow_limit;
  ByteWriter out(hnsw::kHeaderSize + vectors.size() * 4 + nodes.size() * 16 + block + 9);
  out.bytes(std::span<const uint8_t>(hnsw::kMagic, 4));
  out.u8(wide ? hnsw::kWideVersion : hnsw::kVersion);
  out.u32_le(static_cast<uint32_t>(dims));
  out.u32_le(static_cast<uint32_t>(m));
  out.u8(metric);
  out.u32_le(static_cast<uint32_t>(count()));
  out.u32_le(entry_point ? *entry_point : 0xFFFFFFFFu);
  out.u32_le(max_level);
  for (float x : vectors) out.f32_le(x);
  for (const Node& node : nodes) {
    out.u32_le(node.level);
    out.u32_le(static_cast<uint32_t>(node.layers.size()));
    for (const std::vector<uint32_t>& list : node.layers) {
      out.u32_le(static_cast<uint32_t>(list.size()));
      for (uint32_t n : list) out.u32_le(n);
    }
  }
  if (!codes) {
    out.u8(0);
    return out.take();
  }
  out.u8(1);
  if (wide) {
    out.u64_le(block);
  } else {
    out.u32_le(static_cast<uint32_t>(block));
  }
  codes->write(out);
  return out.take();
}

namespace {

Result<std::vector<uint32_t>> read_list(std::span<const uint8_t> bytes, size_t& pos) {
  KEST_ASSIGN_OR_RETURN(const uint32_t n, hnsw::read_u32(bytes, pos));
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
  if (g.codes && (g.codes->dims != g.dims || g.codes->count != count)) {
    return KestError::corrupted("HNSW int8 block holds " + std::to_string(g.codes->count) +
                                " vectors of " + std::to_string(g.codes->dims) +
                                " dimensions, the graph " + std::to_string(count) + " of " +
                                std::to_string(g.dims));
  }
  return ok();
}

}  // namespace

Result<HnswIndex> HnswIndex::from_bytes(std::span<const uint8_t> bytes, Layout layout) {
  size_t pos = 0;
  KEST_ASSIGN_OR_RETURN(const hnsw::Header h, hnsw::read_header(bytes, pos));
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
  KEST_TRY(hnsw::checked_len(bytes, pos, h.count, dims * 4 + 8));
  HnswIndex g;
  g.dims = dims;
  g.m = h.m;
  g.metric = h.metric;
  g.max_level = h.max_level;
  if (h.entry != -1) g.entry_point = std::bit_cast<uint32_t>(h.entry);
  g.vectors.resize(uint64_t{h.count} * dims);
  for (float& x : g.vectors) {
    x = std::bit_cast<float>(load_le32(bytes.data() + pos));
    pos += 4;
  }
  g.nodes.resize(h.count);
  for (Node& node : g.nodes) {
    KEST_ASSIGN_OR_RETURN(node.level, hnsw::read_u32(bytes, pos));
    KEST_ASSIGN_OR_RETURN(const uint32_t layers, hnsw::read_u32(bytes, pos));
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
  if (pos < bytes.size() && bytes[pos] == 1) {
    ++pos;
    uint64_t length = 0;
    if (h.wide) {
      KEST_ASSIGN_OR_RETURN(length, hnsw::read_u64(bytes, pos));
    } else {
      KEST_ASSIGN_OR_RETURN(length, hnsw::read_u32(bytes, pos));
    }
    KEST_ASSIGN_OR_RETURN(auto block, hnsw::take_bytes(bytes, pos, length));
    KEST_ASSIGN_OR_RETURN(g.codes, QuantizedVectors::from_bytes(block));
    g.quantization = Quantization::Int8;
  }
  KEST_TRY(check_graph(g));
  if (layout == Layout::Searchable) g.pack_layer0();
  return g;
}

}  // namespace kest::vector
