#include "inverted/postings_cursor.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "inverted/postings_format.h"
#include "postings_model.h"
#include "support/test_support.h"

namespace kest::inverted::postings {
namespace {

using kest::testing::from_hex;
using testing::ModelPosting;

struct Entry {
  DocId doc = 0;
  uint32_t tf = 0;
  bool operator==(const Entry&) const = default;
};

std::vector<Entry> read_all(std::span<const uint8_t> list) {
  PostingCursor c = PostingCursor::open(list);
  std::vector<Entry> out;
  DocId d = 0;
  uint32_t tf = 0;
  while (c.read(d, tf)) out.push_back({d, tf});
  return out;
}

// The entries as the bulk readers take them: the first read, the rest in
// one visit_below run. Also answers whether the cursor reports damage.
std::vector<Entry> visit_all(std::span<const uint8_t> list, bool& corrupted) {
  PostingCursor c = PostingCursor::open(list);
  std::vector<Entry> out;
  DocId d = 0;
  uint32_t tf = 0;
  if (c.read(d, tf)) {
    const auto push = [&](DocId doc, uint32_t f) { out.push_back({doc, f}); };
    const bool more = c.inline_positions() ? c.visit_below<true>(kNoMoreDocs, d, tf, push)
                                           : c.visit_below<false>(kNoMoreDocs, d, tf, push);
    EXPECT_FALSE(more);
  }
  corrupted = c.corrupted();
  return out;
}

// The entries as a conjunction's follower takes them: runs of up to max
// entries through read_many. Also answers whether the cursor reports damage.
std::vector<Entry> read_runs(std::span<const uint8_t> list, uint32_t max, bool& corrupted) {
  PostingCursor c = PostingCursor::open(list);
  std::vector<Entry> out;
  std::vector<DocId> docs(max);
  std::vector<uint32_t> tfs(max);
  for (uint32_t n; (n = c.read_many(docs.data(), tfs.data(), max)) != 0;) {
    EXPECT_LE(n, max);
    for (uint32_t i = 0; i < n; ++i) out.push_back({docs[i], tfs[i]});
  }
  EXPECT_EQ(c.remaining(), 0u);
  corrupted = c.corrupted();
  return out;
}

std::vector<Entry> entries_of(const std::vector<ModelPosting>& postings) {
  std::vector<Entry> out;
  for (const ModelPosting& p : postings) out.push_back({p.doc, p.tf()});
  return out;
}

using Kind = testing::ListFormat;
using testing::encode;

const char* name(Kind kind) { return testing::format_name(kind); }

constexpr Kind kKinds[] = {Kind::BlockMax, Kind::Positions, Kind::Split, Kind::Plain};

std::vector<uint32_t> positions_of(const PostingCursor& c, uint32_t tf) {
  std::vector<uint32_t> out;
  EXPECT_TRUE(c.positions(tf).read_into(out));
  return out;
}

TEST(PostingCursor, ReadsEveryLayoutFromItsDataStart) {
  const std::vector<Entry> expected = {{0, 1}, {5, 2}, {300, 1}, {301, 7}, {100000, 3}};
  std::vector<ModelPosting> model;
  for (const Entry& e : expected) model.push_back({e.doc, std::vector<uint32_t>(e.tf, 4), 1});
  for (Kind kind : kKinds) {
    SCOPED_TRACE(name(kind));
    EXPECT_EQ(read_all(encode(kind, model)), expected);
  }
}

// Sizes around the 128-posting block, where positions lists gain a block
// table and impacts before their data.
TEST(PostingCursor, ReadsEveryLayoutAcrossBlocks) {
  std::mt19937_64 rng(5);
  for (size_t n : {1u, 127u, 128u, 129u, 300u, 1000u}) {
    const auto model = testing::random_postings(rng, n);
    for (Kind kind : kKinds) {
      SCOPED_TRACE(std::string(name(kind)) + " n=" + std::to_string(n));
      EXPECT_EQ(read_all(encode(kind, model)), entries_of(model));
    }
  }
}

// Scorers have no error channel: a header the format refuses leaves nothing
// to read, and corrupted() tells it from an empty list.
TEST(PostingCursor, DamagedHeadersReadAsEmpty) {
  struct Case {
    const char* name;
    const char* hex;
  };
  const Case cases[] = {
      {"block_count_cut", "05000000 02 01"},
      {"positions_table_header_cut", "ff000000 03 01000000"},
      {"block_count_disagrees", "01000000 02 0200 0000000000000000 0000000000000000 00 01"},
      {"block_table_cut", "01000000 02 0100 01000000"},
      {"split_lengths_cut", "01000000 04 02"},
      {"split_streams_beyond_the_bytes", "01000000 04 02 02 00 01 00"},
      {"split_table_header_cut", "ff000000 04 02000000 01000000 00000000 00000000"},
      {"split_block_count_disagrees",
       "81000000 04 01000000 01000000 00000000 00000000 00000000 000000000000000000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = from_hex(c.hex);
    EXPECT_TRUE(read_all(bytes).empty());
    EXPECT_TRUE(PostingCursor::open(bytes).corrupted());
  }
}

TEST(PostingCursor, ListsShorterThanAHeaderAreEmpty) {
  for (const char* hex : {"", "01", "01000000"}) {
    SCOPED_TRACE(hex);
    const auto bytes = from_hex(hex);
    EXPECT_TRUE(read_all(bytes).empty());
    EXPECT_FALSE(PostingCursor::open(bytes).corrupted());
  }
}

TEST(PostingCursor, DamagedEntriesEndTheList) {
  struct Case {
    const char* name;
    const char* hex;
    std::vector<Entry> expected;
  };
  const Case cases[] = {
      // Three entries declared, two present.
      {"truncated", "03000000 00 01 01 02 01", {{1, 1}, {3, 1}}},
      // A varint cut inside its bytes.
      {"cut_varint", "02000000 00 01 01 85", {{1, 1}}},
      // A fifth varint byte that does not end the varint.
      {"overlong_varint", "02000000 00 01 01 80 80 80 80 80 01 01", {{1, 1}}},
      // A gap of 0 after the first entry repeats a document.
      {"repeated_doc", "03000000 00 04 01 00 01 02 01", {{4, 1}}},
      // The same with a frequency of two bytes, off the one-byte pair.
      {"repeated_doc_long_tf", "03000000 00 04 01 00 80 01 02 01", {{4, 1}}},
      // A gap of 0 whose frequency byte is 0 too.
      {"repeated_doc_zero_tf", "03000000 00 04 01 00 00 02 01", {{4, 1}}},
      // A document number reaching 0xFFFFFFFF.
      {"no_more_docs", "02000000 00 01 01 fe ff ff ff 0f 01", {{1, 1}}},
      // Positions announced by tf but missing.
      {"missing_positions", "02000000 03 01 01 00 02 03 00", {{1, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = from_hex(c.hex);
    EXPECT_EQ(read_all(bytes), c.expected);
    PostingCursor cursor = PostingCursor::open(bytes);
    DocId d = 0;
    uint32_t tf = 0;
    while (cursor.read(d, tf)) {
    }
    EXPECT_TRUE(cursor.corrupted());
    EXPECT_FALSE(cursor.read(d, tf));  // stays exhausted
    bool visit_corrupted = false;
    EXPECT_EQ(visit_all(bytes, visit_corrupted), c.expected);
    EXPECT_TRUE(visit_corrupted);
    for (uint32_t max : {1u, 8u, 32u}) {
      bool runs_corrupted = false;
      EXPECT_EQ(read_runs(bytes, max, runs_corrupted), c.expected) << max;
      EXPECT_TRUE(runs_corrupted) << max;
    }
    // Skipping ahead meets the same damage: the last sound entry is found,
    // nothing past it.
    PostingCursor skipping = PostingCursor::open(bytes);
    ASSERT_TRUE(skipping.read_until(c.expected.back().doc, d, tf));
    EXPECT_EQ((Entry{d, tf}), c.expected.back());
    EXPECT_FALSE(skipping.read_until(d + 1, d, tf));
    EXPECT_TRUE(skipping.corrupted());
  }
}

// Runs of entries read as read() reads them one at a time, on every layout,
// with gaps that mostly take one byte (decoded eight entries at a time) or
// any size, and run lengths that do and do not divide the blocks; read()
// after a run goes on from it, with the positions of its entry.
TEST(PostingCursor, ReadsRunsAsEntryByEntry) {
  for (uint64_t seed : kest::testing::test_seeds(3)) {
    std::mt19937_64 rng(seed);
    for (uint32_t max_gap : {60u, 1u << 20}) {
      for (size_t n : {1u, 7u, 8u, 9u, 128u, 129u, 1000u}) {
        const auto model = testing::random_postings(rng, n, max_gap);
        for (Kind kind : kKinds) {
          const auto bytes = encode(kind, model);
          for (uint32_t max : {1u, 8u, 13u, 32u}) {
            SCOPED_TRACE(::testing::Message() << seed << " " << name(kind) << " gap " << max_gap
                                              << " n " << n << " runs of " << max);
            bool corrupted = true;
            EXPECT_EQ(read_runs(bytes, max, corrupted), entries_of(model));
            EXPECT_FALSE(corrupted);
            PostingCursor c = PostingCursor::open(bytes);
            std::vector<DocId> docs(max);
            std::vector<uint32_t> tfs(max);
            size_t i = 0;
            while (i < n) {
              const uint32_t got = c.read_many(docs.data(), tfs.data(), max);
              ASSERT_EQ(got, std::min<size_t>(max, n - i));
              i += got;
              if (i == n) break;
              DocId d = 0;
              uint32_t tf = 0;
              ASSERT_TRUE(c.read(d, tf));
              ASSERT_EQ((Entry{d, tf}), entries_of({model[i]})[0]) << "entry " << i;
              if (c.has_positions()) {
                ASSERT_EQ(positions_of(c, tf), model[i].positions) << "entry " << i;
              }
              ++i;
            }
            EXPECT_EQ(c.read_many(docs.data(), tfs.data(), max), 0u);
          }
        }
      }
    }
  }
}

// Damage inside a run of one-byte entries ends the run at the last sound
// entry, as one entry at a time: a repeated document in the first or the
// second group of eight, documents reaching kNoMoreDocs, and bytes that end
// before the declared count.
TEST(PostingCursor, RunsOfOneByteEntriesEndAtTheirDamage) {
  const auto gaps_with = [](size_t count, size_t zero_at) {
    std::vector<uint32_t> gaps(count, 1);
    gaps[zero_at] = 0;
    return gaps;
  };
  struct Case {
    const char* name;
    DocId first;                 // the first entry's document
    std::vector<uint32_t> gaps;  // the following entries' gaps, each with tf 2
    uint32_t declared;           // the count in the header
    size_t sound;                // the entries before the damage
  };
  const Case cases[] = {
      {"repeated_doc", 1, gaps_with(14, 4), 15, 5},
      {"repeated_doc_second_group", 1, gaps_with(19, 10), 20, 11},
      {"reaches_no_more_docs", 0xfffffff0u, std::vector<uint32_t>(19, 1), 20, 15},
      {"cut_short", 1, std::vector<uint32_t>(11, 3), 20, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> list(5);
    store_le32(list.data(), c.declared);
    list[4] = 0;  // plain: the entries follow the header
    put_varint32(list, c.first);
    list.push_back(2);
    std::vector<Entry> expected = {{c.first, 2}};
    for (uint32_t g : c.gaps) {
      put_varint32(list, g);
      list.push_back(2);
      expected.push_back({expected.back().doc + g, 2});
    }
    expected.resize(c.sound);
    EXPECT_EQ(read_all(list), expected);
    for (uint32_t max : {8u, 16u, 32u}) {
      bool corrupted = false;
      EXPECT_EQ(read_runs(list, max, corrupted), expected) << max;
      EXPECT_TRUE(corrupted) << max;
    }
  }
}

TEST(PostingCursor, ReadsArbitraryBytesWithinBoundsAndInRisingOrder) {
  for (uint64_t seed : kest::testing::test_seeds()) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    for (int round = 0; round < 200; ++round) {
      // An exact-size buffer, so that a sanitizer sees any overread.
      std::vector<uint8_t> bytes(rng() % 64);
      for (auto& b : bytes) b = static_cast<uint8_t>(rng());
      if (bytes.size() >= 5) bytes[4] = static_cast<uint8_t>(rng() % 5);
      PostingCursor c = PostingCursor::open(bytes);
      DocId d = 0;
      DocId previous = 0;
      uint32_t tf = 0;
      std::vector<uint32_t> positions;
      std::vector<Entry> entries;
      for (size_t i = 0; c.read(d, tf); ++i) {
        ASSERT_TRUE(i == 0 || d > previous);
        previous = d;
        entries.push_back({d, tf});
        if (c.has_positions() && c.positions(tf).read_into(positions)) {
          ASSERT_EQ(positions.size(), tf);
        }
      }
      bool visit_corrupted = false;
      ASSERT_EQ(visit_all(bytes, visit_corrupted), entries);
      EXPECT_EQ(visit_corrupted, c.corrupted());
      bool runs_corrupted = false;
      ASSERT_EQ(read_runs(bytes, 1 + static_cast<uint32_t>(rng() % 20), runs_corrupted), entries);
      EXPECT_EQ(runs_corrupted, c.corrupted());
      // Skipping to targets finds the entries reading one by one found.
      PostingCursor skipping = PostingCursor::open(bytes);
      DocId target = 0;
      size_t next = 0;
      while (skipping.read_until(target, d, tf)) {
        while (next < entries.size() && entries[next].doc < target) ++next;
        ASSERT_LT(next, entries.size());
        ASSERT_EQ((Entry{d, tf}), entries[next]);
        target = d + 1 + static_cast<DocId>(rng() % 3);
      }
      while (next < entries.size() && entries[next].doc < target) ++next;
      EXPECT_EQ(next, entries.size());
    }
  }
}

// The positions of an entry come from its own bytes only, in any order of
// asking: every entry, some entries, or none, and with other lists after the
// list's bytes.
TEST(PostingCursorPositions, ReadBackTheWritersPositions) {
  for (uint64_t seed : kest::testing::test_seeds(3)) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    for (auto [n, kind] : {std::pair{1u, Kind::Positions}, {2u, Kind::Positions},
                           {128u, Kind::Positions}, {129u, Kind::Positions},
                           {1000u, Kind::Positions}, {1u, Kind::Split}, {2u, Kind::Split},
                           {128u, Kind::Split}, {129u, Kind::Split}, {1000u, Kind::Split}}) {
      SCOPED_TRACE(n);
      SCOPED_TRACE(name(kind));
      const auto model = testing::random_postings(rng, n);
      auto bytes = encode(kind, model);
      const size_t exact = bytes.size();
      for (int trailing = 0; trailing < 2; ++trailing) {
        if (trailing == 1) {
          for (int i = 0; i < 20; ++i) bytes.push_back(static_cast<uint8_t>(rng()));
        }
        const std::span<const uint8_t> list(bytes.data(), trailing == 0 ? exact : bytes.size());
        for (uint32_t every : {1u, 3u}) {
          PostingCursor c = PostingCursor::open(list);
          ASSERT_TRUE(c.has_positions());
          DocId d = 0;
          uint32_t tf = 0;
          for (size_t i = 0; i < n; ++i) {
            ASSERT_TRUE(c.read(d, tf));
            if (i % every != 0) continue;
            ASSERT_EQ(positions_of(c, tf), model[i].positions) << "entry " << i;
            // Asked twice, the same positions.
            ASSERT_EQ(positions_of(c, tf), model[i].positions) << "entry " << i;
          }
          EXPECT_FALSE(c.read(d, tf));
          EXPECT_FALSE(c.corrupted());
        }
      }
    }
  }
}

TEST(PostingCursorPositions, NoneWithoutPositions) {
  const std::vector<ModelPosting> model = {{3, {2, 9}, 1}, {10, {0}, 1}};
  for (Kind kind : {Kind::BlockMax, Kind::Plain}) {
    SCOPED_TRACE(name(kind));
    const auto bytes = encode(kind, model);
    PostingCursor c = PostingCursor::open(bytes);
    DocId d = 0;
    uint32_t tf = 0;
    ASSERT_TRUE(c.read(d, tf));
    EXPECT_TRUE(positions_of(c, tf).empty());
  }
  std::vector<uint32_t> none = {1};
  EXPECT_TRUE(PositionReader().read_into(none));
  EXPECT_TRUE(none.empty());
}

// The positions are found back from the entry's end; asked with a frequency
// the entry's bytes cannot hold (a caller's mistake), the search stops at
// the list's first entry and reports damage instead of reading before it.
TEST(PostingCursorPositions, NeverLookBeforeTheFirstEntry) {
  const auto bytes = from_hex("01000000 03 01 02 05 07");
  PostingCursor c = PostingCursor::open(bytes);
  DocId d = 0;
  uint32_t tf = 0;
  ASSERT_TRUE(c.read(d, tf));
  EXPECT_EQ(positions_of(c, tf), (std::vector<uint32_t>{5, 12}));
  for (uint32_t wrong : {4u, 100u}) {
    std::vector<uint32_t> out;
    PositionReader r = c.positions(wrong);
    EXPECT_FALSE(r.read_into(out));
    EXPECT_TRUE(r.corrupted());
  }
}

// Damage inside an entry's positions is found when they are asked for: the
// document and its frequency read fine (the cursor only counts the position
// varints), and the next entry is read from where they end.
TEST(PostingCursorPositions, DamagedPositionsReadAsCorrupted) {
  struct Case {
    const char* name;
    const char* hex;
    std::vector<uint32_t> before_damage;
  };
  const Case cases[] = {
      // Five continuation bytes then an end byte: one value to the counter,
      // an overlong number to the decoder.
      {"overlong", "02000000 03 01 02 05 80 80 80 80 80 00 01 01 07", {5}},
      // Positions adding up past 2^32 - 1.
      {"wrapping", "02000000 03 01 02 ffffffff0f 01 01 01 07", {0xffffffffu}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = from_hex(c.hex);
    PostingCursor cursor = PostingCursor::open(bytes);
    DocId d = 0;
    uint32_t tf = 0;
    ASSERT_TRUE(cursor.read(d, tf));
    EXPECT_EQ(d, 1u);
    EXPECT_EQ(tf, 2u);
    PositionReader reader = cursor.positions(tf);
    std::vector<uint32_t> got;
    uint32_t p = 0;
    while (reader.next(p)) got.push_back(p);
    EXPECT_TRUE(reader.corrupted());
    EXPECT_EQ(got, c.before_damage);
    EXPECT_FALSE(reader.next(p));  // stays at the end
    std::vector<uint32_t> out;
    auto all = cursor.positions(tf).read_into(out);
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().kind(), ErrorKind::IndexCorrupted);
    // The next entry: document 2 at position 7.
    ASSERT_TRUE(cursor.read(d, tf));
    EXPECT_EQ(d, 2u);
    EXPECT_EQ(positions_of(cursor, tf), (std::vector<uint32_t>{7}));
    EXPECT_FALSE(cursor.corrupted());
  }
}

// A scorer skips blocks by repositioning the cursor at a block's start from
// the table; every block start reads the model on from there, positions
// included.
TEST(PostingCursor, RepositionAtEachBlockStartReadsOnFromIt) {
  std::mt19937_64 rng(23);
  const auto model = testing::random_postings(rng, 700);
  for (Kind kind : {Kind::BlockMax, Kind::Positions, Kind::Split}) {
    SCOPED_TRACE(name(kind));
    const auto bytes = encode(kind, model);
    const BlockTable table = BlockTable::parse(bytes).value().value();
    const std::span<const uint64_t> offsets = table.data_offsets().value();
    // Block 0 is where open() stands; a reposition follows a block.
    for (uint32_t k = table.block_count(); k-- > 1;) {
      SCOPED_TRACE(k);
      PostingCursor c = PostingCursor::open(bytes);
      c.reposition(static_cast<size_t>(offsets[k]), table.doc_freq() - kBlockSize * k,
                   table.last_doc(k - 1));
      DocId d = 0;
      uint32_t tf = 0;
      for (size_t i = size_t{kBlockSize} * k; i < model.size(); ++i) {
        ASSERT_TRUE(c.read(d, tf));
        ASSERT_EQ(d, model[i].doc);
        ASSERT_EQ(tf, model[i].tf());
        if (testing::carries_positions(kind) && i % 5 == 0) {
          ASSERT_EQ(positions_of(c, tf), model[i].positions);
        }
      }
      EXPECT_FALSE(c.read(d, tf));
      EXPECT_FALSE(c.corrupted());
    }
    // An offset past the list leaves nothing to read.
    PostingCursor past = PostingCursor::open(bytes);
    past.reposition(bytes.size() + 10, 5, 0);
    DocId d = 0;
    uint32_t tf = 0;
    EXPECT_FALSE(past.read(d, tf));
  }
}

}  // namespace
}  // namespace kest::inverted::postings
