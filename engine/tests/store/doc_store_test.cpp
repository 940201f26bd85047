#include "store/doc_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/bytes.h"
#include "support/test_support.h"

namespace kest::store {
namespace {

using kest::testing::from_hex;
using kest::testing::to_hex;

std::vector<uint8_t> build(const std::vector<std::string>& docs) {
  DocStoreWriter w;
  for (const std::string& d : docs) w.add(d);
  return std::move(w).finish();
}

// A JSON object of random size: mostly small, some spanning several blocks.
std::string random_source(std::mt19937_64& rng, uint64_t id) {
  std::string s = "{\"_id\":\"" + std::to_string(id) + "\"";
  const uint64_t fields = rng() % 100 == 0 ? 600 : rng() % 40;
  static const char* kWords[] = {"alpha", "beta", "gamma", "delta", "kest", "search", "é", "\\n"};
  for (uint64_t f = 0; f < fields; ++f) {
    s += ",\"f" + std::to_string(f) + "\":";
    switch (rng() % 3) {
      case 0: s += std::to_string(static_cast<int64_t>(rng())); break;
      case 1: s += std::to_string(static_cast<double>(rng() % 100000) / 7.0); break;
      default:
        s += "\"";
        for (uint64_t w = rng() % 8; w > 0; --w) s += std::string(kWords[rng() % 8]) + " ";
        s += "\"";
    }
  }
  return s + "}";
}

TEST(DocStore, GoldenBytesForOneSmallBlock) {
  // Below 13 bytes LZ4 can only emit literals: token 0x50, then "abcde".
  const std::vector<uint8_t> bytes = build({"ab", "", "cde"});
  EXPECT_EQ(to_hex(bytes), to_hex(from_hex(
                               "01 00 00 00 03 00 00 00"                    // NB, ND
                               "3c 00 00 00 00 00 00 00 0a 00 00 00 05 00 00 00"  // block 0
                               "00 00 00 00 00 00 00 00 02 00 00 00"        // doc 0
                               "00 00 00 00 02 00 00 00 00 00 00 00"        // doc 1, empty
                               "00 00 00 00 02 00 00 00 03 00 00 00"        // doc 2
                               "05 00 00 00 50 61 62 63 64 65")));          // stored block
  DocStoreReader r = DocStoreReader::open(bytes).value();
  EXPECT_EQ(r.get(0).value(), "ab");
  EXPECT_EQ(r.get(1).value(), "");
  EXPECT_EQ(r.get(2).value(), "cde");
  EXPECT_EQ(r.get(3).value(), std::nullopt);
}

TEST(DocStore, EmptyStoreIsTwoZeroCounts) {
  const std::vector<uint8_t> bytes = DocStoreWriter().finish();
  EXPECT_EQ(bytes, std::vector<uint8_t>(8, 0));
  DocStoreReader r = DocStoreReader::open(bytes).value();
  EXPECT_EQ(r.doc_count(), 0u);
  EXPECT_EQ(r.get(0).value(), std::nullopt);
  EXPECT_FALSE(r.raw_block(0).has_value());
}

TEST(DocStore, BlocksCloseOnceTheyReachSixteenKiB) {
  const std::vector<uint8_t> bytes =
      build({std::string(10000, 'a'), std::string(7000, 'b'), "third", std::string(20000, 'c')});
  DocStoreReader r = DocStoreReader::open(bytes).value();
  ASSERT_EQ(r.block_count(), 2u);
  // 10,000 stays open; 7,000 closes block 0 at 17,000 bytes.
  EXPECT_EQ(r.doc_entry(0)->block, 0u);
  EXPECT_EQ(r.doc_entry(1)->offset, 10000u);
  EXPECT_EQ(r.block_entry(0)->raw_length, 17000u);
  // The third starts block 1; the 20,000-byte one joins it and closes it.
  EXPECT_EQ(r.doc_entry(2)->block, 1u);
  EXPECT_EQ(r.doc_entry(2)->offset, 0u);
  EXPECT_EQ(r.block_entry(1)->raw_length, 20005u);

  const std::vector<uint8_t> alone = build({std::string(20000, 'z'), "next"});
  DocStoreReader a = DocStoreReader::open(alone).value();
  ASSERT_EQ(a.block_count(), 2u);
  EXPECT_EQ(a.block_entry(0)->raw_length, 20000u);
  EXPECT_EQ(a.doc_entry(1)->block, 1u);
  EXPECT_EQ(a.get(0).value(), std::string(20000, 'z'));
}

TEST(DocStore, LargeDocumentsCloseTheirBlockAndLaterOnesStartAfresh) {
  // Documents far over a block: joining an open block, alone, and twice in
  // a row; the small ones after each start the next block.
  const std::vector<std::string> docs = {
      "small",           std::string(200000, 'x'), "s2", "s3", std::string(100000, 'y'),
      std::string(70000, 'z'), "after", std::string(300, 'w')};
  const std::vector<uint8_t> bytes = build(docs);
  DocStoreReader r = DocStoreReader::open(bytes).value();
  const std::vector<uint32_t> raw_lengths = {200005, 100004, 70000, 305};
  ASSERT_EQ(r.block_count(), raw_lengths.size());
  for (uint32_t b = 0; b < raw_lengths.size(); ++b) {
    EXPECT_EQ(r.block_entry(b)->raw_length, raw_lengths[b]) << b;
  }
  const std::vector<std::pair<uint32_t, uint32_t>> placed = {
      {0, 0}, {0, 5}, {1, 0}, {1, 2}, {1, 4}, {2, 0}, {3, 0}, {3, 5}};
  for (DocId d = 0; d < docs.size(); ++d) {
    SCOPED_TRACE(d);
    EXPECT_EQ(r.doc_entry(d)->block, placed[d].first);
    EXPECT_EQ(r.doc_entry(d)->offset, placed[d].second);
    EXPECT_EQ(r.get(d).value(), docs[d]);
  }
}

TEST(DocStore, TakingADocumentOverWritesWhatCopyingWrites) {
  // Taken over only when it fills a block of its own; otherwise copied and
  // left as it was.
  const std::vector<std::string> docs = {
      std::string(kBlockSize, 'a'),     "small",
      std::string(70000, 'b'),          std::string(kBlockSize - 1, 'c'),
      std::string(30000, 'd'),          std::string(40000, 'e')};
  DocStoreWriter taking;
  std::vector<bool> left;
  for (const std::string& d : docs) {
    std::string bytes = d;
    taking.add_taking(std::move(bytes));
    left.push_back(bytes == d);
  }
  EXPECT_EQ(left, (std::vector<bool>{false, true, true, true, true, false}));
  const std::vector<uint8_t> taken = std::move(taking).finish();
  EXPECT_EQ(taken, build(docs));
  DocStoreReader r = DocStoreReader::open(taken).value();
  for (DocId d = 0; d < docs.size(); ++d) EXPECT_EQ(r.get(d).value(), docs[d]);
}

// A writer that spills its blocks as it goes writes the component a writer
// holding them whole writes: the tables finish_tables gives, then the
// spilled blocks in order. A sink that fails keeps the blocks it refused
// for the next spill.
TEST(DocStore, SpilledBlocksFollowTheTablesAsFinishLaysThemOut) {
  struct Case {
    const char* name;
    size_t spill_every;  // documents between spills; 0: only at the end
    size_t fail_at;      // the sink refuses its n-th block once (0: never)
  };
  const Case cases[] = {
      {"only at the end", 0, 0},
      {"after every document", 1, 0},
      {"every fifty documents", 50, 0},
      {"a refusing sink", 7, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(11);
    DocStoreWriter whole;
    DocStoreWriter spilling;
    std::vector<uint8_t> blocks;
    size_t handed = 0;
    bool refused = false;
    const DocStoreWriter::BlockSink sink = [&](std::span<const uint8_t> stored) -> Result<void> {
      if (++handed == c.fail_at && !refused) {
        refused = true;
        return KestError::io_text("refused");
      }
      blocks.insert(blocks.end(), stored.begin(), stored.end());
      return ok();
    };
    for (size_t d = 0; d < 400; ++d) {
      // Mostly small sources, some of a block or more, and copied blocks.
      const size_t length = rng() % 10 == 0 ? 16384 + rng() % 40000 : rng() % 3000;
      std::string doc(length, 'a');
      for (char& ch : doc) ch = static_cast<char>('a' + rng() % 7);
      if (d % 97 == 5) {
        // Copied as stored; the bytes are not decoded here.
        const std::vector<uint8_t> stored = {3, 0, 0, 0, 0x30, 'a', 'b', 'c'};
        const uint32_t at_whole = whole.append_compressed_block(stored, 3);
        ASSERT_EQ(spilling.append_compressed_block(stored, 3), at_whole);
        whole.push_entry(at_whole, 0, 3);
        spilling.push_entry(at_whole, 0, 3);
        continue;
      }
      whole.add(doc);
      if (d % 2 == 0) {
        spilling.add_taking(std::string(doc));
      } else {
        spilling.add(doc);
      }
      if (c.spill_every != 0 && d % c.spill_every == 0) {
        const Result<void> spilled = spilling.spill(sink);
        if (spilled) {
          EXPECT_EQ(spilling.held_bytes(), 0u);
        } else {
          EXPECT_EQ(handed, c.fail_at);
        }
      }
    }
    std::vector<uint8_t> joined = std::move(spilling).finish_tables(sink).value();
    joined.insert(joined.end(), blocks.begin(), blocks.end());
    EXPECT_EQ(refused, c.fail_at != 0);
    EXPECT_TRUE(joined == std::move(whole).finish());
  }
}

// finish_pieces gives the component finish() joins: the tables a spilling
// writer of the same documents gives, then each block exactly as the spill
// handed it over, one piece per block. Read joined, every document is there.
TEST(DocStore, PiecesAreTheTablesThenEachStoredBlock) {
  struct Case {
    const char* name;
    size_t docs;
  };
  const Case cases[] = {{"no documents", 0}, {"one open block", 3}, {"many blocks", 300}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(17);
    DocStoreWriter in_pieces;
    DocStoreWriter spilling;
    std::vector<std::string> docs;
    for (size_t d = 0; d < c.docs; ++d) {
      // Among the small sources, one taken over whole and one copied block.
      std::string doc = d == 40 ? std::string(50000, 'x') : random_source(rng, d);
      if (d == 41) {
        const std::vector<uint8_t> stored = {3, 0, 0, 0, 0x30, 'a', 'b', 'c'};
        const uint32_t at = in_pieces.append_compressed_block(stored, 3);
        ASSERT_EQ(spilling.append_compressed_block(stored, 3), at);
        in_pieces.push_entry(at, 0, 3);
        spilling.push_entry(at, 0, 3);
        docs.push_back("abc");
        continue;
      }
      docs.push_back(doc);
      spilling.add(doc);
      in_pieces.add_taking(std::move(doc));
    }
    std::vector<std::vector<uint8_t>> spilled;
    const DocStoreWriter::BlockSink sink = [&](std::span<const uint8_t> stored) -> Result<void> {
      spilled.emplace_back(stored.begin(), stored.end());
      return ok();
    };
    const std::vector<uint8_t> tables = std::move(spilling).finish_tables(sink).value();
    DocStoreWriter::Pieces pieces = std::move(in_pieces).finish_pieces();
    EXPECT_EQ(pieces.tables, tables);
    EXPECT_TRUE(pieces.blocks == spilled);

    std::vector<uint8_t> joined = pieces.tables;
    for (const std::vector<uint8_t>& b : pieces.blocks) {
      joined.insert(joined.end(), b.begin(), b.end());
    }
    DocStoreReader r = DocStoreReader::open(joined).value();
    EXPECT_EQ(r.block_count(), pieces.blocks.size());
    ASSERT_EQ(r.doc_count(), docs.size());
    for (DocId d = 0; d < docs.size(); ++d) EXPECT_EQ(r.get(d).value(), docs[d]) << d;
  }
}

TEST(DocStore, CacheHoldsTheLastDecompressedBlock) {
  const std::vector<uint8_t> bytes = build({"x", std::string(16384, 'y'), "z", "w"});
  DocStoreReader r = DocStoreReader::open(bytes).value();
  ASSERT_EQ(r.block_count(), 2u);
  EXPECT_EQ(r.get(0).value(), "x");
  EXPECT_EQ(r.get(1).value(), std::string(16384, 'y'));
  EXPECT_EQ(r.test_decompress_count(), 1u);  // both in block 0
  EXPECT_EQ(r.get(3).value(), "w");
  EXPECT_EQ(r.get(2).value(), "z");
  EXPECT_EQ(r.test_decompress_count(), 2u);
  EXPECT_EQ(r.get(0).value(), "x");  // block 1 replaced block 0
  EXPECT_EQ(r.test_decompress_count(), 3u);
}

TEST(DocStore, WithDocHandsBytesToAnotherWriter) {
  const std::vector<uint8_t> bytes = build({"one", "two"});
  DocStoreReader r = DocStoreReader::open(bytes).value();
  DocStoreWriter out;
  EXPECT_TRUE(r.with_doc(1, out).value());
  EXPECT_FALSE(r.with_doc(2, out).value());
  EXPECT_EQ(out.doc_count(), 1u);
  const std::vector<uint8_t> copy = std::move(out).finish();
  EXPECT_EQ(DocStoreReader::open(copy).value().get(0).value(), "two");
}

TEST(DocStore, AppendedBlockFollowsTheClosedOpenBlock) {
  const std::vector<uint8_t> source = build({"s0", "s1"});
  DocStoreReader src = DocStoreReader::open(source).value();
  const RawBlock raw = *src.raw_block(0);
  EXPECT_FALSE(src.raw_block(1).has_value());

  DocStoreWriter w;
  w.add(std::string(16384, 'a'));  // block 0, closed
  w.add("open");                   // block 1, still open
  const uint32_t copied = w.append_compressed_block(raw.stored, raw.raw_length);
  EXPECT_EQ(copied, 2u);
  for (DocId d = 0; d < src.doc_count(); ++d) {
    const DocEntry e = *src.doc_entry(d);
    w.push_entry(copied, e.offset, e.length);
  }
  w.add("after");
  const std::vector<uint8_t> bytes = std::move(w).finish();
  DocStoreReader r = DocStoreReader::open(bytes).value();
  EXPECT_EQ(r.block_count(), 4u);
  EXPECT_EQ(r.get(1).value(), "open");
  EXPECT_EQ(r.get(2).value(), "s0");
  EXPECT_EQ(r.get(3).value(), "s1");
  EXPECT_EQ(r.doc_entry(4)->block, 3u);
  EXPECT_EQ(r.get(4).value(), "after");
}

TEST(DocStore, TenThousandSourcesRoundTripAndSurviveBlockCopies) {
  for (const uint64_t seed : kest::testing::test_seeds(2)) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    std::vector<std::string> docs;
    for (uint64_t i = 0; i < 10000; ++i) docs.push_back(random_source(rng, i));
    const std::vector<uint8_t> bytes = build(docs);
    DocStoreReader r = DocStoreReader::open(bytes).value();
    ASSERT_EQ(r.doc_count(), docs.size());
    for (DocId d = 0; d < docs.size(); ++d) ASSERT_EQ(r.get(d).value(), docs[d]) << d;
    for (int i = 0; i < 2000; ++i) {  // random order: cache misses and hits
      const DocId d = static_cast<DocId>(rng() % docs.size());
      ASSERT_EQ(r.get(d).value(), docs[d]) << d;
    }

    // A merge's copy: whole blocks byte for byte, except that the documents of
    // every third block go through with_doc (as a block with deletions would).
    DocStoreWriter w;
    std::vector<std::string> expected;
    DocId d = 0;
    for (uint32_t b = 0; b < r.block_count(); ++b) {
      DocId end = d;
      while (end < r.doc_count() && r.doc_entry(end)->block == b) ++end;
      if (b % 3 == 2) {
        for (; d < end; ++d) {
          ASSERT_TRUE(r.with_doc(d, w).value());
          expected.push_back(docs[d]);
        }
        continue;
      }
      const RawBlock raw = *r.raw_block(b);
      const uint32_t nb = w.append_compressed_block(raw.stored, raw.raw_length);
      for (; d < end; ++d) {
        const DocEntry e = *r.doc_entry(d);
        w.push_entry(nb, e.offset, e.length);
        expected.push_back(docs[d]);
      }
    }
    const std::vector<uint8_t> merged = std::move(w).finish();
    DocStoreReader m = DocStoreReader::open(merged).value();
    ASSERT_EQ(m.doc_count(), expected.size());
    for (DocId i = 0; i < expected.size(); ++i) ASSERT_EQ(m.get(i).value(), expected[i]) << i;
    // Written and copied, the tables tile their blocks.
    EXPECT_EQ(r.first_misplaced_doc(), std::nullopt);
    EXPECT_EQ(m.first_misplaced_doc(), std::nullopt);
  }
}

// Each document's offset or length moved by one byte either way breaks the
// tiling of the table, at that document or the one after it (or at the end,
// for the last document of the store).
TEST(DocStore, AnEntryOffByAByteBreaksTheTiling) {
  // Three blocks; a document of 0 bytes inside one and at a block's start.
  const std::vector<uint8_t> good =
      build({"{\"a\":1}", "", "{}", std::string(16384, 'x'), "", "{\"b\":2}", "{\"c\":3}"});
  const DocStoreReader r = DocStoreReader::open(good).value();
  ASSERT_EQ(r.block_count(), 2u);
  ASSERT_EQ(r.first_misplaced_doc(), std::nullopt);
  const size_t docs_at = kHeaderBytes + kBlockEntryBytes * r.block_count();
  for (DocId d = 0; d < r.doc_count(); ++d) {
    for (const size_t field : {size_t{4}, size_t{8}}) {
      for (const uint32_t by : {uint32_t{1}, ~uint32_t{0}}) {
        SCOPED_TRACE(std::to_string(d) + (field == 4 ? " offset " : " length ") +
                     (by == 1 ? "+1" : "-1"));
        std::vector<uint8_t> bad = good;
        uint8_t* at = bad.data() + docs_at + kDocEntryBytes * d + field;
        store_le32(at, load_le32(at) + by);
        const std::optional<DocId> misplaced = DocStoreReader::open(bad)->first_misplaced_doc();
        ASSERT_TRUE(misplaced.has_value());
        EXPECT_TRUE(*misplaced == d || *misplaced == d + 1) << *misplaced;
      }
    }
  }
}

// A read checks the tiling only around the document it hands out. Read
// document by document, a table is refused by some read exactly when the
// whole check refuses it; and after one changed entry, every document a
// read still hands out is its own. Entries changed at random, against the
// whole check as the model.
TEST(DocStore, ReadsRefuseExactlyTheTablesTheWholeCheckRefuses) {
  std::mt19937_64 rng(11);
  std::vector<std::string> docs;
  for (uint64_t i = 0; i < 120; ++i) docs.push_back(i % 17 == 3 ? "" : random_source(rng, i));
  const std::vector<uint8_t> good = build(docs);
  const DocStoreReader clean = DocStoreReader::open(good).value();
  ASSERT_GT(clean.block_count(), 2u);
  ASSERT_EQ(clean.first_misplaced_doc(), std::nullopt);
  const size_t docs_at = kHeaderBytes + kBlockEntryBytes * clean.block_count();
  int refused_tables = 0;
  for (int trial = 0; trial < 600; ++trial) {
    std::vector<uint8_t> bad = good;
    const int edits = trial % 4 == 0 ? 2 : 1;
    for (int k = 0; k < edits; ++k) {
      const DocId d = static_cast<DocId>(rng() % docs.size());
      uint8_t* at = bad.data() + docs_at + kDocEntryBytes * d + 4 * (rng() % 3);
      // A small step, or a neighbour's value (an entry copied or swapped).
      const uint32_t steps[] = {1, 2, ~uint32_t{0}, ~uint32_t{1}};
      if (rng() % 3 == 0 && d > 0) {
        store_le32(at, load_le32(at - kDocEntryBytes));
      } else {
        store_le32(at, load_le32(at) + steps[rng() % 4]);
      }
    }
    SCOPED_TRACE(trial);
    const DocStoreReader r = DocStoreReader::open(bad).value();
    const bool whole = r.first_misplaced_doc().has_value();
    EXPECT_EQ(r.verify_tiling().has_value(), !whole);
    bool refused = false;
    for (DocId d = 0; d < r.doc_count(); ++d) {
      const Result<std::optional<std::string>> got = r.get(d);
      // What get() checks first is what check_placed() says.
      if (!r.check_placed(d)) {
        EXPECT_FALSE(got.has_value()) << d;
      }
      if (!got) {
        refused = true;
        EXPECT_EQ(got.error().kind(), ErrorKind::IndexCorrupted);
        continue;
      }
      if (edits == 1) {
        EXPECT_EQ(got->value(), docs[d]) << d;
      }
    }
    EXPECT_EQ(refused, whole) << "whole check " << (whole ? "refuses" : "accepts");
    refused_tables += whole;
  }
  // Most random changes break the tiling; a few cancel out (two edits, or
  // an empty document's entry copied onto its neighbour).
  EXPECT_GT(refused_tables, 400);
}

// A store holds one entry per document of its segment; a store without
// documents holds no blocks.
TEST(DocStore, CountsAgainstTheSegment) {
  const std::vector<uint8_t> two = build({"{}", "{\"a\":1}"});
  const DocStoreReader r = DocStoreReader::open(two).value();
  EXPECT_TRUE(r.check_doc_count(2).has_value());
  for (const uint32_t segment_docs : {1u, 3u}) {
    const Result<void> counted = r.check_doc_count(segment_docs);
    ASSERT_FALSE(counted.has_value());
    EXPECT_EQ(counted.error().message(), "document store holds 2 docs but the segment has " +
                                             std::to_string(segment_docs));
  }
  EXPECT_TRUE(DocStoreReader::open(build({})).value().check_doc_count(0).has_value());
  std::vector<uint8_t> blocks_without_docs = two;
  store_le32(blocks_without_docs.data() + 4, 0);
  const Result<void> empty =
      DocStoreReader::open(blocks_without_docs).value().check_doc_count(0);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "doc store blocks hold bytes past its last doc");
}

TEST(DocStore, ConcurrentReadersShareOneStore) {
  std::mt19937_64 rng(7);
  std::vector<std::string> docs;
  for (uint64_t i = 0; i < 2000; ++i) docs.push_back(random_source(rng, i));
  const std::vector<uint8_t> bytes = build(docs);
  const DocStoreReader r = DocStoreReader::open(bytes).value();
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 local(static_cast<uint64_t>(t));
      for (int i = 0; i < 500; ++i) {
        const DocId d = static_cast<DocId>(local() % docs.size());
        const Result<std::optional<std::string>> got = r.get(d);
        if (!got.has_value() || *got != docs[d]) ++mismatches[static_cast<size_t>(t)];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

// ---------------------------------------------------------------- damage

// Reads every document; true when all read, false when some gave
// IndexCorrupted. Any other outcome fails the test.
bool read_all(const DocStoreReader& r) {
  bool all = true;
  for (DocId d = 0; d <= r.doc_count(); ++d) {
    const Result<std::optional<std::string>> got = r.get(d);
    if (!got.has_value()) {
      EXPECT_EQ(got.error().kind(), ErrorKind::IndexCorrupted) << got.error().display();
      all = false;
    }
  }
  for (uint32_t b = 0; b <= r.block_count(); ++b) {
    const Result<std::vector<uint8_t>> raw = r.decompress_block(b);
    if (!raw.has_value()) {
      EXPECT_EQ(raw.error().kind(), ErrorKind::IndexCorrupted);
    }
  }
  return all;
}

std::vector<uint8_t> small_store() {
  return build({"{\"a\":1}", std::string(16400, 'q') + "tail", "{\"b\":[1,2,3]}", ""});
}

TEST(DocStoreDamage, EveryTruncationIsReportedAsCorruption) {
  const std::vector<uint8_t> bytes = small_store();
  for (size_t n = 0; n < bytes.size(); ++n) {
    SCOPED_TRACE(n);
    const std::span<const uint8_t> prefix(bytes.data(), n);
    Result<DocStoreReader> r = DocStoreReader::open(prefix);
    if (!r.has_value()) {
      EXPECT_EQ(r.error().kind(), ErrorKind::IndexCorrupted);
      EXPECT_NE(r.error().message().find("document store truncated: need"), std::string::npos);
      continue;
    }
    // The tables fit, so the cut fell inside the blocks: the last one's docs fail.
    EXPECT_FALSE(read_all(*r));
  }
}

TEST(DocStoreDamage, FlippedBytesNeverCrash) {
  const std::vector<uint8_t> clean = small_store();
  for (size_t i = 0; i < clean.size(); ++i) {
    for (const uint8_t mask : {uint8_t{0x80}, uint8_t{0x01}, uint8_t{0xff}}) {
      std::vector<uint8_t> bytes = clean;
      bytes[i] ^= mask;
      Result<DocStoreReader> r = DocStoreReader::open(bytes);
      if (!r.has_value()) {
        EXPECT_EQ(r.error().kind(), ErrorKind::IndexCorrupted);
        continue;
      }
      read_all(*r);
    }
    // The inner bytes of the large block take long to walk one by one; a
    // stride keeps the run short while every header and table byte is hit.
    if (i > 200 && i + 200 < clean.size()) i += 97;
  }
}

TEST(DocStoreDamage, HugeCountsAndLengthsAreRefusedBeforeAllocating) {
  const std::vector<uint8_t> clean = build({"hello", "world"});
  struct Case {
    const char* name;
    size_t at;       // offset of a u32 to overwrite
    uint32_t value;
    const char* message;
  };
  const Case cases[] = {
      {"block_count", 0, 0xFFFFFFFF, "document store truncated: need"},
      {"doc_count", 4, 0x40000000, "document store truncated: need"},
      {"stored_length", 16, 0xFFFFFFF0, "document store truncated: need"},
      {"entry_raw_length", 20, 0x7FFFFFFF, "states 10 raw bytes but its entry 2147483647"},
      {"doc_block", 24, 7, "doc 0 names block 7 of a document store with 1 blocks"},
      {"doc_length", 32, 0xFFFFFFFF, "doc 0 reaches past the end of doc store block 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = clean;
    store_le32(bytes.data() + c.at, c.value);
    Result<DocStoreReader> r = DocStoreReader::open(bytes);
    ASSERT_FALSE(r.has_value() && r->get(0).has_value());
    const KestError err = r.has_value() ? r->get(0).error() : r.error();
    EXPECT_EQ(err.kind(), ErrorKind::IndexCorrupted);
    EXPECT_NE(err.message().find(c.message), std::string::npos) << err.message();
  }

  // A raw length that matches its entry but is far beyond what the block's
  // compressed bytes can produce never reaches an allocation.
  std::vector<uint8_t> bytes = clean;
  const uint64_t block_at = load_le64(bytes.data() + 8);
  store_le32(bytes.data() + 20, 0x7E000000);
  store_le32(bytes.data() + block_at, 0x7E000000);
  const Result<std::optional<std::string>> got = DocStoreReader::open(bytes).value().get(0);
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().message().find("more than its"), std::string::npos)
      << got.error().message();
}

TEST(DocStoreDamage, MalformedLz4IsReported) {
  std::vector<uint8_t> bytes = build({"hello world, hello world, hello world"});
  // Point the block's first match at an offset before the start of the output.
  const uint64_t block_at = load_le64(bytes.data() + 8);
  bytes[block_at + 4] = 0x1f;  // one literal then a match
  bytes[block_at + 6] = 0xff;
  bytes[block_at + 7] = 0xff;
  const Result<std::optional<std::string>> got = DocStoreReader::open(bytes).value().get(0);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "LZ4 decompression failed");

  std::vector<uint8_t> short_block = build({"x"});
  store_le32(short_block.data() + 16, 3);  // stored length below the prefix
  EXPECT_EQ(DocStoreReader::open(short_block).value().get(0).error().message(),
            "LZ4 decompression failed");
}

}  // namespace
}  // namespace kest::store
