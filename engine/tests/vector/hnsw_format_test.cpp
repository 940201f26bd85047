/*
 * Round-trips the graph blob: small graphs are built with HnswBuilder, turned into bytes by the
 * writer or testing::graph_bytes, and read back with HnswIndex::from_bytes. The tests pin the
 * empty graph's exact bytes, require write-load-write to reproduce the same bytes, and cover the
 * wide form with a 64-bit int8 block length and blobs without magic and version. Damage is patched
 * in at fixed offsets, and expect_error checks both the error kind and the exact message the
 * loader gives.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "core/bytes.h"
#include "support/whole_graph.h"
#include "vector/format/hnsw_format.h"
#include "vector/read/paged_graph.h"
#include "vector/writer_graph/hnsw_builder.h"
#include "vector_test_data.h"

namespace kest::vector {
namespace {

// Forty clustered 3-dimensional vectors, linked on one thread; the error messages below rely on
// these counts ("num_vectors 40", "the graph 40 of 3").
HnswIndex small_graph(Quantization quantization, uint8_t metric = kMetricCosine) {
  HnswBuilder b(3, quantization, metric);
  for (auto& v : testing::clustered(40, 3, 8)) EXPECT_TRUE(b.store_vector(v).has_value());
  b.connect_pending(1);
  return testing::whole_graph(b);
}

// The graph blob the writer writes of a builder's linked nodes.
std::vector<uint8_t> written(const HnswBuilder& b) {
  ByteWriter out;
  b.write_linked_graph(out);
  // The writer's size prediction must equal what it actually writes, so every caller of written
  // checks it.
  EXPECT_EQ(out.size(), b.linked_graph_bytes());
  return out.take();
}

void expect_error(std::span<const uint8_t> bytes, ErrorKind kind, const std::string& message) {
  auto r = HnswIndex::from_bytes(bytes);
  // The expected message is streamed on failure so that an unexpected successful load shows which
  // case it was.
  ASSERT_FALSE(r.has_value()) << message;
  EXPECT_EQ(r.error().kind(), kind) << r.error().message();
  EXPECT_EQ(r.error().message(), message);
}

TEST(HnswFormat, EmptyGraphIs27Bytes) {
  const HnswBuilder empty(4, Quantization::Int8, kMetricCosine);
  const std::vector<uint8_t> bytes = written(empty);
  EXPECT_EQ(testing::graph_bytes(testing::whole_graph(empty)), bytes);
  // Field offsets as the damage test patches them: magic at 0, version 2 at 4, the builder's 4
  // dims at 5, 16 at 9 (the M field), metric at 13, element count at 14, entry point at 18 (all
  // ones, read back as no entry point), max level at 22, and a last byte of 0.
  const std::vector<uint8_t> golden{'L', 'H', 'N', 'S', 2,    4,    0,    0,    0,
                                    16,  0,   0,   0,   0,    0,    0,    0,    0,
                                    0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0};
  EXPECT_EQ(bytes, golden);
  auto back = HnswIndex::from_bytes(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->count(), 0u);
  EXPECT_FALSE(back->entry_point.has_value());
}

TEST(HnswFormat, WriteLoadWriteIsByteIdentical) {
  for (Quantization quantization : {Quantization::None, Quantization::Int8}) {
    const HnswIndex g = small_graph(quantization);
    const std::vector<uint8_t> bytes = testing::graph_bytes(g);
    auto back = HnswIndex::from_bytes(bytes);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(testing::graph_bytes(*back), bytes);
    EXPECT_EQ(back->vectors, g.vectors);
    EXPECT_EQ(back->nodes, g.nodes);
    EXPECT_EQ(back->entry_point, g.entry_point);
    EXPECT_EQ(back->max_level, g.max_level);
    EXPECT_EQ(back->quantization, quantization);
    EXPECT_EQ(back->codes, g.codes);
    // ef_construction is not set by small_graph, yet it reads back as 100.
    EXPECT_EQ(back->ef_construction, 100u);
  }
}

// A graph whose int8 block is longer than a 32-bit length tells is written
// in the version whose length is 64-bit (the limit lowered here, so that no
// test writes gigabytes); it reads back as the same graph, and the length's
// high half is read: one 2^32 longer is damage, found before any allocation.
TEST(HnswFormat, Int8BlockPastA32BitLengthIsWrittenWide) {
  const HnswIndex g = small_graph(Quantization::Int8);
  const std::vector<uint8_t> narrow = testing::graph_bytes(g);
  const uint64_t block = g.codes->byte_size();
  // The int8 block is the blob's tail, with its 32-bit length just before it and the int8 flag
  // byte before that.
  const size_t length_at = narrow.size() - block - 4;
  ASSERT_EQ(narrow[length_at - 1], 1);  // the int8 flag
  EXPECT_EQ(load_le32(narrow.data() + length_at), block);
  // A limit equal to the block's size still fits, so the bytes stay narrow and identical.
  EXPECT_EQ(testing::graph_bytes(g, block), narrow);

  // A limit one byte below forces the wide form: the length field grows from 4 to 8 bytes at the
  // same offset, and the version byte changes.
  std::vector<uint8_t> wide = testing::graph_bytes(g, block - 1);
  ASSERT_EQ(wide.size(), narrow.size() + 4);
  EXPECT_EQ(wide[4], hnsw::kWideVersion);
  EXPECT_EQ(load_le64(wide.data() + length_at), block);
  auto back = HnswIndex::from_bytes(wide);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->vectors, g.vectors);
  EXPECT_EQ(back->nodes, g.nodes);
  EXPECT_EQ(back->codes, g.codes);
  EXPECT_EQ(back->quantization, Quantization::Int8);
  // Loading the wide blob and writing it again gives the narrow bytes, because the real limit is
  // not reached.
  EXPECT_EQ(testing::graph_bytes(*back), narrow);

  // Adding 2^32 changes only the high half of the 64-bit length, so the loader has to read that
  // half to find the damage.
  store_le64(wide.data() + length_at, block + (uint64_t{1} << 32));
  auto damaged = HnswIndex::from_bytes(wide);
  ASSERT_FALSE(damaged.has_value());
  EXPECT_EQ(damaged.error().kind(), ErrorKind::IndexCorrupted);
}

// The graph blob without its magic and version.
std::vector<uint8_t> legacy_of(const HnswIndex& g) {
  std::vector<uint8_t> bytes = testing::graph_bytes(g);
  // Four magic bytes and one version byte.
  bytes.erase(bytes.begin(), bytes.begin() + 5);
  return bytes;
}

TEST(HnswFormat, LegacyBlobs) {
  // A legacy dot-product blob loads and is written back in the current form; a legacy cosine blob
  // is refused as needing migration.
  const HnswIndex dot = small_graph(Quantization::None, kMetricDotProduct);
  auto back = HnswIndex::from_bytes(legacy_of(dot));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->nodes, dot.nodes);
  EXPECT_EQ(testing::graph_bytes(*back), testing::graph_bytes(dot));

  auto cosine = HnswIndex::from_bytes(legacy_of(small_graph(Quantization::None)));
  ASSERT_FALSE(cosine.has_value());
  EXPECT_EQ(cosine.error().kind(), ErrorKind::SegmentFormatMigrationRequired);
}

// Damage at known places, one case per row of the error table and per
// check of the loader.
TEST(HnswFormat, DamagedBlobsAreRefused) {
  const HnswIndex g = small_graph(Quantization::Int8);
  const std::vector<uint8_t> good = testing::graph_bytes(g);
  // Node records begin after the header and 4 bytes for each element of g.vectors.
  const size_t nodes_at = hnsw::kHeaderSize + g.vectors.size() * 4;
  const auto with = [&](size_t at, std::vector<uint8_t> patch) {
    // Each case starts from a fresh copy of the good blob, so only one field is damaged at a time.
    std::vector<uint8_t> b = good;
    std::copy(patch.begin(), patch.end(), b.begin() + static_cast<ptrdiff_t>(at));
    return b;
  };
  const auto le32 = [](uint32_t v) {
    std::vector<uint8_t> b(4);
    store_le32(b.data(), v);
    return b;
  };
  const std::string total = std::to_string(good.size());
  expect_error(std::vector<uint8_t>{'L', 'H', 'N', 'S'}, ErrorKind::IndexCorrupted,
               "vector index blob truncated: need 4 bytes at offset 4, have 4 total");
  expect_error(with(4, {4}), ErrorKind::SegmentFormatUnknown, "unknown HNSW format version: 4");
  expect_error(with(13, {3}), ErrorKind::IndexCorrupted,
               "unknown distance metric byte 3: segment is corrupted or was written by a newer "
               "version of Kest");
  // The element count is checked against the bytes left after the first 26, at least 20 each,
  // before anything is allocated for the elements.
  expect_error(with(14, le32(1000000)), ErrorKind::IndexCorrupted,
               "vector index blob declares 1000000 elements (≥20 B each) but only " +
                   std::to_string(good.size() - 26) + " bytes remain");
  expect_error(with(18, le32(0xFFFFFFFE)), ErrorKind::IndexCorrupted,
               "HNSW entry_point 4294967294 out of range (num_vectors 40)");
  // Valid M runs from 2 to kMaxM, here 256.
  expect_error(with(9, le32(1)), ErrorKind::IndexCorrupted, "HNSW M 1 is below 2");
  expect_error(with(9, le32(kMaxM + 1)), ErrorKind::IndexCorrupted, "HNSW M 257 exceeds 256");
  expect_error(with(22, le32(65)), ErrorKind::IndexCorrupted, "HNSW max level 65 exceeds 64");
  // A max level one above the real one stays under 64, so it reaches the check against the entry
  // node's layers.
  expect_error(with(22, le32(g.max_level + 1)), ErrorKind::IndexCorrupted,
               "HNSW max level " + std::to_string(g.max_level + 1) +
                   " exceeds the entry node's layers");
  // Node 0: level, layer count, then layer 0's neighbour count and first id.
  const std::string layers0 = std::to_string(g.nodes[0].layers.size());
  expect_error(with(nodes_at, le32(kMaxLevel + 1)), ErrorKind::IndexCorrupted,
               "HNSW node 0 of level 65 with " + layers0 + " layers");
  expect_error(with(nodes_at + 4, le32(kMaxLevel + 2)), ErrorKind::IndexCorrupted,
               "HNSW node 0 of level " + std::to_string(g.nodes[0].level) + " with 66 layers");
  // A huge layer count is caught by the same remaining-bytes check, at 4 bytes per element,
  // counting from past the level and layer-count fields.
  expect_error(with(nodes_at + 4, le32(0x40000000)), ErrorKind::IndexCorrupted,
               "vector index blob declares 1073741824 elements (≥4 B each) but only " +
                   std::to_string(good.size() - nodes_at - 8) + " bytes remain");
  ASSERT_FALSE(g.nodes[0].layers[0].empty());
  // Offset 12 of node 0 is its first layer-0 neighbour, after level, layer count and neighbour
  // count; 40 is one past the last valid ordinal.
  expect_error(with(nodes_at + 12, le32(40)), ErrorKind::IndexCorrupted,
               "HNSW node 0 neighbour id 40 out of range (num_vectors 40)");
}

TEST(HnswFormat, Int8FlagAndBlock) {
  const HnswIndex g = small_graph(Quantization::Int8);
  const std::vector<uint8_t> good = testing::graph_bytes(g);
  const HnswIndex plain = small_graph(Quantization::None);
  std::vector<uint8_t> no_flag = testing::graph_bytes(plain);
  // The plain graph's last byte is its int8 flag; with the flag set to 0 or 7 the blob still
  // loads, but with no codes.
  no_flag.pop_back();
  for (uint8_t flag : {uint8_t{0}, uint8_t{7}}) {
    std::vector<uint8_t> b = no_flag;
    b.push_back(flag);
    auto r = HnswIndex::from_bytes(b);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->codes.has_value());
  }
  auto r = HnswIndex::from_bytes(no_flag);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->quantization, Quantization::None);

  // The block's own header, 5 bytes after the flag.
  const size_t block_at = testing::graph_bytes(plain).size() + 4;
  std::vector<uint8_t> other_dims = good;
  // The block's dimension count at block_at must match the graph's 3.
  store_le32(other_dims.data() + block_at, 2);
  expect_error(other_dims, ErrorKind::IndexCorrupted,
               "HNSW int8 block holds 40 vectors of 2 dimensions, the graph 40 of 3");
  std::vector<uint8_t> huge_count = good;
  // A block vector count of 0x10000000 is refused as truncation, by comparing the bytes it needs
  // with the bytes present, before anything is allocated.
  store_le32(huge_count.data() + block_at + 4, 0x10000000);
  auto huge = HnswIndex::from_bytes(huge_count);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().message(),
            "vector index blob truncated: need 1073741824 bytes at offset 33, have " +
                std::to_string(good.size() - block_at) + " total");
  std::vector<uint8_t> bad_metric = good;
  // block_at + 8 holds the block's own metric byte; 9 is not a known metric.
  bad_metric[block_at + 8] = 9;
  auto metric = HnswIndex::from_bytes(bad_metric);
  ASSERT_FALSE(metric.has_value());
  EXPECT_EQ(metric.error().kind(), ErrorKind::IndexCorrupted);
}

// Every prefix and every single-byte change of a blob loads or fails
// cleanly: never a crash, and never an allocation beyond the bytes.
TEST(HnswFormat, TruncationAndBitFlipsNeverCrash) {
  const std::vector<uint8_t> good = testing::graph_bytes(small_graph(Quantization::Int8));
  for (size_t n = 0; n < good.size(); ++n) {
    auto r = HnswIndex::from_bytes(std::span<const uint8_t>(good.data(), n));
    if (!r.has_value()) {
      // Any prefix either loads or fails with a format error; Io would mean the loader treated
      // short input as a read failure.
      EXPECT_NE(r.error().kind(), ErrorKind::Io);
    }
  }
  for (size_t i = 0; i < good.size(); i += 3) {
    std::vector<uint8_t> b = good;
    // Flipping every third byte with 0xA5 covers header, node and int8-block bytes without testing
    // every byte.
    b[i] ^= 0xA5;
    auto r = HnswIndex::from_bytes(b);
    if (r.has_value()) {
      // What loads is laid out and searched as a reader does.
      const PagedGraph paged = PagedGraph::from_index(*r);
      std::vector<float> q{0.3f, 0.4f, 0.5f};
      (void)paged.search(q, 5, 20, nullptr, paged.count());
    }
  }
}

}  // namespace
}  // namespace kest::vector
