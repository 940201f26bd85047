// Segment data and vector owners that pass every checksum but contradict
// themselves, as a faulty writer or a bad copy could leave them (each edited
// in the file with its checksums made to match again): each is
// IndexCorrupted at the first read of the damaged part, never a source read
// as missing, a term counted short or a vector that takes a place among the
// nearest without a hit; and a write after it refuses rather than carrying
// the damage into a merged segment or a new commit.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "columnar/column_reader.h"
#include "columnar/columnar_reader.h"
#include "columnar/keyword_dict.h"
#include "core/bytes.h"
#include "index/index.h"
#include "index/index_test_util.h"
#include "inverted/inverted_component.h"
#include "inverted/norms.h"
#include "inverted/postings_format.h"
#include "inverted/term_dict.h"
#include "inverted/transducer/crc32c.h"
#include "inverted/transducer/node.h"
#include "segment/block_checksums.h"
#include "segment/field_presence.h"
#include "segment/nested_paths.h"
#include "segment/segment_reader.h"
#include "segment/segment_header.h"
#include "segment/spatial_directory.h"
#include "storage/header.h"
#include "storage/single_file_directory.h"
#include "storage/storage_test_util.h"
#include "spatial/geo_shape_store.h"
#include "spatial/shape_codec.h"
#include "store/doc_store.h"
#include "support/test_support.h"
#include "vector/format/index_chain.h"

namespace kest::index {
namespace {

using segment::ComponentKind;
using storage::testing::overwrite;
using testing::doc;

constexpr std::string_view kBody =
    R"({"mappings":{"properties":{"title":{"type":"text"},"color":{"type":"keyword"},)"
    R"("one":{"type":"long"},"n":{"type":"long"},"emb":{"type":"dense_vector","dims":3,"quantization":"none"},)"
    R"("area":{"type":"geo_shape"},"tag":{"type":"keyword","doc_values":false},)"
    R"("i":{"type":"integer"},"plain":{"type":"text","norms":false},)"
    R"("body":{"type":"text"}}}})";
// Every document's body: "alpha beta" after 128 words, so that alpha's
// one position takes two bytes.
const std::string kBodyText = [] {
  std::string text;
  for (int i = 0; i < 128; ++i) text += "pad ";
  return text + "alpha beta";
}();
// Per segment: documents 0 to 19, every third one red.
constexpr int kDocsPerSegment = 20;
constexpr uint64_t kRedDocs = 2 * 7;
// The one document per segment whose title also holds "solo".
constexpr int kSoloDoc = 7;
// Document kSoloDoc's body, the others' and then "lone" twice: at 130, after
// alpha and beta, and at 258, after 127 more words, so that each of the two
// gaps of its positions takes two bytes.
const std::string kLoneBodyText = [] {
  std::string text = kBodyText + " lone";
  for (int i = 0; i < 127; ++i) text += " pad";
  return text + " lone";
}();

// ---- Editing a closed index file.

// The first listed segment's bytes and where they start in the file.
struct SegmentAt {
  uint64_t at = 0;
  std::vector<uint8_t> bytes;
};

SegmentAt first_segment(const std::string& path) {
  auto dir = storage::SingleFileDirectory::open(path).value();
  const storage::SegmentEntry entry = dir->segments().at(0);
  return {storage::block_offset(entry.start_block), dir->read_segment(entry.id).value()};
}

const segment::ComponentEntry& component(const segment::SegmentHeader& h, ComponentKind kind) {
  const segment::ComponentEntry* c = h.find_component(kind);
  EXPECT_NE(c, nullptr) << segment::component_kind_name(static_cast<uint8_t>(kind));
  return *c;
}

FieldId field_named(const segment::SegmentHeader& h, std::string_view name) {
  for (const segment::FieldMeta& f : h.fields) {
    if (f.name == name) return f.id;
  }
  ADD_FAILURE() << "no field " << name;
  return FieldId(0);
}

// Writes the segment back with every checksum made to match its bytes again:
// each payload's, the block table's and the header's, as a writer that
// wrote these bytes would have made them.
void write_back_checked(const std::string& path, SegmentAt segment) {
  segment::SegmentHeader h = segment::SegmentHeader::from_bytes(segment.bytes).value();
  const size_t header_len = h.header_len;
  const std::span<const uint8_t> bytes(segment.bytes);
  std::vector<std::span<const uint8_t>> payloads;
  std::optional<size_t> table;
  for (size_t i = 0; i < h.components.size(); ++i) {
    segment::ComponentEntry& c = h.components[i];
    if (c.kind == static_cast<uint8_t>(ComponentKind::BlockChecksums)) {
      table = i;
      continue;
    }
    payloads.push_back(bytes.subspan(c.offset, c.length));
    c.checksum = segment::format::payload_checksum(payloads.back());
  }
  ASSERT_TRUE(table.has_value()) << "segments are written with block checksums";
  segment::ComponentEntry& t = h.components[*table];
  const std::vector<uint8_t> blocks = segment::block_checksums::encode(
      payloads, load_le32(segment.bytes.data() + t.offset));
  ASSERT_EQ(blocks.size(), t.length);
  std::copy(blocks.begin(), blocks.end(), segment.bytes.begin() + static_cast<ptrdiff_t>(t.offset));
  t.checksum = segment::format::payload_checksum(blocks);
  const std::vector<uint8_t> header = h.to_bytes().value();
  ASSERT_EQ(header.size(), header_len);
  std::copy(header.begin(), header.end(), segment.bytes.begin());
  overwrite(path, segment.at, segment.bytes);
}

// Moves the offset (or the length) of the stored source of document `d` of
// the first segment by `by` bytes.
void move_doc_entry(const std::string& path, DocId d, size_t field_at, int32_t by) {
  SegmentAt s = first_segment(path);
  const segment::SegmentHeader h = segment::SegmentHeader::from_bytes(s.bytes).value();
  const segment::ComponentEntry& store = component(h, ComponentKind::DocStore);
  const uint64_t blocks = load_le32(s.bytes.data() + store.offset);
  // The document table: after the two counts and the block table.
  uint8_t* entry = s.bytes.data() + store.offset + store::kHeaderBytes +
                   store::kBlockEntryBytes * blocks + store::kDocEntryBytes * d;
  store_le32(entry + field_at, load_le32(entry + field_at) + static_cast<uint32_t>(by));
  write_back_checked(path, std::move(s));
}

// Gives document `d` of the first segment the ordinal `ordinal` in its
// keyword column `name`; none: the ordinal one past the dictionary.
void set_ordinal(const std::string& path, std::string_view name, DocId d,
                 std::optional<uint32_t> ordinal) {
  SegmentAt s = first_segment(path);
  const segment::SegmentHeader h = segment::SegmentHeader::from_bytes(s.bytes).value();
  const segment::ComponentEntry& c = component(h, ComponentKind::Columnar);
  const std::span<const uint8_t> payload = std::span(s.bytes).subspan(c.offset, c.length);
  const columnar::ColumnarReader columns = columnar::ColumnarReader::open(payload).value();
  const columnar::ColumnEntry entry = columns.find(field_named(h, name)).value().value();
  const columnar::ColumnReader column =
      columnar::ColumnReader::open(payload.subspan(entry.start, entry.end - entry.start)).value();
  ASSERT_EQ(column.kind(), columnar::ColumnType::KeywordBlocked);
  const uint64_t at = static_cast<uint64_t>(column.ordinals().bytes().data() - s.bytes.data());
  store_le32(s.bytes.data() + at + 4 * uint64_t{d}, ordinal.value_or(column.dict().term_count()));
  write_back_checked(path, std::move(s));
}

// Gives the first vector of the chain's base to document `doc` of the same
// segment (none: keeps its owner), and makes the chain agree again: the
// base's trailing checksum, and each delta's record of the checksum of the
// blob before it, with its own trailing checksum.
void move_first_owner(const std::string& path, std::string_view field,
                      std::optional<uint32_t> doc) {
  const FieldId id = field_named(
      segment::SegmentHeader::from_bytes(first_segment(path).bytes).value(), field);
  std::vector<storage::VectorIndexEntry> chain;
  std::vector<std::vector<uint8_t>> blobs;
  {
    auto dir = storage::SingleFileDirectory::open(path).value();
    chain = dir->vector_chain(id);
    for (const storage::VectorIndexEntry& e : chain) {
      blobs.push_back(dir->read_vector_blob(e).value());
    }
  }
  ASSERT_FALSE(blobs.empty());
  // Magic, version, the graph's length (64 bits in the wide version) and
  // the graph, then the owners: u32 count, {u64 segment, u32 doc} each.
  std::vector<uint8_t>& base = blobs[0];
  const bool wide = base.at(4) == vector::kVidxWideVersion;
  const uint64_t graph = wide ? load_le64(base.data() + 5) : load_le32(base.data() + 5);
  const uint64_t owners = (wide ? 13 : 9) + graph;
  ASSERT_GE(load_le32(base.data() + owners), 1u);
  if (doc) store_le32(base.data() + owners + 4 + 8, *doc);
  uint64_t before = 0;
  for (size_t i = 0; i < blobs.size(); ++i) {
    std::vector<uint8_t>& blob = blobs[i];
    // A delta: magic, version and its place, u32, then the checksum before.
    if (i > 0) store_le64(blob.data() + 9, before);
    const size_t body = blob.size() - vector::kVidxChecksumSize;
    before = storage::header::xxh3_checksum(std::span<const uint8_t>(blob).first(body));
    store_le64(blob.data() + body, before);
    overwrite(path, storage::block_offset(chain[i].start_block), blob);
  }
}

// ---- Reads of each part.

json::Value knn(uint64_t k) {
  return doc(R"({"query":{"knn":{"field":"emb","query_vector":[0.5,0.25,1.0],"k":)" +
             std::to_string(k) + R"(}},"size":50})");
}

// Every hit's source and a get of one document: a source that reads as
// missing is a silent answer.
Result<void> read_sources(Index& index) {
  KEST_ASSIGN_OR_RETURN(exec::results::SearchResults r,
                        index.search(doc(R"({"query":{"match_all":{}},"size":50})"), 10));
  EXPECT_EQ(r.hits().size(), 2u * kDocsPerSegment);
  const exec::SourceFilter whole{exec::SourceFilter::Whole{}};
  for (size_t i = 0; i < r.hits().size(); ++i) {
    KEST_ASSIGN_OR_RETURN(std::optional<json::Value> source, r.hit(i).source_filtered(whole));
    EXPECT_TRUE(source.has_value()) << "hit " << i << " read without its source";
  }
  KEST_ASSIGN_OR_RETURN(std::optional<json::Value> got, index.get("d0-5"));
  EXPECT_TRUE(got.has_value());
  return ok();
}

// The terms of the keyword field counted, against the term query's count.
Result<void> read_terms(Index& index) {
  KEST_ASSIGN_OR_RETURN(
      exec::results::SearchResults r,
      index.search(doc(R"({"size":0,"aggs":{"c":{"terms":{"field":"color"}}}})"), 10));
  EXPECT_EQ(index.count(doc(R"({"term":{"color":"red"}})")).value(), kRedDocs);
  uint64_t red = 0;
  for (const json::Value& bucket : r.aggregations().at("c").at("buckets").as_array()) {
    if (bucket.at("key") == "red") red = bucket.at("doc_count").to_number<uint64_t>();
  }
  EXPECT_EQ(red, kRedDocs) << testing::text(json::Value(r.aggregations()));
  return ok();
}

// The nearest vectors: k of them, each a hit.
Result<void> read_vectors(Index& index) {
  KEST_ASSIGN_OR_RETURN(exec::results::SearchResults r, index.search(knn(5), 10));
  EXPECT_EQ(r.hits().size(), 5u);
  return ok();
}

// Every document's square lies within the query's box, so the boxes alone
// would count a shape whose encoding is damaged.
Result<void> read_shapes(Index& index) {
  KEST_ASSIGN_OR_RETURN(
      uint64_t n,
      index.count(doc(R"({"geo_shape":{"area":{"shape":{"type":"envelope",)"
                      R"("coordinates":[[-1,3],[30,-1]]},"relation":"intersects"}}})")));
  EXPECT_EQ(n, 2u * kDocsPerSegment);
  return ok();
}

// Every document holds the phrase, read by the two readers of positions.
Result<void> read_phrase(Index& index) {
  for (const char* query :
       {R"({"match_phrase":{"body":"alpha beta"}})",
        R"({"span_near":{"clauses":[{"span_term":{"body":"alpha"}},)"
        R"({"span_term":{"body":"beta"}}],"slop":0,"in_order":true}})"}) {
    KEST_ASSIGN_OR_RETURN(
        exec::results::SearchResults r,
        index.search(doc(std::string(R"({"query":)") + query + R"(,"size":50})"), 10));
    EXPECT_EQ(r.hits().size(), 2u * kDocsPerSegment) << query;
  }
  return ok();
}

// Every other read of the rows below, as a sound file answers them.
Result<void> read_rows_below(Index& index);

Result<void> read_all(Index& index) {
  KEST_TRY(read_sources(index));
  KEST_TRY(read_terms(index));
  KEST_TRY(read_vectors(index));
  KEST_TRY(read_phrase(index));
  KEST_TRY(read_shapes(index));
  return read_rows_below(index);
}

// ---- Writes after the damage was found.

Result<void> merge_all(Index& index) { return index.force_merge(1); }

// A vector for the damaged field, then a merge: the add reads the field's
// chain, and the merge cannot carry its owners along.
Result<void> add_vector_then_merge(Index& index) {
  const Result<void> added =
      index.add(doc(R"({"_id":"new","title":"word","n":1,"emb":[1.0,0.5,0.25]})"));
  EXPECT_FALSE(added.has_value());
  if (!added && added.error().kind() != ErrorKind::IndexCorrupted) return added;
  return index.force_merge(1);
}

struct Case {
  const char* name;
  std::function<void(const std::string& path)> craft;
  std::function<Result<void>(Index&)> read;   // what meets the damage first
  std::function<Result<void>(Index&)> write;  // must refuse, committing nothing
};

const Case kCases[] = {
    {"unchanged (checksums recomputed)",
     [](const std::string& path) {
       write_back_checked(path, first_segment(path));
       move_first_owner(path, "emb", std::nullopt);
     },
     read_all, nullptr},
    {"a stored source's offset one byte on",
     [](const std::string& path) { move_doc_entry(path, 5, 4, 1); }, read_sources, merge_all},
    {"a stored source's offset one byte back",
     [](const std::string& path) { move_doc_entry(path, 5, 4, -1); }, read_sources, merge_all},
    {"a stored source one byte short",
     [](const std::string& path) { move_doc_entry(path, 5, 8, -1); }, read_sources, merge_all},
    {"a stored source one byte long",
     [](const std::string& path) { move_doc_entry(path, 5, 8, 1); }, read_sources, merge_all},
    {"the last stored source one byte short",
     [](const std::string& path) { move_doc_entry(path, kDocsPerSegment - 1, 8, -1); },
     read_sources, merge_all},
    {"a keyword ordinal past its dictionary",
     [](const std::string& path) { set_ordinal(path, "color", 3, std::nullopt); }, read_terms,
     merge_all},
    {"a vector owned by a document past its segment",
     [](const std::string& path) { move_first_owner(path, "emb", 1000); }, read_vectors,
     add_vector_then_merge},
    {"a vector owned by the document at its segment's count",
     [](const std::string& path) { move_first_owner(path, "emb", kDocsPerSegment); },
     read_vectors, add_vector_then_merge},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// A half-degree square with its corner at (x, y), as a polygon's ring.
std::string square(int x, int y) {
  const std::string x0 = std::to_string(x), y0 = std::to_string(y);
  const std::string x1 = std::to_string(x + 0.5), y1 = std::to_string(y + 0.5);
  return "[" + x0 + "," + y0 + "],[" + x1 + "," + y0 + "],[" + x1 + "," + y1 + "],[" + x0 + "," +
         y1 + "],[" + x0 + "," + y0 + "]";
}

class CraftedFile : public ::testing::Test {
 protected:
  // Two segments of twenty documents, each with a vector.
  void SetUp() override {
    auto index = testing::create_index(path_, kBody);
    for (int part = 0; part < 2; ++part) {
      std::vector<json::Value> docs;
      for (int n = 0; n < kDocsPerSegment; ++n) {
        docs.push_back(doc(R"({"_id":"d)" + std::to_string(part) + "-" + std::to_string(n) +
                           R"(","title":")" + (n == kSoloDoc ? "word solo" : "word") +
                           R"(","color":")" + (n % 3 == 0 ? "red" : "blue") +
                           R"(","one":1,"n":)" + std::to_string(n) + R"(,"emb":[)" +
                           std::to_string(1 + n) + "," + std::to_string(part + 1) +
                           R"(,0.5],"area":{"type":"polygon","coordinates":[[)" + square(n, part) +
                           R"(]]},"tag":"t","i":)" + std::to_string(n) + R"(,"plain":"word","body":")" +
                           (n == kSoloDoc ? kLoneBodyText : kBodyText) + R"("})"));
      }
      ASSERT_TRUE(index->bulk(docs).has_value());
    }
  }

  std::vector<storage::SegmentEntry> segments() {
    return storage::SingleFileDirectory::open(path_).value()->segments();
  }

  kest::testing::TempDir tmp_;
  std::string path_ = tmp_.file("index.kest");
};

class CraftedDataTest : public CraftedFile, public ::testing::WithParamInterface<Case> {};

std::vector<storage::SegmentEntry> listed_segments(const std::string& path) {
  return storage::SingleFileDirectory::open(path).value()->segments();
}

// The row's damage is refused at its first read and by the write after it,
// which commits nothing; the file then opens and refuses the read again.
void expect_refused_at_first_read(const std::string& path, const Case& c) {
  ASSERT_EQ(listed_segments(path).size(), 2u);
  c.craft(path);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const std::vector<storage::SegmentEntry> crafted = listed_segments(path);
  const std::vector<uint8_t> crafted_bytes = storage::testing::file_bytes(path);

  {
    auto index = Index::open(path);
    ASSERT_TRUE(index.has_value()) << index.error().display();
    const Result<void> read = c.read(**index);
    if (!c.write) {
      EXPECT_TRUE(read.has_value()) << read.error().display();
      return;
    }
    ASSERT_FALSE(read.has_value()) << "read without an error";
    EXPECT_EQ(read.error().kind(), ErrorKind::IndexCorrupted) << read.error().display();

    const Result<void> written = c.write(**index);
    ASSERT_FALSE(written.has_value()) << "a write committed over the damage";
    EXPECT_EQ(written.error().kind(), ErrorKind::IndexCorrupted) << written.error().display();
  }
  EXPECT_EQ(listed_segments(path), crafted);
  EXPECT_TRUE(storage::testing::file_bytes(path) == crafted_bytes)
      << "the refused write changed the file";
  auto reopened = Index::open(path);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().display();
  const Result<void> again = c.read(**reopened);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), ErrorKind::IndexCorrupted) << again.error().display();
}

TEST_P(CraftedDataTest, IsCorruptedAtTheFirstReadAndNothingCommitsOverIt) {
  expect_refused_at_first_read(path_, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Data, CraftedDataTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                           std::string name;
                           for (char c : std::string(info.param.name)) {
                             if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                           }
                           return name;
                         });

// A writer that never read the vector field merges its segments as document
// maps, without reading the chain: the merge commits, and the owner past its
// segment is still refused at the next knn rather than taken for a vector
// of a deleted document.
TEST_F(CraftedFile, AMergeThatNeverReadTheVectorsLeavesTheDamageSeen) {
  move_first_owner(path_, "emb", 1000);
  ASSERT_FALSE(HasFatalFailure());
  {
    auto index = Index::open(path_).value();
    ASSERT_TRUE(index->force_merge(1).has_value());
    EXPECT_EQ(index->count(doc(R"({"match_all":{}})")).value(), 2u * kDocsPerSegment);
  }
  ASSERT_EQ(segments().size(), 1u);
  auto reopened = Index::open(path_).value();
  const Result<exec::results::SearchResults> found = reopened->search(knn(5), 10);
  ASSERT_FALSE(found.has_value()) << found->hits().size() << " hits";
  EXPECT_EQ(found.error().kind(), ErrorKind::IndexCorrupted) << found.error().display();
}

// ---- Per-field entries against the field count, and postings lists.

// Where the entry of field `name` starts in the first segment's inverted
// component (its u16 id), and where the component starts.
struct InvertedAt {
  uint64_t component = 0;
  std::vector<uint64_t> entries;
};

InvertedAt inverted_entries(const SegmentAt& s) {
  const segment::SegmentHeader h = segment::SegmentHeader::from_bytes(s.bytes).value();
  const segment::ComponentEntry& c = component(h, ComponentKind::Inverted);
  const std::span<const uint8_t> payload = std::span(s.bytes).subspan(c.offset, c.length);
  InvertedAt out{c.offset, {}};
  // An entry's id and dictionary length stand before its dictionary.
  const std::vector<inverted::InvertedField> fields =
      inverted::decode_inverted_component(payload).value();
  for (const inverted::InvertedField& f : fields) {
    out.entries.push_back(c.offset + static_cast<uint64_t>(f.dictionary.data() - payload.data()) -
                          6);
  }
  return out;
}

// Rewrites the first segment with `edit` applied to its bytes.
void edit_first_segment(const std::string& path,
                        const std::function<void(std::vector<uint8_t>&)>& edit) {
  SegmentAt s = first_segment(path);
  edit(s.bytes);
  write_back_checked(path, std::move(s));
}

// Gives entry `i` of the inverted component the field of entry `as`.
void inverted_entry_as(const std::string& path, size_t i, size_t as) {
  edit_first_segment(path, [&](std::vector<uint8_t>& bytes) {
    const InvertedAt at = inverted_entries(SegmentAt{0, bytes});
    ASSERT_GT(at.entries.size(), std::max(i, as));
    store_le16(bytes.data() + at.entries[i], load_le16(bytes.data() + at.entries[as]));
  });
}

// Sets the inverted component's field count to `count` (relative: by).
void inverted_count_by(const std::string& path, int by) {
  edit_first_segment(path, [&](std::vector<uint8_t>& bytes) {
    const InvertedAt at = inverted_entries(SegmentAt{0, bytes});
    store_le16(bytes.data() + at.component,
               static_cast<uint16_t>(static_cast<int>(at.entries.size()) + by));
  });
}

// The columns of the first segment: the component's start and each
// column's (its u16 field id).
std::vector<uint64_t> column_starts(const std::vector<uint8_t>& bytes, uint64_t* component_at) {
  const segment::SegmentHeader h = segment::SegmentHeader::from_bytes(bytes).value();
  const segment::ComponentEntry& c = component(h, ComponentKind::Columnar);
  *component_at = c.offset;
  const std::span<const uint8_t> payload = std::span(bytes).subspan(c.offset, c.length);
  std::vector<uint64_t> out;
  const columnar::ColumnarReader columns = columnar::ColumnarReader::open(payload).value();
  for (const columnar::ColumnEntry& e : columns.entries()) {
    out.push_back(c.offset + e.start);
  }
  return out;
}

void columnar_count_by(const std::string& path, int by) {
  edit_first_segment(path, [&](std::vector<uint8_t>& bytes) {
    uint64_t at = 0;
    const size_t columns = column_starts(bytes, &at).size();
    store_le16(bytes.data() + at, static_cast<uint16_t>(static_cast<int>(columns) + by));
  });
}

// Gives the column of field `name` the field of the column before it.
void column_as_previous(const std::string& path, std::string_view name) {
  edit_first_segment(path, [&](std::vector<uint8_t>& bytes) {
    uint64_t at = 0;
    const std::vector<uint64_t> starts = column_starts(bytes, &at);
    const FieldId id = field_named(segment::SegmentHeader::from_bytes(bytes).value(), name);
    for (size_t i = 1; i < starts.size(); ++i) {
      if (load_le16(bytes.data() + starts[i]) == id.value) {
        store_le16(bytes.data() + starts[i], load_le16(bytes.data() + starts[i - 1]));
        return;
      }
    }
    ADD_FAILURE() << "no column after the first for " << name;
  });
}

// Where the list of `term` of field `name` starts in the segment's bytes.
uint64_t list_at(const std::vector<uint8_t>& bytes, std::string_view name, std::string_view term) {
  const segment::SegmentReader reader = segment::SegmentReader::open(bytes).value();
  const FieldId field = field_named(reader.header(), name);
  const segment::TermState state = reader.term_state(field, term).value().value();
  const std::span<const uint8_t> payload = reader.component(ComponentKind::Inverted).value().value();
  const std::span<const uint8_t> postings = reader.field_postings(field).value().value();
  return component(reader.header(), ComponentKind::Inverted).offset +
         static_cast<uint64_t>(postings.data() - payload.data()) + state.offset;
}

// Edits the list of `term` of field `name` of the first segment, given the
// offset of the list's first byte.
void edit_list(const std::string& path, std::string_view name, std::string_view term,
               const std::function<void(std::vector<uint8_t>&, uint64_t)>& edit) {
  edit_first_segment(path,
                     [&](std::vector<uint8_t>& bytes) { edit(bytes, list_at(bytes, name, term)); });
}

// The lists of the fixture's first segment: "word" in title has the
// positions apart (tag 4) and 20 one-byte gap and frequency pairs after its
// two one-byte stream lengths; "red" in color is a block-max list (tag 2)
// of 7 documents, 0, 3, ..., 18, its one table entry (last document, largest
// frequency, data bytes) before its pairs.
constexpr uint64_t kSplitPairs = 7;
constexpr uint64_t kBlockMaxEntry = 7;
constexpr uint64_t kBlockMaxPairs = 15;

void edit_title_list(const std::string& path,
                     const std::function<void(uint8_t* list)>& edit) {
  edit_list(path, "title", "word", [&](std::vector<uint8_t>& bytes, uint64_t at) {
    uint8_t* list = bytes.data() + at;
    ASSERT_EQ(list[4], 4) << "tag";
    ASSERT_EQ(load_le32(list), uint32_t{kDocsPerSegment});
    ASSERT_EQ(list[5], 2 * kDocsPerSegment) << "data length";
    edit(list);
  });
}

void edit_red_list(const std::string& path, const std::function<void(uint8_t* list)>& edit) {
  edit_list(path, "color", "red", [&](std::vector<uint8_t>& bytes, uint64_t at) {
    uint8_t* list = bytes.data() + at;
    ASSERT_EQ(list[4], 2) << "tag";
    ASSERT_EQ(load_le32(list), 7u);
    ASSERT_EQ(load_le32(list + kBlockMaxEntry), 18u) << "last document";
    edit(list);
  });
}

// Every document holds "word": all of them are hits.
Result<void> read_title(Index& index) {
  KEST_ASSIGN_OR_RETURN(
      exec::results::SearchResults r,
      index.search(doc(R"({"query":{"match":{"title":"word"}},"size":50})"), 10));
  EXPECT_EQ(r.hits().size(), 2u * kDocsPerSegment);
  return ok();
}

// The red documents, through the list and through the block bounds of a
// conjunction.
Result<void> read_red(Index& index) {
  KEST_ASSIGN_OR_RETURN(
      exec::results::SearchResults r,
      index.search(doc(R"({"query":{"term":{"color":"red"}},"size":50})"), 10));
  EXPECT_EQ(r.hits().size(), kRedDocs);
  KEST_ASSIGN_OR_RETURN(
      exec::results::SearchResults both,
      index.search(
          doc(R"({"query":{"bool":{"must":[{"term":{"color":"red"}},{"match":{"title":"word"}}]}},"size":50})"),
          10));
  EXPECT_EQ(both.hits().size(), kRedDocs);
  return ok();
}

// The documents sorted by their number, read from its column (the last).
Result<void> read_numbers(Index& index) {
  KEST_ASSIGN_OR_RETURN(
      exec::results::SearchResults r,
      index.search(doc(R"({"query":{"match_all":{}},"sort":[{"n":"asc"}],"size":50})"), 10));
  EXPECT_EQ(r.hits().size(), 2u * kDocsPerSegment);
  return ok();
}

// The hits of a search (below).
std::function<Result<void>(Index&)> read_search(std::string body, uint64_t expected);

const Case kEntryCases[] = {
    {"an inverted field count of 0 with entries after it",
     [](const std::string& path) {
       edit_first_segment(path, [](std::vector<uint8_t>& bytes) {
         store_le16(bytes.data() + inverted_entries(SegmentAt{0, bytes}).component, 0);
       });
     },
     read_title, merge_all},
    {"an inverted field count one short",
     [](const std::string& path) { inverted_count_by(path, -1); }, read_all, merge_all},
    {"two inverted entries for one field, the second read by a lookup past it",
     [](const std::string& path) { inverted_entry_as(path, 1, 0); }, read_all, merge_all},
    {"two inverted entries for one field, the first looked up",
     [](const std::string& path) {
       const InvertedAt at = inverted_entries(first_segment(path));
       inverted_entry_as(path, at.entries.size() - 1, at.entries.size() - 2);
     },
     read_all, merge_all},
    {"a columnar column count of 0 with columns after it",
     [](const std::string& path) {
       edit_first_segment(path, [](std::vector<uint8_t>& bytes) {
         uint64_t at = 0;
         column_starts(bytes, &at);
         store_le16(bytes.data() + at, 0);
       });
     },
     read_terms, merge_all},
    {"a columnar column count one short",
     [](const std::string& path) { columnar_count_by(path, -1); },
     read_search(R"({"query":{"match_all":{}},"sort":[{"i":"asc"}],"size":50})",
                 2u * kDocsPerSegment),
     merge_all},
    {"two columns for one field", [](const std::string& path) { column_as_previous(path, "n"); },
     read_numbers, merge_all},
};

const Case kPostingsCases[] = {
    {"a text list's document repeated",
     [](const std::string& path) { edit_title_list(path, [](uint8_t* l) { l[kSplitPairs + 10] = 0; }); },
     read_title, merge_all},
    {"a text list's last document at the segment's count",
     [](const std::string& path) {
       edit_title_list(path, [](uint8_t* l) { l[kSplitPairs + 2 * (kDocsPerSegment - 1)] = 2; });
     },
     read_title, merge_all},
    {"a text list's document frequency one short",
     [](const std::string& path) {
       edit_title_list(path, [](uint8_t* l) { store_le32(l, kDocsPerSegment - 1); });
     },
     read_title, merge_all},
    {"a text list's document frequency one over",
     [](const std::string& path) {
       edit_title_list(path, [](uint8_t* l) { store_le32(l, kDocsPerSegment + 1); });
     },
     read_title, merge_all},
    {"a keyword list's document repeated",
     [](const std::string& path) { edit_red_list(path, [](uint8_t* l) { l[kBlockMaxPairs + 4] = 0; }); },
     read_red, merge_all},
    {"a keyword list's last document past the segment's count, its table agreeing",
     [](const std::string& path) {
       edit_red_list(path, [](uint8_t* l) {
         l[kBlockMaxPairs + 12] = 3 + kDocsPerSegment;
         store_le32(l + kBlockMaxEntry, 18 + kDocsPerSegment);
       });
     },
     read_red, merge_all},
    {"a keyword list's document frequency one short",
     [](const std::string& path) { edit_red_list(path, [](uint8_t* l) { store_le32(l, 6); }); },
     read_red, merge_all},
    {"a keyword list's document frequency one over",
     [](const std::string& path) { edit_red_list(path, [](uint8_t* l) { store_le32(l, 8); }); },
     read_red, merge_all},
    {"a keyword block's last document one below its table's",
     [](const std::string& path) {
       edit_red_list(path, [](uint8_t* l) { store_le32(l + kBlockMaxEntry, 17); });
     },
     read_red, merge_all},
    {"a keyword block's last document one above its table's",
     [](const std::string& path) {
       edit_red_list(path, [](uint8_t* l) { store_le32(l + kBlockMaxEntry, 19); });
     },
     read_red, merge_all},
};

// ---- Stored shapes.

// Edits the encoding of the first shape of the first segment's shape store,
// handed over as its bytes within the segment: from its kind byte up to the
// next shape's.
void edit_first_shape(const std::string& path,
                      const std::function<void(std::span<uint8_t>)>& edit) {
  edit_first_segment(path, [&](std::vector<uint8_t>& bytes) {
    const segment::SegmentHeader h = segment::SegmentHeader::from_bytes(bytes).value();
    const segment::ComponentEntry& c = component(h, ComponentKind::Spatial);
    const std::span<const uint8_t> payload = std::span(bytes).subspan(c.offset, c.length);
    const std::vector<segment::SpatialEntry> entries =
        segment::spatial_directory::decode_spatial(payload).value();
    ASSERT_EQ(entries.size(), 1u);
    ASSERT_EQ(entries[0].kind, segment::SpatialStoreKind::Shape);
    const spatial::GeoShapeStore store =
        spatial::GeoShapeStore::from_bytes(entries[0].bytes).value();
    ASSERT_EQ(store.shape_count(), size_t{kDocsPerSegment});
    // The store ends with the blob (its length before it), then the R-tree's
    // length and the R-tree: the first shape's encoding starts the blob.
    const size_t blob = store.encoding(0)->size();
    const size_t second = blob - store.encoding(1)->size();
    const uint64_t end = static_cast<uint64_t>(entries[0].bytes.data() - bytes.data()) +
                         entries[0].bytes.size();
    const uint64_t at = end - store.rtree().size() - 4 - blob;
    ASSERT_EQ(load_le32(bytes.data() + at - 4), blob) << "blob length";
    ASSERT_EQ(bytes[at], static_cast<uint8_t>(spatial::ShapeTag::Polygon));
    edit(std::span(bytes).subspan(at, second));
  });
}

// Gives the first segment's shape store of `area` the field of `to` (none:
// keeps it) and the kind `kind`, in its directory entry.
void spatial_entry_as(const std::string& path, std::optional<std::string_view> to,
                      segment::SpatialStoreKind kind) {
  edit_first_segment(path, [&](std::vector<uint8_t>& bytes) {
    const segment::SegmentHeader h = segment::SegmentHeader::from_bytes(bytes).value();
    const segment::ComponentEntry& c = component(h, ComponentKind::Spatial);
    // The entry count, then the only entry's field id and sub-type.
    uint8_t* entry = bytes.data() + c.offset + 2;
    ASSERT_EQ(load_le16(bytes.data() + c.offset), 1u);
    ASSERT_EQ(load_le16(entry), field_named(h, "area").value);
    if (to) store_le16(entry, field_named(h, *to).value);
    entry[2] = static_cast<uint8_t>(kind);
  });
}

const Case kShapeCases[] = {
    {"a shape store kept as a point store",
     [](const std::string& path) {
       spatial_entry_as(path, std::nullopt, segment::SpatialStoreKind::Point);
     },
     read_shapes, merge_all},
    {"a shape store kept for a keyword field",
     [](const std::string& path) {
       spatial_entry_as(path, "color", segment::SpatialStoreKind::Shape);
     },
     read_shapes, merge_all},
    {"a stored shape of an unknown kind",
     [](const std::string& path) {
       edit_first_shape(path, [](std::span<uint8_t> s) { s[0] = 0x7f; });
     },
     read_shapes, merge_all},
    {"a stored shape whose ring count runs past its bytes",
     [](const std::string& path) {
       edit_first_shape(path, [](std::span<uint8_t> s) { store_le32(s.data() + 1, 2); });
     },
     read_shapes, merge_all},
};

// ---- Stored sources against their segment.

// Edits the first segment's document-store component, handed over as its
// bytes with its block and document counts.
void edit_doc_store(const std::string& path,
                    const std::function<void(uint8_t* store, uint32_t blocks)>& edit) {
  edit_first_segment(path, [&](std::vector<uint8_t>& bytes) {
    const segment::SegmentHeader h = segment::SegmentHeader::from_bytes(bytes).value();
    uint8_t* store = bytes.data() + component(h, ComponentKind::DocStore).offset;
    ASSERT_EQ(load_le32(store + 4), uint32_t{kDocsPerSegment});
    edit(store, load_le32(store));
  });
}

uint8_t* doc_entry_at(uint8_t* store, uint32_t blocks, DocId d) {
  return store + store::kHeaderBytes + store::kBlockEntryBytes * blocks +
         store::kDocEntryBytes * d;
}

// Entries that still point at whole sources, so each parses: only where the
// entries lie against each other or against the segment shows the damage.
const Case kDocStoreCases[] = {
    {"a stored source's entry copied from the document before it",
     [](const std::string& path) {
       edit_doc_store(path, [](uint8_t* store, uint32_t blocks) {
         std::copy_n(doc_entry_at(store, blocks, 4), store::kDocEntryBytes,
                     doc_entry_at(store, blocks, 5));
       });
     },
     read_sources, merge_all},
    {"two stored sources' entries swapped",
     [](const std::string& path) {
       edit_doc_store(path, [](uint8_t* store, uint32_t blocks) {
         std::swap_ranges(doc_entry_at(store, blocks, 4),
                          doc_entry_at(store, blocks, 4) + store::kDocEntryBytes,
                          doc_entry_at(store, blocks, 5));
       });
     },
     read_sources, merge_all},
    {"a document store one document short of its segment",
     [](const std::string& path) {
       edit_doc_store(path,
                      [](uint8_t* store, uint32_t) { store_le32(store + 4, kDocsPerSegment - 1); });
     },
     read_sources, merge_all},
    {"a document store one document past its segment",
     [](const std::string& path) {
       edit_doc_store(path,
                      [](uint8_t* store, uint32_t) { store_le32(store + 4, kDocsPerSegment + 1); });
     },
     read_sources, merge_all},
};

// ---- Field presence against the segment's field table.

// Every document has a vector and a tag, both kept in the presence
// component (a vector's presence nowhere else, a keyword without doc values
// likewise).
Result<void> read_present(Index& index) {
  for (const char* field : {"emb", "tag"}) {
    KEST_ASSIGN_OR_RETURN(
        uint64_t n,
        index.count(doc(std::string(R"({"exists":{"field":")") + field + R"("}})")));
    EXPECT_EQ(n, 2u * kDocsPerSegment) << field;
  }
  return ok();
}

// Gives the presence entries of the first segment new field ids:
// `ids(header, old ids)` answers them, in entry order.
void presence_ids(const std::string& path,
                  const std::function<std::vector<uint16_t>(const segment::SegmentHeader&,
                                                            std::vector<uint16_t>)>& ids) {
  edit_first_segment(path, [&](std::vector<uint8_t>& bytes) {
    const segment::SegmentHeader h = segment::SegmentHeader::from_bytes(bytes).value();
    const segment::ComponentEntry& c = component(h, ComponentKind::FieldPresence);
    const std::span<const uint8_t> payload = std::span(bytes).subspan(c.offset, c.length);
    const segment::FieldPresenceReader presence =
        segment::FieldPresenceReader::open(payload, h.doc_count).value();
    // The entry's id and set length stand before its set.
    std::vector<uint64_t> at;
    std::vector<uint16_t> old;
    for (const segment::PresenceEntry& e : presence.entries()) {
      at.push_back(c.offset + e.start - segment::kPresenceEntryHeaderBytes);
      old.push_back(e.field.value);
    }
    ASSERT_EQ(old, (std::vector<uint16_t>{field_named(h, "emb").value,
                                          field_named(h, "tag").value,
                                          field_named(h, "plain").value}));
    old.resize(2);
    const std::vector<uint16_t> now = ids(h, old);
    for (size_t i = 0; i < now.size(); ++i) store_le16(bytes.data() + at[i], now[i]);
  });
}

using Ids = std::vector<uint16_t>;

const Case kPresenceCases[] = {
    {"a presence entry for a field whose presence a column keeps",
     [](const std::string& path) {
       presence_ids(path, [](const auto& h, Ids ids) {
         return Ids{field_named(h, "n").value, ids[1]};
       });
     },
     read_present, merge_all},
    {"a presence entry for a field the segment's field table lacks",
     [](const std::string& path) {
       presence_ids(path, [](const auto&, Ids ids) { return Ids{ids[0], 999}; });
     },
     read_present, merge_all},
    {"two presence entries for one field",
     [](const std::string& path) {
       presence_ids(path, [](const auto&, Ids ids) { return Ids{ids[0], ids[0]}; });
     },
     read_present, merge_all},
    {"presence entries out of field order",
     [](const std::string& path) {
       presence_ids(path, [](const auto&, Ids ids) { return Ids{ids[1], ids[0]}; });
     },
     read_present, merge_all},
};

// ---- Field entries against the segment's field table and document count.

// Sets the field-table flags of field `name` in the first segment's header.
void field_flags(const std::string& path, std::string_view name, uint8_t clear) {
  edit_first_segment(path, [&](std::vector<uint8_t>& bytes) {
    segment::SegmentHeader h = segment::SegmentHeader::from_bytes(bytes).value();
    for (segment::FieldMeta& f : h.fields) {
      if (f.name == name) f.flags = static_cast<uint8_t>(f.flags & ~clear);
    }
    const std::vector<uint8_t> header = h.to_bytes().value();
    ASSERT_EQ(header.size(), h.header_len);
    std::copy(header.begin(), header.end(), bytes.begin());
  });
}

// Sets the document count the column of field `name` records.
void column_docs(const std::string& path, std::string_view name, uint32_t docs) {
  edit_first_segment(path, [&](std::vector<uint8_t>& bytes) {
    uint64_t at = 0;
    const std::vector<uint64_t> starts = column_starts(bytes, &at);
    const FieldId id = field_named(segment::SegmentHeader::from_bytes(bytes).value(), name);
    for (const uint64_t start : starts) {
      if (load_le16(bytes.data() + start) != id.value) continue;
      // Field id, type, then the document count.
      store_le32(bytes.data() + start + 3, docs);
      return;
    }
    ADD_FAILURE() << "no column for " << name;
  });
}

// Every document holds 1 in "one", a column of one value.
Result<void> read_one(Index& index) {
  KEST_ASSIGN_OR_RETURN(uint64_t n, index.count(doc(R"({"exists":{"field":"one"}})")));
  EXPECT_EQ(n, 2u * kDocsPerSegment);
  KEST_ASSIGN_OR_RETURN(uint64_t ones, index.count(doc(R"({"term":{"one":1}})")));
  EXPECT_EQ(ones, 2u * kDocsPerSegment);
  return ok();
}

const Case kTableCases[] = {
    {"a text field's table entry without norms, its inverted entry carrying them",
     [](const std::string& path) { field_flags(path, "title", segment::kFlagNorms); },
     read_title, merge_all},
    {"a column of one value spanning fewer documents than its segment",
     [](const std::string& path) { column_docs(path, "one", kDocsPerSegment - 3); }, read_one,
     merge_all},
};

// ---- Lists reached only through a walk of the field's terms.

// The hits and the count of a query that reaches lists by walking terms.
std::function<Result<void>(Index&)> read_walk(std::string query, uint64_t expected) {
  return [query = std::move(query), expected](Index& index) -> Result<void> {
    KEST_ASSIGN_OR_RETURN(exec::results::SearchResults r,
                          index.search(doc(R"({"query":)" + query + R"(,"size":50})"), 10));
    EXPECT_EQ(r.hits().size(), expected) << query;
    KEST_ASSIGN_OR_RETURN(uint64_t n, index.count(doc(query)));
    EXPECT_EQ(n, expected) << query;
    return ok();
  };
}

const Case kWalkCases[] = {
    {"a keyword list's document repeated, reached by a prefix",
     [](const std::string& path) { edit_red_list(path, [](uint8_t* l) { l[kBlockMaxPairs + 4] = 0; }); },
     read_walk(R"({"prefix":{"color":"re"}})", kRedDocs), merge_all},
    {"a keyword list's document frequency one short, reached by a wildcard",
     [](const std::string& path) { edit_red_list(path, [](uint8_t* l) { store_le32(l, 6); }); },
     read_walk(R"({"wildcard":{"color":"r*d"}})", kRedDocs), merge_all},
    {"a text list's document repeated, reached by a prefix",
     [](const std::string& path) { edit_title_list(path, [](uint8_t* l) { l[kSplitPairs + 10] = 0; }); },
     read_walk(R"({"prefix":{"title":"wo"}})", 2u * kDocsPerSegment), merge_all},
    {"a text list's last document at the segment's count, reached by a wildcard",
     [](const std::string& path) {
       edit_title_list(path, [](uint8_t* l) { l[kSplitPairs + 2 * (kDocsPerSegment - 1)] = 2; });
     },
     read_walk(R"({"wildcard":{"title":"w?rd"}})", 2u * kDocsPerSegment), merge_all},
};

// ---- Positions, list formats and frequencies.

// The list of "alpha" in body, positions apart (tag 4) with its two one-byte
// stream lengths, then 20 one-byte gap and frequency pairs, then each
// document's one position, 128, in two bytes.
constexpr uint64_t kAlphaData = 7;
constexpr uint64_t kAlphaPositions = kAlphaData + 2 * kDocsPerSegment;

void edit_alpha_list(const std::string& path, const std::function<void(uint8_t* list)>& edit) {
  edit_list(path, "body", "alpha", [&](std::vector<uint8_t>& bytes, uint64_t at) {
    uint8_t* list = bytes.data() + at;
    ASSERT_EQ(list[4], 4) << "tag";
    ASSERT_EQ(load_le32(list), uint32_t{kDocsPerSegment});
    ASSERT_EQ(list[5], 2 * kDocsPerSegment) << "data length";
    ASSERT_EQ(list[6], 2 * kDocsPerSegment) << "positions length";
    ASSERT_EQ(list[kAlphaPositions], 0x80);
    ASSERT_EQ(list[kAlphaPositions + 1], 0x01);
    edit(list);
  });
}

const Case kPositionCases[] = {
    {"a block's positions a byte short",
     [](const std::string& path) { edit_alpha_list(path, [](uint8_t* l) { l[6] -= 1; }); },
     read_phrase, merge_all},
    {"a position's varint that runs on into the next document's",
     [](const std::string& path) {
       edit_alpha_list(path, [](uint8_t* l) { l[kAlphaPositions + 2 * 5 + 1] |= 0x80; });
     },
     read_phrase, merge_all},
    {"a term frequency above the positions written",
     [](const std::string& path) {
       edit_alpha_list(path, [](uint8_t* l) { l[kAlphaData + 2 * 7 + 1] = 2; });
     },
     read_phrase, merge_all},
    {"a term frequency of 0",
     [](const std::string& path) {
       edit_alpha_list(path, [](uint8_t* l) { l[kAlphaData + 2 * 7 + 1] = 0; });
     },
     read_phrase, merge_all},
    {"all positions 0",
     [](const std::string& path) {
       edit_alpha_list(path, [](uint8_t* l) {
         std::fill_n(l + kAlphaPositions, 2 * kDocsPerSegment, uint8_t{0});
       });
     },
     read_phrase, merge_all},
};

// The query's hits are the seventh document of each segment, no other: a
// list read as another document's is a silent answer.
Result<void> expect_the_seventh_documents(Index& index, const char* query) {
  KEST_ASSIGN_OR_RETURN(
      exec::results::SearchResults r,
      index.search(doc(std::string(R"({"query":)") + query + R"(,"size":50})"), 10));
  std::vector<std::string> ids;
  for (size_t i = 0; i < r.hits().size(); ++i) {
    KEST_ASSIGN_OR_RETURN(std::optional<std::string_view> id, r.hit(i).id());
    ids.emplace_back(id.value_or(""));
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"d0-7", "d1-7"})) << query;
  return ok();
}

// The one document holding "solo" in its title, by a term's lookup and by
// a walk of the terms: the list read as another document is a silent answer.
Result<void> read_solo(Index& index) {
  for (const char* query : {R"({"match":{"title":"solo"}})", R"({"prefix":{"title":"so"}})"}) {
    KEST_TRY(expect_the_seventh_documents(index, query));
  }
  return ok();
}

// Re-tags the list of "solo" in title, positions apart (tag 4) and of one
// document, as the inline-positions form (tag 3): its two stream lengths
// then read as the document's gap and frequency.
void solo_list_inline(const std::string& path) {
  edit_list(path, "title", "solo", [&](std::vector<uint8_t>& bytes, uint64_t at) {
    uint8_t* list = bytes.data() + at;
    ASSERT_EQ(load_le32(list), 1u);
    ASSERT_EQ(list[4], 4) << "tag";
    list[4] = 3;
  });
}

// The one document holding "lone" in its body, by a term's lookup, by a
// walk of the terms and by a phrase, which reads its positions.
Result<void> read_lone(Index& index) {
  for (const char* query : {R"({"match":{"body":"lone"}})", R"({"prefix":{"body":"lon"}})",
                            R"({"match_phrase":{"body":"beta lone"}})"}) {
    KEST_TRY(expect_the_seventh_documents(index, query));
  }
  return ok();
}

// Re-tags the list of "lone" in body, positions apart (tag 4) and of one
// document, as the inline-positions form (tag 3). Its bytes then read as a
// sound list to the last: stream lengths 2 and 4 as document 2 and a
// frequency of 4, and the four values after them (the document's gap and
// frequency, its two two-byte position gaps) as that document's positions.
void lone_list_inline(const std::string& path) {
  edit_list(path, "body", "lone", [&](std::vector<uint8_t>& bytes, uint64_t at) {
    uint8_t* list = bytes.data() + at;
    ASSERT_EQ(load_le32(list), 1u);
    ASSERT_EQ(list[4], 4) << "tag";
    const std::vector<uint8_t> apart{2, 4, kSoloDoc, 2, 0x82, 0x01, 0x80, 0x01};
    ASSERT_TRUE(std::equal(apart.begin(), apart.end(), list + 5));
    list[4] = 3;
  });
}

// A keyword's list stores each block's largest frequency; a scorer bounds
// the block by it and skips the block when the bound cannot compete.
void red_block_max(const std::string& path, uint16_t tf) {
  edit_red_list(path, [tf](uint8_t* l) {
    ASSERT_EQ(load_le16(l + kBlockMaxEntry + 4), 1u);
    store_le16(l + kBlockMaxEntry + 4, tf);
  });
}


const Case kFormatCases[] = {
    {"a keyword list tagged positions-apart",
     [](const std::string& path) { edit_red_list(path, [](uint8_t* l) { l[4] = 4; }); },
     read_red, merge_all},
    {"a keyword list tagged inline-positions",
     [](const std::string& path) { edit_red_list(path, [](uint8_t* l) { l[4] = 3; }); },
     read_red, merge_all},
    {"a keyword list untagged",
     [](const std::string& path) { edit_red_list(path, [](uint8_t* l) { l[4] = 0; }); },
     read_red, merge_all},
    {"a keyword list's document frequency 0",
     [](const std::string& path) { edit_red_list(path, [](uint8_t* l) { store_le32(l, 0); }); },
     read_red, merge_all},
    {"a text list tagged inline-positions",
     [](const std::string& path) { edit_title_list(path, [](uint8_t* l) { l[4] = 3; }); },
     read_title, merge_all},
    {"a text list tagged block-max",
     [](const std::string& path) { edit_title_list(path, [](uint8_t* l) { l[4] = 2; }); },
     read_title, merge_all},
    {"a text list's document frequency 0",
     [](const std::string& path) { edit_title_list(path, [](uint8_t* l) { store_le32(l, 0); }); },
     read_title, merge_all},
};

// ---- The shape store's R-tree.

// Twenty shapes: 20 leaves, 2 parents (nodes 20 and 21) and the root (22),
// each a 32-byte box after the 8-byte header, then 2-byte indices.
constexpr size_t kTreeNodes = 23;

uint8_t* node_box(uint8_t* tree, size_t node) { return tree + 8 + 32 * node; }
uint8_t* node_index(uint8_t* tree, size_t node) { return tree + 8 + 32 * kTreeNodes + 2 * node; }

// Edits the R-tree of the first segment's shape store.
void edit_first_rtree(const std::string& path, const std::function<void(uint8_t* tree)>& edit) {
  edit_first_segment(path, [&](std::vector<uint8_t>& bytes) {
    const segment::SegmentHeader h = segment::SegmentHeader::from_bytes(bytes).value();
    const segment::ComponentEntry& c = component(h, ComponentKind::Spatial);
    const std::span<const uint8_t> payload = std::span(bytes).subspan(c.offset, c.length);
    const std::vector<segment::SpatialEntry> entries =
        segment::spatial_directory::decode_spatial(payload).value();
    ASSERT_EQ(entries.size(), 1u);
    const spatial::GeoShapeStore store =
        spatial::GeoShapeStore::from_bytes(entries[0].bytes).value();
    // The store ends with the R-tree.
    const size_t size = store.rtree().size();
    ASSERT_EQ(size, 8 + 34 * kTreeNodes);
    const uint64_t end = static_cast<uint64_t>(entries[0].bytes.data() - bytes.data()) +
                         entries[0].bytes.size();
    uint8_t* tree = bytes.data() + end - size;
    ASSERT_EQ(tree[0], 0xFB);
    ASSERT_EQ(load_le16(node_index(tree, 20)), 0u);
    ASSERT_EQ(load_le16(node_index(tree, 21)), 4u * 16);
    ASSERT_EQ(load_le16(node_index(tree, 22)), 4u * 20);
    edit(tree);
  });
}

const Case kRtreeCases[] = {
    {"an R-tree parent index naming another child group",
     [](const std::string& path) {
       edit_first_rtree(path, [](uint8_t* t) { store_le16(node_index(t, 20), 4 * 16); });
     },
     read_shapes, merge_all},
    {"an R-tree parent index shifted by one node",
     [](const std::string& path) {
       edit_first_rtree(path, [](uint8_t* t) { store_le16(node_index(t, 21), 4 * 17); });
     },
     read_shapes, merge_all},
    {"an R-tree node's box moved",
     [](const std::string& path) {
       edit_first_rtree(path, [](uint8_t* t) {
         for (const size_t x : {size_t{0}, size_t{16}}) {
           const double v = std::bit_cast<double>(load_le64(node_box(t, 20) + x));
           store_le64(node_box(t, 20) + x, std::bit_cast<uint64_t>(v + 10));
         }
       });
     },
     read_shapes, merge_all},
    {"two R-tree leaves' boxes swapped",
     [](const std::string& path) {
       edit_first_rtree(path, [](uint8_t* t) {
         std::swap_ranges(node_box(t, 0), node_box(t, 1), node_box(t, 1));
       });
     },
     read_shapes, merge_all},
    {"two R-tree leaves naming one shape",
     [](const std::string& path) {
       edit_first_rtree(path, [](uint8_t* t) {
         std::copy_n(node_index(t, 0), 2, node_index(t, 1));
         std::copy_n(node_box(t, 0), 32, node_box(t, 1));
       });
     },
     read_shapes, merge_all},
};

// ---- Statistics, column types and terms.

// The hits of a search: whatever reads it takes, it answers with every
// expected hit or reports the damage. A search whose statistics read a
// segment's share but none of its data (a term on a keyword, a match on a
// text field without norms) is how a damaged share once went unseen.
std::function<Result<void>(Index&)> read_search(std::string body, uint64_t expected) {
  return [body = std::move(body), expected](Index& index) -> Result<void> {
    KEST_ASSIGN_OR_RETURN(exec::results::SearchResults r, index.search(doc(body), 10));
    EXPECT_EQ(r.hits().size(), expected) << body;
    return ok();
  };
}

// The fields of every hit hold the field's value.
std::function<Result<void>(Index&)> read_fields(std::string field) {
  return [field = std::move(field)](Index& index) -> Result<void> {
    KEST_ASSIGN_OR_RETURN(exec::results::SearchResults r,
                          index.search(doc(R"({"query":{"match_all":{}},"size":50})"), 10));
    const std::vector<std::string> names{field};
    for (size_t i = 0; i < r.hits().size(); ++i) {
      KEST_ASSIGN_OR_RETURN(json::Object got, r.hit(i).fields(names));
      EXPECT_TRUE(got.contains(field)) << "hit " << i << " read without its " << field;
    }
    return ok();
  };
}

// Moves the present count of the presence entry of field `name` by `by`.
void presence_count_by(const std::string& path, std::string_view name, int by) {
  edit_first_segment(path, [&](std::vector<uint8_t>& bytes) {
    const segment::SegmentHeader h = segment::SegmentHeader::from_bytes(bytes).value();
    const segment::ComponentEntry& c = component(h, ComponentKind::FieldPresence);
    const std::span<const uint8_t> payload = std::span(bytes).subspan(c.offset, c.length);
    const segment::FieldPresenceReader presence =
        segment::FieldPresenceReader::open(payload, h.doc_count).value();
    for (const segment::PresenceEntry& e : presence.entries()) {
      if (e.field != field_named(h, name)) continue;
      uint8_t* count = bytes.data() + c.offset + e.start;
      store_le32(count, load_le32(count) + static_cast<uint32_t>(by));
      return;
    }
    ADD_FAILURE() << "no presence entry for " << name;
  });
}

// Swaps the columns of fields `a` and `b`, adjacent in the component, each
// keeping its place in field order: a's bytes now stand for b and b's for a.
void swap_columns(const std::string& path, std::string_view a, std::string_view b) {
  edit_first_segment(path, [&](std::vector<uint8_t>& bytes) {
    uint64_t at = 0;
    const std::vector<uint64_t> starts = column_starts(bytes, &at);
    const segment::SegmentHeader h = segment::SegmentHeader::from_bytes(bytes).value();
    const uint16_t first = field_named(h, a).value, second = field_named(h, b).value;
    for (size_t i = 0; i + 2 < starts.size(); ++i) {
      if (load_le16(bytes.data() + starts[i]) != first) continue;
      ASSERT_EQ(load_le16(bytes.data() + starts[i + 1]), second);
      const std::vector<uint8_t> mine(bytes.begin() + static_cast<ptrdiff_t>(starts[i]),
                                      bytes.begin() + static_cast<ptrdiff_t>(starts[i + 1]));
      const std::vector<uint8_t> theirs(bytes.begin() + static_cast<ptrdiff_t>(starts[i + 1]),
                                        bytes.begin() + static_cast<ptrdiff_t>(starts[i + 2]));
      uint8_t* out = bytes.data() + starts[i];
      std::copy(theirs.begin(), theirs.end(), out);
      store_le16(out, first);
      std::copy(mine.begin(), mine.end(), out + theirs.size());
      store_le16(out + theirs.size(), second);
      return;
    }
    ADD_FAILURE() << "no column of " << a << " before one of " << b;
  });
}

// The bytes of the column of field `name` in the first segment's bytes.
std::span<uint8_t> column_of(std::vector<uint8_t>& bytes, std::string_view name) {
  uint64_t at = 0;
  const std::vector<uint64_t> starts = column_starts(bytes, &at);
  const segment::SegmentHeader h = segment::SegmentHeader::from_bytes(bytes).value();
  const uint16_t id = field_named(h, name).value;
  const segment::ComponentEntry& c = component(h, ComponentKind::Columnar);
  for (size_t i = 0; i < starts.size(); ++i) {
    if (load_le16(bytes.data() + starts[i]) != id) continue;
    const uint64_t end = i + 1 < starts.size() ? starts[i + 1] : c.offset + c.length;
    return std::span(bytes).subspan(starts[i], end - starts[i]);
  }
  ADD_FAILURE() << "no column for " << name;
  return {};
}

// Moves the values of the bit-packed column of field `name` by `by`, its
// stored minimum and maximum with them: a column as a writer that took
// such values would have written it.
void shift_packed_column(const std::string& path, std::string_view name, int64_t by) {
  edit_first_segment(path, [&](std::vector<uint8_t>& bytes) {
    const std::span<uint8_t> column = column_of(bytes, name);
    ASSERT_EQ(column[2], static_cast<uint8_t>(columnar::ColumnType::BitpackedI64));
    // Field, type, count, the absent bitmap, then missing count, minimum,
    // maximum, and the run's base.
    uint8_t* stats = column.data() + 7 + (kDocsPerSegment + 7) / 8 + 4;
    for (uint8_t* bound : {stats, stats + 8}) {
      const double v = std::bit_cast<double>(load_le64(bound));
      store_le64(bound, std::bit_cast<uint64_t>(v + static_cast<double>(by)));
    }
    store_le64(stats + 16, load_le64(stats + 16) + static_cast<uint64_t>(by));
  });
}

// The terms aggregation of the keyword field alone: both buckets counted.
Result<void> read_color_buckets(Index& index) {
  KEST_ASSIGN_OR_RETURN(
      exec::results::SearchResults r,
      index.search(doc(R"({"size":0,"aggs":{"c":{"terms":{"field":"color"}}}})"), 10));
  const json::Value& buckets = r.aggregations().at("c").at("buckets");
  EXPECT_EQ(testing::text(buckets),
            R"([{"key":"blue","doc_count":)" + std::to_string(2 * kDocsPerSegment - kRedDocs) +
                R"(},{"key":"red","doc_count":)" + std::to_string(kRedDocs) + "}]");
  return ok();
}

// Replaces the last byte of keyword `term` in the dictionary of the
// column of field `name`.
void column_term_last_byte(const std::string& path, std::string_view name, std::string term,
                           uint8_t last) {
  edit_first_segment(path, [&](std::vector<uint8_t>& bytes) {
    const std::span<uint8_t> column = column_of(bytes, name);
    std::string entry(2, '\0');
    store_le16(reinterpret_cast<uint8_t*>(entry.data()), static_cast<uint16_t>(term.size()));
    entry += term;
    const std::string_view text(reinterpret_cast<const char*>(column.data()), column.size());
    const size_t at = text.find(entry);
    ASSERT_NE(at, std::string_view::npos) << term;
    column[at + entry.size() - 1] = last;
  });
}

// Gives the transition on `from` of the root of field `name`'s term
// dictionary the label `to`, in place: a root of several transitions stores
// its labels as they are, lowest address holding the highest. The
// dictionary's own checksum is made to match again with the segment's.
void root_label(const std::string& path, std::string_view name, uint8_t from, uint8_t to) {
  edit_first_segment(path, [&](std::vector<uint8_t>& bytes) {
    const segment::SegmentHeader h = segment::SegmentHeader::from_bytes(bytes).value();
    const segment::ComponentEntry& c = component(h, ComponentKind::Inverted);
    const std::span<const uint8_t> payload = std::span(bytes).subspan(c.offset, c.length);
    const std::vector<inverted::InvertedField> fields =
        inverted::decode_inverted_component(payload).value();
    for (const inverted::InvertedField& f : fields) {
      if (f.field != field_named(h, name)) continue;
      const inverted::term_dict::TermDict dict =
          inverted::term_dict::TermDict::open(f.dictionary).value();
      inverted::transducer::Node root;
      ASSERT_TRUE(dict.read_node(dict.root_address(), root));
      const uint32_t n = root.transition_count();
      // State byte 00nnnnnn and the sizes byte before it; the labels before
      // those, without a 256-byte index for so few.
      ASSERT_GT(n, 1u);
      ASSERT_LE(n, 32u);
      const uint64_t at = static_cast<uint64_t>(f.dictionary.data() - bytes.data());
      uint8_t* labels = bytes.data() + at + dict.root_address() - 1 - n;
      ASSERT_EQ(labels[n - 1 + 1 + 1], n);
      uint32_t i = 0;
      while (i < n && root.input(i) != from) ++i;
      ASSERT_LT(i, n) << "no root label " << int{from};
      ASSERT_EQ(labels[n - 1 - i], from);
      labels[n - 1 - i] = to;
      const size_t body = f.dictionary.size() - 4;
      const uint32_t crc = inverted::transducer::mask_crc(
          inverted::transducer::crc32c(std::span<const uint8_t>(bytes).subspan(at, body)));
      ASSERT_EQ(load_le32(bytes.data() + at + body), dict.stored_checksum());
      store_le32(bytes.data() + at + body, crc);
      return;
    }
    ADD_FAILURE() << "no inverted entry for " << name;
  });
}

constexpr std::string_view kTermColor = R"({"query":{"term":{"color":"red"}},"size":50})";

Result<void> read_rows_below(Index& index) {
  const uint64_t all = 2u * kDocsPerSegment;
  KEST_TRY(read_search(std::string(kTermColor), kRedDocs)(index));
  KEST_TRY(read_search(R"({"query":{"term":{"tag":"t"}},"size":50})", all)(index));
  KEST_TRY(read_search(R"({"query":{"match":{"plain":"word"}},"size":50})", all)(index));
  KEST_TRY(read_one(index));
  KEST_TRY(read_lone(index));
  KEST_TRY(read_search(R"({"query":{"match_all":{}},"sort":[{"i":"asc"}],"size":50})", all)(index));
  KEST_TRY(
      read_search(R"({"query":{"match_all":{}},"sort":[{"color":"asc"}],"size":50})", all)(index));
  KEST_TRY(read_search(R"({"query":{"match_all":{}},"collapse":{"field":"color"},"size":50})", 2)(
      index));
  KEST_TRY(read_fields("color")(index));
  KEST_TRY(read_walk(R"({"regexp":{"color":"r.*"}})", kRedDocs)(index));
  KEST_TRY(read_walk(R"({"fuzzy":{"color":{"value":"rex"}}})", kRedDocs)(index));
  return read_walk(R"({"prefix":{"title":"wo"}})", all)(index);
}

const Case kUnseenCases[] = {
    {"a one-document text list re-tagged inline-positions, looked up and walked",
     [](const std::string& path) { solo_list_inline(path); }, read_solo, merge_all},
    {"a one-document text list re-tagged inline-positions, merged",
     [](const std::string& path) { solo_list_inline(path); }, merge_all, merge_all},
    {"a one-document text list re-tagged inline-positions that reads to its end",
     [](const std::string& path) { lone_list_inline(path); }, read_lone, merge_all},
    {"a one-document text list re-tagged inline-positions that reads to its end, merged",
     [](const std::string& path) { lone_list_inline(path); }, merge_all, merge_all},
    {"a keyword block's largest frequency 0",
     [](const std::string& path) { red_block_max(path, 0); }, read_red, merge_all},
    {"a keyword column's ordinal made the no-keyword mark, aggregated",
     [](const std::string& path) { set_ordinal(path, "color", 3, columnar::kNoOrdinal); },
     read_terms, merge_all},
    {"a keyword column's ordinal made the no-keyword mark, read as a hit's fields",
     [](const std::string& path) { set_ordinal(path, "color", 3, columnar::kNoOrdinal); },
     read_fields("color"), merge_all},
    {"a keyword column's ordinal made the no-keyword mark, merged",
     [](const std::string& path) { set_ordinal(path, "color", 3, columnar::kNoOrdinal); },
     merge_all, merge_all},
};

const Case kStatisticsCases[] = {
    {"a keyword column spanning fewer documents, weighed by a term query",
     [](const std::string& path) { column_docs(path, "color", kDocsPerSegment - 3); },
     read_search(std::string(kTermColor), kRedDocs), merge_all},
    {"the presence entry of a keyword without doc values one count over, weighed by a term",
     [](const std::string& path) { presence_count_by(path, "tag", 1); },
     read_search(R"({"query":{"term":{"tag":"t"}},"size":50})", 2u * kDocsPerSegment), merge_all},
    {"the presence entry of a text field without norms one count short, weighed by a match",
     [](const std::string& path) { presence_count_by(path, "plain", -1); },
     read_search(R"({"query":{"match":{"plain":"word"}},"size":50})", 2u * kDocsPerSegment),
     merge_all},
};

const Case kColumnTypeCases[] = {
    {"a keyword field's column holding longs, aggregated",
     [](const std::string& path) { swap_columns(path, "color", "one"); }, read_terms, merge_all},
    {"a long field's column holding keywords, counted",
     [](const std::string& path) { swap_columns(path, "color", "one"); }, read_one, merge_all},
    {"an integer field's column holding values past 2^31, sorted",
     [](const std::string& path) { shift_packed_column(path, "i", int64_t{1} << 31); },
     read_search(R"({"query":{"match_all":{}},"sort":[{"i":"asc"}],"size":50})",
                 2u * kDocsPerSegment),
     merge_all},
    {"an integer field's column holding values below -2^31, aggregated",
     [](const std::string& path) { shift_packed_column(path, "i", -(int64_t{1} << 32)); },
     read_search(R"({"size":0,"aggs":{"s":{"stats":{"field":"i"}}}})", 0), merge_all},
};

const Case kTermBytesCases[] = {
    {"a keyword column's term ending in 0xFF, sorted",
     [](const std::string& path) { column_term_last_byte(path, "color", "red", 0xFF); },
     read_search(R"({"query":{"match_all":{}},"sort":[{"color":"asc"}],"size":50})",
                 2u * kDocsPerSegment),
     merge_all},
    {"a keyword column's term ending in 0xFF, collapsed",
     [](const std::string& path) { column_term_last_byte(path, "color", "red", 0xFF); },
     read_search(R"({"query":{"match_all":{}},"collapse":{"field":"color"},"size":50})", 2),
     merge_all},
    {"a keyword column's term ending in 0xC0, read as a hit's fields",
     [](const std::string& path) { column_term_last_byte(path, "color", "red", 0xC0); },
     read_fields("color"), merge_all},
    {"a term dictionary's root label 'r' made 0xFF, walked by a regexp",
     [](const std::string& path) { root_label(path, "color", 'r', 0xFF); },
     read_walk(R"({"regexp":{"color":"r.*"}})", kRedDocs), merge_all},
    {"a term dictionary's root label 'r' made 0xFF, walked by a fuzzy query",
     [](const std::string& path) { root_label(path, "color", 'r', 0xFF); },
     read_walk(R"({"fuzzy":{"color":{"value":"rex"}}})", kRedDocs), merge_all},
    {"a term dictionary's root label 'r' made 0xFF, walked by a prefix",
     [](const std::string& path) { root_label(path, "color", 'r', 0xFF); },
     read_walk(R"({"prefix":{"color":"re"}})", kRedDocs), merge_all},
    {"a term dictionary's root label 'r' made 0xFF, walked by a wildcard",
     [](const std::string& path) { root_label(path, "color", 'r', 0xFF); },
     read_walk(R"({"wildcard":{"color":"r*d"}})", kRedDocs), merge_all},
    {"a term dictionary's root label 'r' made 0xFF, looked up by a term query",
     [](const std::string& path) { root_label(path, "color", 'r', 0xFF); },
     read_search(std::string(kTermColor), kRedDocs), merge_all},
    {"a text term dictionary's root label 'p' made 0xC1, walked by a wildcard",
     [](const std::string& path) { root_label(path, "body", 'p', 0xC1); },
     read_walk(R"({"wildcard":{"body":"*a"}})", 2u * kDocsPerSegment), merge_all},
    // A terms aggregation reads the field's column, which the damage left
    // sound: it answers every bucket as written, never reading the labels.
    {"a term dictionary's root label 'r' made 0xFF, the field aggregated from its column",
     [](const std::string& path) { root_label(path, "color", 'r', 0xFF); }, read_color_buckets,
     nullptr},
};

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  std::string name;
  for (char c : std::string(info.param.name)) {
    if (std::isalnum(static_cast<unsigned char>(c))) name += c;
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Entries, CraftedDataTest, ::testing::ValuesIn(kEntryCases), case_name);
INSTANTIATE_TEST_SUITE_P(Postings, CraftedDataTest, ::testing::ValuesIn(kPostingsCases),
                         case_name);
INSTANTIATE_TEST_SUITE_P(Shapes, CraftedDataTest, ::testing::ValuesIn(kShapeCases), case_name);
INSTANTIATE_TEST_SUITE_P(DocStore, CraftedDataTest, ::testing::ValuesIn(kDocStoreCases),
                         case_name);
INSTANTIATE_TEST_SUITE_P(Presence, CraftedDataTest, ::testing::ValuesIn(kPresenceCases),
                         case_name);
INSTANTIATE_TEST_SUITE_P(Walks, CraftedDataTest, ::testing::ValuesIn(kWalkCases), case_name);
INSTANTIATE_TEST_SUITE_P(FieldTable, CraftedDataTest, ::testing::ValuesIn(kTableCases),
                         case_name);
INSTANTIATE_TEST_SUITE_P(Positions, CraftedDataTest, ::testing::ValuesIn(kPositionCases),
                         case_name);
INSTANTIATE_TEST_SUITE_P(ListFormats, CraftedDataTest, ::testing::ValuesIn(kFormatCases),
                         case_name);
INSTANTIATE_TEST_SUITE_P(Rtree, CraftedDataTest, ::testing::ValuesIn(kRtreeCases), case_name);
INSTANTIATE_TEST_SUITE_P(Statistics, CraftedDataTest, ::testing::ValuesIn(kStatisticsCases),
                         case_name);
INSTANTIATE_TEST_SUITE_P(ColumnTypes, CraftedDataTest, ::testing::ValuesIn(kColumnTypeCases),
                         case_name);
INSTANTIATE_TEST_SUITE_P(TermBytes, CraftedDataTest, ::testing::ValuesIn(kTermBytesCases),
                         case_name);
INSTANTIATE_TEST_SUITE_P(Unseen, CraftedDataTest, ::testing::ValuesIn(kUnseenCases), case_name);

// ---- Stored score bounds against the entries they bound.

constexpr std::string_view kBoundsBody =
    R"({"mappings":{"properties":{"text":{"type":"text"}}}})";
// Per segment: 200 documents, two blocks of "common", every fourth document
// holding it 6 times and the others once, among 0 to 22 other words, so that
// blocks carry impacts of several lengths and frequencies.
constexpr int kBoundsDocs = 200;

class CraftedBoundsTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    auto index = testing::create_index(path_, kBoundsBody);
    for (int part = 0; part < 2; ++part) {
      std::vector<json::Value> docs;
      for (int n = 0; n < kBoundsDocs; ++n) {
        std::string text;
        for (int i = 0; i < (n % 4 == 0 ? 6 : 1); ++i) text += "common ";
        for (int i = 0; i < n * 7 % 23; ++i) text += "other ";
        docs.push_back(doc(R"({"_id":"b)" + std::to_string(part) + "-" + std::to_string(n) +
                           R"(","text":")" + text + R"("})"));
      }
      ASSERT_TRUE(index->bulk(docs).has_value());
    }
  }

  kest::testing::TempDir tmp_;
  std::string path_ = tmp_.file("index.kest");
};

// The top hits of a search that may skip blocks by their bounds, against
// those of the same search made to score every match (more hits asked for
// than there are).
Result<void> read_pruned(Index& index) {
  const auto scores = [&](int size) -> Result<std::vector<float>> {
    KEST_ASSIGN_OR_RETURN(
        exec::results::SearchResults r,
        index.search(doc(R"({"query":{"match":{"text":"common"}},"size":)" +
                         std::to_string(size) + "}"),
                     10));
    std::vector<float> out;
    for (size_t i = 0; i < r.hits().size() && out.size() < 5; ++i) {
      out.push_back(r.hits()[i].score);
    }
    return out;
  };
  KEST_ASSIGN_OR_RETURN(const std::vector<float> pruned, scores(5));
  KEST_ASSIGN_OR_RETURN(const std::vector<float> every, scores(4 * kBoundsDocs));
  // The scorers of the two may round differently in the last bits.
  EXPECT_EQ(pruned.size(), every.size());
  for (size_t i = 0; i < std::min(pruned.size(), every.size()); ++i) {
    EXPECT_NEAR(pruned[i], every[i], 1e-5f * every[i]) << "hit " << i;
  }
  return ok();
}

// Edits the list of "common" (positions apart, with a table) of the first
// segment, handed over with its parsed header.
void edit_common_list(const std::string& path,
                      const std::function<void(uint8_t* list,
                                               const inverted::postings::ListHeader&)>& edit) {
  edit_list(path, "text", "common", [&](std::vector<uint8_t>& bytes, uint64_t at) {
    const inverted::postings::ListHeader h =
        inverted::postings::parse_list_header(std::span(bytes).subspan(at)).value();
    ASSERT_EQ(h.format, inverted::postings::PostingsFormat::SplitPositions);
    ASSERT_EQ(h.block_count, 2u);
    edit(bytes.data() + at, h);
  });
}

// The impact pairs of block 0 of "common" given the longest lengths, their
// norm bytes still rising to 255.
void common_impact_norms(const std::string& path) {
  edit_common_list(path, [](uint8_t* list, const inverted::postings::ListHeader& h) {
    uint8_t* p = list + h.impacts_offset;
    const uint8_t pairs = *p++;
    ASSERT_GT(pairs, 1u);
    for (uint8_t i = 0; i < pairs; ++i) {
      ASSERT_LT(*p, 0x80) << "one-byte frequency steps";
      p[1] = static_cast<uint8_t>(255 - (pairs - 1 - i));
      p += 2;
    }
  });
}

// Every impact pair of block 0 of "common" given the frequency step 0:
// pair j then says frequency j + 1, below the 6 of the last.
void common_impact_tfs(const std::string& path) {
  edit_common_list(path, [](uint8_t* list, const inverted::postings::ListHeader& h) {
    uint8_t* p = list + h.impacts_offset;
    const uint8_t pairs = *p++;
    ASSERT_LT(pairs, 6u);
    bool lowered = false;
    for (uint8_t i = 0; i < pairs; ++i, p += 2) {
      ASSERT_LT(*p, 0x80) << "one-byte frequency steps";
      lowered |= *p != 0;
      *p = 0;
    }
    ASSERT_TRUE(lowered);
  });
}

// Every norm byte of field "text" in the first segment made `norm`, the
// totals after them made to match.
void text_norms(const std::string& path, uint8_t norm) {
  edit_first_segment(path, [norm](std::vector<uint8_t>& bytes) {
    const segment::SegmentHeader h = segment::SegmentHeader::from_bytes(bytes).value();
    const segment::ComponentEntry& c = component(h, ComponentKind::Inverted);
    const std::span<const uint8_t> payload = std::span(bytes).subspan(c.offset, c.length);
    const std::vector<inverted::InvertedField> fields =
        inverted::decode_inverted_component(payload).value();
    for (const inverted::InvertedField& f : fields) {
      if (f.field != field_named(h, "text")) continue;
      ASSERT_TRUE(f.norms.has_value());
      uint8_t* run = bytes.data() + (f.norms->data() - bytes.data());
      const uint32_t count = load_le32(run + 2);
      ASSERT_EQ(count, uint32_t{kBoundsDocs});
      ASSERT_EQ(f.norms->size(), inverted::norms::kNormsHeaderSize + count +
                                     inverted::norms::kNormTotalsSize);
      uint8_t* norms = run + inverted::norms::kNormsHeaderSize;
      std::fill_n(norms, count, norm);
      const inverted::norms::NormSums sums =
          inverted::norms::sum_norms(std::span<const uint8_t>(norms, count));
      store_le32(norms + count, static_cast<uint32_t>(sums.present));
      store_le64(norms + count + 4, sums.length);
      return;
    }
    ADD_FAILURE() << "no inverted entry for text";
  });
}

const Case kBoundsCases[] = {
    {"unchanged bounds (checksums recomputed)",
     [](const std::string& path) { write_back_checked(path, first_segment(path)); }, read_pruned,
     nullptr},
    {"a text block's impacts at the longest length",
     [](const std::string& path) { common_impact_norms(path); }, read_pruned, merge_all},
    {"a text block's impacts at lower frequencies",
     [](const std::string& path) { common_impact_tfs(path); }, read_pruned, merge_all},
    {"a text list's largest frequency in its header 1",
     [](const std::string& path) {
       edit_common_list(path, [](uint8_t* list, const auto&) { store_le32(list + 9, 1); });
     },
     read_pruned, merge_all},
    {"every norm of a text field shortened to one word",
     [](const std::string& path) { text_norms(path, 1); }, read_pruned, merge_all},
    {"a text block's impacts at the longest length, merged",
     [](const std::string& path) { common_impact_norms(path); }, merge_all, merge_all},
    {"every norm of a text field shortened to one word, merged",
     [](const std::string& path) { text_norms(path, 1); }, merge_all, merge_all},
};

TEST_P(CraftedBoundsTest, IsCorruptedAtTheFirstReadAndNothingCommitsOverIt) {
  expect_refused_at_first_read(path_, GetParam());
}

// The other writes on a file whose norms were shortened: a delete by a query
// that reads the damaged list refuses, leaving the file's bytes as they
// were; an update, which reads only the document's source, commits, and
// the damage is still refused at the next read rather than merged away.
TEST_F(CraftedBoundsTest, OtherWritesRefuseOrLeaveTheDamageSeen) {
  text_norms(path_, 1);
  ASSERT_FALSE(HasFatalFailure());
  const std::vector<uint8_t> crafted = storage::testing::file_bytes(path_);
  {
    auto index = Index::open(path_).value();
    const Result<uint64_t> deleted = index->delete_by_query(doc(R"({"match":{"text":"common"}})"));
    ASSERT_FALSE(deleted.has_value()) << *deleted << " deleted";
    EXPECT_EQ(deleted.error().kind(), ErrorKind::IndexCorrupted) << deleted.error().display();
  }
  EXPECT_TRUE(storage::testing::file_bytes(path_) == crafted) << "the refused delete changed the file";
  {
    auto index = Index::open(path_).value();
    const Result<bool> updated = index->update("b0-3", doc(R"({"text":"common word"})"));
    if (!updated) {
      EXPECT_EQ(updated.error().kind(), ErrorKind::IndexCorrupted) << updated.error().display();
      EXPECT_TRUE(storage::testing::file_bytes(path_) == crafted);
    }
  }
  auto reopened = Index::open(path_).value();
  const Result<void> read = read_pruned(*reopened);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind(), ErrorKind::IndexCorrupted) << read.error().display();
}

INSTANTIATE_TEST_SUITE_P(Bounds, CraftedBoundsTest, ::testing::ValuesIn(kBoundsCases), case_name);

// ---- Nested owners against the documents.

constexpr std::string_view kNestedBody =
    R"({"mappings":{"properties":{"title":{"type":"text"},)"
    R"("items":{"type":"nested","properties":{"k":{"type":"keyword"}}}}}})";
// Per segment: roots 0 to 9, root n with n % 3 children.
constexpr int kNestedRoots = 10;

class CraftedNestedTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    auto index = testing::create_index(path_, kNestedBody);
    for (int part = 0; part < 2; ++part) {
      std::vector<json::Value> docs;
      for (int n = 0; n < kNestedRoots; ++n) {
        std::string items;
        for (int c = 0; c < n % 3; ++c) {
          items += std::string(c ? "," : "") + R"({"k":"k)" + std::to_string(c) + R"("})";
        }
        docs.push_back(doc(R"({"_id":"r)" + std::to_string(part) + "-" + std::to_string(n) +
                           R"(","title":"word","items":[)" + items + "]}"));
      }
      ASSERT_TRUE(index->bulk(docs).has_value());
    }
  }

  kest::testing::TempDir tmp_;
  std::string path_ = tmp_.file("index.kest");
};

// Gives the first segment's documents the owners `owners(old)` answers,
// the table otherwise unchanged.
void nested_owners(const std::string& path,
                   const std::function<std::vector<uint16_t>(std::vector<uint16_t>)>& owners) {
  edit_first_segment(path, [&](std::vector<uint8_t>& bytes) {
    segment::SegmentHeader h = segment::SegmentHeader::from_bytes(bytes).value();
    ASSERT_NE(h.nested_paths, nullptr);
    const std::span<const uint16_t> old = h.nested_paths->owners();
    std::vector<FieldId> ids(h.nested_paths->nested_fields().begin(),
                             h.nested_paths->nested_fields().end());
    h.nested_paths =
        segment::NestedPaths::create(std::move(ids), std::span<const segment::FieldMeta>(h.fields),
                                     owners(std::vector<uint16_t>(old.begin(), old.end())))
            .value();
    const std::vector<uint8_t> header = h.to_bytes().value();
    ASSERT_EQ(header.size(), h.header_len);
    std::copy(header.begin(), header.end(), bytes.begin());
  });
}

// Every root, each with its id; and a nested query over the children.
Result<void> read_roots(Index& index) {
  KEST_ASSIGN_OR_RETURN(exec::results::SearchResults r,
                        index.search(doc(R"({"query":{"match_all":{}},"size":50})"), 10));
  EXPECT_EQ(r.hits().size(), 2u * kNestedRoots);
  for (size_t i = 0; i < r.hits().size(); ++i) {
    KEST_ASSIGN_OR_RETURN(std::optional<std::string_view> id, r.hit(i).id());
    EXPECT_TRUE(id.has_value()) << "hit " << i << " without an id";
  }
  KEST_ASSIGN_OR_RETURN(
      uint64_t with_items,
      index.count(doc(R"({"nested":{"path":"items","query":{"term":{"items.k":"k0"}}}})")));
  EXPECT_EQ(with_items, 2u * (kNestedRoots * 2 / 3));
  return ok();
}

const Case kNestedCases[] = {
    {"nested owners unchanged (checksums recomputed)",
     [](const std::string& path) { nested_owners(path, [](auto owners) { return owners; }); },
     read_roots, nullptr},
    {"every nested owner 0",
     [](const std::string& path) {
       nested_owners(path, [](auto owners) { return std::vector<uint16_t>(owners.size(), 0); });
     },
     read_roots, merge_all},
    {"nested owners rotated by one",
     [](const std::string& path) {
       nested_owners(path, [](auto owners) {
         std::rotate(owners.rbegin(), owners.rbegin() + 1, owners.rend());
         return owners;
       });
     },
     read_roots, merge_all},
    {"a root's owner made a child after its first root",
     [](const std::string& path) {
       nested_owners(path, [](auto owners) {
         const auto root = std::find(owners.begin() + 1, owners.end(), 0);
         *root = 1;
         return owners;
       });
     },
     read_roots, merge_all},
};

TEST_P(CraftedNestedTest, IsCorruptedAtTheFirstReadAndNothingCommitsOverIt) {
  expect_refused_at_first_read(path_, GetParam());
}

INSTANTIATE_TEST_SUITE_P(NestedOwners, CraftedNestedTest, ::testing::ValuesIn(kNestedCases),
                         case_name);

}  // namespace
}  // namespace kest::index
