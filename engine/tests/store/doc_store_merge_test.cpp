/*
 * Tests merging several segments' document stores into one. Each source store is built with
 * DocStoreWriter, and each segment gets a DocMap giving every source document either its new id or
 * kGone. The checks are that merge_doc_stores reads back exactly the survivors in merged order,
 * and that a spilling DocStoreMerge yields the same bytes once its tables are followed by the
 * blocks it handed over. It also checks that full blocks of sources without deletions are copied
 * unchanged, and that damaged or mismatched stores give IndexCorrupted errors with exact messages.
 * Fixture keeps the per-segment vectors side by side so one merge() call can feed them all.
 */
#include "store/doc_store_merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "store/doc_store.h"
#include "support/test_support.h"

namespace kest::store::merge {
namespace {

using DocMap = std::vector<std::optional<DocId>>;
// A DocMap entry holding kGone marks a deleted source document, which the merge must skip.
constexpr std::nullopt_t kGone = std::nullopt;

std::vector<uint8_t> build(const std::vector<std::string>& docs) {
  DocStoreWriter w;
  for (const std::string& d : docs) w.add(d);
  return std::move(w).finish();
}

// The segment and doc numbers make every text distinct, so a document landing in the wrong place
// shows up as a mismatch.
std::string doc_text(std::mt19937_64& rng, size_t segment, size_t doc) {
  // Mostly small; now and then one that fills a block by itself.
  const size_t pad = rng() % 50 == 0 ? 17000 + rng() % 3000 : rng() % 900;
  return "{\"s\":" + std::to_string(segment) + ",\"d\":" + std::to_string(doc) + ",\"p\":\"" +
         std::string(pad, static_cast<char>('a' + rng() % 26)) + "\"}";
}

// docs, stores and maps are indexed by segment. survivors holds the live texts in merged order,
// and its size is the live count handed to the merge.
struct Fixture {
  std::vector<std::vector<std::string>> docs;
  std::vector<std::vector<uint8_t>> stores;
  std::vector<DocMap> maps;
  std::vector<std::string> survivors;

  std::vector<MergeSource> sources() const {
    std::vector<MergeSource> out;
    // Source s becomes segment s + 1, so error messages from these tests name segments counting
    // from 1.
    for (size_t s = 0; s < stores.size(); ++s) out.push_back({SegmentId(s + 1), stores[s]});
    return out;
  }
  Result<std::vector<uint8_t>> merge() const {
    const std::vector<MergeSource> src = sources();
    return merge_doc_stores(src, maps, static_cast<uint32_t>(survivors.size()));
  }
};

// `deleted[s]` lists the deleted documents of segment s.
Fixture make_fixture(std::vector<std::vector<std::string>> docs,
                     const std::vector<std::vector<DocId>>& deleted) {
  Fixture f;
  f.docs = std::move(docs);
  // next runs across all segments, so new ids have no gaps and carry on from one segment to the
  // next. For example, three documents with doc 1 deleted map to {0, gone, 1}, and the next
  // segment starts at 2.
  DocId next = 0;
  for (size_t s = 0; s < f.docs.size(); ++s) {
    f.stores.push_back(build(f.docs[s]));
    DocMap map;
    for (DocId d = 0; d < f.docs[s].size(); ++d) {
      bool gone = false;
      if (s < deleted.size()) {
        for (DocId x : deleted[s]) gone = gone || x == d;
      }
      // A deleted document gets no id and no survivor entry, so survivors stays aligned with the
      // new ids.
      map.push_back(gone ? std::optional<DocId>() : next++);
      if (!gone) f.survivors.push_back(f.docs[s][d]);
    }
    f.maps.push_back(std::move(map));
  }
  return f;
}

void expect_sources(const std::vector<uint8_t>& merged, const std::vector<std::string>& want) {
  DocStoreReader r = DocStoreReader::open(merged).value();
  ASSERT_EQ(r.doc_count(), want.size());
  for (DocId d = 0; d < want.size(); ++d) ASSERT_EQ(r.get(d).value(), want[d]) << d;
}

// Three segments of 0 to 119 documents each. mode picks no deletions, about one in four deleted,
// or all deleted, so whole segments may vanish.
TEST(DocStoreMerge, SurvivorsReadBackInMergedOrder) {
  for (uint64_t seed : kest::testing::test_seeds(50)) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    std::vector<std::vector<std::string>> docs(3);
    std::vector<std::vector<DocId>> deleted(3);
    for (size_t s = 0; s < 3; ++s) {
      const size_t n = rng() % 120;
      const uint64_t mode = rng() % 3;  // no deletions, some, all
      for (size_t d = 0; d < n; ++d) {
        docs[s].push_back(doc_text(rng, s, d));
        if (mode == 2 || (mode == 1 && rng() % 4 == 0)) deleted[s].push_back(static_cast<DocId>(d));
      }
    }
    const Fixture f = make_fixture(docs, deleted);
    Result<std::vector<uint8_t>> merged = f.merge();
    ASSERT_TRUE(merged) << merged.error().debug();
    expect_sources(*merged, f.survivors);
    // Spilling its blocks as it goes, the merge writes the same component:
    // its tables, then the blocks in the order it handed them over.
    for (size_t spill_bytes : {size_t{0}, size_t{20000}}) {
      std::vector<uint8_t> blocks;
      DocStoreMerge spilling(
          [&blocks](std::span<const uint8_t> stored) -> Result<void> {
            blocks.insert(blocks.end(), stored.begin(), stored.end());
            return ok();
          },
          spill_bytes);
      const std::vector<MergeSource> sources = f.sources();
      for (size_t s = 0; s < sources.size(); ++s) {
        ASSERT_TRUE(spilling.add(sources[s], f.maps[s]).has_value());
      }
      std::vector<uint8_t> joined =
          std::move(spilling).finish(static_cast<uint32_t>(f.survivors.size())).value();
      joined.insert(joined.end(), blocks.begin(), blocks.end());
      EXPECT_TRUE(joined == *merged) << spill_bytes;
    }
  }
}

// Four 9000-byte documents close a block every two documents: 9000 stays open and 18000 closes it.
// So source 1 has blocks of docs 0–1, docs 2–3, and "tail". The merged block 2 holds "tail" (4
// bytes) and then "second" at offset 4.
TEST(DocStoreMerge, FullBlocksOfSourcesWithoutDeletionsAreCopiedUnchanged) {
  // Source 1: two full blocks and a short last one; source 2: one short block.
  const std::string big(9000, 'x');
  const Fixture f = make_fixture({{big, big, big, big, "tail"}, {"second"}}, {});
  const std::vector<uint8_t> merged = f.merge().value();
  expect_sources(merged, f.survivors);

  const DocStoreReader source = DocStoreReader::open(f.stores[0]).value();
  const DocStoreReader out = DocStoreReader::open(merged).value();
  ASSERT_EQ(source.block_count(), 3u);
  // The copied full blocks, then one block where the short tail and the next
  // source's document meet.
  ASSERT_EQ(out.block_count(), 3u);
  for (uint32_t b = 0; b < 2; ++b) {
    const std::span<const uint8_t> a = source.raw_block(b)->stored;
    const std::span<const uint8_t> c = out.raw_block(b)->stored;
    EXPECT_TRUE(std::equal(a.begin(), a.end(), c.begin(), c.end())) << b;
  }
  EXPECT_EQ(out.doc_entry(4)->block, 2u);
  EXPECT_EQ(out.doc_entry(5)->block, 2u);
  EXPECT_EQ(out.doc_entry(5)->offset, 4u);
}

// The short first segment leaves block 0 open. The 17000-byte document fills a source block alone,
// so it is copied as block 1 at offset 0, and "after" lands in block 2.
TEST(DocStoreMerge, CopiedBlockStartsANewBlock) {
  const std::string big(17000, 'y');
  const Fixture f = make_fixture({{"short"}, {big, "after"}}, {});
  const std::vector<uint8_t> merged = f.merge().value();
  expect_sources(merged, f.survivors);
  const DocStoreReader out = DocStoreReader::open(merged).value();
  EXPECT_EQ(out.doc_entry(0)->block, 0u);
  EXPECT_EQ(out.doc_entry(1)->block, 1u);
  EXPECT_EQ(out.doc_entry(1)->offset, 0u);
  EXPECT_EQ(out.doc_entry(2)->block, 2u);
}

// Patches u32 `at` of a store's bytes.
std::vector<uint8_t> patched(std::vector<uint8_t> bytes, size_t at, uint32_t value) {
  // Writes the value little-endian over four bytes of the copy, leaving the caller's store
  // unchanged.
  store_le32(bytes.data() + at, value);
  return bytes;
}

TEST(DocStoreMerge, RefusesDamagedOrMismatchedStores) {
  const std::string big(17000, 'z');
  // Two blocks: a full one, then a short one; three documents.
  const std::vector<uint8_t> good = build({big, "a", "b"});
  // The doc table starts after the header and both block entries. Within a doc entry, the u32 at
  // +4 is the offset and the one at +8 is the length, so docs_at + 8 is doc 0's length. The big
  // document closes block 0, so "a" sits at offset 0 of block 1 and "b" at offset 1.
  const size_t docs_at = kHeaderBytes + 2 * kBlockEntryBytes;
  struct Case {
    const char* name;
    std::vector<uint8_t> store;
    DocMap map;
    uint32_t live;
    const char* message;
  };
  // Each case names a changed store or a mismatched map or live count, with the exact error text.
  // The off-by-one entries stay inside their blocks, so only the tiling check between neighbours
  // catches them.
  const Case cases[] = {
      {"doc_names_a_missing_block", patched(good, docs_at + kDocEntryBytes, 7), {0, 1, 2}, 3,
       "segment 9 doc 1 points at doc store block 7 of 2"},
      {"copied_block_outside_the_store", patched(good, kHeaderBytes, 1u << 30), {0, 1, 2}, 3,
       "segment 9 doc store block 0 lies outside the store"},
      {"document_past_its_copied_block", patched(good, docs_at + 8, 20000), {0, 1, 2}, 3,
       "segment 9 doc 0 reaches past the end of doc store block 0"},
      {"segment_longer_than_its_store", good, {0, 1, 2, 3}, 4,
       "segment 9 doc 3: no stored source for a live doc"},
      {"live_doc_missing_under_deletions", good, {kGone, 0, 1, 2}, 3,
       "segment 9 doc 3: no stored source for a live doc"},
      {"store_longer_than_its_segment", good, {0, 1}, 2,
       "segment 9 document store holds 3 docs but the segment has 2"},
      {"live_count_disagrees", good, {0, 1, 2}, 4,
       "per-component merge copied 3 stored sources but 4 source docs are live"},
      // Entries a byte off that stay inside their blocks: copied (or re-added)
      // as they are, they would carry another document's bytes along.
      {"copied_doc_a_byte_short", patched(good, docs_at + 8, 16999), {0, 1, 2}, 3,
       "segment 9 doc 1 does not start where the doc before it ends in the doc store"},
      {"doc_a_byte_long", patched(good, docs_at + kDocEntryBytes + 8, 2), {0, 1, 2}, 3,
       "segment 9 doc 2 does not start where the doc before it ends in the doc store"},
      {"doc_a_byte_on", patched(good, docs_at + kDocEntryBytes + 4, 1), {0, 1, 2}, 3,
       "segment 9 doc 1 does not start where the doc before it ends in the doc store"},
      {"doc_a_byte_long_under_deletions", patched(good, docs_at + kDocEntryBytes + 8, 2),
       {kGone, 0, 1}, 2,
       "segment 9 doc 2 does not start where the doc before it ends in the doc store"},
      {"last_doc_a_byte_short", patched(good, docs_at + 2 * kDocEntryBytes + 8, 0), {0, 1, 2}, 3,
       "segment 9 doc store blocks hold bytes past its last doc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MergeSource source{SegmentId(9), c.store};
    const std::vector<DocMap> maps = {c.map};
    // A single source is passed as a one-element span, with its own map.
    Result<std::vector<uint8_t>> merged = merge_doc_stores({&source, 1}, maps, c.live);
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().kind(), ErrorKind::IndexCorrupted);
    EXPECT_EQ(merged.error().message(), c.message);
  }
}

// Flips 0x80 and 0xff at every one of the first 200 bytes, then at every 97th byte, with and
// without a deleted first document. A flip inside document content may still merge; any failure
// must be IndexCorrupted.
TEST(DocStoreMerge, DamagedBytesGiveErrorsNeverCrashes) {
  const std::vector<uint8_t> good = build({std::string(17000, 'q'), "{\"a\":1}", "{}"});
  for (const bool deletions : {false, true}) {
    const DocMap map = deletions ? DocMap{kGone, 0, 1} : DocMap{0, 1, 2};
    const std::vector<DocMap> maps = {map};
    for (size_t i = 0; i < good.size(); i += i < 200 ? 1 : 97) {
      for (const uint8_t flip : {uint8_t{0x80}, uint8_t{0xff}}) {
        std::vector<uint8_t> bad = good;
        bad[i] ^= flip;
        const MergeSource source{SegmentId(1), bad};
        Result<std::vector<uint8_t>> merged =
            merge_doc_stores({&source, 1}, maps, deletions ? 2 : 3);
        if (!merged) {
          EXPECT_EQ(merged.error().kind(), ErrorKind::IndexCorrupted);
        }
      }
    }
    // Prefixes are every length below 200, then every 101st. The full store is never tried, so
    // each source here is cut short.
    for (size_t n = 0; n < good.size(); n += n < 200 ? 1 : 101) {
      const MergeSource source{SegmentId(1), std::span<const uint8_t>(good).first(n)};
      Result<std::vector<uint8_t>> merged =
          merge_doc_stores({&source, 1}, maps, deletions ? 2 : 3);
      if (!merged) {
        EXPECT_EQ(merged.error().kind(), ErrorKind::IndexCorrupted);
      }
    }
  }
}

}  // namespace
}  // namespace kest::store::merge
