// A flushed segment's document store reaches the file as the builder made
// it, its tables and then each compressed block, never joined into one
// buffer; the bytes written are those of the joined component.

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "inverted/allocation_watch.h"
#include "segment/block_checksums.h"
#include "segment/segment_builder.h"
#include "segment/segment_reader.h"
#include "segment_test_util.h"
#include "storage/single_file_directory.h"
#include "store/doc_store.h"
#include "support/test_support.h"

namespace kest::segment {
namespace {

using field_value::FieldTokens;
using mapping::FieldKind;
using mapping::FieldMapping;

constexpr SegmentId kSegment(4);

// A JSON source of about 2.5 KB, of words from a small vocabulary, which
// compresses about as real sources do.
std::string source_of(std::mt19937_64& rng, size_t id) {
  static const char* kWords[] = {"alpha", "beta", "gamma", "delta", "kest",
                                 "search", "engine", "segment", "block", "store"};
  std::string s = "{\"_id\":\"" + std::to_string(id) + "\",\"body\":\"";
  while (s.size() < 2500) {
    s += kWords[rng() % 10];
    s += rng() % 4 == 0 ? std::to_string(rng() % 1000) + " " : " ";
  }
  return s + "\"}";
}

struct Bulk {
  SegmentBuilder builder;
  std::vector<std::string> sources;
};

// A builder holding `docs` documents whose sources dominate the segment:
// one keyword field beside them. Document 7, when there is one, is larger
// than a block and taken over whole by the store.
Bulk bulk(size_t docs, uint64_t seed) {
  const mapping::Mapping m =
      testing::make_mapping({FieldMapping::with_defaults("_id", FieldKind::Keyword)});
  Bulk out{SegmentBuilder::create(kSegment, m).value(), {}};
  std::mt19937_64 rng(seed);
  for (size_t d = 0; d < docs; ++d) {
    const std::string id = std::to_string(d);
    std::string source = d == 7 ? std::string(3 * store::kBlockSize, 'z') : source_of(rng, d);
    out.sources.push_back(source);
    const std::vector<FieldTokens> toks{{FieldId(0), testing::tokens({id.c_str()})}};
    out.builder.add_tokens(toks);
    out.builder.add_source_taking(std::move(source));
    out.builder.mark_root();
    out.builder.add_stores(static_cast<DocId>(d), {});
  }
  return out;
}

std::vector<uint8_t> joined_store(const SegmentParts& parts) {
  std::vector<uint8_t> store = parts.doc_store;
  for (const std::vector<uint8_t>& b : parts.doc_store_blocks) {
    store.insert(store.end(), b.begin(), b.end());
  }
  return store;
}

// The segment as it was laid out when the document store came joined: each
// payload checksummed whole, the block table encoded over whole payloads.
std::vector<uint8_t> joined_layout(const SegmentParts& parts, uint32_t block) {
  const std::vector<uint8_t> store = joined_store(parts);
  const std::pair<ComponentKind, std::span<const uint8_t>> all[] = {
      {ComponentKind::Inverted, parts.inverted},
      {ComponentKind::Columnar, parts.columnar},
      {ComponentKind::Spatial, parts.spatial},
      {ComponentKind::FieldPresence, parts.field_presence},
      {ComponentKind::DocStore, store},
  };
  std::vector<std::span<const uint8_t>> payloads;
  std::vector<ComponentEntry> entries;
  uint64_t total = 0;
  for (const auto& [kind, bytes] : all) {
    if (bytes.empty() && kind != ComponentKind::DocStore) continue;
    payloads.push_back(bytes);
    entries.push_back(ComponentEntry{static_cast<uint8_t>(kind), 0, bytes.size(),
                                     format::payload_checksum(bytes)});
    total += bytes.size();
  }
  if (block == builder::kBlockForSize) block = block_checksums::block_for(total);
  const std::vector<uint8_t> table = block_checksums::encode(payloads, block);
  const SegmentHeader header =
      builder::header_for(parts,
                          ComponentEntry{static_cast<uint8_t>(ComponentKind::BlockChecksums), 0,
                                         table.size(), format::payload_checksum(table)},
                          entries)
          .value();
  std::vector<uint8_t> out;
  header.append_to(out);
  out.insert(out.end(), table.begin(), table.end());
  for (std::span<const uint8_t> p : payloads) out.insert(out.end(), p.begin(), p.end());
  return out;
}

void expect_sources(const SegmentReader& r, const std::vector<std::string>& sources) {
  const store::DocStoreReader docs = r.doc_store().value();
  ASSERT_EQ(docs.doc_count(), sources.size());
  for (DocId d = 0; d < sources.size(); ++d) EXPECT_EQ(docs.get(d).value(), sources[d]) << d;
}

// Checksum blocks smaller than a store block, about its size (so their
// bounds fall inside pieces) and spanning several, and the size chosen
// from the segment's.
TEST(DocStorePieces, SegmentBytesEqualThoseOfTheJoinedStore) {
  struct Case {
    const char* name;
    size_t docs;
  };
  const Case cases[] = {{"no documents", 0}, {"one block", 3}, {"many blocks", 300}};
  const uint32_t checksum_blocks[] = {64, 4096, 16384, 65536, builder::kBlockForSize};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bulk b = bulk(c.docs, 3);
    const SegmentParts parts = std::move(b.builder).into_parts().value();
    for (const uint32_t block : checksum_blocks) {
      SCOPED_TRACE(block);
      const std::vector<uint8_t> bytes = builder::assemble_segment(parts, block).value();
      EXPECT_TRUE(bytes == joined_layout(parts, block));
      const SegmentReader r = SegmentReader::open(bytes).value();
      EXPECT_TRUE(testing::read_everything(r).has_value());
      expect_sources(r, b.sources);
    }
  }
}

// The flush's own path: the header, then every piece written one after the
// other into the index file, read back as the joined layout.
TEST(DocStorePieces, PiecesWrittenToTheFileReadBackAsTheJoinedSegment) {
  Bulk b = bulk(300, 5);
  const SegmentParts parts = std::move(b.builder).into_parts().value();
  const std::vector<uint8_t> header = builder::segment_header_bytes(parts).value();
  const std::vector<std::span<const uint8_t>> pieces = builder::segment_pieces(parts, header);
  EXPECT_GT(pieces.size(), parts.doc_store_blocks.size());

  kest::testing::TempDir dir;
  auto storage = storage::SingleFileDirectory::create(dir.file("index.kest")).value();
  ASSERT_TRUE(storage->write_segment_pieces(kSegment, pieces).has_value());
  ASSERT_TRUE(storage->commit().has_value());
  const std::shared_ptr<const storage::StoredBlob> blob = storage->open_segment(kSegment).value();
  std::vector<uint8_t> written(static_cast<size_t>(blob->size()));
  ASSERT_TRUE(blob->read(0, written).has_value());
  EXPECT_TRUE(written == joined_layout(parts, builder::kBlockForSize));
  expect_sources(SegmentReader::open(blob).value(), b.sources);
}

// into_parts hands each compressed block over as its own buffer: nothing it
// allocates comes near the component's size, where joining the store
// allocated the whole component while every block was still held.
TEST(DocStorePieces, IntoPartsHandsTheBlocksOverUnjoined) {
  Bulk b = bulk(400, 9);
  std::optional<SegmentParts> parts;
  size_t largest = 0;
  {
    const kest::testing::AllocationWatch watch;
    parts = std::move(b.builder).into_parts().value();
    largest = watch.largest();
  }
  const std::vector<uint8_t> store = joined_store(*parts);
  const store::DocStoreReader r = store::DocStoreReader::open(store).value();
  ASSERT_GT(r.block_count(), 20u);
  EXPECT_EQ(parts->doc_store.size(), store::kHeaderBytes +
                                         store::kBlockEntryBytes * r.block_count() +
                                         store::kDocEntryBytes * r.doc_count());
  ASSERT_EQ(parts->doc_store_blocks.size(), r.block_count());
  for (uint32_t i = 0; i < r.block_count(); ++i) {
    EXPECT_EQ(parts->doc_store_blocks[i].size(), r.block_entry(i)->stored_length) << i;
  }
  // About the largest block's compression (the document of three blocks'
  // size), a tenth of the component.
  EXPECT_LT(largest, store.size() / 4);
}

}  // namespace
}  // namespace kest::segment
