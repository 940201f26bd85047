#pragma once

// Helpers of the writer tests: writers over a fresh or existing file, and
// what a commit made visible, read back through the container and the
// segment format without the reader snapshot.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "mapping/mapping.h"
#include "mapping/mapping_json.h"
#include "segment/segment_header.h"
#include "storage/single_file_directory.h"
#include "store/doc_store.h"
#include "vector/read/vector_views.h"
#include "vector/vector_fields.h"
#include "writer/index_writer.h"
#include "writer/user_metadata.h"

namespace kest::writer::testing {

inline json::Value doc(std::string_view text) { return json::parse(text).value(); }

inline mapping::Mapping mapping_of(std::string_view body) {
  mapping::Mapping m = mapping::from_json(doc(body)).value();
  EXPECT_TRUE(m.ensure_id_field().has_value());
  return m;
}

inline std::unique_ptr<IndexWriter> writer_over(std::unique_ptr<storage::SingleFileDirectory> dir,
                                                const mapping::Mapping& mapping) {
  return std::make_unique<IndexWriter>(std::move(dir), mapping,
                                       std::make_shared<const analysis::AnalyzerRegistry>());
}

// A committed segment as the tests look at it.
struct SegmentView {
  SegmentId id;
  uint32_t doc_count = 0;
  std::vector<std::string> sources;  // every document's stored bytes
};

inline std::vector<SegmentView> committed_segments(storage::Storage& storage) {
  std::vector<SegmentView> out;
  for (const storage::SegmentEntry& entry : storage.segments()) {
    std::vector<uint8_t> bytes = storage.read_segment(entry.id).value();
    segment::SegmentHeader header = segment::SegmentHeader::from_bytes(bytes).value();
    const segment::ComponentEntry* store =
        header.find_component(segment::ComponentKind::DocStore);
    EXPECT_NE(store, nullptr);
    auto reader =
        store::DocStoreReader::open(std::span(bytes).subspan(store->offset, store->length))
            .value();
    SegmentView view{entry.id, header.doc_count, {}};
    for (DocId d = 0; d < header.doc_count; ++d) view.sources.push_back(*reader.get(d).value());
    out.push_back(std::move(view));
  }
  return out;
}

// Every stored source of root documents (children store "{}"), in segment
// then document order.
inline std::vector<std::string> committed_sources(storage::Storage& storage) {
  std::vector<std::string> out;
  for (SegmentView& s : committed_segments(storage)) {
    for (std::string& source : s.sources) {
      if (source != "{}") out.push_back(std::move(source));
    }
  }
  return out;
}

// The hits of a knn query of the field as a snapshot of the writer's last
// commit answers it (the writer's own graph is searched by nothing): its
// chain, read as readers read it, and its segments with the writer's
// deletions.
inline std::vector<vector::VectorHit> committed_knn(IndexWriter& w, FieldId field,
                                                    const std::vector<float>& query, uint64_t k) {
  std::vector<vector::VectorViews::Chain> chains{{field, {}}};
  for (const storage::VectorIndexEntry& entry : w.storage().vector_chain(field)) {
    Result<std::shared_ptr<const storage::StoredBlob>> blob = w.storage().open_vector_blob(entry);
    EXPECT_TRUE(blob.has_value()) << blob.error().display();
    if (!blob) return {};
    chains[0].blobs.push_back(std::move(blob).value());
  }
  vector::SnapshotOwners owners;
  for (const storage::SegmentEntry& s : w.storage().segments()) {
    std::shared_ptr<const deletion::DocBitmap> deleted;
    if (const deletion::DocBitmap* d = w.deletions().deleted(s.id)) {
      deleted = std::make_shared<const deletion::DocBitmap>(*d);
    }
    owners.segments.push_back({s.id, w.committed_doc_count(s.id).value(), std::move(deleted)});
  }
  std::sort(owners.segments.begin(), owners.segments.end(),
            [](const auto& a, const auto& b) { return a.id < b.id; });
  const vector::VectorViews views(vector::vector_fields_of(w.mapping()), std::move(chains),
                                  std::move(owners), nullptr);
  Result<std::optional<vector::VectorSearchResult>> found = views.search(field, query, k, k);
  EXPECT_TRUE(found.has_value() && found->has_value());
  return found && *found ? (*found)->hits : std::vector<vector::VectorHit>{};
}

inline UserMetadata committed_metadata(const storage::Storage& storage) {
  return parse_user_metadata(storage.user_metadata()).value();
}

}  // namespace kest::writer::testing
