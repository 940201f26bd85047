#include "index/reader_snapshot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "index/index.h"
#include "segment/segment_header.h"
#include "storage/single_file_directory.h"
#include "support/test_support.h"

namespace kest::index {
namespace {

json::Value doc(std::string_view text) { return json::parse(text).value(); }

class ReaderSnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override { make_index("index.kest"); }
  void make_index(const std::string& name) {
    index_ = Index::create_from_json(
                 tmp_.file(name),
                 doc(R"({"mappings":{"properties":{"title":{"type":"text"},"k":{"type":"keyword"},)"
                     R"("n":{"type":"long","doc_values":false}}}})"))
                 .value();
    index_->set_memory_budget(0);  // one segment per document
  }
  std::shared_ptr<const ReaderSnapshot> snapshot() { return index_->reader_snapshot().value(); }

  kest::testing::TempDir tmp_;
  std::unique_ptr<Index> index_;
};

// Segments are immutable: a refresh after a one-document commit keeps every
// reader it had, and a deletion replaces only its segment's reader, whose
// bytes stay shared.
TEST_F(ReaderSnapshotTest, RefreshReusesWhatDidNotChange) {
  index_->set_memory_budget(uint64_t{1} << 20);
  for (int s = 0; s < 3; ++s) {  // three segments of ten documents
    std::vector<json::Value> batch;
    for (int i = 0; i < 10; ++i) {
      batch.push_back(doc(R"({"_id":")" + std::to_string(s) + "-" + std::to_string(i) + R"("})"));
    }
    ASSERT_TRUE(index_->bulk(batch).has_value());
  }
  auto before = snapshot();
  ASSERT_TRUE(index_->add(doc(R"({"_id":"4"})")).has_value());
  auto added = snapshot();
  ASSERT_EQ(added->segments().size(), 4u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(added->segments()[i].reader, before->segments()[i].reader) << i;
    EXPECT_EQ(added->segments()[i].stats, before->segments()[i].stats) << i;
  }

  ASSERT_TRUE(index_->delete_by_id("1-0").value());
  auto deleted = snapshot();
  ASSERT_EQ(deleted->segments().size(), 4u);
  for (size_t i : {0u, 2u, 3u}) {
    EXPECT_EQ(deleted->segments()[i].reader, added->segments()[i].reader) << i;
  }
  const auto& changed = deleted->segments()[1];
  EXPECT_NE(changed.reader, added->segments()[1].reader);
  // The new live set comes with a copy of the reader that shares what the
  // old one loaded: nothing is read again.
  using segment::ComponentKind;
  const auto before_bytes = added->segments()[1].reader->component(ComponentKind::DocStore);
  const uint64_t loads = changed.reader->component_loads();
  EXPECT_EQ(changed.reader->component(ComponentKind::DocStore).value()->data(),
            before_bytes.value()->data());
  EXPECT_EQ(changed.reader->component_loads(), loads);
  EXPECT_FALSE(changed.is_live(0));
  EXPECT_TRUE(added->segments()[1].is_live(0));  // the old snapshot is unchanged
  EXPECT_EQ(deleted->live_count(), 30u);
}

// Statistics gathered segment by segment across many refreshes (reusing
// each segment's share) equal those of a snapshot built from nothing, and
// those counted directly from the documents.
TEST_F(ReaderSnapshotTest, IncrementalStatisticsEqualFreshOnes) {
  for (uint64_t seed : kest::testing::test_seeds(2)) {
    SCOPED_TRACE(seed);
    make_index("seed" + std::to_string(seed) + ".kest");
    std::mt19937_64 rng(seed);
    uint32_t with_title = 0, with_k = 0, with_n = 0;
    uint64_t title_tokens = 0;
    for (int i = 0; i < 25; ++i) {
      json::Object d;
      if (rng() % 3 != 0) {
        const uint64_t words = 1 + rng() % 5;
        std::string title;
        for (uint64_t w = 0; w < words; ++w) title += "w" + std::to_string(rng() % 4) + " ";
        d.emplace("title", title);
        ++with_title;
        title_tokens += words;
      }
      if (rng() % 2 == 0) {
        d.emplace("k", "v" + std::to_string(rng() % 3));
        ++with_k;
      }
      if (rng() % 2 == 0) {
        d.emplace("n", static_cast<int64_t>(rng() % 100));
        ++with_n;
      }
      if (rng() % 4 == 0) d.emplace("dyn" + std::to_string(i), 1);  // grows the mapping
      ASSERT_TRUE(index_->add(json::Value(d)).has_value());
      if (i % 5 == 0) {
        ASSERT_TRUE(snapshot() != nullptr);  // a refresh in between
      }
    }
    auto incremental = snapshot();
    // Shares are computed as queries ask for their fields.
    for (const SnapshotSegment& s : incremental->segments()) {
      for (const segment::FieldMeta& f : s.reader->fields()) {
        (void)incremental->store()->find_field_stats(f.name);
      }
    }
    std::vector<scoring::SegmentFieldStats> kept;
    std::vector<scoring::SegmentFieldStats> fresh;
    kept.reserve(incremental->segments().size());
    fresh.reserve(incremental->segments().size());
    std::vector<const scoring::SegmentFieldStats*> shares;
    std::vector<const scoring::SegmentFieldStats*> fresh_shares;
    for (const SnapshotSegment& s : incremental->segments()) {
      kept.push_back(s.stats->computed());
      shares.push_back(&kept.back());
      fresh.push_back(
          scoring::segment_field_stats(*s.reader, incremental->mapping().get(), nullptr).value());
      fresh_shares.push_back(&fresh.back());
    }
    const auto summed = scoring::sum_field_stats(shares);
    EXPECT_EQ(summed, scoring::sum_field_stats(fresh_shares));
    EXPECT_EQ(summed.at("title").doc_count, with_title);
    EXPECT_FLOAT_EQ(summed.at("title").avg_length,
                    static_cast<float>(static_cast<double>(title_tokens) / with_title));
    EXPECT_EQ(summed.at("k").doc_count, with_k);
    EXPECT_EQ(summed.at("n").doc_count, with_n);  // explicit presence, no column
    EXPECT_EQ(summed.at("n").avg_length, 1.0f);
    // The search store's own computation, over every segment from scratch.
    std::vector<std::shared_ptr<const segment::SegmentReader>> readers;
    for (const SnapshotSegment& s : incremental->segments()) readers.push_back(s.reader);
    const search::SegmentStore direct = search::SegmentStore::create(
        std::move(readers), incremental->mapping(), incremental->analyzers()).value();
    for (const auto& [name, stats] : summed) {
      EXPECT_EQ(incremental->store()->find_field_stats(name), stats) << name;
      EXPECT_EQ(direct.find_field_stats(name), stats) << name;
    }
  }
}

TEST_F(ReaderSnapshotTest, FindIdSkipsDeletedAndTakesTheFirstInSegmentOrder) {
  for (const char* d : {R"({"_id":"x","n":1})", R"({"_id":"x","n":2})", R"({"_id":"x","n":3})"}) {
    ASSERT_TRUE(index_->add(doc(d)).has_value());
  }
  ASSERT_TRUE(index_->delete_by_id("x").value());
  auto s = snapshot();
  auto found = s->find_id("x").value();
  ASSERT_TRUE(found.has_value());
  // The merge policy may have moved the survivors (a merged segment is
  // listed last): whichever comes first in segment order is found.
  EXPECT_NE(s->source(*found).value()->at("n"), 1);
  for (size_t i = 0; i < found->segment; ++i) {  // nothing live with that id before it
    const SnapshotSegment& before = s->segments()[i];
    for (DocId d = 0; d < before.doc_count(); ++d) {
      EXPECT_FALSE(before.is_live(d) && s->source({i, d}).value()->at("_id") == "x");
    }
  }
  EXPECT_EQ(s->find_id("y").value(), std::nullopt);
  EXPECT_EQ(s->source(DocAddress{9, 0}).value(), std::nullopt);
  EXPECT_EQ(s->source(DocAddress{0, 9}).value(), std::nullopt);
}

// Where a component of the index's only segment lies in the file.
struct Placed {
  uint64_t segment_start = 0;
  segment::ComponentEntry entry;
};

Placed place(const std::string& path, segment::ComponentKind kind) {
  auto dir = storage::SingleFileDirectory::open(path).value();
  EXPECT_EQ(dir->segments().size(), 1u);
  const storage::SegmentEntry& e = dir->segments().at(0);
  const segment::SegmentHeader header =
      segment::SegmentHeader::from_bytes(dir->read_segment(e.id).value()).value();
  return Placed{storage::block_offset(e.start_block), *header.find_component(kind)};
}

void flip_byte(const std::string& path, uint64_t at) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(static_cast<std::streamoff>(at));
  const char c = static_cast<char>(f.get() ^ 0x20);
  f.seekp(static_cast<std::streamoff>(at));
  f.put(c);
}

// A flipped byte in a committed segment is found by the first read that
// needs its component, and names it; reads of other components still work.
TEST_F(ReaderSnapshotTest, DamagedComponentIsAnErrorOfTheFirstReadNeedingIt) {
  using segment::ComponentKind;
  struct Case {
    ComponentKind kind;
    const char* name;
    std::function<Result<void>(Index&)> read;
    // A read that does not need the component, and still works.
    std::function<Result<void>(Index&)> unaffected;
  };
  const auto search_title = [](Index& index) -> Result<void> {
    KEST_TRY(index.count(doc(R"({"match":{"title":"alpha"}})")));
    return ok();
  };
  const auto get_doc = [](Index& index) -> Result<void> {
    KEST_ASSIGN_OR_RETURN(std::optional<json::Value> got, index.get("a"));
    if (!got) return KestError::corrupted("test: document a not found");
    return ok();
  };
  const Case cases[] = {
      // get finds the document through the _id terms.
      {ComponentKind::Inverted, "Inverted", get_doc, nullptr},
      {ComponentKind::Inverted, "Inverted", search_title, nullptr},
      {ComponentKind::DocStore, "DocStore", get_doc, search_title},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path =
        tmp_.file("damaged-" + std::to_string(&c - cases) + ".kest");
    {
      auto index = Index::create_from_json(
                       path, doc(R"({"mappings":{"properties":{"title":{"type":"text"}}}})"))
                       .value();
      std::vector<json::Value> batch;
      for (const char* d : {R"({"_id":"a","title":"alpha beta"})", R"({"_id":"b","title":"beta"})",
                            R"({"_id":"c","title":"alpha gamma"})"}) {
        batch.push_back(doc(d));
      }
      ASSERT_TRUE(index->bulk(batch).has_value());
    }
    const Placed at = place(path, c.kind);
    flip_byte(path, at.segment_start + at.entry.offset + at.entry.length / 2);

    auto index = Index::open(path).value();
    const Result<void> read = c.read(*index);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind(), ErrorKind::IndexCorrupted);
    EXPECT_NE(read.error().message().find(std::string("component ") + c.name + " checksum"),
              std::string::npos)
        << read.error().message();
    if (c.unaffected) {
      EXPECT_TRUE(c.unaffected(*index).has_value());
    }
  }
}

// The file shortened underneath an open index: reads of components not yet
// loaded are errors, never a crash.
TEST_F(ReaderSnapshotTest, FileShortenedUnderneathGivesErrors) {
  std::vector<json::Value> batch;
  for (int i = 0; i < 50; ++i) {
    batch.push_back(doc(R"({"_id":"d)" + std::to_string(i) + R"(","title":"alpha"})"));
  }
  index_->set_memory_budget(uint64_t{1} << 20);
  ASSERT_TRUE(index_->bulk(batch).has_value());
  const std::string path = tmp_.file("index.kest");
  const Placed store = place(path, segment::ComponentKind::DocStore);
  ASSERT_TRUE(index_->count(doc(R"({"match_all":{}})")).has_value());  // the snapshot exists
  std::filesystem::resize_file(path, store.segment_start + store.entry.offset + 1);

  const Result<std::optional<json::Value>> got = index_->get("d7");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().kind() == ErrorKind::IndexCorrupted ||
              got.error().kind() == ErrorKind::Io)
      << got.error().display();
}

// A refresh after a one-document commit reads nothing of the segments it
// keeps: their readers, and everything those had loaded, carry over.
TEST_F(ReaderSnapshotTest, RefreshReadsOnlyNewSegments) {
  index_->set_memory_budget(uint64_t{1} << 20);
  for (int s = 0; s < 3; ++s) {
    std::vector<json::Value> batch;
    for (int i = 0; i < 10; ++i) {
      batch.push_back(doc(R"({"_id":")" + std::to_string(s) + "-" + std::to_string(i) +
                          R"(","title":"alpha w)" + std::to_string(i) + R"("})"));
    }
    ASSERT_TRUE(index_->bulk(batch).has_value());
  }
  const auto query = doc(R"({"match":{"title":"alpha"}})");
  ASSERT_EQ(index_->count(query).value(), 30u);
  ASSERT_TRUE(index_->get("1-3").value().has_value());
  auto before = snapshot();
  std::vector<uint64_t> loads;
  for (const SnapshotSegment& s : before->segments()) {
    loads.push_back(s.reader->component_loads());
    EXPECT_GT(loads.back(), 0u);
  }
  // Nothing beyond what was used: the block checksum table, the terms and
  // norms of the field queried, and the document store of the one segment a
  // document was read from.
  EXPECT_EQ(loads, (std::vector<uint64_t>{2, 3, 2}));

  ASSERT_TRUE(index_->add(doc(R"({"_id":"new","title":"alpha"})")).has_value());
  ASSERT_EQ(index_->count(query).value(), 31u);
  ASSERT_TRUE(index_->get("1-3").value().has_value());
  auto after = snapshot();
  ASSERT_EQ(after->segments().size(), 4u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(after->segments()[i].reader, before->segments()[i].reader);
    EXPECT_EQ(after->segments()[i].reader->component_loads(), loads[i]) << i;
  }
}

// Statistics are gathered when a query first asks, not when the snapshot is
// built; a component that cannot be read then is that query's error and is
// not kept: the next ask counts again rather than keeping nothing.
TEST_F(ReaderSnapshotTest, ReadFailureDuringStatisticsIsNotKept) {
  ASSERT_TRUE(index_->add(doc(R"({"_id":"a","title":"alpha beta"})")).has_value());
  auto current = snapshot();
  storage::FaultInjectingFileIo io;
  auto view = storage::SingleFileDirectory::open(tmp_.file("index.kest"), io).value();
  const auto built = ReaderSnapshot::build(*view, deletion::DeletionMap{}, current->mapping(),
                                           current->analyzers(), nullptr);
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ((*built)->segments()[0].reader->component_loads(), 0u);
  io.test_fail_nth(1, storage::FaultInjectingFileIo::kRead, /*persistent=*/true);
  const Result<scoring::FieldStats> failed = (*built)->store()->load_field_stats("title");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), ErrorKind::Io);
  io.test_disarm();
  EXPECT_EQ((*built)->store()->load_field_stats("title").value().doc_count, 1u);
}

}  // namespace
}  // namespace kest::index
