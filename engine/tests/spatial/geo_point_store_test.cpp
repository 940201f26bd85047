/*
 * Checks GeoPointStore's serialized layout and how it reads back: a golden sparse encoding, dense
 * and multi-valued headers, latitude range queries, the document limit, and that each kind of
 * damage or truncation is refused as index corruption. Each test fills a store with append,
 * serializes it with to_bytes for a document count, and reads it back through load, which fails
 * the test when from_bytes errors.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "core/bytes.h"
#include "spatial/geo_point_store.h"

namespace kest::spatial {
namespace {

void put_u32(std::vector<uint8_t>& b, uint32_t v) { append_le32(b, v); }
void put_f64(std::vector<uint8_t>& b, double v) { append_le64(b, std::bit_cast<uint64_t>(v)); }

GeoPointStore load(const std::vector<uint8_t>& bytes) {
  Result<GeoPointStore> r = GeoPointStore::from_bytes(bytes);
  EXPECT_TRUE(r.has_value()) << r.error().debug();
  return std::move(r).value();
}

TEST(GeoPointStore, SparseGoldenBytes) {
  GeoPointStore s;
  s.append(0, 10, 20);
  s.append(2, 11, 21);
  // Docs 0 and 2 of 3 hold points, so the store is sparse. The layout is num_docs, present count,
  // the rank of block 0, a 32-byte bitmap, 32 prefix counts, the doc ids, then all latitudes
  // followed by all longitudes.
  const std::vector<uint8_t> bytes = *s.to_bytes(3);
  std::vector<uint8_t> want;
  put_u32(want, 3);
  put_u32(want, 2);
  put_u32(want, 0);  // rank of block 0
  want.push_back(0b101);
  want.insert(want.end(), 31, 0);
  // Each prefix count is the number of set bits before its bitmap byte: none before byte 0, then 2
  // (docs 0 and 2) before every later byte.
  want.push_back(0);
  want.insert(want.end(), 31, 2);
  put_u32(want, 0);
  put_u32(want, 2);
  put_f64(want, 10);
  put_f64(want, 11);
  put_f64(want, 20);
  put_f64(want, 21);
  // 12 header bytes plus 32 bitmap, 32 prefix, 8 doc id and 32 coordinate bytes make 116; a
  // single-valued store writes no start offsets.
  ASSERT_EQ(bytes.size(), 116u);
  EXPECT_EQ(bytes, want);
  const GeoPointStore loaded = load(bytes);
  EXPECT_EQ(loaded.doc_of(1), 2u);
  EXPECT_EQ(loaded.present_docs(), (std::vector<DocId>{0, 2}));
  EXPECT_EQ(loaded.points_of(2), (std::pair<uint32_t, uint32_t>{1, 2}));
  // A document without points gets the empty range (0, 0).
  EXPECT_EQ(loaded.points_of(1), (std::pair<uint32_t, uint32_t>{0, 0}));
}

TEST(GeoPointStore, DenseAndMultiValued) {
  GeoPointStore dense;
  for (DocId d = 0; d < 4; ++d) dense.append(d, d, -double(d));
  const std::vector<uint8_t> bytes = *dense.to_bytes(4);
  // With every document present, the bitmap and doc ids are left out: 8 header bytes plus 16 bytes
  // for each of the 4 points.
  EXPECT_EQ(bytes.size(), 8u + 64u);
  EXPECT_EQ(load_le32(bytes.data()), 4u);
  const GeoPointStore d = load(bytes);
  EXPECT_EQ(d.present_docs(), (std::vector<DocId>{0, 1, 2, 3}));
  EXPECT_FALSE(d.multi());

  GeoPointStore multi;
  multi.append(1, 5, 5);
  multi.append(1, 6, 6);
  multi.append(3, 7, 7);
  const std::vector<uint8_t> mb = *multi.to_bytes(4);
  // The top bit of the first word marks the store as multi-valued, above num_docs 4.
  EXPECT_EQ(load_le32(mb.data()), 0x80000004u);
  const GeoPointStore m = load(mb);
  EXPECT_TRUE(m.multi());
  EXPECT_EQ(m.points_of(1), (std::pair<uint32_t, uint32_t>{0, 2}));
  EXPECT_EQ(m.doc_of(2), 3u);
  EXPECT_EQ(m.point_count(), 3u);
}

TEST(GeoPointStore, LatitudeBand) {
  GeoPointStore s;
  s.append(0, 10, 0);
  s.append(0, 20, 1);
  s.append(1, 15, 2);
  s.append(2, 25, 3);
  const GeoPointStore l = load(*s.to_bytes(3));
  std::vector<DocId> docs;
  for (const PointHit& h : l.points_in_lat_range(10, 20)) docs.push_back(h.doc);
  EXPECT_EQ(docs, (std::vector<DocId>{0, 0, 1}));
  EXPECT_TRUE(l.points_in_lat_range(20, 10).empty());
  EXPECT_TRUE(l.points_in_lat_range(std::nan(""), 90).empty());
  EXPECT_TRUE(l.points_in_lat_range(-90, std::nan("")).empty());
}

TEST(GeoPointStore, RefusesTooManyDocs) {
  GeoPointStore s;
  // A count of 0x80000000 documents would reach the top bit used as the multi-valued flag, so
  // to_bytes refuses it.
  EXPECT_FALSE(s.to_bytes(0x80000000u).has_value());
}

TEST(GeoPointStore, DamageIsIndexCorrupted) {
  GeoPointStore s;
  s.append(0, 10, 20);
  s.append(0, 12, 22);
  s.append(2, 11, 21);
  const std::vector<uint8_t> good = *s.to_bytes(3);  // sparse and multi-valued
  // Doc ids follow the 8-byte header, the 4-byte rank and 64 bytes of bitmap and prefix counts.
  // The starts follow the two doc ids and a 4-byte point count.
  const size_t doc_ids_at = 8 + 4 + 64;
  const size_t starts_at = doc_ids_at + 8 + 4;
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
  };
  // Each case breaks one rule. For example, bit 0x10 of the first bitmap byte marks doc 4, past
  // num_docs 3. Other cases make the first doc id equal the second, use doc id 1 whose bit is
  // clear, change the starts 0, 2, 3 to 0, 5, 3, or make the last start differ from the point
  // count 3.
  const Case cases[] = {
      {"shorter than 8", [](auto& b) { b.resize(7); }},
      {"present above num_docs", [](auto& b) { store_le32(b.data() + 4, 4); }},
      {"bitmap bit past num_docs", [](auto& b) { b[12] |= 0x10; }},
      {"prefix count wrong", [](auto& b) { b[12 + 33] = 7; }},
      {"rank wrong", [](auto& b) { store_le32(b.data() + 8, 1); }},
      {"doc ids not ascending", [&](auto& b) { store_le32(b.data() + doc_ids_at, 2); }},
      {"doc id off the bitmap", [&](auto& b) { store_le32(b.data() + doc_ids_at + 4, 1); }},
      {"starts decrease", [&](auto& b) { store_le32(b.data() + starts_at + 4, 5); }},
      {"last start not n", [&](auto& b) { store_le32(b.data() + starts_at + 8, 2); }},
      {"huge point count", [&](auto& b) { store_le32(b.data() + starts_at - 4, 0xFFFFFFF0u); }},
      {"truncated coordinates", [](auto& b) { b.pop_back(); }},
      {"NaN latitude", [&](auto& b) {
         const double nan = std::nan("");
         // starts_at + 12 is just past the three starts, where the first latitude sits.
         std::memcpy(b.data() + starts_at + 12, &nan, 8);
       }},
      {"first start not 0", [&](auto& b) { store_le32(b.data() + starts_at, 1); }},
  };
  ASSERT_TRUE(GeoPointStore::from_bytes(good).has_value());
  for (const Case& c : cases) {
    std::vector<uint8_t> b = good;
    c.damage(b);
    Result<GeoPointStore> r = GeoPointStore::from_bytes(b);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), ErrorKind::IndexCorrupted) << c.name;
  }
  // Every truncation of a valid store is refused, never read past.
  for (size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(GeoPointStore::from_bytes(std::span(good).first(n)).has_value()) << n;
  }
}

}  // namespace
}  // namespace kest::spatial
