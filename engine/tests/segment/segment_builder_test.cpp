/*
 * Tests SegmentBuilder and builder::assemble_segment. Documents are added with their tokens and
 * source, marked as root or as a nested child, given their stored fields, then turned into
 * SegmentParts and assembled into bytes that a SegmentReader opens. Most tests go through add_root
 * and finish and check what reads back: postings, positions, norms, impacts, term order, field
 * presence and nested owners. Others compare assembled bytes with a layout built by hand, check
 * the block checksum table and the block size it picks, and check that calls out of order and
 * fields the header cannot hold are refused.
 */
#include "segment/segment_builder.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <map>
#include <random>
#include <set>

#include "core/bytes.h"
#include "inverted/norms.h"
#include "inverted/postings_format.h"
#include "segment/segment_reader.h"
#include "segment_test_util.h"
#include "support/test_support.h"

namespace kest::segment {
namespace {

using field_value::DocumentFields;
using field_value::FieldTokens;
using mapping::FieldKind;
using mapping::FieldMapping;
using testing::make_mapping;
using testing::read_postings;
using testing::tokens;
using testing::tokens_at;

// These ids match the positions of the fields in test_mapping.
constexpr FieldId kId(0), kTitle(1), kTag(2), kBody(3), kVec(4), kItems(5), kItemName(6);

mapping::Mapping test_mapping() {
  FieldMapping body = FieldMapping::with_defaults("body", FieldKind::Text);
  // With body's norms off, its impacts carry norm byte 1, as a test below checks.
  body.norms = false;
  const auto vec = mapping::FieldType::dense_vector(3, mapping::QuantizationType::Int8);
  return make_mapping({FieldMapping::with_defaults("_id", FieldKind::Keyword),
                       FieldMapping::with_defaults("title", FieldKind::Text),
                       FieldMapping::with_defaults("tag", FieldKind::Keyword), body,
                       FieldMapping::with_defaults("vec", vec),
                       FieldMapping::with_defaults("items", FieldKind::Nested),
                       FieldMapping::with_defaults("items.name", FieldKind::Keyword)});
}

mapping::Mapping flat_mapping() {
  return make_mapping({FieldMapping::with_defaults("title", FieldKind::Text),
                       FieldMapping::with_defaults("tag", FieldKind::Keyword)});
}

SegmentBuilder new_builder(const mapping::Mapping& m, uint64_t id = 1) {
  return SegmentBuilder::create(SegmentId(id), m).value();
}

// One root document with the given tokens, source and stores.
void add_root(SegmentBuilder& b, std::vector<FieldTokens> toks, std::string_view source = "{}",
              DocumentFields stores = {}) {
  // The calls go in this order because add_stores must name the document just added and mark_root
  // needs a document to mark, as the protocol test checks.
  b.add_document(toks, source);
  b.mark_root();
  b.add_stores(b.doc_count() - 1, std::move(stores));
}

SegmentReader finish(SegmentBuilder b) {
  // into_parts consumes the builder.
  SegmentParts parts = std::move(b).into_parts().value();
  return SegmentReader::open(builder::assemble_segment(parts).value()).value();
}

TEST(SegmentBuilder, EmptyBuilderGivesTheFieldListAndAnEmptyStore) {
  const mapping::Mapping m = test_mapping();
  SegmentParts parts = new_builder(m, 3).into_parts().value();
  // All seven mapped fields are listed although no document was added.
  ASSERT_EQ(parts.fields.size(), 7u);
  EXPECT_EQ(parts.fields[1], (FieldMeta{"title", FieldKind::Text, kTitle,
                                        kFlagStore | kFlagIndex | kFlagNorms}));
  EXPECT_EQ(parts.fields[4].flags, kFlagIndex);  // dense_vector: no store, no doc values
  EXPECT_EQ(parts.fields[5].id, kItems);
  EXPECT_TRUE(parts.inverted.empty());
  EXPECT_TRUE(parts.columnar.empty());
  EXPECT_TRUE(parts.spatial.empty());
  EXPECT_TRUE(parts.field_presence.empty());
  // With no documents the store still holds 8 zero bytes.
  EXPECT_EQ(parts.doc_store, std::vector<uint8_t>(8, 0));
  EXPECT_TRUE(parts.doc_store_blocks.empty());
  EXPECT_EQ(parts.nested_paths, nullptr);

  const std::vector<uint8_t> bytes = builder::assemble_segment(parts).value();
  const SegmentHeader h = SegmentHeader::from_bytes(bytes).value();
  // Only the checksum table and the store remain; the table's 12 bytes are a 4-byte block size and
  // one 8-byte checksum for the store's single block, and the store follows right after it.
  ASSERT_EQ(h.components.size(), 2u);
  EXPECT_EQ(h.components[0].kind, 7);  // the block checksum table: block size, one block
  EXPECT_EQ(h.components[0].offset, h.header_len);
  EXPECT_EQ(h.components[1].kind, 3);
  EXPECT_EQ(h.components[1].offset, h.header_len + 12);
  EXPECT_EQ(bytes.size(), h.header_len + 12 + 8);
}

TEST(SegmentBuilder, AssemblyLaysOutHeaderAndPayloadsByteForByte) {
  // Each component gets a small payload of its own, so each one fits in a single checksum block.
  SegmentParts parts;
  parts.segment_id = SegmentId(2);
  parts.doc_count = 1;
  parts.fields = {{"t", FieldKind::Text, FieldId(0), kFlagIndex}};
  parts.inverted = {0xaa, 0xbb};
  parts.columnar = {0xcc};
  parts.spatial = {0x5a, 0x5b, 0x5c};
  parts.field_presence = {0xdd};
  parts.doc_store = {0xee, 0xff};
  const std::vector<uint8_t> bytes = builder::assemble_segment(parts).value();

  // Component kinds and payloads in the order assemble_segment writes them after the table.
  const std::pair<uint8_t, std::vector<uint8_t>> payloads[] = {
      {1, parts.inverted}, {2, parts.columnar}, {5, parts.spatial},
      {6, parts.field_presence}, {3, parts.doc_store}};
  // The block checksum table: block size 4096 (the smallest a segment is
  // written with), then one block per payload.
  std::vector<uint8_t> table = kest::testing::from_hex("00100000");
  for (const auto& [kind, payload] : payloads) {
    uint8_t sum[8];
    store_le64(sum, XXH3_64bits(payload.data(), payload.size()));
    table.insert(table.end(), sum, sum + 8);
  }
  // Header: 31 + 6 entries x 25 + field entry 7 + no-table byte = 189.
  std::vector<uint8_t> expected = kest::testing::from_hex(
      "4d534547 0200000000000000 01000000 01000000 0000000000000000 06");
  // Payloads start right after the 189-byte header; each 25-byte entry holds kind, offset, length
  // and the XXH3 checksum of its payload.
  uint64_t offset = 189;
  const auto add_entry = [&](uint8_t kind, const std::vector<uint8_t>& payload) {
    uint8_t entry[25];
    entry[0] = kind;
    store_le64(entry + 1, offset);
    store_le64(entry + 9, payload.size());
    store_le64(entry + 17, XXH3_64bits(payload.data(), payload.size()));
    expected.insert(expected.end(), entry, entry + 25);
    offset += payload.size();
  };
  add_entry(7, table);
  for (const auto& [kind, payload] : payloads) add_entry(kind, payload);
  // The field entry and the nested-paths byte end the header.
  const std::vector<uint8_t> tail = kest::testing::from_hex("0100 0000 0100 74 00 02  00");
  expected.insert(expected.end(), tail.begin(), tail.end());
  // The header checksum at bytes 20 to 27 covers every other header byte, so it is computed last
  // over the header with that slot cut out.
  std::vector<uint8_t> covered(expected.begin(), expected.begin() + 20);
  covered.insert(covered.end(), expected.begin() + 28, expected.end());
  store_le64(expected.data() + 20, XXH3_64bits(covered.data(), covered.size()));
  // After the header come the checksum table and then the payloads, in entry order.
  expected.insert(expected.end(), table.begin(), table.end());
  for (const auto& [kind, payload] : payloads) {
    expected.insert(expected.end(), payload.begin(), payload.end());
  }
  EXPECT_EQ(kest::testing::to_hex(bytes), kest::testing::to_hex(expected));

  // Empty payloads other than the store are left out, of the table too.
  parts.columnar.clear();
  parts.spatial.clear();
  const SegmentHeader h =
      SegmentHeader::from_bytes(builder::assemble_segment(parts).value()).value();
  // With columnar and spatial gone, four components remain and the table holds three checksums
  // after its 4-byte block size.
  ASSERT_EQ(h.components.size(), 4u);
  EXPECT_EQ(h.components[0].kind, 7);
  EXPECT_EQ(h.components[0].length, 4u + 3 * 8);
  EXPECT_EQ(h.components[1].kind, 1);
  EXPECT_EQ(h.components[2].kind, 6);
  EXPECT_EQ(h.components[3].kind, 3);
  // Field presence now starts after the 28-byte table and the 2-byte inverted payload.
  EXPECT_EQ(h.components[2].offset, h.header_len + 28 + 2);
}

// Payloads checksummed in blocks: every whole block and the short last one,
// golden over a 150-byte payload in 64-byte blocks; an empty payload has no
// block.
TEST(SegmentBuilder, BlockChecksumTableCoversEveryBlockOfEveryPayload) {
  // i * 7 gives varied bytes, so each block has its own checksum.
  std::vector<uint8_t> big(150);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  const std::vector<uint8_t> small = {1, 2, 3};
  // The empty middle payload adds no checksum.
  const std::span<const uint8_t> payloads[] = {big, {}, small};
  const auto sum = [](std::span<const uint8_t> b) {
    uint8_t out[8];
    store_le64(out, XXH3_64bits(b.data(), b.size()));
    return kest::testing::to_hex(std::vector<uint8_t>(out, out + 8));
  };
  const std::span<const uint8_t> whole(big);
  // Block size 64 comes first as 4 little-endian bytes, then the 150 bytes split as 64, 64 and a
  // short 22, then the 3-byte payload in a block of its own.
  EXPECT_EQ(kest::testing::to_hex(block_checksums::encode(payloads, 64)),
            "40 00 00 00 " + sum(whole.subspan(0, 64)) + " " + sum(whole.subspan(64, 64)) + " " +
                sum(whole.subspan(128)) + " " + sum(small));
}

// Segments are checksummed in the smallest blocks, from a page up to
// 64 KiB, that keep the table within 40,000 checksums.
TEST(SegmentBuilder, ChecksumBlockGrowsWithTheSegmentUpToItsLargest) {
  constexpr uint64_t kTable = 40000;
  // Each block size covers up to 40,000 blocks: 40,000 x 4096 bytes still fit 4096-byte blocks,
  // and one byte more needs 8192; past 40,000 x 65536 the block stays at 65536, however large the
  // segment.
  const std::pair<uint64_t, uint32_t> cases[] = {
      {0, 4096},
      {1, 4096},
      {kTable * 4096, 4096},
      {kTable * 4096 + 1, 8192},
      {kTable * 16384, 16384},
      {kTable * 16384 + 1, 32768},
      {kTable * 65536 + 1, 65536},
      {uint64_t{1} << 50, 65536},
  };
  for (const auto& [bytes, block] : cases) {
    EXPECT_EQ(block_checksums::block_for(bytes), block) << bytes;
  }
  // What assemble_segment chooses by default, from the payloads' total.
  SegmentParts parts;
  parts.segment_id = SegmentId(2);
  parts.doc_count = 1;
  // Inverted and store together come to 40,000 x 4096 + 1 bytes, one past what 4096-byte blocks
  // allow, so 8192 is chosen.
  parts.inverted.assign(kTable * 4096 - 10, 0x11);
  parts.doc_store.assign(11, 0x22);
  const std::vector<uint8_t> bytes = builder::assemble_segment(parts).value();
  const SegmentHeader h = SegmentHeader::from_bytes(bytes).value();
  ASSERT_EQ(h.components[0].kind, 7);
  // The table's first four bytes hold the chosen block size.
  EXPECT_EQ(load_le32(bytes.data() + h.components[0].offset), 8192u);
}

TEST(SegmentBuilder, DocumentWithoutTokensGetsLengthZero) {
  const mapping::Mapping m = flat_mapping();
  SegmentBuilder b = new_builder(m);
  // Document 0 has three title tokens; document 1 has only a tag, so its title norm byte is 0.
  add_root(b, {{FieldId(0), tokens({"a", "b", "c"})}});
  add_root(b, {{FieldId(1), tokens({"k"})}});
  const SegmentReader r = finish(std::move(b));
  const std::optional<FieldIndex> title = r.field_index(FieldId(0)).value();
  ASSERT_TRUE(title && title->norms);
  EXPECT_EQ(std::vector<uint8_t>(title->norms->bytes().begin(), title->norms->bytes().end()),
            (std::vector<uint8_t>{3, 0}));
  EXPECT_FALSE(r.field_index(FieldId(1)).value()->norms);  // keyword: no norms
}

TEST(SegmentBuilder, RepeatedTermIsOnePostingWithItsPositions) {
  const mapping::Mapping m = flat_mapping();
  SegmentBuilder b = new_builder(m);
  add_root(b, {{FieldId(0), tokens({"x"})}});
  // "to" occurs at positions 0, 4 and 6 of document 1: one posting with frequency 3, and a
  // document frequency of 1.
  add_root(b, {{FieldId(0), tokens({"to", "be", "or", "not", "to", "be", "to"})}});
  const SegmentReader r = finish(std::move(b));
  EXPECT_EQ(read_postings(r, FieldId(0), "to").value(),
            (std::vector<testing::PostingEntry>{{1, 3, {0, 4, 6}}}));
  EXPECT_EQ(read_postings(r, FieldId(0), "be").value(),
            (std::vector<testing::PostingEntry>{{1, 2, {1, 5}}}));
  EXPECT_EQ(r.term_state(FieldId(0), "to").value()->doc_freq, 1u);
}

TEST(SegmentBuilder, PositionsThatGoBackAreStoredAscending) {
  const mapping::Mapping m = flat_mapping();
  SegmentBuilder b = new_builder(m);
  // Positions 5, 2, 2 of "a" come back sorted, the duplicate kept, with frequency 3.
  add_root(b, {{FieldId(0), tokens_at({{"a", 5}, {"b", 6}, {"a", 2}, {"a", 2}})}});
  const SegmentReader r = finish(std::move(b));
  EXPECT_EQ(read_postings(r, FieldId(0), "a").value(),
            (std::vector<testing::PostingEntry>{{0, 3, {2, 2, 5}}}));
}

TEST(SegmentBuilder, TermsAreWrittenInByteOrder) {
  const mapping::Mapping m = flat_mapping();
  SegmentBuilder b = new_builder(m);
  // Byte order puts "B" (0x42) before the lowercase terms and the two-byte UTF-8 term after every
  // ASCII one.
  add_root(b, {{FieldId(1), tokens({"ab", "a", "b", "\xc3\xa9", "B"})}});
  const SegmentReader r = finish(std::move(b));
  inverted::term_dict::TermWalk walk = r.field_index(FieldId(1)).value()->term_dict.walk();
  std::vector<std::string> terms;
  std::vector<uint64_t> offsets;
  while (walk.next().value()) {
    terms.emplace_back(as_chars(walk.term()));
    offsets.push_back(walk.output());
  }
  EXPECT_EQ(terms, (std::vector<std::string>{"B", "a", "ab", "b", "\xc3\xa9"}));
  // Postings offsets rise with the terms, and the first is 0.
  EXPECT_TRUE(std::is_sorted(offsets.begin(), offsets.end()));
  EXPECT_EQ(offsets.front(), 0u);
}

TEST(SegmentBuilder, TermsDifferingInAnyOneByteStayApart) {
  // Terms of 1 to 40 bytes, each beside every term of its length that
  // differs from it in one byte: long ones share their first and last bytes.
  std::vector<std::string> terms;
  // Each length L adds the all-'a' term and L terms with one 'b', 1 + L terms in all, so 860 over
  // lengths 1 to 40.
  for (size_t length = 1; length <= 40; ++length) {
    terms.emplace_back(length, 'a');
    for (size_t i = 0; i < length; ++i) {
      terms.push_back(std::string(length, 'a'));
      terms.back()[i] = 'b';
    }
  }
  constexpr uint32_t kDocs = 50;
  std::vector<std::vector<analysis::Token>> docs(kDocs);
  // Term k goes to document k % 50 at position k / 50, which is the size of that document's list
  // when the term is pushed.
  for (size_t k = 0; k < terms.size(); ++k) {
    std::vector<analysis::Token>& doc = docs[k % kDocs];
    doc.push_back({terms[k], 0, 0, static_cast<uint32_t>(doc.size())});
  }
  const mapping::Mapping m = flat_mapping();
  SegmentBuilder b = new_builder(m);
  for (const auto& doc : docs) add_root(b, {{FieldId(0), doc}});
  const SegmentReader r = finish(std::move(b));
  // No two terms were merged.
  EXPECT_EQ(r.field_index(FieldId(0)).value()->term_dict.key_count(), terms.size());
  for (size_t k = 0; k < terms.size(); ++k) {
    SCOPED_TRACE(terms[k]);
    const auto doc = static_cast<DocId>(k % kDocs);
    const auto position = static_cast<uint32_t>(k / kDocs);
    EXPECT_EQ(read_postings(r, FieldId(0), terms[k]).value(),
              (std::vector<testing::PostingEntry>{{doc, 1, {position}}}));
  }
}

TEST(SegmentBuilder, FieldWithManyOccurrencesKeepsEveryList) {
  // 100k occurrences: the field's lists are encoded in several ranges of
  // terms, which must join up in term order. One long document holds more
  // positions than the builder keeps together by default.
  constexpr uint32_t kDocs = 2500;
  constexpr uint32_t kLongDoc = 1200;
  constexpr uint32_t kLongDocTokens = 300000;
  constexpr uint32_t kTermsPerDoc = 40;
  std::map<std::string, std::vector<testing::PostingEntry>> model;
  const mapping::Mapping m = flat_mapping();
  SegmentBuilder b = new_builder(m);
  for (uint32_t d = 0; d < kDocs; ++d) {
    std::vector<analysis::Token> toks;
    for (uint32_t i = 0; i < kTermsPerDoc; ++i) {
      // 13i stays below 5000 for i under 40, so the 40 terms of one document are distinct and each
      // has frequency 1.
      const std::string term = "t" + std::to_string((d * 7 + i * 13) % 5000);
      toks.push_back({term, 0, 0, i});
      model[term].push_back({d, 1, {i}});
    }
    toks.push_back({"common", 0, 0, kTermsPerDoc});
    toks.push_back({"common", 0, 0, kTermsPerDoc + 1});
    model["common"].push_back({d, 2, {kTermsPerDoc, kTermsPerDoc + 1}});
    if (d == kLongDoc) {
      testing::PostingEntry& x = model["x"].emplace_back(testing::PostingEntry{d, 0, {}});
      testing::PostingEntry& y = model["y"].emplace_back(testing::PostingEntry{d, 0, {}});
      // From position 42 to 299,999 the long document alternates, with x at odd positions and y at
      // even ones.
      for (uint32_t i = kTermsPerDoc + 2; i < kLongDocTokens; ++i) {
        testing::PostingEntry& e = i % 2 ? x : y;
        toks.push_back({i % 2 ? "x" : "y", 0, 0, i});
        ++e.freq;
        e.positions.push_back(i);
      }
    }
    add_root(b, {{FieldId(0), toks}});
  }
  const SegmentReader r = finish(std::move(b));
  EXPECT_EQ(r.field_index(FieldId(0)).value()->term_dict.key_count(), model.size());
  // std::map walks the terms in byte order and gives every expected list.
  for (const auto& [term, postings] : model) {
    SCOPED_TRACE(term);
    EXPECT_EQ(read_postings(r, FieldId(0), term).value(), postings);
  }
}

TEST(SegmentBuilder, TermTableGrowingInsideADocumentKeepsEveryTerm) {
  // One document brings its terms to a table that starts small and grows
  // as they arrive, several times within one block of looked-up tokens and
  // across blocks: each term comes back once more after a few growths, and
  // must find the posting its first occurrence opened.
  constexpr uint32_t kTerms = 12000;
  constexpr uint32_t kLag = 5000;
  std::vector<analysis::Token> toks;
  std::map<std::string, std::vector<uint32_t>> positions;
  auto push = [&](uint32_t k) {
    // Past 16 bytes the table also compares the term's bytes.
    const std::string term = (k % 3 == 0 ? "long-term-with-a-shared-head-" : "t") +
                             std::to_string(k);
    const auto position = static_cast<uint32_t>(toks.size());
    toks.push_back({term, 0, 0, position});
    positions[term].push_back(position);
  };
  // Term k is pushed at step k and again at step k + 5000, so each appears twice in the document,
  // with the second occurrence coming after the table has grown.
  for (uint32_t k = 0; k < kTerms + kLag; ++k) {
    if (k < kTerms) push(k);
    if (k >= kLag) push(k - kLag);
  }
  const mapping::Mapping m = flat_mapping();
  SegmentBuilder b = new_builder(m);
  add_root(b, {{FieldId(0), toks}});
  // A second document repeats "t7", so its posting must continue into document 1.
  add_root(b, {{FieldId(0), {{"t7", 0, 0, 0}}}});
  const SegmentReader r = finish(std::move(b));
  // 12,000 distinct terms, none duplicated by the table's growth.
  EXPECT_EQ(r.field_index(FieldId(0)).value()->term_dict.key_count(), kTerms);
  for (const auto& [term, at] : positions) {
    SCOPED_TRACE(term);
    std::vector<testing::PostingEntry> expected{{0, 2, at}};
    if (term == "t7") expected.push_back({1, 1, {0}});
    EXPECT_EQ(read_postings(r, FieldId(0), term).value(), expected);
  }
}

TEST(SegmentBuilder, PackedTokensGiveTheSameSegmentAsTokenLists) {
  // Random documents, some longer than a block of looked-up tokens, with
  // repeated terms, positions that jump (some far, past a byte or two of
  // step) and go back, and terms past 16 bytes: packed and listed tokens
  // must give the same bytes.
  const mapping::Mapping m = test_mapping();
  for (uint64_t seed : kest::testing::test_seeds()) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    SegmentBuilder listed = new_builder(m);
    SegmentBuilder packed = new_builder(m);
    for (int d = 0; d < 40; ++d) {
      std::vector<FieldTokens> as_lists;
      std::vector<FieldTokens> as_packed;
      for (const FieldId field : {kTitle, kBody}) {
        // One field in eight gets 5,000 to 10,999 tokens, the rest 0 to 29.
        const size_t count = rng() % 8 == 0 ? 5000 + rng() % 6000 : rng() % 30;
        if (count == 0) continue;
        std::vector<analysis::Token> list;
        field_value::PackedTokens pack;
        uint32_t position = 0;
        for (size_t k = 0; k < count; ++k) {
          // Stepping back takes off at most the current position, so the position never wraps
          // below 0.
          position = rng() % 10 == 0 ? position - std::min<uint32_t>(position, 2) : position + 1;
          if (rng() % 200 == 0) position += static_cast<uint32_t>(100 + rng() % 3'000'000);
          // r below 100 gives a short term, the rest map to 50 long terms past 16 bytes.
          const uint64_t r = rng() % 300;
          const std::string term =
              r < 100 ? "w" + std::to_string(r) : "a-term-longer-than-sixteen-bytes-" +
                                                    std::to_string(r % 50);
          list.push_back({term, 0, 0, position});
          pack.push_back(term, position);
        }
        as_lists.emplace_back(field, std::move(list));
        as_packed.push_back(FieldTokens::of_packed(field, std::move(pack)));
      }
      as_lists.emplace_back(kTag, tokens_at({{"k" + std::to_string(d % 3), 0}}));
      as_packed.emplace_back(kTag, tokens_at({{"k" + std::to_string(d % 3), 0}}));
      add_root(listed, std::move(as_lists));
      add_root(packed, std::move(as_packed));
    }
    SegmentParts a = std::move(listed).into_parts().value();
    SegmentParts b = std::move(packed).into_parts().value();
    // The whole assembled segment must match byte for byte.
    EXPECT_EQ(builder::assemble_segment(a).value(), builder::assemble_segment(b).value());
  }
}

TEST(SegmentBuilder, TextListsCarryPositionsAndNormsKeywordListsBlockMax) {
  const mapping::Mapping m = flat_mapping();
  SegmentBuilder b = new_builder(m);
  // 130 documents put "x" past one block, so its list has impacts. Each
  // document is "x" repeated, so a pair's tf is its document's length.
  for (uint32_t d = 0; d < 130; ++d) {
    std::vector<analysis::Token> toks;
    for (uint32_t i = 0; i < d % 40 + 1; ++i) toks.push_back({"x", 0, 0, i});
    add_root(b, {{FieldId(0), toks}, {FieldId(1), tokens({"k"})}});
  }
  const SegmentReader r = finish(std::move(b));
  const TermState x = r.term_state(FieldId(0), "x").value().value();
  const std::span<const uint8_t> x_list = r.postings_bytes(x).value().value();
  // Byte 4 of a list holds its format tag: split positions for the text field, block-max for the
  // keyword.
  EXPECT_EQ(x_list[4], inverted::postings::kSplitPositionsTag);
  EXPECT_TRUE(r.postings(FieldId(0), "x").value()->has_positions());
  const TermState k = r.term_state(FieldId(1), "k").value().value();
  EXPECT_EQ(r.postings_bytes(k).value().value()[4], inverted::postings::kBlockMaxTag);
  EXPECT_FALSE(r.postings(FieldId(1), "k").value()->has_positions());

  // Every impact's norm byte is the encoded length of a document with that tf.
  const auto table = inverted::postings::BlockTable::parse(x_list).value().value();
  inverted::postings::ImpactsReader impacts = table.impacts_reader();
  std::vector<inverted::postings::Impact> pairs;
  uint32_t largest = 0;
  for (uint32_t block = 0; block < table.block_count(); ++block) {
    ASSERT_TRUE(impacts.next_block(pairs).has_value());
    for (const auto& p : pairs) {
      EXPECT_EQ(p.norm, inverted::norms::encode_norm(p.tf));
      largest = std::max(largest, p.tf);
    }
  }
  // tf 40 is reached at d = 39, 79 and 119.
  EXPECT_EQ(largest, 40u);
}

// Segments written by older versions hold their text lists with the
// positions inline; both layouts read back as the same postings.
TEST(SegmentBuilder, BothPositionsLayoutsReadBackTheSamePostings) {
  const mapping::Mapping m = flat_mapping();
  // A fixed seed, so both builders get the same 300 documents.
  std::mt19937_64 rng(5);
  const char* const words[] = {"a", "b", "c"};
  std::vector<std::vector<analysis::Token>> docs(300);
  for (auto& toks : docs) {
    uint32_t at = 0;
    for (uint32_t i = 0, n = 1 + static_cast<uint32_t>(rng() % 8); i < n; ++i) {
      at += 1 + static_cast<uint32_t>(rng() % 200);
      toks.push_back({words[rng() % 3], 0, 0, at});
    }
  }
  const inverted::postings::PostingsFormat formats[] = {
      inverted::postings::PostingsFormat::SplitPositions,
      inverted::postings::PostingsFormat::Positions};
  const uint8_t tags[] = {inverted::postings::kSplitPositionsTag,
                          inverted::postings::kPositionsTag};
  std::vector<SegmentReader> readers;
  for (auto format : formats) {
    SegmentBuilder b = new_builder(m);
    // The same documents in each layout, with only the positions format changed.
    b.set_positions_format(format);
    for (const auto& toks : docs) add_root(b, {{FieldId(0), toks}});
    readers.push_back(finish(std::move(b)));
    ASSERT_TRUE(testing::read_everything(readers.back()));
  }
  for (const char* word : words) {
    SCOPED_TRACE(word);
    for (size_t i = 0; i < 2; ++i) {
      const TermState t = readers[i].term_state(FieldId(0), word).value().value();
      EXPECT_EQ(readers[i].postings_bytes(t).value().value()[4], tags[i]);
    }
    const auto apart = testing::read_postings(readers[0], FieldId(0), word).value();
    // Each word must be in more than 128 documents.
    EXPECT_GT(apart.size(), 128u);
    EXPECT_EQ(apart, testing::read_postings(readers[1], FieldId(0), word).value());
  }
}

TEST(SegmentBuilder, FieldsWithoutNormsGiveNormByteOne) {
  const mapping::Mapping m = test_mapping();
  SegmentBuilder b = new_builder(m);
  // Every document has "w" twice and body has no norms, so all documents give the same pair and
  // the first block holds just one.
  for (uint32_t d = 0; d < 130; ++d) add_root(b, {{kBody, tokens({"w", "w", "v"})}});
  const SegmentReader r = finish(std::move(b));
  const TermState w = r.term_state(kBody, "w").value().value();
  const auto table =
      inverted::postings::BlockTable::parse(r.postings_bytes(w).value().value()).value().value();
  std::vector<inverted::postings::Impact> pairs;
  ASSERT_TRUE(table.impacts_reader().next_block(pairs).has_value());
  EXPECT_EQ(pairs, (std::vector<inverted::postings::Impact>{{2, 1}}));
}

TEST(SegmentBuilder, RepeatedPresenceIdsRecordTheDocumentOnce) {
  const mapping::Mapping m = test_mapping();
  SegmentBuilder b = new_builder(m);
  add_root(b, {});
  DocumentFields stores;
  // kVec appears twice, yet the document is counted once for it.
  stores.present = {kVec, kVec, kBody};
  add_root(b, {}, "{}", std::move(stores));
  const SegmentReader r = finish(std::move(b));
  ASSERT_TRUE(r.has_field_presence());
  ASSERT_EQ(r.field_presence().value()->entries().size(), 2u);
  // Entries sort by ascending id, kBody (3) before kVec (4).
  EXPECT_EQ(r.field_presence().value()->entries()[0].field, kBody);  // ascending ids
  for (FieldId f : {kBody, kVec}) {
    const columnar::PresenceSet set = r.presence_view(f).value().value();
    EXPECT_EQ(set.present_count(), 1u);
    // Document 1 is the one with stores; document 0 has none.
    EXPECT_TRUE(set.contains(1));
  }
}

TEST(SegmentBuilder, NestedChildrenGetTheirLevel) {
  const mapping::Mapping m = test_mapping();
  SegmentBuilder b = new_builder(m);
  // The root is followed by two children marked with kItems, and each child gets level 1, the only
  // nested field.
  b.add_document({}, "{\"items\":[{},{}]}");
  b.mark_root();
  b.add_stores(0, {});
  for (int i = 0; i < 2; ++i) {
    b.add_document(std::vector<FieldTokens>{{kItemName, tokens({"n"})}}, "{}");
    b.mark_child(kItems);
    b.add_stores(b.doc_count() - 1, {});
  }
  const SegmentReader r = finish(std::move(b));
  ASSERT_NE(r.nested_paths(), nullptr);
  EXPECT_EQ(std::vector<uint16_t>(r.nested_paths()->owners().begin(),
                                  r.nested_paths()->owners().end()),
            (std::vector<uint16_t>{0, 1, 1}));
  EXPECT_EQ(r.doc_store().value().get(1).value(), "{}");

  // Without nested fields there is no table, marks or not.
  const mapping::Mapping flat = flat_mapping();
  // add_root marks the document as a root, yet a mapping without nested fields gives no table.
  SegmentBuilder f = new_builder(flat);
  add_root(f, {});
  EXPECT_EQ(finish(std::move(f)).nested_paths(), nullptr);
}

TEST(SegmentBuilder, AddedFieldsJoinWithEmptyLengths) {
  const mapping::Mapping m = flat_mapping();
  SegmentBuilder b = new_builder(m);
  add_root(b, {{FieldId(0), tokens({"a"})}});
  add_root(b, {});
  // The field joins after two documents; those get norm 0 for it, and the third document has
  // length 2.
  mapping::Mapping grown = m;
  ASSERT_TRUE(grown.add_field(FieldMapping::with_defaults("late", FieldKind::Text)).has_value());
  ASSERT_TRUE(b.add_fields(grown, std::vector{FieldId(2)}).has_value());
  add_root(b, {{FieldId(2), tokens({"p", "q"})}});
  const SegmentReader r = finish(std::move(b));
  ASSERT_EQ(r.fields().size(), 3u);
  EXPECT_EQ(r.fields()[2].name, "late");
  const auto norms = r.field_index(FieldId(2)).value()->norms->bytes();
  EXPECT_EQ(std::vector<uint8_t>(norms.begin(), norms.end()), (std::vector<uint8_t>{0, 0, 2}));
}

TEST(SegmentBuilder, BrokenCallingProtocolIsAnInternalError) {
  const mapping::Mapping m = test_mapping();
  {
    SegmentBuilder b = new_builder(m);
    EXPECT_THROW(b.mark_root(), InternalError);  // no document yet
    b.add_document({}, "{}");
    b.mark_root();
    EXPECT_THROW(b.mark_root(), InternalError);  // a second mark
  }
  {
    SegmentBuilder b = new_builder(m);
    b.add_document({}, "{}");
    EXPECT_THROW(b.mark_child(kTag), InternalError);  // not nested
    EXPECT_THROW(b.add_stores(5, {}), InternalError);  // not the document just added
  }
  {
    SegmentBuilder b = new_builder(m);
    mapping::Mapping grown = m;
    ASSERT_TRUE(grown.add_field(FieldMapping::with_defaults("n2", FieldKind::Nested)).has_value());
    // Adding a nested field this way is refused.
    EXPECT_THROW((void)b.add_fields(grown, std::vector{FieldId(7)}), InternalError);
    ASSERT_TRUE(grown.add_field(FieldMapping::with_defaults("k2", FieldKind::Keyword)).has_value());
    // Id 7 was refused and never added, so id 8 skips a field and is refused too.
    EXPECT_THROW((void)b.add_fields(grown, std::vector{FieldId(8)}), InternalError);  // skips 7
  }
  {
    SegmentBuilder b = new_builder(m);
    const std::vector<FieldTokens> twice = {{kTag, tokens({"a"})}, {kTag, tokens({"b"})}};
    // The same field twice in one document is refused.
    EXPECT_THROW(b.add_document(twice, "{}"), InternalError);
  }
}

TEST(SegmentBuilder, RefusesFieldsTheHeaderCannotDescribe) {
  // A 65536-byte name is refused when the builder is created, when the field is added later, and
  // at assembly.
  const std::string long_name(65536, 'n');
  Result<SegmentBuilder> b = SegmentBuilder::create(
      SegmentId(1), make_mapping({FieldMapping::with_defaults(long_name, FieldKind::Keyword)}));
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().kind(), ErrorKind::InvalidValue);

  const mapping::Mapping small = flat_mapping();
  SegmentBuilder ok = new_builder(small);
  mapping::MappingBuilder grown;
  grown.fields.assign(small.fields().begin(), small.fields().end());
  grown.fields.push_back(FieldMapping::with_defaults(long_name, FieldKind::Keyword));
  const mapping::Mapping with_long = std::move(grown).build();
  Result<void> added = ok.add_fields(with_long, std::vector{FieldId(2)});
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().kind(), ErrorKind::InvalidValue);
  // A refused add_fields leaves the mapping at its two fields.
  EXPECT_EQ(ok.mapping().field_count(), 2u);

  SegmentParts parts;
  parts.fields = {{long_name, FieldKind::Keyword, FieldId(0), 0}};
  parts.doc_store = std::vector<uint8_t>(8, 0);
  EXPECT_EQ(builder::assemble_segment(parts).error().kind(), ErrorKind::InvalidValue);
}

}  // namespace
}  // namespace kest::segment
