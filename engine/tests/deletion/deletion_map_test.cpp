/*
 * Checks DeletionMap, which holds a set of deleted document numbers for each segment id, and its
 * byte form. That form is a little-endian entry count, then for each entry a 64-bit segment id, a
 * 32-bit bitmap length and a bitmap serialized as containers. The tests cover ranges, golden
 * bytes, each container kind, how corruption is reported, and a random run against a map of sets.
 */
#include "deletion/deletion_map.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "support/test_support.h"

namespace kest::deletion {
namespace {

using kest::testing::from_hex;
using kest::testing::to_hex;

// Segment 7 with documents 5, 6 and 7 deleted: one run container.
const char* kSegment7Deleted5To7 =
    "01000000"                    // one entry
    "0700000000000000"            // segment id 7
    "0f000000"                    // bitmap length 15
    "3b300000"                    // cookie 12347, one container
    "01"                          // container 0 holds runs
    "0000 0200"                   // key 0, cardinality 3
    "0100 0500 0200";             // one run: start 5, length 3

// mark_range marks the half-open range [first, end). An equal or reversed pair marks nothing and
// leaves no empty entry behind.
TEST(DeletionMap, MarkRangeOfEmptyRangeCreatesNoEntry) {
  DeletionMap map;
  map.mark_range(SegmentId(1), 5, 5);
  map.mark_range(SegmentId(1), 9, 3);
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(map.deleted(SegmentId(1)), nullptr);

  map.mark_range(SegmentId(1), 5, 8);
  for (uint32_t doc = 0; doc < 10; ++doc) {
    EXPECT_EQ(map.is_deleted(SegmentId(1), doc), doc >= 5 && doc < 8) << doc;
  }
  EXPECT_FALSE(map.is_deleted(SegmentId(2), 5));
}

TEST(DeletionMap, EncodesToGoldenBytesAndDecodesBack) {
  DeletionMap map;
  map.mark_range(SegmentId(7), 5, 8);
  // Comparing hex strings shows both byte forms when they differ.
  EXPECT_EQ(to_hex(map.to_bytes()), to_hex(from_hex(kSegment7Deleted5To7)));
  auto back = DeletionMap::from_bytes(from_hex(kSegment7Deleted5To7));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back.value(), map);
  // An empty map encodes as a zero count with no entries.
  EXPECT_EQ(DeletionMap().to_bytes(), from_hex("00000000"));
}

TEST(DeletionMap, ReadsArrayAndBitsetContainersWithoutRunCookie) {
  // Cookie 12346: no run containers, u32 count and an offset table.
  auto bytes = from_hex(
      "01000000 0900000000000000 16000000"
      "3a300000 01000000 0000 0200 10000000 0500 0600 0700");
  auto map = DeletionMap::from_bytes(bytes);
  ASSERT_TRUE(map.has_value()) << map.error().display();
  EXPECT_EQ(map->deleted(SegmentId(9))->to_vector(), (std::vector<uint32_t>{5, 6, 7}));

  // Every other document of 0..9999 is more than an array container holds.
  DeletionMap evens;
  // 5000 documents in one container make it a bitset, and the round trip must give an equal map.
  for (uint32_t d = 0; d < 10000; d += 2) evens.mark_range(SegmentId(3), d, d + 1);
  auto decoded = DeletionMap::from_bytes(evens.to_bytes());
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded.value(), evens);
}

// An empty input and an explicit zero count both decode to an empty map rather than an error.
TEST(DeletionMap, NoBytesOrAZeroCountIsAnEmptyMap) {
  for (const char* hex : {"", "00000000"}) {
    SCOPED_TRACE(hex);
    auto map = DeletionMap::from_bytes(from_hex(hex));
    ASSERT_TRUE(map.has_value());
    EXPECT_TRUE(map->empty());
  }
}

// Keeping either entry of a segment listed twice would bring the other's
// deleted documents back.
// Bytes after the last entry are entries a lowered count no longer reaches.
TEST(DeletionMap, DuplicateEntryAndTrailingBytesAreCorrupted) {
  // Two entries for segment 7 followed by four extra bytes; the duplicate is reported before the
  // extra bytes are.
  auto bytes = from_hex(
      "02000000"
      "0700000000000000 0f000000 3b300000 01 0000 0200 0100 0500 0200"
      "0700000000000000 0f000000 3b300000 01 0000 0000 0100 0900 0000"
      "deadbeef");
  auto map = DeletionMap::from_bytes(bytes);
  ASSERT_FALSE(map.has_value());
  EXPECT_EQ(map.error().kind(), ErrorKind::IndexCorrupted);
  EXPECT_EQ(map.error().message(), "deletion map lists segment 7 twice");

  // Each entry takes 8 + 4 + 15 = 27 bytes, so the second entry plus the four extra bytes leave 31
  // bytes over.
  bytes[0] = 1;  // the first entry alone, the second now trailing bytes
  map = DeletionMap::from_bytes(bytes);
  ASSERT_FALSE(map.has_value());
  EXPECT_EQ(map.error().kind(), ErrorKind::IndexCorrupted);
  EXPECT_EQ(map.error().message(), "deletion map holds 31 bytes after its last entry");

  bytes.resize(4 + 27);  // the first entry alone, nothing after it
  map = DeletionMap::from_bytes(bytes);
  ASSERT_TRUE(map.has_value()) << map.error().display();
  EXPECT_EQ(map->deleted(SegmentId(7))->to_vector(), (std::vector<uint32_t>{5, 6, 7}));

  // With the count at 0, the entry's 27 bytes count as trailing bytes rather than being skipped.
  bytes[0] = 0;  // a count of 0 before a real entry
  map = DeletionMap::from_bytes(bytes);
  ASSERT_FALSE(map.has_value());
  EXPECT_EQ(map.error().message(), "deletion map holds 27 bytes after its last entry");
}

// Every fault is IndexCorrupted. A cut input names the bytes the next field needs and how many
// were left, and a bitmap fault keeps the deserializer's own reason after a shared prefix.
TEST(DeletionMap, DamageIsIndexCorruptedWithTheDeserializerReason) {
  struct Case {
    const char* name;
    const char* hex;
    const char* message;
  };
  // A huge count fails at the first missing 12-byte entry header (segment id and length). A huge
  // bitmap length fails against the single byte left.
  const Case kCases[] = {
      // Too short for the count: no map ever written is.
      {"one byte", "01", "deletion map truncated: need 4 bytes, got 1"},
      {"two bytes", "0100", "deletion map truncated: need 4 bytes, got 2"},
      {"three bytes", "010000", "deletion map truncated: need 4 bytes, got 3"},
      {"entry header cut", "01000000 0700000000",
       "deletion map truncated: need 12 bytes, got 5"},
      {"bitmap cut", "01000000 0700000000000000 0f000000 3b30",
       "deletion map truncated: need 15 bytes, got 2"},
      {"huge count", "ffffffff", "deletion map truncated: need 12 bytes, got 0"},
      {"huge length", "01000000 0700000000000000 ffffffff 00",
       "deletion map truncated: need 4294967295 bytes, got 1"},
      {"unknown cookie", "01000000 0700000000000000 04000000 39300000",
       "failed to deserialize deletion bitmap: unknown cookie value"},
      {"too many containers", "01000000 0700000000000000 08000000 3a300000 01000100",
       "failed to deserialize deletion bitmap: size is greater than supported"},
      {"container cut", "01000000 0700000000000000 0b000000 3b300000 01 0000 0200 0100",
       "failed to deserialize deletion bitmap: failed to fill whole buffer"},
      {"array out of order",
       "01000000 0700000000000000 16000000 3a300000 01000000 0000 0200 10000000 0500 0700 0600",
       "failed to deserialize deletion bitmap: array container values are not strictly "
       "increasing"},
      {"run past container end",
       "01000000 0700000000000000 0f000000 3b300000 01 0000 0200 0100 ffff 0100",
       "failed to deserialize deletion bitmap: run container range passes the end of its "
       "container"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto map = DeletionMap::from_bytes(from_hex(c.hex));
    ASSERT_FALSE(map.has_value());
    EXPECT_EQ(map.error().kind(), ErrorKind::IndexCorrupted);
    EXPECT_EQ(map.error().message(), c.message);
  }
}

// Builds one bitset container by hand whose stated cardinality disagrees with its set bits, so the
// reader must count the bits rather than trust the header.
TEST(DeletionMap, BitsetWithWrongCardinalityIsRefused) {
  ByteWriter out;
  out.u32_le(1);
  out.u64_le(1);
  // The bitmap length covers the cookie, the container count, the key and cardinality, the offset,
  // and 8192 bytes, which are the 65536 bits of one container.
  out.u32_le(4 + 4 + 4 + 4 + 8192);
  out.u32_le(12346);
  out.u32_le(1);
  out.u16_le(0);
  out.u16_le(4999);  // claims 5000 members
  // The offset 16 points just past the four header fields.
  out.u32_le(16);
  std::vector<uint8_t> bits(8192, 0);
  bits[0] = 0xff;  // holds 8
  out.bytes(bits);
  auto map = DeletionMap::from_bytes(out.data());
  ASSERT_FALSE(map.has_value());
  EXPECT_EQ(map.error().message(),
            "failed to deserialize deletion bitmap: bitset container cardinality mismatch");
}

TEST(DeletionMap, EveryTruncationAndByteFlipIsHandled) {
  DeletionMap map;
  map.mark_range(SegmentId(7), 5, 8);
  map.mark_range(SegmentId(8), 70000, 70010);
  for (uint32_t d = 0; d < 9000; d += 3) map.mark_range(SegmentId(9), d, d + 1);
  const auto bytes = map.to_bytes();
  // Every cut from 4 bytes up must fail, because the count promises entries that are not all
  // there. A cut of 0 bytes would be a valid empty map.
  for (size_t n = 4; n < bytes.size(); ++n) {
    auto cut = DeletionMap::from_bytes(std::span(bytes).first(n));
    ASSERT_FALSE(cut.has_value()) << n;
    EXPECT_EQ(cut.error().kind(), ErrorKind::IndexCorrupted);
  }
  // Flipping a top bit may still decode, for example into another segment id or document, but any
  // failure must be IndexCorrupted.
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto flipped = bytes;
    flipped[i] ^= 0x80;
    auto result = DeletionMap::from_bytes(flipped);
    if (!result) {
      EXPECT_EQ(result.error().kind(), ErrorKind::IndexCorrupted) << i;
    }
  }
}

// Random marks and removals on six segments, checked after a byte round trip against a std::map of
// std::set.
TEST(DeletionMap, MatchesASetModelUnderRandomOperations) {
  for (uint64_t seed : kest::testing::test_seeds()) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    DeletionMap map;
    std::map<uint64_t, std::set<uint32_t>> model;
    for (int step = 0; step < 300; ++step) {
      const uint64_t seg = rng() % 6;
      if (rng() % 10 == 0) {
        const SegmentId ids[] = {SegmentId(seg)};
        map.remove_segments(ids);
        model.erase(seg);
        continue;
      }
      // Mostly small ranges, sometimes across a 65536 container boundary.
      const uint32_t first = static_cast<uint32_t>(rng() % 3 == 0 ? 65500 + rng() % 100 : rng() % 5000);
      // rng() % 70 == 0 gives an empty range, which adds no entry. Starts of 65500 to 65599 can
      // cross into the second container.
      const uint32_t end = first + static_cast<uint32_t>(rng() % 70);
      map.mark_range(SegmentId(seg), first, end);
      for (uint32_t d = first; d < end; ++d) model[seg].insert(d);
    }
    auto decoded = DeletionMap::from_bytes(map.to_bytes());
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded.value(), map);
    // model[seg] creates an empty set for an empty range, while the map has no entry for it, so
    // only non-empty sets are counted against size().
    size_t non_empty = 0;
    for (const auto& [seg, docs] : model) non_empty += docs.empty() ? 0u : 1u;
    EXPECT_EQ(map.size(), non_empty);
    for (uint64_t seg = 0; seg < 6; ++seg) {
      // Steps of 7 up to 66000 pass through every range, all of which end below 65669, in both
      // containers.
      for (uint32_t d = 0; d < 66000; d += 7) {
        const bool expected = model.count(seg) && model[seg].count(d);
        ASSERT_EQ(decoded->is_deleted(SegmentId(seg), d), expected) << seg << " " << d;
      }
    }
  }
}

}  // namespace
}  // namespace kest::deletion
