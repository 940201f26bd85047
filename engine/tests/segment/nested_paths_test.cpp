/*
 * Tests the nested-paths table, which keeps, for each document, the level that owns it (0 for a
 * root) and derives from those owners and the dotted field names the parent levels, depths,
 * per-level and per-depth document bitsets, blocks and offsets. Tables are built through
 * NestedPaths::create by way of make, written with to_bytes, and read back through from_bytes by
 * way of decode, which also reports where the read cursor stopped. Corrupt or cut input must come
 * back as an IndexCorrupted error with a fixed message. A zero presence byte means the segment has
 * no table at all.
 */
#include "segment/nested_paths.h"

#include <gtest/gtest.h>

#include <random>

#include "segment/segment_header.h"
#include "support/test_support.h"

namespace kest::segment {
namespace {

using kest::testing::from_hex;
using kest::testing::to_hex;
using mapping::FieldKind;

// The FieldId is set apart from the entry's position in the list, so tests can give ids that do
// not follow list order.
FieldMeta nested(const char* name, uint16_t id) {
  return FieldMeta{name, FieldKind::Nested, FieldId(id), 0};
}
FieldMeta keyword(const char* name, uint16_t id) {
  return FieldMeta{name, FieldKind::Keyword, FieldId(id), 0};
}

// Field ids become levels 1..n in the order given, and there is one owner level per document; the
// result is unwrapped with value(), so callers expect create to succeed.
std::shared_ptr<const NestedPaths> make(std::vector<uint16_t> ids,
                                        const std::vector<FieldMeta>& fields,
                                        std::vector<uint16_t> owners) {
  std::vector<FieldId> field_ids(ids.begin(), ids.end());
  return NestedPaths::create(std::move(field_ids), std::span<const FieldMeta>(fields),
                             std::move(owners))
      .value();
}

// Keeps the cursor position beside the result, so a test can check both the table and how many
// bytes it took.
struct Decoded {
  Result<std::shared_ptr<const NestedPaths>> table;
  size_t cursor;
};
Decoded decode(const std::vector<uint8_t>& bytes, uint32_t doc_count,
               const std::vector<FieldMeta>& fields) {
  // The cursor starts at 0, so after a successful read it equals the table's encoded length.
  size_t cursor = 0;
  Result<std::shared_ptr<const NestedPaths>> t =
      NestedPaths::from_bytes(bytes, cursor, doc_count, fields);
  return {std::move(t), cursor};
}

// Expects decoding to fail and returns the error message; on an unexpected success it records a
// failure and returns an empty string, so the caller's comparison fails as well.
std::string decode_error(const std::string& hex, uint32_t doc_count,
                         const std::vector<FieldMeta>& fields) {
  Decoded d = decode(from_hex(hex), doc_count, fields);
  EXPECT_FALSE(d.table.has_value());
  if (d.table.has_value()) return "";
  EXPECT_EQ(d.table.error().kind(), ErrorKind::IndexCorrupted);
  return d.table.error().message();
}

TEST(NestedPaths, OneFieldPacksOneBitPerDocument) {
  const std::vector<FieldMeta> fields = {keyword("k", 0), nested("a", 1)};
  // Owners 0,1,1,0,1,0,0,0 take one bit each, the first document in the lowest bit, and fill the
  // first owner byte as 0b00010110 = 0x16; the last two documents go into a second byte.
  const auto t = make({1}, fields, {0, 1, 1, 0, 1, 0, 0, 0, 0, 0});
  const std::vector<uint8_t> bytes = t->to_bytes();
  EXPECT_EQ(to_hex(bytes), to_hex(from_hex("01 0100 0100 0a000000 01 16 00")));
  EXPECT_EQ(t->encoded_size(), bytes.size());

  // A trailing byte checks that decoding stops at the table's end and does not take in the bytes
  // after it.
  std::vector<uint8_t> with_tail = bytes;
  with_tail.push_back(0x99);  // the first payload byte
  Decoded d = decode(with_tail, 10, fields);
  ASSERT_TRUE(d.table.has_value());
  EXPECT_EQ(**d.table, *t);
  EXPECT_EQ(d.cursor, bytes.size());
}

TEST(NestedPaths, MarkerZeroIsNoTableAndTakesOneByte) {
  // With the zero marker only one byte is read, the 0xff after it is left alone, and the result is
  // a null table rather than an error.
  Decoded d = decode({0, 0xff}, 5, {});
  ASSERT_TRUE(d.table.has_value());
  EXPECT_EQ(*d.table, nullptr);
  EXPECT_EQ(d.cursor, 1u);
}

TEST(NestedPaths, WidthIsTheBitLengthOfTheFieldCount) {
  // Owners range over 0..n, so the width is the bit length of n: 3 fields need 2 bits, 4 need 3,
  // and 65535 need 16.
  EXPECT_EQ(nested_paths::owner_width(1), 1);
  EXPECT_EQ(nested_paths::owner_width(2), 2);
  EXPECT_EQ(nested_paths::owner_width(3), 2);
  EXPECT_EQ(nested_paths::owner_width(4), 3);
  EXPECT_EQ(nested_paths::owner_width(7), 3);
  EXPECT_EQ(nested_paths::owner_width(65535), 16);

  // Three levels at two bits: owners 3, 0, 2, 1 pack as 0b01'10'00'11.
  const std::vector<FieldMeta> fields = {nested("a", 0), nested("b", 1), nested("c", 2)};
  // Three fields need 2 bits per owner, so four documents fill exactly one byte.
  const auto t = make({0, 1, 2}, fields, {3, 0, 2, 1});
  EXPECT_EQ(to_hex(t->to_bytes()), to_hex(from_hex("01 0300 0000 0100 0200 04000000 02 63")));
}

TEST(NestedPaths, DecodingFailures) {
  const std::vector<FieldMeta> one = {keyword("k", 0), nested("a", 1)};
  const std::vector<FieldMeta> four = {nested("a", 0), nested("b", 1), nested("c", 2),
                                       nested("d", 3)};
  // A case gives its input, the document count the segment claims, the segment's fields and the
  // exact message expected.
  struct Case {
    const char* name;
    std::string hex;
    uint32_t doc_count;
    std::vector<FieldMeta> fields;
    std::string message;
  };
  const std::string truncated = "segment header truncated at nested paths";
  // Each case breaks one rule: the presence byte, an empty table, a document count unlike the
  // segment's, a width too small for the field count, set padding bits past the last document (3
  // documents use only the low 3 bits of the owner byte), ids not strictly increasing, an id that
  // is not a nested field, an owner above the field count, a nested field left out, and input that
  // ends early.
  const Case cases[] = {
      {"marker_2", "02", 0, one, "nested-paths presence byte 2 is neither 0 nor 1"},
      {"no_fields", "01 0000 00000000 00", 0, one, "nested-paths table with no nested field"},
      {"doc_count", "01 0100 0100 05000000 01 00", 4, one,
       "nested-paths table covers 5 docs but the segment has 4"},
      {"width", "01 0400 0000 0100 0200 0300 01000000 02 00", 1, four,
       "nested-paths width 2 does not fit 4 nested field(s)"},
      {"padding", "01 0100 0100 03000000 01 0e", 3, one, "nested-paths padding bits are not zero"},
      {"repeated_id", "01 0200 0100 0100 01000000 02 00", 1, one,
       "nested-paths table is not strictly increasing by field id"},
      {"keyword_id", "01 0200 0000 0100 01000000 02 00", 1, one,
       "nested-paths table names field 0 which the segment does not hold"},
      {"owner_3_of_2", "01 0200 0000 0100 01000000 02 03", 1, {nested("a", 0), nested("b", 1)},
       "nested-paths owner 3 above the 2 nested field(s) of the segment"},
      {"missing_field", "01 0100 0300 00000000 01", 0,
       {nested("x", 3), keyword("k", 5), nested("y", 7)},
       "nested field \"y\" is missing from the nested-paths table"},
      {"cut_in_ids", "01 0200 0100", 0, one, truncated},
      {"cut_in_owners", "01 0100 0100 11000000 01 ff ff", 17, one, truncated},
      // A document count near 2^32 with three owner bytes is refused before
      // anything is sized by it.
      {"huge_count", "01 0100 0100 ffffffff 01 00 00 00", 0xffffffffu, one, truncated},
  };
  for (const Case& c : cases) {
    // Labels any failure with the case's name.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_error(c.hex, c.doc_count, c.fields), c.message);
  }
}

TEST(NestedPaths, EveryTruncationFails) {
  // Two levels give 2-bit owners, so the seven documents take two owner bytes.
  const std::vector<FieldMeta> fields = {nested("a", 0), nested("a.b", 1)};
  const std::vector<uint8_t> bytes = make({0, 1}, fields, {0, 1, 2, 2, 1, 0, 1})->to_bytes();
  // Each strict prefix, from empty input to one byte short, must fail with the truncation message,
  // because none of them holds the whole table.
  for (size_t n = 0; n < bytes.size(); ++n) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> prefix(bytes.begin(), bytes.begin() + static_cast<long>(n));
    Decoded d = decode(prefix, 7, fields);
    ASSERT_FALSE(d.table.has_value());
    EXPECT_EQ(d.table.error().message(), "segment header truncated at nested paths");
  }
}

TEST(NestedPaths, ParentsFollowDottedPrefixesOnly) {
  // "ab" starts with "a" but not with "a.", so its parent is the root and not "a".
  const std::vector<FieldMeta> fields = {nested("a", 0), nested("a.b", 1), nested("ab", 2)};
  const auto t = make({0, 1, 2}, fields, {0});
  // Both lists are indexed by level with the root at 0: the parents are root, root, "a", root, and
  // depth counts the steps down from the root.
  EXPECT_EQ(std::vector<uint16_t>(t->parents().begin(), t->parents().end()),
            (std::vector<uint16_t>{0, 0, 1, 0}));
  EXPECT_EQ(std::vector<uint16_t>(t->depths().begin(), t->depths().end()),
            (std::vector<uint16_t>{0, 1, 2, 1}));
  EXPECT_EQ(t->max_depth(), 2);
}

TEST(NestedPaths, LongestEnclosingNameWinsOverAnAncestor) {
  // "a.b.c" sits in "a.b", itself in "a"; "a.b.c.d" skips the absent "a.b.c.x".
  const std::vector<FieldMeta> fields = {nested("a", 0), nested("a.b", 1), nested("a.b.c", 2),
                                         nested("a.b.c.d", 3)};
  // "a.b.c.d" takes "a.b.c" as its parent, the longest enclosing name, so depth rises by one at
  // each level.
  const auto t = make({0, 1, 2, 3}, fields, {0});
  EXPECT_EQ(std::vector<uint16_t>(t->parents().begin(), t->parents().end()),
            (std::vector<uint16_t>{0, 0, 1, 2, 3}));
  EXPECT_EQ(std::vector<uint16_t>(t->depths().begin(), t->depths().end()),
            (std::vector<uint16_t>{0, 1, 2, 3, 4}));
}

TEST(NestedPaths, BlocksAndOffsets) {
  // root, a0, a0.b0, a0.b1, a1, a1.b0, then a root without children.
  const std::vector<FieldMeta> fields = {nested("a", 0), nested("a.b", 1)};
  // Owners 0,1,2,2,1,2,0: a block runs from a root (owner 0) up to the next root, so documents 0
  // to 5 form one block and document 6 forms one of its own.
  const auto t = make({0, 1}, fields, {0, 1, 2, 2, 1, 2, 0});
  EXPECT_EQ(t->block_of(0), (DocRange{0, 6}));
  EXPECT_EQ(t->block_of(3), (DocRange{0, 6}));
  EXPECT_EQ(t->block_of(5), (DocRange{0, 6}));
  EXPECT_EQ(t->block_of(6), (DocRange{6, 7}));  // last root, no children
  // Offsets count documents of one level and restart when a document of an ancestor level appears:
  // document 3 is the second a.b under a0 (1), document 4 the second a (1), and document 5 starts
  // a.b again under a1 (0).
  EXPECT_EQ(t->block_offsets({0, 6}), (std::vector<uint32_t>{0, 0, 0, 1, 1, 0}));
  // An empty range gives no offsets.
  EXPECT_EQ(t->block_offsets({2, 2}), (std::vector<uint32_t>{}));
  // The second root gets offset 1, since the root level has no ancestor to restart its count.
  EXPECT_EQ(t->block_offsets({0, 7}), (std::vector<uint32_t>{0, 0, 0, 1, 1, 0, 1}));

  // The first two documents have no root before them, so they have no block; the root at 2 starts
  // a block of its own.
  const auto rootless = make({0, 1}, fields, {1, 1, 0});
  EXPECT_EQ(rootless->block_of(1), std::nullopt);
  EXPECT_EQ(rootless->block_of(2), (DocRange{2, 3}));

  // Two roots in a row give the first a one-document block, and the child at 2 joins the block of
  // the root at 1.
  const auto two_roots = make({0}, {nested("a", 0)}, {0, 0, 1});
  EXPECT_EQ(two_roots->block_of(0), (DocRange{0, 1}));
  EXPECT_EQ(two_roots->block_of(2), (DocRange{1, 3}));
}

// The derived lists and sets against a direct computation over random
// owners and nesting shapes.
TEST(NestedPaths, DocumentSetsMatchABruteForceModel) {
  for (uint64_t seed : kest::testing::test_seeds()) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    // Up to six nested fields named along random dotted paths.
    std::vector<std::string> names;
    // n runs from 1 to 6; each name after the first may extend a random earlier name with a dot,
    // so chains up to six deep can appear.
    const size_t n = 1 + rng() % 6;
    for (size_t i = 0; i < n; ++i) {
      // The letter 'a' + i keeps every name unique.
      std::string name = i > 0 && rng() % 2 ? names[rng() % names.size()] + "." : "";
      name += static_cast<char>('a' + i);
      names.push_back(name);
    }
    // Sorting puts each name after all of its dotted prefixes, so a parent's level is below its
    // child's and depths can be filled in one pass.
    std::sort(names.begin(), names.end());
    std::vector<FieldMeta> fields;
    std::vector<uint16_t> ids;
    for (size_t i = 0; i < n; ++i) {
      // Odd ids keep ids apart from positions while staying strictly increasing.
      fields.push_back(nested(names[i].c_str(), static_cast<uint16_t>(2 * i + 1)));
      ids.push_back(static_cast<uint16_t>(2 * i + 1));
    }
    // Up to 299 documents, possibly none, with owners drawn anywhere in 0..n and no nesting order
    // enforced.
    const uint32_t docs = static_cast<uint32_t>(rng() % 300);
    std::vector<uint16_t> owners(docs);
    for (uint16_t& o : owners) o = static_cast<uint16_t>(rng() % (n + 1));
    const auto t = make(ids, fields, owners);

    // Round trip through the stored form.
    const std::vector<uint8_t> bytes = t->to_bytes();
    Decoded d = decode(bytes, docs, fields);
    ASSERT_TRUE(d.table.has_value());
    EXPECT_EQ(**d.table, *t);

    // depth[0] stays 0 for the root level.
    std::vector<uint16_t> depth(n + 1, 0);
    for (size_t level = 1; level <= n; ++level) {
      // Parent by the slow definition: the longest other name that is a
      // dotted prefix.
      size_t parent = 0;
      for (size_t other = 1; other <= n; ++other) {
        const std::string prefix = names[other - 1] + ".";
        if (names[level - 1].starts_with(prefix) &&
            (parent == 0 || names[other - 1].size() > names[parent - 1].size())) {
          parent = other;
        }
      }
      EXPECT_EQ(t->parents()[level], parent);
      depth[level] = static_cast<uint16_t>(depth[parent] + 1);  // parents sort first
      EXPECT_EQ(t->depths()[level], depth[level]);
    }
    for (uint32_t doc = 0; doc < docs; ++doc) {
      for (size_t level = 0; level <= n; ++level) {
        // The sets are bitsets of 64-bit words, with document d at bit d % 64 of word d / 64.
        const bool in_level = (t->level_docs(level)[doc / 64] >> (doc % 64)) & 1;
        EXPECT_EQ(in_level, owners[doc] == level);
      }
      for (size_t k = 0; k <= t->max_depth(); ++k) {
        const bool in_depth = (t->depth_docs(k)[doc / 64] >> (doc % 64)) & 1;
        // depth_docs(k) holds every document whose owner lies at depth k or shallower.
        EXPECT_EQ(in_depth, depth[owners[doc]] <= k);
      }
    }
    // Offsets: restart a level's count at every document of an ancestor level.
    const std::vector<uint32_t> offsets = t->block_offsets({0, docs});
    // One counter per level: each document takes its level's count, then resets the counter of
    // every level that has the document's level as a strict ancestor, found by walking each
    // level's parent chain up to the root.
    std::vector<uint32_t> counters(n + 1, 0);
    for (uint32_t doc = 0; doc < docs; ++doc) {
      EXPECT_EQ(offsets[doc], counters[owners[doc]]++);
      for (size_t level = 1; level <= n; ++level) {
        for (size_t a = t->parents()[level];; a = t->parents()[a]) {
          // The walk starts at the parent, so a level never resets itself; an owner of 0 matches
          // at the end of every chain and resets all other levels.
          if (a == owners[doc] && level != owners[doc]) counters[level] = 0;
          if (a == 0) break;
        }
      }
    }
  }
}

TEST(NestedPaths, BuilderFormResolvesIdsByPosition) {
  // FieldIds here are positions in this list, so id 2 is "a.b" and id 1 is the keyword "a.x".
  std::vector<mapping::FieldMapping> fields = {
      mapping::FieldMapping::with_defaults("a", FieldKind::Nested),
      mapping::FieldMapping::with_defaults("a.x", FieldKind::Keyword),
      mapping::FieldMapping::with_defaults("a.b", FieldKind::Nested)};
  const auto t =
      NestedPaths::create({FieldId(0), FieldId(2)}, std::span(fields), {0, 1, 2}).value();
  // Level 2, "a.b", has level 1, "a", as its parent.
  EXPECT_EQ(t->parents()[2], 1);
  EXPECT_EQ(t->level_of_field(FieldId(2)), 2);
  // A field that is not in the table has no level.
  EXPECT_EQ(t->level_of_field(FieldId(1)), std::nullopt);

  // Id 9 lies past the three mapped fields.
  Result<std::shared_ptr<const NestedPaths>> beyond =
      NestedPaths::create({FieldId(0), FieldId(9)}, std::span(fields), {0});
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().kind(), ErrorKind::IndexCorrupted);
  // An empty id list is refused with the no-nested-field message.
  EXPECT_EQ(NestedPaths::create({}, std::span(fields), {0}).error().message(),
            "nested-paths table with no nested field");
}

}  // namespace
}  // namespace kest::segment
