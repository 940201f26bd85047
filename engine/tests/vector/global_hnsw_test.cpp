#include "vector/writer_graph/global_hnsw.h"

#include <gtest/gtest.h>

#include <set>

#include "core/bytes.h"
#include "storage/header.h"
#include "vector/read/loaded_field.h"
#include "vector_test_data.h"

namespace kest::vector {
namespace {

const FieldId kField(3);
const FieldId kInt8Field(4);
// A field's committed chain, as the container reads it.
using Blobs = std::vector<std::vector<uint8_t>>;

GlobalHnsw make_index() {
  const VectorFieldSpec specs[] = {{kField, 4, Quantization::None, ""},
                                   {kInt8Field, 4, Quantization::Int8, ""}};
  return GlobalHnsw(specs);
}

// Stores count vectors in field: document d of segment 1 + d / 10.
std::vector<std::vector<float>> fill(GlobalHnsw& g, FieldId field, size_t count) {
  auto data = testing::clustered(count, 4, 21);
  for (size_t i = 0; i < count; ++i) {
    auto ordinal = g.store_vector(field, SegmentId(1 + i / 10), uint32_t(i % 10), data[i]);
    EXPECT_TRUE(ordinal.has_value());
    EXPECT_EQ(*ordinal, i);
    EXPECT_TRUE(normalize_unit(data[i]).has_value());
  }
  g.connect_pending(field, 1);
  return data;
}

// The base the writer writes of the field as it stands (none: not a vector
// field, or a damaged one). Restoring the resolvers marks every field
// changed, so that a field loaded and not changed since is written too; the
// write is not staged.
std::optional<std::vector<uint8_t>> base_of(GlobalHnsw& g, FieldId field) {
  g.restore_resolvers(g.save_resolvers());
  std::optional<ChainWrite> write = g.field_write(field, CommittedChain{});
  g.clear_staged();
  if (!write) return std::nullopt;
  EXPECT_EQ(write->keep, 0u);
  return std::move(write->bytes);
}

// Takes a committed base as the field's state, as a writer reads its chain;
// the damage the field keeps is returned.
Result<void> load_base(GlobalHnsw& g, FieldId field, std::span<const uint8_t> blob) {
  KEST_TRY(g.load_chain(field, Blobs{std::vector<uint8_t>(blob.begin(), blob.end())}));
  if (std::optional<KestError> damage = g.damage(field)) return *std::move(damage);
  return ok();
}
Result<void> load_base(GlobalHnsw&& g, FieldId field, std::span<const uint8_t> blob) {
  return load_base(g, field, blob);
}

// The state a reader holds of the writer's field once it is committed: the
// paged graph knn searches.
std::shared_ptr<const LoadedField> committed_state(GlobalHnsw& g, FieldId field) {
  const std::optional<std::vector<uint8_t>> base = base_of(g, field);
  if (!base) return nullptr;
  Result<std::shared_ptr<LoadedField>> read =
      LoadedField::read_chain("'v'", Blobs{*base}, 4);
  EXPECT_TRUE(read.has_value()) << read.error().display();
  return read ? std::move(read).value() : nullptr;
}

// The owners of the k nearest live vectors of the writer's field as a reader
// searches it once committed, nearest first.
std::vector<VectorHit> nearest(GlobalHnsw& g, FieldId field, const std::vector<float>& q,
                               uint64_t k, uint64_t num_candidates = 100) {
  const std::shared_ptr<const LoadedField> state = committed_state(g, field);
  EXPECT_NE(state, nullptr);
  if (!state) return {};
  const uint64_t dead = state->tombstones->cardinality();
  const deletion::DocBitmap* blocked = dead == 0 ? nullptr : state->tombstones.get();
  auto hits = state->graph.search(q, k, num_candidates, blocked, state->count() - dead);
  EXPECT_TRUE(hits.has_value()) << hits.error().display();
  std::vector<VectorHit> out;
  if (!hits) return out;
  for (const Hit& h : *hits) {
    const ResolverEntry& e = state->owner_of(h.ordinal);
    out.push_back({e.segment, e.doc, h.distance});
  }
  return out;
}

std::set<std::pair<uint64_t, uint32_t>> found(GlobalHnsw& g, FieldId field,
                                               const std::vector<float>& q, uint64_t k) {
  std::set<std::pair<uint64_t, uint32_t>> out;
  for (const VectorHit& h : nearest(g, field, q, k)) out.insert({h.segment.value, h.doc});
  return out;
}

TEST(GlobalHnsw, ChecksAndStoresVectors) {
  GlobalHnsw g = make_index();
  auto wrong_dims = g.check_vector(kField, std::vector<float>{1, 2});
  ASSERT_FALSE(wrong_dims.has_value());
  EXPECT_EQ(wrong_dims.error().kind(), ErrorKind::InvalidValue);
  EXPECT_EQ(wrong_dims.error().message(), "vector has 2 dimensions, the dense_vector field has dims 4");
  auto zero = g.check_vector(kField, std::vector<float>{0, 0, 0, 0});
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().kind(), ErrorKind::InvalidValue);
  EXPECT_EQ(zero.error().message(), kZeroVectorMessage);
  auto unknown = g.check_vector(FieldId(9), std::vector<float>{1, 0, 0, 0});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind(), ErrorKind::InvalidQuery);
  EXPECT_NE(unknown.error().message().find("FieldId(9)"), std::string::npos);
  EXPECT_FALSE(g.store_vector(FieldId(9), SegmentId(1), 0, {1, 0, 0, 0}).has_value());

  EXPECT_TRUE(g.non_empty_field_ids().empty());
  auto data = fill(g, kField, 50);
  EXPECT_EQ(g.non_empty_field_ids(), std::vector<FieldId>{kField});
  EXPECT_EQ(g.len(kField), 50u);
  EXPECT_EQ(g.len(FieldId(9)), std::nullopt);
  const std::vector<VectorHit> hits = nearest(g, kField, data[23], 1, 10);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].segment, SegmentId(3));
  EXPECT_EQ(hits[0].doc, 3u);
  EXPECT_EQ(committed_state(g, kField)->graph.metric, kMetricCosine);
  EXPECT_EQ(base_of(g, FieldId(9)), std::nullopt);
}

// Deleted documents are never returned; compaction then drops them and
// keeps the survivors' order.
TEST(GlobalHnsw, TombstonesAndCompaction) {
  GlobalHnsw g = make_index();
  auto data = fill(g, kField, 10);
  g.mark_deleted(SegmentId(1), 2, 5);  // ordinals 2, 3, 4
  g.mark_deleted(SegmentId(7), 0, 100);  // no vectors there
  EXPECT_EQ(g.deleted_count(kField), 3u);
  EXPECT_FALSE(should_compact(2, 10, 0.2));
  EXPECT_TRUE(should_compact(3, 10, 0.2));
  for (uint32_t d = 2; d < 5; ++d) {
    EXPECT_EQ(found(g, kField, data[d], 10).count({1, d}), 0u);
  }
  EXPECT_EQ(found(g, kField, data[0], 10).size(), 7u);

  auto compacted = g.compact_field(kField, 1);
  ASSERT_TRUE(compacted.has_value());
  EXPECT_TRUE(*compacted);
  EXPECT_EQ(g.len(kField), 7u);
  EXPECT_EQ(g.deleted_count(kField), 0u);
  std::vector<ResolverEntry> expected;
  for (uint32_t d : {0u, 1u, 5u, 6u, 7u, 8u, 9u}) expected.push_back({SegmentId(1), d});
  EXPECT_EQ(g.resolver(kField), expected);
  EXPECT_EQ(found(g, kField, data[0], 10).size(), 7u);
  EXPECT_FALSE(*g.compact_field(kField, 1));
}

// Compaction rebuilds the linked survivors; pending vectors (of documents
// not committed yet) stay pending, tombstones included, and are not written.
TEST(GlobalHnsw, CompactionKeepsPendingVectorsPending) {
  GlobalHnsw g = make_index();
  fill(g, kField, 10);
  auto extra = testing::clustered(3, 4, 50);
  for (uint32_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(g.store_vector(kField, SegmentId(20), i, extra[i]).has_value());
  }
  g.mark_deleted(SegmentId(1), 0, 4);
  g.mark_deleted(SegmentId(20), 1, 2);
  ASSERT_TRUE(*g.compact_field(kField, 1));
  EXPECT_EQ(g.len(kField), 9u);
  EXPECT_EQ(g.deleted_count(kField), 1u);
  const auto pending = g.pending_vectors();
  ASSERT_EQ(pending.size(), 3u);
  EXPECT_EQ(pending[1].owner, (ResolverEntry{SegmentId(20), 1}));
  GlobalHnsw loaded = make_index();
  ASSERT_TRUE(load_base(loaded, kField, *base_of(g, kField)).has_value());
  EXPECT_EQ(loaded.len(kField), 6u);
  EXPECT_EQ(loaded.deleted_count(kField), 0u);
}

TEST(GlobalHnsw, RewriteAfterMerge) {
  GlobalHnsw g = make_index();
  fill(g, kField, 30);           // segments 1, 2, 3
  g.mark_deleted(SegmentId(2), 4, 5);  // ordinal 14
  const SegmentId merged[] = {SegmentId(1), SegmentId(2)};
  // Segment 2 follows segment 1 in the merged segment 9; doc 4 of 2 is gone.
  const MergeDocMap map = [](SegmentId s, uint32_t d) -> std::optional<ResolverEntry> {
    if (s == SegmentId(2) && d == 4) return std::nullopt;
    return ResolverEntry{SegmentId(9), s == SegmentId(1) ? d : 10 + d};
  };
  ASSERT_TRUE(g.rewrite_after_merge(merged, map).has_value());
  const auto r = g.resolver(kField);
  EXPECT_EQ(r[0], (ResolverEntry{SegmentId(9), 0}));
  EXPECT_EQ(r[13], (ResolverEntry{SegmentId(9), 13}));
  EXPECT_EQ(r[14], (ResolverEntry{SegmentId(2), 4}));  // tombstoned: unchanged
  EXPECT_EQ(r[25], (ResolverEntry{SegmentId(3), 5}));  // not merged
  // Deletes after the merge find the vectors under their new names.
  g.mark_deleted(SegmentId(9), 0, 1);
  EXPECT_EQ(g.deleted_count(kField), 2u);

  // A merge keeps no place for deleted documents only, so a vector it drops
  // is tombstoned even when its delete failed to tombstone it (a file whose
  // tombstones fell behind its deletions merges again).
  const SegmentId merged_again[] = {SegmentId(3)};
  const MergeDocMap dropped_all = [](SegmentId, uint32_t) -> std::optional<ResolverEntry> {
    return std::nullopt;
  };
  g.mark_clean();
  ASSERT_TRUE(g.rewrite_after_merge(merged_again, dropped_all).has_value());
  EXPECT_EQ(g.deleted_count(kField), 12u);  // 14, doc 0 of 9, and segment 3's ten
  EXPECT_EQ(g.dirty_field_ids(), std::vector<FieldId>{kField});
}

TEST(GlobalHnsw, BlobRoundTripIsByteIdentical) {
  for (FieldId field : {kField, kInt8Field}) {
    GlobalHnsw g = make_index();
    auto data = fill(g, field, 40);
    g.mark_deleted(SegmentId(2), 0, 3);
    const std::vector<uint8_t> bytes = *base_of(g, field);
    GlobalHnsw loaded = make_index();
    ASSERT_TRUE(load_base(loaded, field, bytes).has_value());
    EXPECT_EQ(*base_of(loaded, field), bytes);
    EXPECT_EQ(loaded.deleted_count(field), 3u);
    EXPECT_EQ(found(loaded, field, data[5], 10), found(g, field, data[5], 10));
  }
}

// Pending vectors are never written, and discarding them takes their
// resolver entries and tombstones along.
TEST(GlobalHnsw, OnlyLinkedVectorsArePersisted) {
  GlobalHnsw g = make_index();
  fill(g, kField, 20);
  const std::vector<uint8_t> committed = *base_of(g, kField);
  auto extra = testing::clustered(5, 4, 30);
  for (uint32_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(g.store_vector(kField, SegmentId(50), i, extra[i]).has_value());
  }
  g.mark_deleted(SegmentId(50), 0, 2);
  EXPECT_EQ(*base_of(g, kField), committed);
  g.discard_pending();
  EXPECT_EQ(g.len(kField), 20u);
  EXPECT_EQ(g.deleted_count(kField), 0u);
  EXPECT_EQ(*base_of(g, kField), committed);
}

// The writer's undo paths: a renamed segment, withdrawn builder documents,
// a write rolled back to its mark and resolvers restored after a merge that
// did not commit.
TEST(GlobalHnsw, PendingVectorsFollowTheWritersUndo) {
  GlobalHnsw g = make_index();
  fill(g, kField, 10);  // linked: segment 1
  const GlobalHnsw::Mark mark = g.mark();
  auto extra = testing::clustered(6, 4, 40);
  for (uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(g.store_vector(kField, SegmentId(5), i, extra[i]).has_value());
  for (uint32_t i = 3; i < 6; ++i) ASSERT_TRUE(g.store_vector(kField, SegmentId(6), i, extra[i]).has_value());
  g.mark_deleted(SegmentId(1), 0, 2);

  g.rename_pending_segment(SegmentId(5), SegmentId(8));
  EXPECT_EQ(g.resolver(kField)[10], (ResolverEntry{SegmentId(8), 0}));
  EXPECT_EQ(g.pending_vectors().size(), 6u);

  g.withdraw_pending_from(SegmentId(6));
  EXPECT_EQ(g.len(kField), 13u);
  EXPECT_EQ(g.pending_vectors().back().owner, (ResolverEntry{SegmentId(8), 2}));

  g.roll_back(mark);
  EXPECT_EQ(g.len(kField), 10u);
  EXPECT_EQ(g.deleted_count(kField), 0u);
  EXPECT_TRUE(g.pending_vectors().empty());

  const GlobalHnsw::ResolverBackup backup = g.save_resolvers();
  const SegmentId merged[] = {SegmentId(1)};
  const MergeDocMap to_nine = [](SegmentId, uint32_t d) -> std::optional<ResolverEntry> {
    return ResolverEntry{SegmentId(9), d};
  };
  ASSERT_TRUE(g.rewrite_after_merge(merged, to_nine).has_value());
  EXPECT_EQ(g.resolver(kField)[0].segment, SegmentId(9));
  g.restore_resolvers(backup);
  EXPECT_EQ(g.resolver(kField)[0].segment, SegmentId(1));
}

// A commit that linked its vectors and then failed: the part it keeps holds
// the vectors stored since the linked counts it took before linking, all
// pending again, without those of the segments it dropped.
TEST(GlobalHnsw, UncommittedPartHoldsTheVectorsLinkedSinceTheCounts) {
  GlobalHnsw g = make_index();
  fill(g, kField, 10);  // committed: segment 1
  const GlobalHnsw::LinkedCounts linked = g.linked_counts();
  EXPECT_EQ(linked.at(kField), 10u);
  EXPECT_EQ(linked.at(kInt8Field), 0u);
  auto extra = testing::clustered(6, 4, 50);
  for (uint32_t i = 0; i < 6; ++i) {
    const SegmentId owner(i < 3 ? 5 : 6);
    ASSERT_TRUE(g.store_vector(kField, owner, i, extra[i]).has_value());
    ASSERT_TRUE(normalize_unit(extra[i]).has_value());
  }
  g.connect_pending(kField, 1);  // the failed commit's linking
  const SegmentId dropped[] = {SegmentId(6)};

  const std::unique_ptr<GlobalHnsw> part = g.uncommitted_part(linked, dropped);
  EXPECT_EQ(part->len(kField), 3u);
  EXPECT_EQ(part->len(kInt8Field), 0u);
  const auto pending = part->pending_vectors();
  ASSERT_EQ(pending.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(pending[i].owner, (ResolverEntry{SegmentId(5), i}));
    for (size_t d = 0; d < 4; ++d) EXPECT_FLOAT_EQ(pending[i].values[d], extra[i][d]);
  }
  EXPECT_EQ(part->dirty_field_ids(), std::vector<FieldId>{kField});
  // Counts naming no field start at its linked count: nothing pending here.
  EXPECT_EQ(g.uncommitted_part({}, {})->len(kField), 0u);
}

// Vectors whose owner segment never committed are tombstoned, once; those
// of committed segments and pending ones are left as they are.
TEST(GlobalHnsw, OrphansAreTombstoned) {
  GlobalHnsw g = make_index();
  auto data = fill(g, kField, 30);  // segments 1, 2 and 3
  g.mark_deleted(SegmentId(3), 0, 1);
  g.mark_clean();
  auto extra = testing::clustered(1, 4, 60);
  ASSERT_TRUE(g.store_vector(kField, SegmentId(7), 0, extra[0]).has_value());
  const SegmentId committed[] = {SegmentId(1), SegmentId(3)};
  const deletion::DeletionMap none;

  EXPECT_EQ(g.tombstone_orphans(committed, none), 10u);  // segment 2
  EXPECT_EQ(g.deleted_count(kField), 11u);
  EXPECT_EQ(g.dirty_field_ids(), std::vector<FieldId>{kField});
  EXPECT_EQ(g.tombstone_orphans(committed, none), 0u);
  for (const auto& [segment, doc] : found(g, kField, data[15], 30)) {
    EXPECT_NE(segment, 2u);
    EXPECT_FALSE(segment == 3 && doc == 0);
  }
}

// Vectors of deleted documents that were never tombstoned (a delete that
// reached one of two vectors of a document, in a file written while two
// writers of one process each kept vectors) are tombstoned from the
// committed deletions: already tombstoned ones and live documents stay.
TEST(GlobalHnsw, VectorsOfDeletedDocumentsAreTombstoned) {
  GlobalHnsw g = make_index();
  auto data = fill(g, kField, 30);  // segments 1, 2 and 3, docs 0..9 each
  g.mark_deleted(SegmentId(1), 2, 3);
  g.mark_clean();
  deletion::DeletionMap deleted;
  deleted.mark_range(SegmentId(1), 2, 4);  // doc 2 tombstoned already, doc 3 not
  deleted.mark_range(SegmentId(3), 9, 10);
  const SegmentId committed[] = {SegmentId(1), SegmentId(2), SegmentId(3)};

  EXPECT_EQ(g.tombstone_orphans(committed, deleted), 2u);
  EXPECT_EQ(g.deleted_count(kField), 3u);
  EXPECT_EQ(g.dirty_field_ids(), std::vector<FieldId>{kField});
  EXPECT_EQ(g.tombstone_orphans(committed, deleted), 0u);
  std::set<std::pair<uint64_t, uint32_t>> hits;
  for (const auto& hit : found(g, kField, data[13], 30)) hits.insert(hit);
  EXPECT_EQ(hits.size(), 27u);
  EXPECT_FALSE(hits.contains({1, 3}));
  EXPECT_FALSE(hits.contains({3, 9}));
}

// Only fields changed since they were loaded or marked clean need their
// blob written again.
TEST(GlobalHnsw, DirtyFields) {
  GlobalHnsw g = make_index();
  EXPECT_TRUE(g.dirty_field_ids().empty());
  fill(g, kField, 10);
  EXPECT_EQ(g.dirty_field_ids(), std::vector<FieldId>{kField});
  g.mark_clean();
  g.mark_deleted(SegmentId(9), 0, 5);  // no vectors there
  EXPECT_TRUE(g.dirty_field_ids().empty());
  g.mark_deleted(SegmentId(1), 0, 1);
  EXPECT_EQ(g.dirty_field_ids(), std::vector<FieldId>{kField});
  GlobalHnsw loaded = make_index();
  ASSERT_TRUE(load_base(loaded, kField, *base_of(g, kField)).has_value());
  EXPECT_TRUE(loaded.dirty_field_ids().empty());
}

// A deletion of committed documents reaches linked vectors only: a pending
// vector whose owner names the same (segment, document), because its writer
// meant that id for a segment another writer committed first, stays live.
TEST(GlobalHnsw, LinkedDeletionLeavesPendingOwnersOfTheSameIdLive) {
  GlobalHnsw g = make_index();
  fill(g, kField, 10);  // segment 1, documents 0..9, linked
  auto extra = testing::clustered(3, 4, 51);
  for (uint32_t i = 0; i < 3; ++i) {
    // Documents 0 and 1 of segment 2, without a linked vector, and document
    // 5 of segment 1, which has one.
    const ResolverEntry owner =
        i < 2 ? ResolverEntry{SegmentId(2), i} : ResolverEntry{SegmentId(1), 5};
    ASSERT_TRUE(g.store_vector(kField, owner.segment, owner.doc, extra[i]).has_value());
  }
  g.mark_linked_deleted(SegmentId(2), 0, 2);
  EXPECT_EQ(g.deleted_count(kField), 0u);
  g.mark_linked_deleted(SegmentId(1), 5, 6);  // the linked ordinal 5, not the pending 12
  EXPECT_EQ(g.deleted_count(kField), 1u);
  g.connect_pending(kField, 1);
  EXPECT_EQ(found(g, kField, extra[0], 20).count({2, 0}), 1u);
  EXPECT_EQ(found(g, kField, extra[1], 20).count({2, 1}), 1u);
  EXPECT_EQ(found(g, kField, extra[2], 20).count({1, 5}), 1u);
  // The unrestricted deletion still reaches pending vectors.
  ASSERT_TRUE(g.store_vector(kField, SegmentId(3), 0, extra[0]).has_value());
  g.mark_deleted(SegmentId(3), 0, 1);
  EXPECT_EQ(g.deleted_count(kField), 2u);
}

std::vector<uint8_t> resealed(std::vector<uint8_t> blob) {
  const size_t body = blob.size() - 8;
  store_le64(blob.data() + body,
             storage::header::xxh3_checksum(std::span<const uint8_t>(blob.data(), body)));
  return blob;
}

TEST(GlobalHnsw, DamagedBlobsAreRefused) {
  GlobalHnsw g = make_index();
  fill(g, kField, 20);
  const std::vector<uint8_t> good = *base_of(g, kField);
  const uint32_t graph_len = load_le32(good.data() + 5);
  const size_t resolver_at = 9 + graph_len;
  const size_t tombs_at = resolver_at + 4 + 12 * 20;

  struct Case {
    std::vector<uint8_t> blob;
    ErrorKind kind;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({{'V', 'I', 'D', 'X'}, ErrorKind::IndexCorrupted,
                   "vector index blob for field FieldId(3) too short: 4 bytes"});
  {
    auto b = good;
    b[0] = 'W';
    cases.push_back({b, ErrorKind::IndexCorrupted,
                     "vector index blob for field FieldId(3) missing magic prefix"});
  }
  {
    auto b = good;
    b[4] = 7;
    cases.push_back({resealed(b), ErrorKind::SegmentFormatUnknown,
                     "unknown vector index blob version 7 for field FieldId(3)"});
    // The checksum covers the version: without it sealed again, it is damage.
    auto r = load_base(make_index(), kField, b);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::IndexCorrupted);
    EXPECT_NE(r.error().message().find("checksum mismatch"), std::string::npos);
  }
  {
    auto b = good;
    b[resolver_at + 6] ^= 1;  // a bit of the resolver, checksum left stale
    auto r = load_base(make_index(), kField, b);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::IndexCorrupted);
    EXPECT_NE(r.error().message().find("checksum mismatch"), std::string::npos);
  }
  {
    auto b = good;
    store_le32(b.data() + resolver_at, 19);
    // One entry fewer: the tombstone length is then read from the 20th entry.
    b.erase(b.begin() + static_cast<ptrdiff_t>(tombs_at - 12), b.begin() + static_cast<ptrdiff_t>(tombs_at));
    cases.push_back({resealed(b), ErrorKind::IndexCorrupted,
                     "vector index resolver/graph mismatch for field FieldId(3): graph has 20 "
                     "vectors, resolver has 19"});
  }
  {
    auto b = good;
    b.resize(tombs_at);
    ByteWriter t;
    deletion::DocBitmap past;
    past.add(20);
    past.serialize_portable(t);
    append_le32(b, static_cast<uint32_t>(t.size()));
    b.insert(b.end(), t.data().begin(), t.data().end());
    b.resize(b.size() + 8);
    cases.push_back({resealed(b), ErrorKind::IndexCorrupted,
                     "vector index tombstone past the graph for field FieldId(3): ordinal 20 of "
                     "20 vectors"});
  }
  {
    auto b = good;
    b.resize(tombs_at);
    append_le32(b, 4);
    for (int x : {0xde, 0xad, 0xbe, 0xef}) b.push_back(static_cast<uint8_t>(x));
    b.resize(b.size() + 8);
    auto r = load_base(make_index(), kField, resealed(b));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::IndexCorrupted);
    EXPECT_EQ(r.error().message().rfind("vector index tombstones for field FieldId(3) unreadable: ", 0), 0u);
  }
  for (const Case& c : cases) {
    auto r = load_base(make_index(), kField, c.blob);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.message);
  }

  // A graph of other dimensions than the mapped field's.
  const VectorFieldSpec wider[] = {{kField, 5, Quantization::None, ""}};
  GlobalHnsw other(wider);
  auto dims = load_base(other, kField, good);
  ASSERT_FALSE(dims.has_value());
  EXPECT_EQ(dims.error().message(),
            "vector index blob for field FieldId(3) holds vectors of 4 dimensions, the field has 5");
  // A field the mapping does not hold as a vector field is not read.
  GlobalHnsw unknown = make_index();
  auto state = unknown.load_chain(FieldId(9), Blobs{good});
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(*state, nullptr);
  EXPECT_EQ(unknown.len(FieldId(9)), std::nullopt);
}

// A damaged committed blob is kept as its field's state instead of failing
// the load: that field's searches and new vectors fail with the damage,
// naming the field by its mapped name, while the other field works and can
// still be written. A bit flipped in any region of the blob does this.
TEST(GlobalHnsw, DamagedCommittedBlobFailsOnlyItsOwnField) {
  const VectorFieldSpec specs[] = {{kField, 4, Quantization::None, "plain"},
                                   {kInt8Field, 4, Quantization::Int8, "coded"}};
  GlobalHnsw g(specs);
  const auto data = fill(g, kInt8Field, 20);
  fill(g, kField, 20);
  g.mark_deleted(SegmentId(1), 2, 4);
  const std::vector<uint8_t> good = *base_of(g, kInt8Field);
  const std::vector<uint8_t> other = *base_of(g, kField);
  const uint32_t graph_len = load_le32(good.data() + 5);
  const size_t resolver_at = 9 + graph_len;
  const size_t tombs_at = resolver_at + 4 + 12 * 20;
  const size_t sum_at = good.size() - 8;
  const struct {
    const char* region;
    size_t offset;
  } kRegions[] = {
      {"magic", 1},
      {"version", 4},
      {"graph length", 6},
      {"graph header", 9 + 10},
      {"graph vectors", 9 + 26 + 5},
      {"graph nodes", 9 + 26 + 20 * 16 + 9},
      {"int8 block", 9 + graph_len - 10},
      {"resolver count", resolver_at},
      {"resolver entries", resolver_at + 4 + 12 * 7 + 1},
      {"tombstone length", tombs_at},
      {"tombstones", tombs_at + 6},
      {"checksum", sum_at + 3},
  };
  for (const auto& r : kRegions) {
    SCOPED_TRACE(r.region);
    ASSERT_LT(r.offset, good.size());
    std::vector<uint8_t> damaged = good;
    damaged[r.offset] ^= 0x10;
    GlobalHnsw loaded(specs);
    ASSERT_TRUE(loaded.load_chain(kInt8Field, Blobs{damaged}).has_value());
    ASSERT_TRUE(loaded.load_chain(kField, Blobs{other}).has_value());

    const std::optional<KestError> damage = loaded.damage(kInt8Field);
    ASSERT_TRUE(damage.has_value());
    EXPECT_EQ(damage->kind(), ErrorKind::IndexCorrupted);
    EXPECT_NE(damage->message().find("field 'coded'"), std::string::npos) << damage->message();
    EXPECT_EQ(damage->message().find("FieldId"), std::string::npos) << damage->message();
    const auto checked = loaded.check_vector(kInt8Field, data[0]);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().message(), damage->message());
    const auto stored = loaded.store_vector(kInt8Field, SegmentId(9), 0, data[0]);
    ASSERT_FALSE(stored.has_value());
    EXPECT_EQ(stored.error().message(), damage->message());
    // Nothing about the damaged field is to be written again.
    EXPECT_EQ(loaded.len(kInt8Field), 0u);
    EXPECT_TRUE(loaded.dirty_field_ids().empty());
    EXPECT_EQ(base_of(loaded, kInt8Field), std::nullopt);

    EXPECT_FALSE(loaded.damage(kField).has_value());
    EXPECT_EQ(found(loaded, kField, data[5], 3).size(), 3u);
    EXPECT_TRUE(loaded.store_vector(kField, SegmentId(9), 0, data[0]).has_value());

    // A whole blob loaded later replaces the damage.
    ASSERT_TRUE(load_base(loaded, kInt8Field, good).has_value());
    EXPECT_FALSE(loaded.damage(kInt8Field).has_value());
    EXPECT_EQ(found(loaded, kInt8Field, data[5], 3).size(), 3u);
  }
}

// What load_chain passes on: a read that failed as damage becomes the
// field's damage, worded with the field's name; any other read error, and a
// whole blob of an unknown version, fail the load as before.
TEST(GlobalHnsw, LoadChainKeepsOnlyDamage) {
  const VectorFieldSpec specs[] = {{kField, 4, Quantization::None, "plain"}};
  GlobalHnsw g(specs);
  fill(g, kField, 10);
  std::vector<uint8_t> blob = *base_of(g, kField);

  GlobalHnsw unread(specs);
  ASSERT_TRUE(unread
                  .load_chain(kField, KestError::corrupted(
                                              "vector index of field 3 extends past the end"))
                  .has_value());
  EXPECT_EQ(unread.damage(kField)->message(),
            "vector index blob for field 'plain' unreadable: vector index of field 3 extends "
            "past the end");

  GlobalHnsw failed(specs);
  const auto io = failed.load_chain(kField, KestError::io_text("read failed"));
  ASSERT_FALSE(io.has_value());
  EXPECT_EQ(io.error().kind(), ErrorKind::Io);
  EXPECT_FALSE(failed.damage(kField).has_value());

  blob[4] = kVidxWideVersion + 1;
  const auto newer = failed.load_chain(kField, Blobs{resealed(blob)});
  ASSERT_FALSE(newer.has_value());
  EXPECT_EQ(newer.error().kind(), ErrorKind::SegmentFormatUnknown);

  // No blob: the field stays empty and whole.
  ASSERT_TRUE(failed.load_chain(kField, Blobs()).has_value());
  EXPECT_FALSE(failed.damage(kField).has_value());
}

// Every prefix of a blob is refused cleanly.
TEST(GlobalHnsw, TruncatedBlobsNeverCrash) {
  GlobalHnsw g = make_index();
  fill(g, kInt8Field, 15);
  const std::vector<uint8_t> good = *base_of(g, kInt8Field);
  for (size_t n = 0; n < good.size(); ++n) {
    GlobalHnsw fresh = make_index();
    const std::span<const uint8_t> prefix(good.data(), n);
    EXPECT_FALSE(load_base(fresh, kInt8Field, prefix).has_value());
  }
}

}  // namespace
}  // namespace kest::vector
