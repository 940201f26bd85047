// Lists with the positions apart from the entries (tag 4): their bytes, the
// same answers as the inline layout (tag 3) under every way of reading, and
// damage to the streams and the table that locates them.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>

#include "inverted/block_kernels.h"
#include "inverted/norms.h"
#include "inverted/position_postings.h"
#include "inverted/postings_cursor.h"
#include "inverted/postings_format.h"
#include "postings_model.h"
#include "support/test_support.h"

namespace kest::inverted::postings {
namespace {

using kest::testing::from_hex;
using testing::ModelPosting;

std::vector<uint32_t> positions_of(const PostingCursor& c, uint32_t tf) {
  std::vector<uint32_t> out;
  EXPECT_TRUE(c.positions(tf).read_into(out));
  return out;
}

TEST(SplitPositionsGolden, TwoDocumentsWithoutTable) {
  // Document 3 at positions 2 and 9, document 10 at position 0.
  const std::vector<ModelPosting> model = {{3, {2, 9}, 5}, {10, {0}, 7}};
  const auto list = testing::encode_split(model);
  EXPECT_EQ(list, from_hex("02000000 04 04 03  03 02 07 01  02 07 00"));
  const ListHeader h = parse_list_header(list).value();
  EXPECT_EQ(h.format, PostingsFormat::SplitPositions);
  EXPECT_FALSE(h.has_table());
  EXPECT_EQ(h.data_start, 7u);
  EXPECT_EQ(h.data_length, 4u);
  EXPECT_EQ(h.positions_offset, 11u);
  EXPECT_EQ(h.positions_length, 3u);
  EXPECT_EQ(data_start(PostingsFormat::SplitPositions, list).value(), 7u);
  EXPECT_FALSE(BlockTable::parse(list).value().has_value());
  EXPECT_EQ(largest_tf(list).value(), 2u);
}

TEST(SplitPositionsGolden, TableLocatesEachBlockInBothStreams) {
  // 129 documents 0..128 of one position each: i for the first 128 (one
  // byte), 300 for the last (two bytes); all with norm byte 1.
  std::vector<ModelPosting> model;
  for (DocId d = 0; d < 129; ++d) model.push_back({d, {d < 128 ? d : 300u}, 1});
  const auto list = testing::encode_split(model);
  std::string data = "00 01";
  for (int i = 1; i < 129; ++i) data += " 01 01";
  std::string positions;
  for (int i = 0; i < 128; ++i) positions += " " + kest::testing::to_hex({static_cast<uint8_t>(i)});
  positions += " ac 02";
  EXPECT_EQ(list, from_hex("81000000 04"
                           " 02000000 01000000 06000000 02010000 82000000"  // B, largest, I, L, Q
                           " 7f000000 00010000 80000000 80000000"  // block 0: last, ends, count
                           " 80000000 02010000 82000000 81000000"  // block 1
                           " 01 00 01 01 00 01 " +                          // impacts
                           data + positions));
  const BlockTable table = BlockTable::parse(list).value().value();
  EXPECT_EQ(table.format(), PostingsFormat::SplitPositions);
  EXPECT_EQ(table.largest_tf(), 1u);
  EXPECT_EQ(table.last_doc(1), 128u);
  const std::vector<uint64_t> offsets(table.data_offsets().value().begin(),
                                      table.data_offsets().value().end());
  EXPECT_EQ(offsets, (std::vector<uint64_t>{63, 63 + 256, 63 + 258}));
}

// One random walk applied to both layouts of a list: every answer (document,
// frequency, positions, exhaustion, damage) must agree, and agree with the
// model.
void walk_both(const std::vector<ModelPosting>& model, std::mt19937_64& rng) {
  const auto inline_bytes = testing::encode_positions(model);
  const auto split_bytes = testing::encode_split(model);
  PostingCursor cursors[2] = {PostingCursor::open(inline_bytes), PostingCursor::open(split_bytes)};
  const std::optional<BlockTable> tables[2] = {BlockTable::parse(inline_bytes).value(),
                                               BlockTable::parse(split_bytes).value()};
  ASSERT_TRUE(cursors[1].has_positions());
  ASSERT_FALSE(cursors[1].inline_positions());
  size_t at = 0;  // the model index of the next entry
  bool more = true;
  while (more) {
    const uint32_t op = static_cast<uint32_t>(rng() % 10);
    size_t target_index = std::min(model.size() - 1, at + rng() % 300);
    const DocId target = model[target_index].doc + (rng() % 2 == 0 ? 0 : 1);
    if (op == 0 && tables[0]) {
      // Skip to the block holding the target as the scorers do.
      const uint32_t k = static_cast<uint32_t>(target_index / kBlockSize);
      if (k > 0 && at <= size_t{k} * kBlockSize) {
        for (int c = 0; c < 2; ++c) {
          cursors[c].reposition(static_cast<size_t>(tables[c]->data_offsets().value()[k]),
                                tables[c]->doc_freq() - kBlockSize * k, tables[c]->last_doc(k - 1));
        }
        at = size_t{k} * kBlockSize;
      }
      continue;
    }
    DocId docs[2] = {0, 0};
    uint32_t tfs[2] = {0, 0};
    bool found[2];
    for (int c = 0; c < 2; ++c) {
      found[c] = op < 5 ? cursors[c].read(docs[c], tfs[c])
                        : cursors[c].read_until(target, docs[c], tfs[c]);
    }
    ASSERT_EQ(found[0], found[1]);
    if (op >= 5) {
      while (at < model.size() && model[at].doc < target) ++at;
    }
    if (!found[0]) {
      ASSERT_EQ(at, model.size());
      more = false;
      break;
    }
    ASSERT_LT(at, model.size());
    ASSERT_EQ(docs[0], model[at].doc);
    ASSERT_EQ(docs[1], model[at].doc);
    ASSERT_EQ(tfs[1], model[at].tf());
    if (rng() % 3 == 0) {
      ASSERT_EQ(positions_of(cursors[0], tfs[0]), model[at].positions) << "entry " << at;
      ASSERT_EQ(positions_of(cursors[1], tfs[1]), model[at].positions) << "entry " << at;
      if (rng() % 4 == 0) {
        ASSERT_EQ(positions_of(cursors[1], tfs[1]), model[at].positions) << "entry " << at;
      }
    }
    ++at;
  }
  EXPECT_FALSE(cursors[0].corrupted());
  EXPECT_FALSE(cursors[1].corrupted());
}

TEST(SplitPositions, AgreesWithInlinePositionsUnderRandomWalks) {
  for (uint64_t seed : kest::testing::test_seeds(4)) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    for (size_t n : {1u, 5u, 128u, 129u, 700u, 3000u}) {
      SCOPED_TRACE(n);
      // Dense lists (every document, as for frequent terms) and sparse ones.
      const auto model = testing::random_postings(rng, n, n > 500 && rng() % 2 == 0 ? 0 : 1u << 12);
      for (int walk = 0; walk < 4; ++walk) walk_both(model, rng);
    }
  }
}

TEST(SplitPositions, SequentialReaderAndTablesAgreeWithInlinePositions) {
  std::mt19937_64 rng(41);
  for (size_t n : {1u, 128u, 129u, 1000u}) {
    SCOPED_TRACE(n);
    const auto model = testing::random_postings(rng, n);
    const auto inline_bytes = testing::encode_positions(model);
    const auto split_bytes = testing::encode_split(model);
    EXPECT_EQ(largest_tf(inline_bytes).value(), largest_tf(split_bytes).value());
    auto a = PositionPostingListReader::open(inline_bytes).value();
    auto b = PositionPostingListReader::open(split_bytes).value();
    EXPECT_TRUE(b.has_positions());
    // Advance to every third document, then read the rest one by one.
    for (size_t i = 0; i < model.size() / 2; i += 3) {
      ASSERT_EQ(a.advance(model[i].doc).value().doc, model[i].doc);
      ASSERT_EQ(b.advance(model[i].doc).value().doc, model[i].doc);
      ASSERT_TRUE(std::ranges::equal(b.positions(), model[i].positions));
      ASSERT_EQ(b.first_position(), a.first_position());
    }
    std::vector<uint32_t> pa;
    std::vector<uint32_t> pb;
    while (true) {
      const auto da = a.next_into(pa).value();
      const auto db = b.next_into(pb).value();
      ASSERT_EQ(da, db);
      if (!da) break;
      ASSERT_EQ(pa, pb);
    }
    const auto ta = BlockTable::parse(inline_bytes).value();
    const auto tb = BlockTable::parse(split_bytes).value();
    ASSERT_EQ(ta.has_value(), tb.has_value());
    if (!ta) continue;
    EXPECT_TRUE(std::ranges::equal(ta->impacts(), tb->impacts()));
    for (uint32_t k = 0; k < ta->block_count(); ++k) EXPECT_EQ(ta->last_doc(k), tb->last_doc(k));
  }
}

// Reads every entry and its positions; answers the entries read and whether
// the cursor or a positions read reported damage.
struct ReadOutcome {
  size_t entries = 0;
  bool damaged = false;
};
ReadOutcome read_with_positions(std::span<const uint8_t> bytes, uint32_t every) {
  const std::vector<uint8_t> copy(bytes.begin(), bytes.end());  // exact size for ASan
  PostingCursor c = PostingCursor::open(copy);
  ReadOutcome out;
  DocId d = 0;
  uint32_t tf = 0;
  std::vector<uint32_t> positions;
  while (c.read(d, tf)) {
    if (out.entries++ % every == 0 && !c.positions(tf).read_into(positions)) out.damaged = true;
  }
  out.damaged = out.damaged || c.corrupted();
  return out;
}

// Damage that leaves the header consistent with the bytes: only the
// positions of the documents asked for can tell, and they must.
TEST(SplitPositionsDamage, StreamsAndTableThatDisagreeAreReported) {
  std::mt19937_64 rng(9);
  const auto model = testing::random_postings(rng, 300);  // three blocks
  const auto good = testing::encode_split(model);
  const ListHeader h = parse_list_header(good).value();
  ASSERT_EQ(h.block_count, 3u);
  const auto entry = [&](uint32_t k) { return h.entries_offset + k * kSplitBlockEntrySize; };
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
  };
  const Case cases[] = {
      // The positions stream loses its last byte (its length says so): the
      // last document's positions run past the stream.
      {"stream_cut_at_the_end",
       [&](std::vector<uint8_t>& b) {
         store_le32(b.data() + 21, static_cast<uint32_t>(h.positions_length - 1));
         b.pop_back();
       }},
      // Block 1's positions said to start past the stream's end.
      {"block_positions_beyond_the_stream",
       [&](std::vector<uint8_t>& b) {
         store_le32(b.data() + entry(0) + 8, static_cast<uint32_t>(h.positions_length + 1));
       }},
      // Block 0 said to hold one position fewer: its last document's
      // positions lie past the count, and block 1's start too early.
      {"block_count_short",
       [&](std::vector<uint8_t>& b) {
         store_le32(b.data() + entry(0) + 12, load_le32(b.data() + entry(0) + 12) - 1);
       }},
      // The stream's first byte lost, its length adjusted but not the
      // table: the last block's positions run past the stream.
      {"stream_shifted",
       [&](std::vector<uint8_t>& b) {
         b.erase(b.begin() + static_cast<ptrdiff_t>(h.positions_offset));
         store_le32(b.data() + 21, static_cast<uint32_t>(h.positions_length - 1));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bad = good;
    c.damage(bad);
    ASSERT_TRUE(parse_list_header(bad)) << "the header alone does not show it";
    // Asking for every document's positions finds the damage.
    EXPECT_TRUE(read_with_positions(bad, 1).damaged);
    // The sequential reader (the merge's) also reports it, or reads on; it
    // never reads out of bounds.
    auto reader = PositionPostingListReader::open(bad).value();
    std::vector<uint32_t> positions;
    for (;;) {
      const auto doc = reader.next_into(positions);
      if (!doc) {
        EXPECT_EQ(doc.error().kind(), ErrorKind::IndexCorrupted);
        break;
      }
      if (!*doc) break;
    }
  }
  // Undamaged, the same reads find nothing.
  EXPECT_FALSE(read_with_positions(good, 1).damaged);
  EXPECT_EQ(read_with_positions(good, 7).entries, model.size());
}

// Positions whose bytes no longer hold what the entries and the table say
// (each edit keeps every document and every stream length as it was, so
// that only a decode of the positions shows it): refused by the whole
// verifier, which the merge and the readers of positions run, while the
// check of documents alone lets them by.
TEST(SplitPositionsDamage, TheWholeVerifierRefusesPositionsThatDoNotFillTheirBytes) {
  std::mt19937_64 rng(21);
  // Norm byte 1 throughout, as the checks below read documents without norms.
  auto model = testing::random_postings(rng, 300);
  for (ModelPosting& p : model) p.norm = 1;
  const auto good = testing::encode_split(model);
  const ListHeader h = parse_list_header(good).value();
  ASSERT_EQ(h.block_count, 3u);
  const ListContext kDocs{kNoMoreDocs, FieldLists::WithPositions, std::nullopt, false};
  const auto entry = [&](uint32_t k) { return h.entries_offset + k * kSplitBlockEntrySize; };
  // Block 1's first entry: its gap, then its frequency.
  size_t block1_tf = h.data_start + load_le32(good.data() + entry(0) + 4);
  while (good[block1_tf] >= 0x80) ++block1_tf;
  ++block1_tf;
  const size_t block1_positions = h.positions_offset + load_le32(good.data() + entry(0) + 8);
  // The first byte in block 1's positions that ends a value.
  size_t value_end = block1_positions;
  while (good[value_end] >= 0x80) ++value_end;
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
  };
  const Case cases[] = {
      {"a value running on into the next",
       [&](std::vector<uint8_t>& b) { b[value_end] |= 0x80; }},
      {"a frequency one above its positions, the table's count agreeing",
       [&](std::vector<uint8_t>& b) {
         ASSERT_LT(b[block1_tf], 0x7f);
         ++b[block1_tf];
         for (uint32_t k = 1; k < 3; ++k) {
           store_le32(b.data() + entry(k) + 12, load_le32(b.data() + entry(k) + 12) + 1);
         }
       }},
      {"the table's count of block 1's positions one over",
       [&](std::vector<uint8_t>& b) {
         store_le32(b.data() + entry(1) + 12, load_le32(b.data() + entry(1) + 12) + 1);
       }},
      // Zeros read as a document's repeated position, which a sound list
      // may hold: only a value of two bytes or more shows the damage.
      {"every position byte of block 1 zero",
       [&](std::vector<uint8_t>& b) {
         const size_t end = h.positions_offset + load_le32(b.data() + entry(1) + 8);
         ASSERT_TRUE(std::any_of(b.begin() + static_cast<ptrdiff_t>(block1_positions),
                                 b.begin() + static_cast<ptrdiff_t>(end),
                                 [](uint8_t v) { return v >= 0x80; }));
         std::fill(b.begin() + static_cast<ptrdiff_t>(block1_positions),
                   b.begin() + static_cast<ptrdiff_t>(end), uint8_t{0});
       }},
      {"an entry's frequency 0",
       [&](std::vector<uint8_t>& b) {
         ASSERT_EQ(b[block1_tf] & 0x80, 0);
         b[block1_tf] = 0;
       }},
  };
  ASSERT_TRUE(verify_list_whole(good, kDocs));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bad = good;
    c.damage(bad);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(verify_list(bad, kDocs)) << "documents alone";
    const Result<void> whole = verify_list_whole(bad, kDocs);
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().kind(), ErrorKind::IndexCorrupted);
  }
}

// Each field's kind writes one kind of list, and a term names a document:
// a list of another format, or without documents, is refused by both
// verifiers.
TEST(SplitPositionsDamage, ListsOfAnotherFormatOrWithoutDocumentsAreRefused) {
  std::mt19937_64 rng(23);
  const auto model = testing::random_postings(rng, 40);
  constexpr uint32_t kDocs = kNoMoreDocs;
  using F = testing::ListFormat;
  struct Case {
    F format;
    FieldLists lists;
    bool sound;
  };
  const Case cases[] = {
      {F::Split, FieldLists::WithPositions, true},  {F::Positions, FieldLists::WithPositions, true},
      {F::BlockMax, FieldLists::BlockMax, true},    {F::Split, FieldLists::BlockMax, false},
      {F::Positions, FieldLists::BlockMax, false},  {F::BlockMax, FieldLists::WithPositions, false},
      {F::Plain, FieldLists::BlockMax, false},      {F::Plain, FieldLists::WithPositions, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.format));
    SCOPED_TRACE(static_cast<int>(c.lists));
    std::vector<uint8_t> list = testing::encode(c.format, model);
    const ListContext context{kDocs, c.lists, std::nullopt, false};
    EXPECT_EQ(verify_list(list, context).has_value(), c.sound);
    EXPECT_EQ(verify_list_whole(list, context).has_value(), c.sound);
    if (!c.sound) continue;
    store_le32(list.data(), 0);
    EXPECT_FALSE(verify_list(list, context));
    EXPECT_FALSE(verify_list_whole(list, context));
    EXPECT_FALSE(verify_list(std::span(list).first(4), context));
  }
}

TEST(SplitPositionsDamage, BlockEndsThatFallOrMissTheDataAreRefused) {
  std::mt19937_64 rng(13);
  const auto good = testing::encode_split(testing::random_postings(rng, 300));
  const ListHeader h = parse_list_header(good).value();
  const size_t end0 = h.entries_offset + 4;
  const size_t end2 = h.entries_offset + 2 * kSplitBlockEntrySize + 4;
  struct Case {
    const char* name;
    size_t at;
    uint32_t value;
  };
  const Case cases[] = {
      {"first_end_past_the_data", end0, static_cast<uint32_t>(h.data_length + 1)},
      {"last_end_short_of_the_data", end2, static_cast<uint32_t>(h.data_length - 1)},
      {"ends_fall", end2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bad = good;
    store_le32(bad.data() + c.at, c.value);
    const BlockTable table = BlockTable::parse(bad).value().value();
    const auto offsets = table.data_offsets();
    ASSERT_FALSE(offsets);
    EXPECT_EQ(offsets.error().kind(), ErrorKind::IndexCorrupted);
  }
}

// Stream lengths that are huge, or reach one byte past the list, are refused
// by the header before anything is read or allocated.
TEST(SplitPositionsDamage, StreamLengthsBeyondTheBytesAreRefused) {
  std::mt19937_64 rng(3);
  const auto large = testing::encode_split(testing::random_postings(rng, 300));
  const ListHeader h = parse_list_header(large).value();
  std::vector<uint8_t> huge_data = large;
  store_le32(huge_data.data() + 17, 0xffffffffu);
  std::vector<uint8_t> positions_past = large;
  store_le32(positions_past.data() + 21, static_cast<uint32_t>(h.positions_length + 1));
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> cases = {
      {"small_data_length_huge", from_hex("01000000 04 ffffffff0f 01 00 01 00")},
      {"small_positions_one_past", from_hex("01000000 04 02 02 00 01 00")},
      {"small_lengths_overlong", from_hex("01000000 04 8080808080 01 00 01 00")},
      {"table_data_length_huge", huge_data},
      {"table_positions_one_past", positions_past},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    const auto header = parse_list_header(bytes);
    ASSERT_FALSE(header);
    EXPECT_EQ(header.error().kind(), ErrorKind::IndexCorrupted);
    EXPECT_FALSE(PositionPostingListReader::open(bytes));
    EXPECT_FALSE(data_start(PostingsFormat::SplitPositions, bytes));
    const ReadOutcome read = read_with_positions(bytes, 1);
    EXPECT_EQ(read.entries, 0u);
    EXPECT_TRUE(read.damaged);
  }
}

}  // namespace
}  // namespace kest::inverted::postings

namespace kest::inverted::postings {
namespace {

using kest::testing::from_hex;
using testing::ModelPosting;

// Postings of documents 0, 2, 4, ... with lengths and frequencies drawn as
// real text gives them (norms as the writer encodes lengths), and the
// field's norms, one per document.
struct BoundedModel {
  std::vector<ModelPosting> postings;
  std::vector<uint8_t> norms;
};

BoundedModel bounded_model(std::mt19937_64& rng, size_t n) {
  BoundedModel m;
  m.norms.assign(2 * n, 0);
  for (size_t i = 0; i < n; ++i) {
    ModelPosting p;
    p.doc = static_cast<DocId>(2 * i);
    const uint32_t tf = 1 + std::uniform_int_distribution<uint32_t>(0, 6)(rng);
    for (uint32_t k = 0; k < tf; ++k) p.positions.push_back(3 * k);
    const uint32_t length = tf + std::uniform_int_distribution<uint32_t>(0, 400)(rng);
    p.norm = norms::encode_norm(length);
    m.norms[p.doc] = p.norm;
    m.postings.push_back(std::move(p));
  }
  return m;
}

// The bounds a writer stores pass under the norms it was given, in both
// layouts with a table; bounds below an entry, or norms shorter than those
// the bounds were made from, are refused by both verifiers whatever made
// them, as the scorers would skip the entry unseen.
TEST(StoredBounds, ImpactsAreCheckedAgainstTheEntriesAndTheirNorms) {
  std::mt19937_64 rng(5);
  const BoundedModel m = bounded_model(rng, 300);
  const ListContext context{static_cast<uint32_t>(m.norms.size()), FieldLists::WithPositions,
                            m.norms, false};
  // The entry of block 0 with the largest frequency, the shortest first.
  size_t top = 0;
  for (size_t i = 1; i < kBlockSize; ++i) {
    const ModelPosting& p = m.postings[i];
    if (p.tf() > m.postings[top].tf() ||
        (p.tf() == m.postings[top].tf() && p.norm < m.postings[top].norm)) {
      top = i;
    }
  }
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>& list, std::vector<uint8_t>& norms)> damage;
  };
  const Case cases[] = {
      {"the top entry's norm made no value (length 0)",
       [&](auto&, auto& norms) { norms[m.postings[top].doc] = 0; }},
      {"the top entry's norm one length shorter",
       [&](auto&, auto& norms) { norms[m.postings[top].doc] = m.postings[top].norm - 1; }},
      {"block 0's impacts at the longest lengths, still rising",
       [&](auto& list, auto&) {
         const ListHeader h = parse_list_header(list).value();
         uint8_t* p = list.data() + h.impacts_offset;
         const uint8_t pairs = *p++;
         for (uint8_t i = 0; i < pairs; ++i) {
           while (*p >= 0x80) ++p;
           p[1] = static_cast<uint8_t>(255 - (pairs - 1 - i));
           p += 2;
         }
       }},
      {"block 0's impacts out of norm order",
       [&](auto& list, auto&) {
         const ListHeader h = parse_list_header(list).value();
         uint8_t* p = list.data() + h.impacts_offset;
         ASSERT_GT(*p++, 1u);
         while (*p >= 0x80) ++p;
         p[1] = 255;
       }},
      {"the list's largest frequency one below its entries'",
       [&](auto& list, auto&) { store_le32(list.data() + 9, load_le32(list.data() + 9) - 1); }},
  };
  for (const PostingsFormat format : {PostingsFormat::SplitPositions, PostingsFormat::Positions}) {
    SCOPED_TRACE(static_cast<int>(format));
    const std::vector<uint8_t> good = testing::encode_positions(m.postings, format);
    ASSERT_TRUE(verify_list(good, context));
    ASSERT_TRUE(verify_list_whole(good, context));
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<uint8_t> list = good;
      std::vector<uint8_t> norms = m.norms;
      c.damage(list, norms);
      ListContext damaged = context;
      damaged.norms = norms;
      for (const bool whole : {false, true}) {
        const Result<void> r = whole ? verify_list_whole(list, damaged) : verify_list(list, damaged);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::IndexCorrupted);
      }
    }
  }
}

// A block-max entry's largest frequency bounds its block's at norm byte 1;
// one below is refused, the capped value passes whatever lies above it,
// and with norms a document of no value (shorter than byte 1) is refused.
TEST(StoredBounds, BlockMaximaAreCheckedAgainstTheEntries) {
  std::vector<ModelPosting> model;
  for (DocId d = 0; d < 200; ++d) {
    ModelPosting p;
    p.doc = d;
    p.positions.assign(d == 77 ? 70000 : 1 + d % 3, 0);
    model.push_back(std::move(p));
  }
  const std::vector<uint8_t> good = testing::encode_block_max(model);
  const ListContext context{200, FieldLists::BlockMax, std::nullopt, false};
  ASSERT_TRUE(verify_list(good, context));
  // Block 0 holds the capped frequency, block 1 a largest of 3.
  EXPECT_EQ(load_le16(good.data() + kBlockMaxEntriesOffset + 4), kMaxStoredBlockTf);
  ASSERT_EQ(load_le16(good.data() + kBlockMaxEntriesOffset + kBlockEntrySize + 4), 3u);
  std::vector<uint8_t> low = good;
  store_le16(low.data() + kBlockMaxEntriesOffset + kBlockEntrySize + 4, 2);
  EXPECT_FALSE(verify_list(low, context));

  std::vector<uint8_t> norms(200, 1);
  ListContext with_norms = context;
  with_norms.norms = norms;
  EXPECT_TRUE(verify_list(good, with_norms));
  norms[150] = 0;
  EXPECT_FALSE(verify_list(good, with_norms));
}

// Where each pair of a list's impacts lies in its bytes, block by block: the
// first byte of its frequency step and its norm byte.
struct PairAt {
  size_t step = 0;
  size_t norm = 0;
};
std::vector<std::vector<PairAt>> impacts_at(const std::vector<uint8_t>& list) {
  const ListHeader h = parse_list_header(list).value();
  std::vector<std::vector<PairAt>> out;
  size_t at = h.impacts_offset;
  for (uint32_t k = 0; k < h.block_count; ++k) {
    std::vector<PairAt>& pairs = out.emplace_back();
    const uint8_t count = list[at++];
    for (uint8_t j = 0; j < count; ++j) {
      PairAt pair;
      pair.step = at;
      while (list[at] >= 0x80) ++at;
      pair.norm = ++at;
      ++at;
      pairs.push_back(pair);
    }
  }
  return out;
}

// The rule entry by entry, as the scorers need it: an entry is bounded when
// a pair of its block has a frequency at least its own and a norm byte at
// most its own (byte order is length order but for bytes 25 to 32, which no
// encoding gives and no pair bounds); its norm byte is the field's for its
// document, 0 past the norms, 1 when the field keeps none.
bool every_entry_bounded(const std::vector<uint8_t>& list, const std::vector<ModelPosting>& model,
                         const std::optional<std::vector<uint8_t>>& norms) {
  std::optional<BlockTable> table = BlockTable::parse(list).value();
  ImpactsReader impacts = table->impacts_reader();
  std::vector<Impact> pairs;
  for (size_t i = 0; i < model.size(); ++i) {
    if (i % kBlockSize == 0) {
      EXPECT_TRUE(impacts.next_block(pairs));
    }
    const DocId doc = model[i].doc;
    const uint8_t norm = !norms ? 1 : doc < norms->size() ? (*norms)[doc] : 0;
    const bool odd = norm > norms::kExactNormLimit && norm <= norms::kExactNormLimit + 8;
    const bool bounded = std::any_of(pairs.begin(), pairs.end(), [&](const Impact& pair) {
      return !odd && pair.norm <= norm && pair.tf >= model[i].tf();
    });
    if (!bounded) return false;
  }
  return true;
}

// The bounds check, by whichever kernel, against the rule entry by entry:
// lists written from drawn frequencies and norm bytes (bytes 25 to 32 and
// 255 among them), then their impacts or the field's norms moved by a step
// or at random (pairs still rising), documents up to the norms' end and
// past it, are refused exactly when an entry lies above its block's pairs.
TEST(StoredBounds, RefusedExactlyWhenAnEntryLiesAboveItsBlocksPairs) {
  std::mt19937_64 rng(41);
  const auto draw = [&rng](uint32_t lo, uint32_t hi) {
    return std::uniform_int_distribution<uint32_t>(lo, hi)(rng);
  };
  // Mostly the bytes of real lengths; in some lists, now and then any byte
  // or one of the bytes 25 to 32.
  bool wild = false;
  const auto draw_norm = [&]() -> uint8_t {
    const uint32_t kind = draw(0, 99);
    if (wild && kind == 0) return static_cast<uint8_t>(draw(0, 255));
    if (wild && kind == 1) return static_cast<uint8_t>(draw(25, 32));
    const uint32_t byte = draw(1, 52);  // as encoding gives them: none of 25 to 32
    return static_cast<uint8_t>(byte > norms::kExactNormLimit ? byte + 8 : byte);
  };
  uint32_t refused = 0;
  uint32_t trials = 0;
  for (uint32_t trial = 0; trial < 400; ++trial) {
    wild = draw(0, 3) == 0;
    // How the norms end: kept by none (every entry reads byte 1, as the
    // writer then stores), short of the last documents (which read byte 0),
    // within a gather's 4 bytes of the last one, or well past it.
    const uint32_t ending = draw(0, 5);
    std::vector<ModelPosting> model(draw(kBlockSize + 1, 5 * kBlockSize));
    DocId doc = draw(0, 3);
    std::vector<uint8_t> written;
    for (ModelPosting& p : model) {
      p.doc = doc;
      doc += draw(1, 3);
      const uint32_t tf = draw(0, 19) == 0 ? draw(1, 300) : draw(1, 4);
      p.positions.assign(tf, 0);
      p.norm = ending == 0 ? 1 : draw_norm();
      written.resize(p.doc + 1, 0);
      written[p.doc] = p.norm;
    }
    const DocId last = model.back().doc;
    std::optional<std::vector<uint8_t>> norms = written;
    switch (ending) {
      case 0: norms.reset(); break;
      case 1: norms->resize(last + 1 - draw(1, 40)); break;
      case 2: norms->resize(last + 1 + draw(0, 3)); break;
      default: norms->resize(last + 1 + draw(4, 50), 7); break;
    }
    for (const PostingsFormat format :
         {PostingsFormat::SplitPositions, PostingsFormat::Positions}) {
      std::vector<uint8_t> list = testing::encode_positions(model, format);
      const std::vector<std::vector<PairAt>> at = impacts_at(list);
      std::optional<std::vector<uint8_t>> seen = norms;
      for (uint32_t change = draw(0, 2) == 0 ? draw(1, 3) : 0; change > 0; --change) {
        const std::vector<PairAt>& pairs = at[draw(0, static_cast<uint32_t>(at.size()) - 1)];
        const PairAt& pair = pairs[draw(0, static_cast<uint32_t>(pairs.size()) - 1)];
        const uint32_t below = &pair == &pairs.front() ? 0 : list[(&pair - 1)->norm] + 1u;
        const uint32_t above = &pair == &pairs.back() ? 255 : list[(&pair + 1)->norm] - 1u;
        const uint32_t kind = draw(0, 3);
        if (kind == 0 && list[pair.step] < 0x80) {
          // A frequency step one lower or higher, in the same byte.
          list[pair.step] = static_cast<uint8_t>(
              std::clamp<int>(list[pair.step] + (draw(0, 1) == 0 ? -1 : 1), 0, 0x7f));
        } else if (kind == 1 && below <= above) {
          // A norm byte anywhere between its neighbours'.
          list[pair.norm] = static_cast<uint8_t>(draw(below, above));
        } else if (seen && !seen->empty()) {
          // An entry's norm one lower, or anything.
          uint8_t& norm = (*seen)[model[draw(0, static_cast<uint32_t>(model.size()) - 1)].doc %
                                  seen->size()];
          norm = kind == 2 ? static_cast<uint8_t>(norm - 1) : draw_norm();
        }
      }
      const bool bounded = every_entry_bounded(list, model, seen);
      ListContext context{last + 1, FieldLists::WithPositions, std::nullopt, false};
      if (seen) context.norms = *seen;
      ++trials;
      refused += bounded ? 0 : 1;
      for (const bool avx2 : {false, true}) {
        if (!test_use_avx2_block_kernels(avx2)) continue;
        SCOPED_TRACE(::testing::Message() << "trial " << trial << " format "
                                          << static_cast<int>(format) << " avx2 " << avx2);
        const Result<void> r = verify_list(list, context);
        ASSERT_EQ(r.has_value(), bounded) << (r ? "" : r.error().message());
        if (!r) {
          EXPECT_NE(r.error().message().find("stored score bound"), std::string::npos)
              << r.error().message();
        }
        EXPECT_EQ(verify_list_whole(list, context).has_value(), bounded);
      }
    }
  }
  test_use_avx2_block_kernels(true);
  // Both answers are common enough for the comparison to mean something.
  EXPECT_GT(refused, trials / 5);
  EXPECT_LT(refused, trials - trials / 5);
}

// Inline positions without a table say nowhere where the list ends: when the
// caller knows it, entries that stop short of it (a list of the layout with
// the positions apart read as this one) are refused.
TEST(StoredBounds, InlineListsWithoutATableEndWithTheirBytes) {
  const std::vector<ModelPosting> model = {{5, {3}, 1}};
  const std::vector<uint8_t> inline_list = testing::encode_positions(model);
  std::vector<uint8_t> retagged = testing::encode_split(model);
  ASSERT_EQ(retagged, from_hex("01000000 04 02 01 05 01 03"));
  retagged[4] = kPositionsTag;
  ListContext context{10, FieldLists::WithPositions, std::nullopt, false};
  EXPECT_TRUE(verify_list(retagged, context)) << "without the end, entries fit";
  context.ends_with_list = true;
  EXPECT_TRUE(verify_list(inline_list, context));
  EXPECT_FALSE(verify_list(retagged, context));
  EXPECT_FALSE(verify_list_whole(retagged, context));
}

// A one-document list apart whose positions take two bytes more than their
// count reads to its last byte as an inline list: its stream lengths as the
// document and the frequency, the rest as that many positions. Only the
// tag of another text list of the segment tells; genuine lists of either
// form pass when it agrees.
TEST(SegmentForms, AListReTaggedAsTheOtherFormIsRefusedByTheSegmentsTag) {
  const std::vector<ModelPosting> model = {{7, {130, 258}, 1}};
  std::vector<uint8_t> retagged = testing::encode_split(model);
  ASSERT_EQ(retagged, from_hex("01000000 04 02 04 07 02 8201 8001"));
  retagged[4] = kPositionsTag;
  ListContext context{10, FieldLists::WithPositions, std::nullopt, true};
  EXPECT_TRUE(verify_list_whole(retagged, context)) << "read as document 2 to its end";

  context.text_tag = kSplitPositionsTag;
  const Result<void> refused = verify_list(retagged, context);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "postings list: a text list tagged inline-positions in a segment whose other text "
            "lists are tagged positions-apart");
  EXPECT_FALSE(verify_list_whole(retagged, context));
  EXPECT_TRUE(verify_list_whole(testing::encode_split(model), context));
  context.text_tag = kPositionsTag;
  EXPECT_TRUE(verify_list_whole(testing::encode_positions(model), context));
  EXPECT_FALSE(verify_list_whole(testing::encode_split(model), context));
  // Lists of fields of other kinds are not held to it.
  context.lists = FieldLists::BlockMax;
  EXPECT_TRUE(verify_list(testing::encode_block_max(model), context));
}

// Where a list ends, as its own bytes say, whatever follows it: every format,
// with and without a table; inline lists without one decoded, or ending with
// their bytes when the caller says so.
TEST(SegmentForms, ListsEndWhereTheirBytesSay) {
  std::mt19937_64 rng(29);
  using F = testing::ListFormat;
  for (const size_t n : {size_t{1}, size_t{128}, size_t{129}, size_t{300}}) {
    const auto model = testing::random_postings(rng, n);
    for (const F format : {F::Positions, F::Split, F::BlockMax}) {
      SCOPED_TRACE(std::string(testing::format_name(format)) + " of " + std::to_string(n));
      std::vector<uint8_t> list = testing::encode(format, model);
      const uint64_t size = list.size();
      EXPECT_EQ(list_extent(list, true).value(), size);
      list.insert(list.end(), {1, 0, 0, 0, kSplitPositionsTag, 0, 0});
      EXPECT_EQ(list_extent(list, false).value(), size);
      if (format == F::Positions && n <= kBlockSize) {
        EXPECT_EQ(list_extent(list, true).value(), list.size()) << "the caller's end";
        EXPECT_FALSE(list_extent(std::span(list).first(size - 1), false));
      }
    }
  }
  EXPECT_FALSE(list_extent(std::vector<uint8_t>{1, 0, 0, 0}, false));
  EXPECT_FALSE(list_extent(testing::encode_plain({{3, {1}, 1}}, 7), false));
}

}  // namespace
}  // namespace kest::inverted::postings
