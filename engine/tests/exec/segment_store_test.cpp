/*
 * Exercises search::SegmentStore as built by testing::StoreBuilder from a mapping and numbered
 * segments of JSON documents. It covers per-field statistics summed across segments, segment
 * lookup by id, and per-field lists of column ranks with one entry per segment. Two tests have six
 * threads ask at once and check that every thread sees what a single direct computation gives. The
 * column-rank test also checks that every thread gets the same pointer back. The mapping gives
 * each field a different storage setup, and the expected statistics depend on it.
 */
#include "search/segment_store.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "segment/segment_reader.h"

#include "store_fixture.h"

namespace kest::exec {
namespace {

// title keeps norms and plain drops them; tag has doc values and hidden does not. n has doc values
// but no index, and items is nested, so each field hits a different way of counting presence.
constexpr const char* kMapping = R"({"properties": {
    "title": {"type": "text"},
    "plain": {"type": "text", "norms": false},
    "tag": {"type": "keyword"},
    "hidden": {"type": "keyword", "doc_values": false},
    "n": {"type": "long", "index": false},
    "items": {"type": "nested", "properties": {"name": {"type": "keyword"}}}}})";

// Builds a title of `words` tokens, e.g. 3 gives {"title": "w0 w1 w2"}; 33 tokens passes the point
// where the norm byte stops being exact.
std::string long_title(int words) {
  std::string out = R"({"title": ")";
  for (int i = 0; i < words; ++i) out += (i > 0 ? " w" : "w") + std::to_string(i);
  return out + "\"}";
}

TEST(SegmentStoreStatistics, NormsPresenceAndDefaults) {
  // Segment 1 holds three documents with document 0 marked deleted and segment 2 holds two, so
  // "_id" counts 5.
  const std::shared_ptr<const search::SegmentStore> store =
      testing::StoreBuilder(kMapping)
          .segment(1,
                   {R"({"title": "a b c", "plain": "x y", "tag": "t", "n": 1})",
                    R"({"title": "d", "hidden": "h", "items": [{"name": "i"}, {"name": "j"}]})",
                    R"({"tag": ["u", "v"]})"},
                   {0})  // deleted documents still count
          .segment(2, {long_title(33),
                       R"({"plain": "z", "hidden": ["h", "k"]})"})
          .build();
  // title averages (3 + 1 + 32) / 3 = 12. Fields without norms count present documents and report
  // an average of 1. items.name counts 2, though only one top-level document holds items, with two
  // entries.
  struct Case {
    const char* field;
    scoring::FieldStats expected;
  };
  // title: lengths 3, 1 and 33, which its norm byte keeps as 32 (a 4-bit
  // mantissa past 31 tokens).
  const Case cases[] = {
      {"title", {3, 12.0f}},
      {"plain", {2, 1.0f}},   // no norms: present documents, average 1
      {"tag", {2, 1.0f}},     // doc values: documents with a value
      {"hidden", {2, 1.0f}},  // indexed without doc values: explicit presence
      {"n", {1, 1.0f}},       // doc values of an unindexed field
      {"items", {0, 1.0f}},   // nested fields count nothing
      {"items.name", {2, 1.0f}},
      {"_id", {5, 1.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    const std::optional<scoring::FieldStats> got = store->find_field_stats(c.field);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->doc_count, c.expected.doc_count);
    EXPECT_FLOAT_EQ(got->avg_length, c.expected.avg_length);
  }
  // A field absent from the mapping gives no statistics at all rather than zero counts.
  EXPECT_FALSE(store->find_field_stats("unmapped").has_value());
  // find_segment returns the address of the matching entry in segments(), here the second; an id
  // no segment has gives nullptr.
  EXPECT_EQ(store->find_segment(SegmentId(2)), &store->segments()[1]);
  EXPECT_EQ(store->find_segment(SegmentId(3)), nullptr);
}

TEST(SegmentStoreStatistics, WithoutMappingEachSegmentDecides) {
  // An empty mapping string leaves the store without a mapping; "_id" still counts the three
  // documents of both segments.
  const std::shared_ptr<const search::SegmentStore> store =
      testing::StoreBuilder("").segment(1, {"{}", "{}"}).segment(2, {"{}"}).build();
  EXPECT_EQ(store->mapping(), nullptr);
  EXPECT_EQ(store->field_stats("_id"), (scoring::FieldStats{3, 1.0f}));
}

// Statistics are computed when first asked for; threads asking at once
// agree with the sum of every segment's shares computed at once.
TEST(SegmentStoreStatistics, ComputedOnFirstAskAndSharedByThreads) {
  testing::StoreBuilder builder(kMapping);
  // Three segments of 40 documents. Every fourth one has a title whose length depends on both d
  // and the segment number (segment 1: 1, 5, 9 words…), so the segments' shares differ.
  for (uint32_t s = 1; s <= 3; ++s) {
    std::vector<std::string> docs;
    for (int d = 0; d < 40; ++d) {
      docs.push_back(d % 4 == 0 ? long_title(d + static_cast<int>(s))
                                : R"({"plain": "p", "tag": "t"})");
    }
    builder.segment(s, docs);
  }
  const std::shared_ptr<const search::SegmentStore> store = builder.build();
  std::vector<std::shared_ptr<const segment::SegmentReader>> readers;
  // The readers are copied out first so the expected statistics can be computed from them after
  // the threads finish, without going through the store.
  for (const search::StoreSegment& s : store->segments()) readers.push_back(s.reader);
  // One map per thread, so the test's own writes never touch the same container.
  std::vector<std::map<std::string, std::optional<scoring::FieldStats>>> seen(6);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([&, t] {
      // "title" is asked twice per thread, so the second ask reads whatever the first one
      // produced.
      for (const char* f : {"title", "tag", "plain", "title", "unmapped"}) {
        seen[t][f] = store->find_field_stats(f);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::vector<const scoring::SegmentFieldStats*> views;
  std::vector<scoring::SegmentFieldStats> all;
  // The reserve keeps `all` from reallocating, so the addresses pushed into views stay valid;
  // without it the later pushes could leave earlier pointers dangling.
  all.reserve(readers.size());
  for (const auto& r : readers) {
    all.push_back(scoring::segment_field_stats(*r, store->mapping()).value());
    views.push_back(&all.back());
  }
  // The expected values are the sum of each segment's statistics computed directly; at() makes a
  // field missing from the sum fail loudly.
  const auto summed = scoring::sum_field_stats(views);
  for (size_t t = 0; t < seen.size(); ++t) {
    for (const char* f : {"title", "tag", "plain"}) EXPECT_EQ(seen[t][f], summed.at(f)) << f;
    EXPECT_EQ(seen[t]["unmapped"], std::nullopt);
  }
}

TEST(SegmentStoreColumnRanks, KeptPerSegmentAndSharedByThreads) {
  // Segment 2 holds no n: its entry is null (listed or not, it has no
  // column), the others are the readers' own summaries.
  testing::StoreBuilder builder(kMapping);
  // Segment 1 has two n values and one document without n, segment 2 has none, and segment 3 has
  // two equal values.
  builder.segment(1, {R"({"n": 5})", R"({"n": -2})", R"({"tag": "t"})"});
  builder.segment(2, {R"({"tag": "u"})"});
  builder.segment(3, {R"({"n": 7})", R"({"n": 7})"});
  const std::shared_ptr<const search::SegmentStore> store = builder.build();
  std::vector<const search::SegmentStore::SegmentRanks*> seen(6);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < seen.size(); ++t) {
    // Each thread stores only its own slot, so the slots can be compared afterwards without locks.
    threads.emplace_back([&, t] { seen[t] = store->column_ranks("n"); });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_NE(seen[0], nullptr);
  // Every thread got the same address, and a later call returns it again, so the entry is built
  // once and kept.
  for (const auto* s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(store->column_ranks("n"), seen[0]);
  const search::SegmentStore::SegmentRanks& ranks = *seen[0];
  ASSERT_EQ(ranks.size(), 3u);
  for (size_t i = 0; i < ranks.size(); ++i) {
    SCOPED_TRACE(i);
    const segment::SegmentReader& reader = *store->segments()[i].reader;
    const segment::FieldMeta* meta = reader.find_field("n");
    // shared_ptr equality compares addresses, so the store's entry must be the very object the
    // segment's reader returns, not a copy.
    const std::shared_ptr<const columnar::ColumnRanks> own =
        meta != nullptr ? reader.column_ranks(meta->id, false).value() : nullptr;
    EXPECT_EQ(ranks[i], own);
    // Only segment 1, which holds no n, has a null entry.
    EXPECT_EQ(ranks[i] != nullptr, i != 1);
  }
  // Another field has its own entry, kept beside the first.
  const search::SegmentStore::SegmentRanks* tag = store->column_ranks("tag");
  // A second field gets its own entry; asking for it does not replace the entry already kept for
  // n.
  ASSERT_NE(tag, nullptr);
  EXPECT_NE(tag, seen[0]);
  EXPECT_EQ(store->column_ranks("tag"), tag);
  EXPECT_EQ(store->column_ranks("n"), seen[0]);
  // Segment 2 has a tag value, so its tag entry is not null even though its n entry is.
  EXPECT_NE((*tag)[1], nullptr);
  // No segment lists the name: nothing to keep.
  EXPECT_EQ(store->column_ranks("unmapped"), nullptr);
  // Asked twice, the unknown field still gives null, so nothing is kept for a name no segment
  // lists.
  EXPECT_EQ(store->column_ranks("unmapped"), nullptr);
}

}  // namespace
}  // namespace kest::exec
