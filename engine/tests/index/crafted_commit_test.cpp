// Commits that pass every checksum but contradict themselves, as a faulty
// writer or a bad copy could leave them (each edited in the file with its
// checksums recomputed): each is IndexCorrupted, at open or at the first
// read, never documents counted twice or deletions lost.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "index/index.h"
#include "index/index_test_util.h"
#include "segment/segment_header.h"
#include "storage/header.h"
#include "storage/metadata.h"
#include "storage/single_file_directory.h"
#include "storage/storage_test_util.h"
#include "support/test_support.h"

namespace kest::index {
namespace {

using storage::FileHeader;
using storage::MetadataSnapshot;
using storage::testing::file_bytes;
using storage::testing::overwrite;
using testing::doc;

// Rewrites the bytes of the current commit's metadata block in place, and
// the header's checksum of it.
void edit_commit_block(const std::string& path,
                       const std::function<void(std::vector<uint8_t>& block)>& edit) {
  const std::vector<uint8_t> bytes = file_bytes(path);
  FileHeader header = FileHeader::from_bytes(bytes).value();
  std::optional<storage::RootPointer>& root = header.root(header.active);
  const uint64_t at = storage::block_offset(root->block);
  std::vector<uint8_t> block(bytes.begin() + static_cast<long>(at),
                             bytes.begin() + static_cast<long>(at + storage::kBlockSize));
  ASSERT_FALSE(storage::MetadataChain::from_block(block).value().has_value());
  edit(block);
  ASSERT_EQ(block.size(), storage::kBlockSize);
  overwrite(path, at, block);
  root->checksum = storage::header::xxh3_checksum(block);
  overwrite(path, 0, header.to_bytes());
}

// The same, through the snapshot the block holds.
void edit_commit(const std::string& path, const std::function<void(MetadataSnapshot&)>& edit) {
  edit_commit_block(path, [&](std::vector<uint8_t>& block) {
    MetadataSnapshot snap = MetadataSnapshot::from_bytes(block).value();
    edit(snap);
    block = snap.to_bytes();
    block.resize(storage::kBlockSize, 0);
  });
}

// Rewrites the header of the segment listed first, keeping its length.
void edit_first_segment(const std::string& path,
                        const std::function<void(segment::SegmentHeader&)>& edit) {
  storage::SegmentEntry entry;
  std::vector<uint8_t> bytes;
  {
    auto dir = storage::SingleFileDirectory::open(path).value();
    entry = dir->segments().at(0);
    bytes = dir->read_segment(entry.id).value();
  }
  segment::SegmentHeader header = segment::SegmentHeader::from_bytes(bytes).value();
  const size_t length = header.header_len;
  edit(header);
  const std::vector<uint8_t> edited = header.to_bytes().value();
  ASSERT_EQ(edited.size(), length);
  overwrite(path, storage::block_offset(entry.start_block), edited);
}

// The deletion map in the user metadata (u32 length and the mapping's JSON,
// then u32 length and the map: u32 count, then per segment u64 id, u32
// length and a bitmap) with its first entry listed twice.
void list_first_deletions_twice(MetadataSnapshot& snap) {
  const std::vector<uint8_t>& user = snap.user_metadata;
  const uint64_t json_end = 4 + load_le32(user.data());
  const uint64_t map_at = json_end + 4;
  ASSERT_GE(load_le32(user.data() + map_at), 1u);
  const uint64_t entry_at = map_at + 4;
  const uint64_t entry_end = entry_at + 12 + load_le32(user.data() + entry_at + 8);
  std::vector<uint8_t> map(user.begin() + static_cast<long>(map_at), user.end());
  map.insert(map.begin() + static_cast<long>(entry_end - map_at),
             user.begin() + static_cast<long>(entry_at),
             user.begin() + static_cast<long>(entry_end));
  store_le32(map.data(), load_le32(map.data()) + 1);
  std::vector<uint8_t> out(user.begin(), user.begin() + static_cast<long>(json_end));
  ByteWriter length;
  length.u32_le(static_cast<uint32_t>(map.size()));
  out.insert(out.end(), length.data().begin(), length.data().end());
  out.insert(out.end(), map.begin(), map.end());
  snap.user_metadata = std::move(out);
}

struct Case {
  const char* name;
  std::function<void(const std::string& path)> craft;
  bool opens;  // false: IndexCorrupted at open; true: opens, refused at the first read
};

const Case kCases[] = {
    {"unchanged (checksums recomputed)",
     [](const std::string& path) { edit_commit(path, [](MetadataSnapshot&) {}); }, true},
    {"one segment listed twice",
     [](const std::string& path) {
       edit_commit(path, [](MetadataSnapshot& s) { s.segments.push_back(s.segments[0]); });
     },
     false},
    {"two segments with one id",
     [](const std::string& path) {
       edit_commit(path, [](MetadataSnapshot& s) { s.segments[1].id = s.segments[0].id; });
     },
     false},
    {"two segments over one run of blocks",
     [](const std::string& path) {
       edit_commit(path, [](MetadataSnapshot& s) {
         s.segments[1].start_block = s.segments[0].start_block;
       });
     },
     false},
    {"a segment over the commit's own metadata block",
     [](const std::string& path) {
       const FileHeader h = FileHeader::from_bytes(file_bytes(path)).value();
       edit_commit(path, [&](MetadataSnapshot& s) {
         s.segments[0].start_block = h.root(h.active)->block;
       });
     },
     false},
    {"generation 2^64 - 1",
     [](const std::string& path) {
       edit_commit(path, [](MetadataSnapshot& s) { s.segments[0].generation = UINT64_MAX; });
     },
     false},
    {"generation 2^63",
     [](const std::string& path) {
       edit_commit(path, [](MetadataSnapshot& s) { s.segments[1].generation = uint64_t{1} << 63; });
     },
     false},
    {"deletions of one segment listed twice",
     [](const std::string& path) { edit_commit(path, list_first_deletions_twice); }, false},
    {"entry id other than the segment's own",
     [](const std::string& path) {
       edit_commit(path, [](MetadataSnapshot& s) { s.segments[0].id = SegmentId(999); });
     },
     true},
    {"documents without a columnar payload",
     [](const std::string& path) {
       edit_first_segment(path, [](segment::SegmentHeader& h) {
         for (segment::ComponentEntry& c : h.components) {
           if (c.kind == static_cast<uint8_t>(segment::ComponentKind::Columnar)) c.length = 0;
         }
       });
     },
     true},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class CraftedCommitTest : public ::testing::TestWithParam<Case> {
 protected:
  kest::testing::TempDir tmp_;
  std::string path_ = tmp_.file("index.kest");
};

// Two segments of twenty documents, one deleted in the first (too few for
// the merge policy to rewrite it).
TEST_P(CraftedCommitTest, IsCorruptedAtOpenOrAtTheFirstRead) {
  {
    auto index = testing::create_index(path_, testing::kTitleAndNumberBody);
    for (int part = 0; part < 2; ++part) {
      std::vector<json::Value> docs;
      for (int n = 0; n < 20; ++n) {
        docs.push_back(doc(R"({"_id":"d)" + std::to_string(part) + "-" + std::to_string(n) +
                           R"(","title":"word","n":)" + std::to_string(n) + "}"));
      }
      ASSERT_TRUE(index->bulk(docs).has_value());
    }
    ASSERT_TRUE(index->delete_by_id("d0-1").value());
    ASSERT_EQ(index->count(doc(R"({"match_all":{}})")).value(), 39u);
  }
  {
    auto dir = storage::SingleFileDirectory::open(path_).value();
    ASSERT_EQ(dir->segments().size(), 2u);
  }
  GetParam().craft(path_);
  ASSERT_FALSE(HasFatalFailure());

  auto opened = Index::open(path_);
  if (!GetParam().opens) {
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind(), ErrorKind::IndexCorrupted) << opened.error().display();
    return;
  }
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  Result<uint64_t> count = (*opened)->count(doc(R"({"match_all":{}})"));
  if (std::string(GetParam().name).starts_with("unchanged")) {
    EXPECT_EQ(count.value(), 39u);
    return;
  }
  ASSERT_FALSE(count.has_value()) << "counted " << *count;
  EXPECT_EQ(count.error().kind(), ErrorKind::IndexCorrupted) << count.error().display();
}

// A case's name as a test name: its letters and digits.
template <typename Param>
std::string case_name(const ::testing::TestParamInfo<Param>& info) {
  std::string name;
  for (char c : std::string(info.param.name)) {
    if (std::isalnum(static_cast<unsigned char>(c))) name += c;
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Commits, CraftedCommitTest, ::testing::ValuesIn(kCases),
                         case_name<Case>);

// ---------------------------------------------------------------------------
// The user metadata's length in the commit metadata: the mapping and the
// deletions live in the user metadata, so a length that does not describe it
// must not open an index without them (deleted documents back, numbers
// unmapped, and the next add mapping the fields anew for good).

// Where the block gives the user metadata's length: after the counts and the
// entries they count (metadata.h).
size_t user_length_at(std::span<const uint8_t> block) {
  return storage::kSnapshotFixedSize + storage::kSegmentEntrySize * load_le32(&block[8]) +
         storage::kFreeExtentSize * load_le32(&block[12]) +
         storage::kVectorEntrySize * load_le32(&block[16]);
}

struct UserLengthCase {
  const char* name;
  // The new length, from the block and the offset of the length field.
  std::function<uint32_t(std::span<const uint8_t> block, size_t at)> length;
  bool opens;  // false: IndexCorrupted, and nothing committed over it
};

const UserLengthCase kUserLengthCases[] = {
    {"unchanged (checksum recomputed)",
     [](std::span<const uint8_t> block, size_t at) { return load_le32(&block[at]); }, true},
    {"all ones", [](std::span<const uint8_t>, size_t) { return UINT32_MAX; }, false},
    {"one byte past the block",
     [](std::span<const uint8_t>, size_t at) {
       return static_cast<uint32_t>(storage::kBlockSize - at - 4 + 1);
     },
     false},
    {"0", [](std::span<const uint8_t>, size_t) { return 0u; }, false},
    {"one byte short",
     [](std::span<const uint8_t> block, size_t at) { return load_le32(&block[at]) - 1; }, false},
    {"one byte long",
     [](std::span<const uint8_t> block, size_t at) { return load_le32(&block[at]) + 1; }, false},
};

void PrintTo(const UserLengthCase& c, std::ostream* os) { *os << c.name; }

class CraftedUserLengthTest : public ::testing::TestWithParam<UserLengthCase> {
 protected:
  kest::testing::TempDir tmp_;
  std::string path_ = tmp_.file("index.kest");
};

constexpr std::string_view kNumberAndVectorBody =
    R"({"mappings":{"properties":{"n":{"type":"long"},"v":{"type":"dense_vector","dims":2}}}})";

// Fifteen documents with a number and a vector, d3 deleted.
void write_fifteen_one_deleted(const std::string& path) {
  auto index = testing::create_index(path, kNumberAndVectorBody);
  std::vector<json::Value> docs;
  for (int n = 0; n < 15; ++n) {
    docs.push_back(doc(R"({"_id":"d)" + std::to_string(n) + R"(","n":)" + std::to_string(n) +
                       R"(,"v":[)" + std::to_string(n) + ",1]}"));
  }
  ASSERT_TRUE(index->bulk(docs).has_value());
  ASSERT_TRUE(index->delete_by_id("d3").value());
}

const json::Value& all_docs() {
  static const json::Value all = doc(R"({"match_all":{}})");
  return all;
}
const json::Value& numbered_docs() {
  static const json::Value numbered = doc(R"({"range":{"n":{"gte":0}}})");
  return numbered;
}

// A crafted commit that must not be taken: a new handle refuses it at open;
// `held`, open since before the edit, refuses it at its first search and at
// its next add; and the file still holds `crafted`, nothing committed over.
void expect_refused_everywhere(const std::string& path, std::unique_ptr<Index> held,
                               const std::vector<uint8_t>& crafted) {
  auto opened = Index::open(path);
  ASSERT_FALSE(opened.has_value()) << "opened with " << (*opened)->count(all_docs()).value()
                                   << " documents";
  EXPECT_EQ(opened.error().kind(), ErrorKind::IndexCorrupted) << opened.error().display();
  const Result<uint64_t> counted = held->count(numbered_docs());
  ASSERT_FALSE(counted.has_value()) << "counted " << *counted;
  EXPECT_EQ(counted.error().kind(), ErrorKind::IndexCorrupted) << counted.error().display();
  const Result<void> added = held->add(doc(R"({"_id":"x","v":[1,2]})"));
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().kind(), ErrorKind::IndexCorrupted) << added.error().display();
  held.reset();
  EXPECT_TRUE(file_bytes(path) == crafted) << "a commit was made over the edited one";
}

// A handle open before the file was edited reads it at its first search and
// writes to it at its next add: neither may take the edited commit either.
TEST_P(CraftedUserLengthTest, IsCorruptedWhereverTheCommitIsRead) {
  write_fifteen_one_deleted(path_);
  ASSERT_FALSE(HasFatalFailure());
  auto held = Index::open(path_).value();
  edit_commit_block(path_, [&](std::vector<uint8_t>& block) {
    const size_t at = user_length_at(block);
    store_le32(&block[at], GetParam().length(block, at));
  });
  ASSERT_FALSE(HasFatalFailure());
  const std::vector<uint8_t> crafted = file_bytes(path_);

  if (!GetParam().opens) {
    expect_refused_everywhere(path_, std::move(held), crafted);
    return;
  }
  auto opened = Index::open(path_);
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  EXPECT_EQ((*opened)->count(all_docs()).value(), 14u);
  EXPECT_EQ((*opened)->count(numbered_docs()).value(), 14u);
  EXPECT_NE(testing::text((*opened)->mapping_json()).find(R"("v":{"type":"dense_vector")"),
            std::string::npos);
  EXPECT_EQ(held->count(all_docs()).value(), 14u);
}

INSTANTIATE_TEST_SUITE_P(UserMetadataLength, CraftedUserLengthTest,
                         ::testing::ValuesIn(kUserLengthCases), case_name<UserLengthCase>);

// ---------------------------------------------------------------------------
// The user metadata's content (u32 J, the mapping's JSON, u32 D, the
// deletion map of D bytes: u32 count, then per segment u64 id, u32 length
// and a bitmap). No writer ever left it, or the deletion part in it,
// shorter than four bytes: such a commit read as "no mapping" or "no
// deletions" would bring d3 back, or lose the vector field, and the next
// write would store that for good.

// Where the JSON ends and the deletion part starts.
size_t json_end(const std::vector<uint8_t>& user) { return 4 + load_le32(user.data()); }

std::vector<uint8_t> first_bytes(const std::vector<uint8_t>& user, size_t n) {
  return {user.begin(), user.begin() + static_cast<long>(n)};
}

struct UserMetadataCase {
  const char* name;
  std::function<std::vector<uint8_t>(const std::vector<uint8_t>& user)> edit;
  // The documents a new handle counts; none: IndexCorrupted, and nothing
  // committed over it.
  std::optional<uint64_t> live;
};

const UserMetadataCase kUserMetadataCases[] = {
    {"unchanged", [](const std::vector<uint8_t>& u) { return u; }, 14},
    {"cut to 1 byte", [](const std::vector<uint8_t>& u) { return first_bytes(u, 1); },
     std::nullopt},
    {"cut to 2 bytes", [](const std::vector<uint8_t>& u) { return first_bytes(u, 2); },
     std::nullopt},
    {"cut to 3 bytes", [](const std::vector<uint8_t>& u) { return first_bytes(u, 3); },
     std::nullopt},
    {"the 2 bytes of an empty JSON object",
     [](const std::vector<uint8_t>&) { return std::vector<uint8_t>{'{', '}'}; }, std::nullopt},
    {"1 byte after the JSON",
     [](const std::vector<uint8_t>& u) { return first_bytes(u, json_end(u) + 1); },
     std::nullopt},
    {"2 bytes after the JSON",
     [](const std::vector<uint8_t>& u) { return first_bytes(u, json_end(u) + 2); },
     std::nullopt},
    {"3 bytes after the JSON",
     [](const std::vector<uint8_t>& u) { return first_bytes(u, json_end(u) + 3); },
     std::nullopt},
    {"deletion length 1",
     [](std::vector<uint8_t> u) {
       store_le32(&u[json_end(u)], 1);
       return u;
     },
     std::nullopt},
    {"deletion length 2",
     [](std::vector<uint8_t> u) {
       store_le32(&u[json_end(u)], 2);
       return u;
     },
     std::nullopt},
    {"deletion length 3",
     [](std::vector<uint8_t> u) {
       store_le32(&u[json_end(u)], 3);
       return u;
     },
     std::nullopt},
    // Without its length the map's count (1) reads as a length of 1.
    {"deletion map without its length",
     [](const std::vector<uint8_t>& u) {
       std::vector<uint8_t> out = first_bytes(u, json_end(u));
       out.insert(out.end(), u.begin() + static_cast<long>(json_end(u) + 4), u.end());
       return out;
     },
     std::nullopt},
    // Bytes no length or count reaches: the map's one entry (d3) would be
    // ignored, and d3 would come back.
    {"deletion length 0 before the map",
     [](const std::vector<uint8_t>& u) {
       std::vector<uint8_t> out = first_bytes(u, json_end(u));
       out.insert(out.end(), 4, 0);
       out.insert(out.end(), u.begin() + static_cast<long>(json_end(u) + 4), u.end());
       return out;
     },
     std::nullopt},
    {"deletion count 0 before its entry",
     [](std::vector<uint8_t> u) {
       store_le32(&u[json_end(u) + 4], 0);
       return u;
     },
     std::nullopt},
    {"a byte after the deletion map",
     [](std::vector<uint8_t> u) {
       u.push_back(0);
       return u;
     },
     std::nullopt},
    // The forms earlier writers left hold no deletions: they read as before.
    {"the JSON alone",
     [](const std::vector<uint8_t>& u) {
       return std::vector<uint8_t>(u.begin() + 4, u.begin() + static_cast<long>(json_end(u)));
     },
     15},
    {"nothing after the JSON",
     [](const std::vector<uint8_t>& u) { return first_bytes(u, json_end(u)); }, 15},
    {"deletion length 0",
     [](const std::vector<uint8_t>& u) {
       std::vector<uint8_t> out = first_bytes(u, json_end(u));
       out.insert(out.end(), 4, 0);
       return out;
     },
     15},
};

void PrintTo(const UserMetadataCase& c, std::ostream* os) { *os << c.name; }

class CraftedUserMetadataTest : public ::testing::TestWithParam<UserMetadataCase> {
 protected:
  kest::testing::TempDir tmp_;
  std::string path_ = tmp_.file("index.kest");
};

TEST_P(CraftedUserMetadataTest, IsCorruptedOrReadsAsItsFormAlwaysRead) {
  write_fifteen_one_deleted(path_);
  ASSERT_FALSE(HasFatalFailure());
  auto held = Index::open(path_).value();
  edit_commit(path_, [](MetadataSnapshot& s) { s.user_metadata = GetParam().edit(s.user_metadata); });
  ASSERT_FALSE(HasFatalFailure());
  const std::vector<uint8_t> crafted = file_bytes(path_);

  if (!GetParam().live) {
    expect_refused_everywhere(path_, std::move(held), crafted);
    return;
  }
  held.reset();
  {
    auto opened = Index::open(path_);
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    EXPECT_EQ((*opened)->count(all_docs()).value(), *GetParam().live);
    EXPECT_EQ((*opened)->count(numbered_docs()).value(), *GetParam().live);
    ASSERT_TRUE((*opened)->add(doc(R"({"_id":"x","n":99,"v":[1,2]})")).has_value());
  }
  // The next commit stores the same in the current form.
  auto reopened = Index::open(path_).value();
  EXPECT_EQ(reopened->count(numbered_docs()).value(), *GetParam().live + 1);
  const json::Value knn =
      doc(R"({"knn":{"field":"v","query_vector":[1,2],"k":3}})");
  EXPECT_EQ(reopened->count(knn).value(), 3u);
}

INSTANTIATE_TEST_SUITE_P(UserMetadata, CraftedUserMetadataTest,
                         ::testing::ValuesIn(kUserMetadataCases), case_name<UserMetadataCase>);

// The one file without user metadata that a writer leaves: created, and its
// creator gone before the first commit. It opens as the empty dynamic
// mapping, as ever, and its first add commits.
TEST(NeverCommittedFile, OpensWithTheEmptyDynamicMappingAndTakesAnAdd) {
  kest::testing::TempDir tmp;
  const std::string path = tmp.file("index.kest");
  ASSERT_TRUE(storage::SingleFileDirectory::create(path).has_value());
  {
    auto index = Index::open(path);
    ASSERT_TRUE(index.has_value()) << index.error().display();
    ASSERT_TRUE((*index)->add(doc(R"({"_id":"a","n":1})")).has_value());
  }
  auto index = Index::open(path).value();
  EXPECT_EQ(index->count(doc(R"({"range":{"n":{"gte":1}}})")).value(), 1u);
}

}  // namespace
}  // namespace kest::index
