#include "merge/writer_merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/bytes.h"
#include "support/pass_through_io.h"
#include "merge/segment_merge.h"
#include "segment/segment_header.h"
#include "segment/segment_reader.h"
#include "storage/file_io.h"
#include "storage/header.h"
#include "support/test_support.h"
#include "vector/format/index_chain.h"
#include "writer/writer_test_util.h"

namespace kest::merge {
namespace {

using writer::testing::committed_knn;
using writer::testing::committed_metadata;
using writer::testing::committed_segments;
using writer::testing::committed_sources;
using writer::testing::doc;
using writer::testing::mapping_of;
using writer::testing::writer_over;

constexpr std::string_view kBody =
    R"({"properties":{"n":{"type":"long"},"title":{"type":"text"},"tag":{"type":"keyword"}}})";

std::string source(int n) {
  return R"({"n":)" + std::to_string(n) + R"(,"title":"doc number )" + std::to_string(n) +
         R"(","tag":"t)" + std::to_string(n % 3) + R"("})";
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Blocks the writer's allocator has handed out and not taken back.
uint64_t taken_blocks(const storage::SingleFileDirectory& dir) {
  uint64_t taken = dir.allocator().next_block();
  for (const storage::FreeExtent& e : dir.allocator().free_extents()) taken -= e.block_count;
  return taken;
}

class WriterMergeTest : public ::testing::Test {
 protected:
  std::unique_ptr<writer::IndexWriter> create(storage::FileIo& io = storage::posix_file_io()) {
    auto w = writer_over(storage::SingleFileDirectory::create(path_, io).value(),
                         mapping_of(kBody));
    EXPECT_TRUE(w->commit().has_value());
    return w;
  }
  // The file as it was copied to `pristine`.
  void restore(const std::string& pristine) {
    std::filesystem::remove(path_);
    std::filesystem::copy_file(pristine, path_);
  }
  static std::vector<SegmentId> segment_ids(writer::IndexWriter& w) {
    std::vector<SegmentId> ids;
    for (const storage::SegmentEntry& e : w.storage().segments()) ids.push_back(e.id);
    return ids;
  }
  // One committed segment per document.
  void add_segments(writer::IndexWriter& w, int first, int count) {
    for (int n = first; n < first + count; ++n) {
      ASSERT_TRUE(w.add(doc(source(n))).has_value());
      const Result<void> committed = w.commit();
      ASSERT_TRUE(committed.has_value()) << committed.error().display();
      ASSERT_FALSE(w.maintenance_error()) << w.maintenance_error()->display();
      added_.push_back(source(n));
    }
  }
  // The committed documents not marked deleted, sorted.
  std::vector<std::string> on_disk() {
    auto dir = storage::SingleFileDirectory::open(path_).value();
    const deletion::DeletionMap deletions = committed_metadata(*dir).deletions;
    std::vector<std::string> out;
    for (writer::testing::SegmentView& s : committed_segments(*dir)) {
      for (DocId d = 0; d < s.sources.size(); ++d) {
        if (!deletions.is_deleted(s.id, d)) out.push_back(std::move(s.sources[d]));
      }
    }
    return sorted(std::move(out));
  }

  kest::testing::TempDir tmp_;
  std::string path_ = tmp_.file("index.kest");
  std::vector<std::string> added_;
};

TEST_F(WriterMergeTest, CommitsKeepAtMostATierOfSegments) {
  auto w = create();
  w->set_merge_step(merge_after_commit);
  add_segments(*w, 0, 25);
  EXPECT_LE(w->storage().segments().size(), kMergePolicy.segments_per_tier);
  EXPECT_EQ(on_disk(), sorted(added_));
}

// Passes everything to the system but skips flushing to stable storage:
// durability is not what the merge-cost test looks at, and hundreds of
// synced commits would make it slow.
class UnsyncedFileIo final : public testing::PassThroughFileIo {
 public:
  Result<void> sync(int) override { return ok(); }
};

// One-document commits through the writer and its merge step: the segment
// count stays within a tier per tenfold growth, and the merges write each
// document, and each byte the commits wrote, about once per tier.
TEST_F(WriterMergeTest, MergesAfterCommitsRewriteEachDocumentAboutOncePerTier) {
  constexpr int kCommits = 300;
  UnsyncedFileIo io;
  auto w = create(io);
  uint64_t flushed_bytes = 0;
  uint64_t merged_bytes = 0;
  uint64_t merged_docs = 0;
  size_t most_segments = 0;
  std::unordered_set<SegmentId> known;
  w->set_merge_step([&](writer::IndexWriter& writer) -> Result<void> {
    KEST_ASSIGN_OR_RETURN(std::vector<merge_policy::SegmentInfo> infos,
                          describe_segments(writer));
    for (const merge_policy::SegmentInfo& info : infos) {
      if (known.insert(info.id).second) flushed_bytes += info.size;
    }
    if (const auto ids = merge_policy::find_merge(kMergePolicy, infos)) {
      KEST_TRY(execute_merge(writer, *ids));
      KEST_ASSIGN_OR_RETURN(infos, describe_segments(writer));
      for (const merge_policy::SegmentInfo& info : infos) {
        if (!known.insert(info.id).second) continue;
        merged_bytes += info.size;
        merged_docs += info.max_doc;
      }
    }
    most_segments = std::max(most_segments, writer.storage().segments().size());
    return ok();
  });
  add_segments(*w, 0, kCommits);
  EXPECT_EQ(on_disk(), sorted(added_));

  const double tiers = std::log10(kCommits);
  EXPECT_LE(static_cast<double>(most_segments), kMergePolicy.segments_per_tier * (tiers + 1));
  EXPECT_LE(static_cast<double>(merged_docs) / kCommits, tiers + 2);
  EXPECT_LE(static_cast<double>(merged_bytes) / static_cast<double>(flushed_bytes), tiers + 2);
  // The step did merge: most documents moved up more than one tier.
  EXPECT_GT(merged_docs, static_cast<uint64_t>(kCommits));
}

TEST_F(WriterMergeTest, ForceMergeLeavesOneSegmentWithoutTheDeletedDocuments) {
  auto w = create();
  add_segments(*w, 0, 25);
  ASSERT_EQ(w->storage().segments().size(), 25u);
  // Delete the documents of the 3rd and 17th segments.
  for (size_t i : {size_t{2}, size_t{16}}) {
    ASSERT_TRUE(w->mark_deleted(w->storage().segments()[i].id, 0, 1).has_value());
  }
  ASSERT_TRUE(w->commit().has_value());
  ASSERT_TRUE(force_merge(*w, 1).has_value());
  ASSERT_EQ(w->storage().segments().size(), 1u);
  std::vector<std::string> expected = added_;
  expected.erase(expected.begin() + 16);
  expected.erase(expected.begin() + 2);
  auto dir = storage::SingleFileDirectory::open(path_).value();
  EXPECT_EQ(sorted(committed_sources(*dir)), sorted(expected));
  EXPECT_TRUE(committed_metadata(*dir).deletions.empty());
  EXPECT_TRUE(w->deletions().empty());
  const SegmentId merged = w->storage().segments()[0].id;
  EXPECT_EQ(w->committed_doc_count(merged).value(), 23u);
}

TEST_F(WriterMergeTest, ForceMergeStopsAtItsTarget) {
  auto w = create();
  add_segments(*w, 0, 3);
  ASSERT_TRUE(force_merge(*w, 3).has_value());
  EXPECT_EQ(w->storage().segments().size(), 3u);
  ASSERT_TRUE(force_merge(*w, 2).has_value());
  EXPECT_EQ(w->storage().segments().size(), 1u);  // the first three merge at once
  ASSERT_TRUE(force_merge(*w, 0).has_value());
  EXPECT_EQ(w->storage().segments().size(), 1u);
  EXPECT_EQ(on_disk(), sorted(added_));
}

TEST_F(WriterMergeTest, DescribesSegmentsForThePolicy) {
  auto w = create();
  add_segments(*w, 0, 2);
  ASSERT_TRUE(w->add(doc(source(2))).has_value());
  ASSERT_TRUE(w->add(doc(source(3))).has_value());
  ASSERT_TRUE(w->commit().has_value());
  const SegmentId last = w->storage().segments()[2].id;
  ASSERT_TRUE(w->mark_deleted(last, 1, 2).has_value());
  const std::vector<merge_policy::SegmentInfo> infos = describe_segments(*w).value();
  ASSERT_EQ(infos.size(), 3u);
  EXPECT_EQ(infos[2].id, last);
  EXPECT_EQ(infos[2].max_doc, 2u);
  EXPECT_EQ(infos[2].deleted, 1u);
  EXPECT_EQ(infos[0].deleted, 0u);
  EXPECT_EQ(infos[2].size, w->storage().segments()[2].byte_length);
}

// A merge moves the vectors of a field this writer has not read by a delta
// after the field's committed chain, unless the chain cannot take one: a base
// of the previous form, which stands alone, or a chain at its longest. The
// merge then reads the field first, while the merged documents' segments are
// still the committed ones, and the field's next write is a base in the new
// form, whether this merge moved its vectors or not. Its vectors stay live,
// a vector can still be added, and the chain reads back.
TEST_F(WriterMergeTest, MergesOfAVectorFieldNotReadKeepItsVectors) {
  constexpr std::string_view kVectors =
      R"({"properties":{"n":{"type":"long"},"v":{"type":"dense_vector","dims":2}}})";
  constexpr int kVectorDocs = 40;
  UnsyncedFileIo io;
  // A writer as opening the index makes one: its fields are read when a
  // write first needs them.
  const auto open = [&] {
    auto w =
        writer_over(storage::SingleFileDirectory::open(path_, io).value(), mapping_of(kVectors));
    EXPECT_TRUE(w->load_vector_indexes().has_value());
    return w;
  };
  const auto add = [](writer::IndexWriter& w, const std::string& source) {
    ASSERT_TRUE(w.add(doc(source)).has_value());
    const Result<void> committed = w.commit();
    ASSERT_TRUE(committed.has_value()) << committed.error().display();
  };
  struct Case {
    const char* name;
    bool previous_form;
    bool moves_vectors;     // else it merges two segments without vectors
    uint32_t chain_length;  // before the last merge
  };
  const Case cases[] = {
      {"previous form, the merge moves its vectors", true, true, 1},
      {"previous form, the merge moves none of them", true, false, 1},
      {"chain at its longest", false, true, vector::kMaxChainLength},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path_);
    FieldId v;
    {
      auto w = writer_over(storage::SingleFileDirectory::create(path_, io).value(),
                           mapping_of(kVectors));
      // Enough that the base outweighs a one-vector delta many times.
      for (int i = 0; i < kVectorDocs; ++i) {
        const std::string i_text = std::to_string(i);
        ASSERT_TRUE(w->add(doc(R"({"n":)" + i_text + R"(,"v":[1,)" + i_text + "]}")).has_value());
      }
      ASSERT_TRUE(w->commit().has_value());
      v = *w->mapping().field_id("v");
    }
    if (c.previous_form) {
      auto dir = storage::SingleFileDirectory::open(path_, io).value();
      std::vector<uint8_t> base = dir->read_vector_blob(dir->vector_chain(v).at(0)).value();
      base[4] = vector::kVidxStandaloneVersion;
      const size_t body = base.size() - vector::kVidxChecksumSize;
      store_le64(base.data() + body, storage::header::xxh3_checksum(std::span(base).first(body)));
      ASSERT_TRUE(dir->write_vector_chain(v, 0, base).has_value());
      ASSERT_TRUE(dir->commit().has_value());
    }
    auto w = open();
    // Documents without a vector, merged: only the merges write the field.
    for (int i = 0;; ++i) {
      add(*w, R"({"n":)" + std::to_string(100 + 2 * i) + "}");
      add(*w, R"({"n":)" + std::to_string(101 + 2 * i) + "}");
      ASSERT_TRUE(w->vectors().needs_load(v));
      const size_t length = w->storage().vector_chain(v).size();
      ASSERT_LE(length, c.chain_length);
      const std::vector<storage::SegmentEntry>& segments = w->storage().segments();
      const SegmentId last_two[] = {segments[segments.size() - 2].id, segments.back().id};
      const Result<void> merged = c.moves_vectors ? force_merge(*w, 1) : execute_merge(*w, last_two);
      ASSERT_TRUE(merged.has_value()) << merged.error().display();
      if (length == c.chain_length) break;
    }
    add(*w, R"({"n":3,"v":[2,1]})");

    auto fresh = open();
    ASSERT_TRUE(fresh->read_vector_fields().has_value());
    ASSERT_FALSE(fresh->vectors().damage(v).has_value()) << fresh->vectors().damage(v)->display();
    const std::vector<uint8_t> head =
        fresh->storage().read_vector_blob_prefix(fresh->storage().vector_chain(v)[0], 5).value();
    EXPECT_EQ(head[4], vector::kVidxVersion);
    EXPECT_EQ(committed_knn(*fresh, v, std::vector<float>{1, 1}, 100).size(), kVectorDocs + 1u);
    EXPECT_EQ(fresh->vectors().deleted_count(v), 0u);
  }
}

// One committed segment of `count` documents with titles of a few hundred
// words, so that its components span many checksum and store blocks.
void add_long_documents(writer::IndexWriter& w, int first, int count) {
  std::mt19937_64 rng(static_cast<uint64_t>(first));
  for (int n = first; n < first + count; ++n) {
    std::string title;
    for (size_t i = 0, words = 50 + rng() % 400; i < words; ++i) {
      title += "w" + std::to_string(rng() % 5000) + " ";
    }
    ASSERT_TRUE(
        w.add(doc(R"({"n":)" + std::to_string(n) + R"(,"title":")" + title + R"("})")).has_value());
  }
  ASSERT_TRUE(w.commit().has_value());
}

// The merged segment goes to the file through the spool, in memory or by
// scratch runs of any size: read back, it is byte for byte the segment the
// same merge gives joined in memory from sources held whole.
TEST_F(WriterMergeTest, MergedSegmentWrittenInPiecesReadsBackAsTheJoinedSegment) {
  for (size_t spool : {kSpoolBufferBytes, size_t{4096}, size_t{1}}) {
    SCOPED_TRACE(spool);
    std::filesystem::remove(path_);
    added_.clear();
    auto w = create();
    add_segments(*w, 0, 6);
    add_long_documents(*w, 100, 300);
    add_long_documents(*w, 400, 200);
    ASSERT_TRUE(w->mark_deleted(w->storage().segments()[2].id, 0, 1).has_value());
    ASSERT_TRUE(w->mark_deleted(w->storage().segments()[7].id, 5, 60).has_value());
    ASSERT_TRUE(w->commit().has_value());
    std::vector<segment::SegmentReader> whole;
    std::vector<SegmentId> ids;
    for (const storage::SegmentEntry& e : w->storage().segments()) {
      whole.push_back(
          segment::SegmentReader::open(w->storage().read_segment(e.id).value()).value());
      ids.push_back(e.id);
    }
    const deletion::DeletionMap deletions = w->deletions();
    ASSERT_TRUE(execute_merge(*w, ids, spool).has_value());
    ASSERT_EQ(w->storage().segments().size(), 1u);
    const SegmentId merged = w->storage().segments()[0].id;
    MergeOutput out = merge_segments_with(merged, whole, deletions, w->mapping()).value();
    const std::vector<uint8_t> joined = out.join().value();
    // Many buffers long, so that the small spools spill.
    if (spool < kSpoolBufferBytes) {
      ASSERT_GT(joined.size(), 50 * spool);
    }
    auto dir = storage::SingleFileDirectory::open(path_).value();
    EXPECT_TRUE(dir->read_segment(merged).value() == joined);
    EXPECT_EQ(dir->segments()[0].byte_length, joined.size());
  }
}

// Sources read component by component still check every byte they pass on:
// a flipped byte in any component of a source ends the merge as damage,
// whether the merged payloads before it were spooled in memory or in
// scratch runs, and the index keeps its segments and the writer its space.
TEST_F(WriterMergeTest, DamagedSourceComponentEndsTheMergeAsCorruption) {
  using segment::ComponentKind;
  for (const size_t spool : {kSpoolBufferBytes, size_t{16}})
  for (ComponentKind kind : {ComponentKind::Inverted, ComponentKind::Columnar,
                             ComponentKind::FieldPresence, ComponentKind::DocStore,
                             ComponentKind::BlockChecksums}) {
    SCOPED_TRACE(static_cast<int>(kind));
    SCOPED_TRACE(spool);
    std::filesystem::remove(path_);
    added_.clear();
    {
      auto w = create();
      add_segments(*w, 0, 3);
    }
    uint64_t at = 0;
    {
      auto dir = storage::SingleFileDirectory::open(path_).value();
      const storage::SegmentEntry& e = dir->segments().at(1);
      const segment::SegmentHeader header =
          segment::SegmentHeader::from_bytes(dir->read_segment(e.id).value()).value();
      const segment::ComponentEntry* c = header.find_component(kind);
      if (c == nullptr) continue;  // not every kind is written for these documents
      at = storage::block_offset(e.start_block) + c->offset + c->length / 2;
    }
    {
      std::fstream f(path_, std::ios::in | std::ios::out | std::ios::binary);
      f.seekg(static_cast<std::streamoff>(at));
      const char c = static_cast<char>(f.get() ^ 0x20);
      f.seekp(static_cast<std::streamoff>(at));
      f.put(c);
    }
    auto w = writer_over(storage::SingleFileDirectory::open(path_).value(), mapping_of(kBody));
    ASSERT_TRUE(w->storage().refresh_committed().has_value());
    const uint64_t taken = taken_blocks(w->storage());
    const Result<void> merged = execute_merge(*w, segment_ids(*w), spool);
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().kind(), ErrorKind::IndexCorrupted) << merged.error().display();
    EXPECT_EQ(w->storage().segments().size(), 3u);
    EXPECT_EQ(taken_blocks(w->storage()), taken);
    auto dir = storage::SingleFileDirectory::open(path_).value();
    EXPECT_EQ(dir->segments().size(), 3u);
  }
}

// A merge that fails at any file operation leaves the committed documents
// as they were, leaves nothing staged that a later commit could make
// durable, leaves no block taken but the merged segment's own (which a
// failed commit keeps until the next reload), and leaves the writer able to
// merge once the fault is gone; also when the merge spools through scratch
// runs of the file.
TEST_F(WriterMergeTest, FailureAtEveryStepLeavesTheIndexAsItWas) {
  {
    auto w = create();
    add_segments(*w, 0, 4);
  }
  const std::string pristine = tmp_.file("pristine.kest");
  std::filesystem::copy_file(path_, pristine);
  for (const size_t spool : {kSpoolBufferBytes, size_t{64}})
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE(spool);
    SCOPED_TRACE(n);
    restore(pristine);
    storage::FaultInjectingFileIo io;
    auto dir = storage::SingleFileDirectory::open(path_, io).value();
    writer::UserMetadata meta = writer::parse_user_metadata(dir->user_metadata()).value();
    auto w = writer_over(std::move(dir), mapping_of(kBody));
    ASSERT_TRUE(w->storage().refresh_committed().has_value());
    const uint64_t taken = taken_blocks(w->storage());
    const std::vector<SegmentId> ids = segment_ids(*w);
    io.test_fail_nth(n);
    const Result<void> merged = execute_merge(*w, ids, spool);
    const bool fired = io.test_fired();
    io.test_disarm();
    EXPECT_EQ(on_disk(), sorted(added_));
    if (merged) {
      EXPECT_EQ(w->storage().segments().size(), 1u);
      if (!fired) break;
      continue;
    }
    // The merged segment of four small documents takes one block.
    EXPECT_LE(taken_blocks(w->storage()), taken + 1);
    // The writer still sees the four segments; deleting from one of them
    // and committing must not bring back a half-done merge.
    ASSERT_EQ(w->storage().segments().size(), 4u);
    ASSERT_TRUE(w->mark_deleted(w->storage().segments()[1].id, 0, 1).has_value());
    const Result<void> committed = w->commit();
    ASSERT_TRUE(committed.has_value()) << committed.error().display();
    std::vector<std::string> expected = added_;
    expected.erase(expected.begin() + 1);
    EXPECT_EQ(on_disk(), sorted(expected));
    ASSERT_TRUE(force_merge(*w, 1).has_value());
    EXPECT_EQ(on_disk(), sorted(expected));
    ASSERT_LT(n, 200u) << "the merge never succeeded";
  }
}

// The same with a vector field: a merge that fails at any step, the
// writing of its segment included, puts the field's documents back where
// they were, so that the writer still finds every vector and its next
// commit keeps them all.
TEST_F(WriterMergeTest, FailureAtEveryStepKeepsTheVectors) {
  constexpr std::string_view kVectors =
      R"({"properties":{"n":{"type":"long"},"v":{"type":"dense_vector","dims":2}}})";
  const auto add = [](writer::IndexWriter& w, int n) {
    const std::string text = std::to_string(n);
    ASSERT_TRUE(w.add(doc(R"({"n":)" + text + R"(,"v":[1,)" + text + "]}")).has_value());
  };
  {
    auto w = writer_over(storage::SingleFileDirectory::create(path_).value(),
                         mapping_of(kVectors));
    for (int n = 0; n < 6; ++n) {
      add(*w, n);
      if (n % 2 == 1) {
        ASSERT_TRUE(w->commit().has_value());
      }
    }
  }
  const std::string pristine = tmp_.file("pristine.kest");
  std::filesystem::copy_file(path_, pristine);
  // The writer's live vectors, each owned by a document of a committed
  // segment.
  const auto live = [](writer::IndexWriter& w) -> uint64_t {
    const FieldId v = *w.mapping().field_id("v");
    const auto& segments = w.storage().segments();
    for (const vector::ResolverEntry& owner : w.vectors().resolver(v)) {
      const auto committed = [&](const storage::SegmentEntry& s) { return s.id == owner.segment; };
      EXPECT_TRUE(std::any_of(segments.begin(), segments.end(), committed)) << owner.segment.value;
    }
    return w.vectors().len(v).value_or(0) - w.vectors().deleted_count(v).value_or(0);
  };
  for (const size_t spool : {kSpoolBufferBytes, size_t{64}})
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE(spool);
    SCOPED_TRACE(n);
    restore(pristine);
    storage::FaultInjectingFileIo io;
    auto w = writer_over(storage::SingleFileDirectory::open(path_, io).value(),
                         mapping_of(kVectors));
    ASSERT_TRUE(w->load_vector_indexes().has_value());
    ASSERT_TRUE(w->read_vector_fields().has_value());
    const std::vector<SegmentId> ids = segment_ids(*w);
    io.test_fail_nth(n);
    const Result<void> merged = execute_merge(*w, ids, spool);
    const bool fired = io.test_fired();
    io.test_disarm();
    if (merged && !fired) break;
    ASSERT_LT(n, 300u) << "the merge never succeeded";
    if (merged) continue;
    EXPECT_EQ(live(*w), 6u);
    add(*w, 6);
    const Result<void> committed = w->commit();
    ASSERT_TRUE(committed.has_value()) << committed.error().display();
    auto fresh = writer_over(storage::SingleFileDirectory::open(path_).value(),
                             mapping_of(kVectors));
    ASSERT_TRUE(fresh->load_vector_indexes().has_value());
    ASSERT_TRUE(fresh->read_vector_fields().has_value());
    const FieldId v = *fresh->mapping().field_id("v");
    ASSERT_FALSE(fresh->vectors().damage(v).has_value()) << fresh->vectors().damage(v)->display();
    EXPECT_EQ(committed_knn(*fresh, v, std::vector<float>{1, 1}, 100).size(), 7u);
  }
}

}  // namespace
}  // namespace kest::merge
