// Writes the seed corpora of the binary formats: two small indexes are built
// through the public index API (one with every field kind on a few documents,
// one whose common terms fill several postings blocks), and their segments,
// components, dictionaries, postings lists and commit metadata are cut out
// into corpus/<format>/ files; a third, written to through several commits,
// gives its vector fields' chains. Run by hand when a format changes:
//   cmake --build build/asan --target kest_fuzz_seeds
//   build/asan/engine/fuzz/kest_fuzz_seeds engine/fuzz/corpus
// The JSON corpora (query, mapping, analysis_settings) are written by hand.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/json.h"
#include "index/index.h"
#include "segment/segment_reader.h"
#include "storage/header.h"
#include "storage/metadata.h"
#include "storage/single_file_directory.h"
#include "vector/format/index_chain.h"
#include "writer/user_metadata.h"

namespace {

using namespace kest;
namespace fs = std::filesystem;

fs::path g_out;

void write(const std::string& format, const std::string& name, std::span<const uint8_t> bytes) {
  fs::create_directories(g_out / format);
  std::ofstream out(g_out / format / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

template <typename T>
T must(Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().message().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

void must(Result<void> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().message().c_str());
    std::exit(1);
  }
}

json::Value doc(const std::string& text) { return must(json::parse(text), "seed JSON"); }

void build_index(const std::string& path, const std::string& body,
                 const std::vector<std::string>& documents) {
  std::unique_ptr<index::Index> idx = must(index::Index::create_from_json(path, doc(body)), "create");
  std::vector<json::Value> values;
  for (const std::string& d : documents) values.push_back(doc(d));
  must(idx->bulk(values), "bulk");
}

// The phrase target's inputs: each list alone and each pair of lists, as
// [flags][first list's length, 2 bytes LE][first][second].
void write_pairs(const std::string& name, const std::vector<std::vector<uint8_t>>& lists) {
  const auto input = [](const std::vector<uint8_t>& a, const std::vector<uint8_t>* b) {
    std::vector<uint8_t> out = {0, static_cast<uint8_t>(a.size()),
                                static_cast<uint8_t>(a.size() >> 8)};
    out.insert(out.end(), a.begin(), a.end());
    if (b != nullptr) out.insert(out.end(), b->begin(), b->end());
    return out;
  };
  for (size_t i = 0; i < lists.size(); ++i) {
    if (lists[i].size() > 0xffff) continue;
    write("phrase", name + "-term" + std::to_string(i), input(lists[i], nullptr));
    for (size_t j = i + 1; j < lists.size(); ++j) {
      write("phrase", name + "-terms" + std::to_string(i) + std::to_string(j),
            input(lists[i], &lists[j]));
    }
  }
}

// Every segment of the file and its parts; postings lists only for the first
// few terms of each field, the ones that make different list shapes.
void cut(const std::string& path, const std::string& tag, size_t lists_per_field) {
  auto dir = must(storage::SingleFileDirectory::open(path), "open file");
  for (const storage::SegmentEntry& entry : dir->segments()) {
    std::vector<uint8_t> bytes = must(dir->read_segment(entry.id), "read segment");
    const std::string seg = tag + "-" + std::to_string(entry.id.value);
    write("segment", seg, bytes);
    auto reader = must(segment::SegmentReader::open(bytes), "open segment");
    if (auto c = must(reader.component(segment::ComponentKind::Columnar), "component")) {
      write("columns", seg, *c);
    }
    if (auto c = must(reader.component(segment::ComponentKind::DocStore), "component")) {
      write("doc_store", seg, *c);
    }
    for (const segment::FieldMeta& f : reader.fields()) {
      auto column = must(reader.column(f.id), "column");
      if (column) write("columns", seg + "-" + f.name, column->bytes());
    }
    for (FieldId field : must(reader.indexed_field_ids(), "indexed fields")) {
      const auto index = must(reader.field_index(field), "field index");
      const std::string name = seg + "-field" + std::to_string(field.value);
      write("dictionary", name, index->term_dict.bytes());
      inverted::term_dict::TermWalk walk = index->term_dict.walk();
      std::vector<std::vector<uint8_t>> lists;
      for (size_t n = 0; n < lists_per_field && must(walk.next(), "walk"); ++n) {
        const std::vector<uint8_t> term(walk.term().begin(), walk.term().end());
        auto state = must(reader.term_state(field, term), "term state");
        if (auto list = must(reader.postings_bytes(*state), "postings")) {
          write("postings", name + "-term" + std::to_string(n), *list);
          lists.emplace_back(list->begin(), list->end());
        }
      }
      write_pairs(name, lists);
    }
  }
  const storage::MetadataSnapshot snapshot = {dir->segments(), {}, {{7, 2}}, {'u', 'm'}, 9};
  write("metadata", tag + "-snapshot", snapshot.to_bytes());
  std::ifstream file(path, std::ios::binary);
  std::vector<uint8_t> header(storage::kHeaderSize);
  file.read(reinterpret_cast<char*>(header.data()), static_cast<std::streamsize>(header.size()));
  write("metadata", tag + "-file-header", header);
}

// A vector_chain input: the mapped dims, the flags that seal and link the
// blobs (a no-op on these, but mutations keep them whole), then each blob as
// its length (four bytes, little-endian) and its bytes.
void write_chain(const std::string& name, uint8_t dims,
                 const std::vector<std::vector<uint8_t>>& blobs) {
  std::vector<uint8_t> out = {dims, 3};
  for (const std::vector<uint8_t>& blob : blobs) {
    const size_t at = out.size();
    out.resize(at + 4);
    store_le32(out.data() + at, static_cast<uint32_t>(blob.size()));
    out.insert(out.end(), blob.begin(), blob.end());
  }
  write("vector_chain", name, out);
}

// Each vector field's chain whole and its base alone, and the base as the
// previous version wrote it (the same bytes but the version: it stands
// alone).
void cut_vector_chains(const std::string& path, const std::string& tag,
                       const std::vector<std::pair<std::string, uint8_t>>& fields) {
  auto dir = must(storage::SingleFileDirectory::open(path), "open file");
  auto mapping = must(writer::parse_user_metadata(dir->user_metadata()), "metadata").mapping;
  for (const auto& [name, dims] : fields) {
    const FieldId field = *mapping.field_id(name);
    std::vector<std::vector<uint8_t>> blobs;
    for (const storage::VectorIndexEntry& e : dir->vector_chain(field)) {
      blobs.push_back(must(dir->read_vector_blob(e), "read vector blob"));
    }
    const std::string seed = tag + "-" + name;
    write_chain(seed + "-chain", dims, blobs);
    write_chain(seed + "-base", dims, {blobs[0]});
    std::vector<uint8_t> standalone = blobs[0];
    standalone[4] = vector::kVidxStandaloneVersion;
    const size_t body = standalone.size() - vector::kVidxChecksumSize;
    store_le64(standalone.data() + body,
               storage::header::xxh3_checksum(std::span(standalone).first(body)));
    write_chain(seed + "-previous-form", dims, {standalone});
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  g_out = argv[1];
  const fs::path tmp = fs::temp_directory_path() / ("kest_fuzz_seeds_" + std::to_string(getpid()));
  fs::create_directories(tmp);

  build_index((tmp / "kinds.kest").string(),
              R"({"mappings":{"properties":{
                   "title":{"type":"text"},"tag":{"type":"keyword"},"n":{"type":"long"},
                   "x":{"type":"double"},"ok":{"type":"boolean"},"when":{"type":"date"},
                   "ip":{"type":"ip"},
                   "items":{"type":"nested","properties":{"name":{"type":"keyword"}}}}}})",
              {R"({"_id":"a","title":"hello world hello","tag":["red","blue"],"n":1,"x":1.5,
                   "ok":true,"when":"2024-01-02","ip":"10.0.0.1",
                   "items":[{"name":"p"},{"name":"q"}]})",
               R"({"_id":"b","title":"second document","tag":"red","n":-7,"ok":false})",
               R"({"_id":"c","title":"a third one with more words","x":-0.25,"n":[3,4]})"});

  std::vector<std::string> many;
  for (int i = 0; i < 300; ++i) {
    many.push_back(R"({"_id":"d)" + std::to_string(i) + R"(","body":"common common term )" +
                   (i % 3 == 0 ? "rare " : "") + "w" + std::to_string(i % 17) +
                   R"(","k":"v)" + std::to_string(i % 5) + R"(","n":)" + std::to_string(i * 37) +
                   "}");
  }
  build_index((tmp / "blocks.kest").string(),
              R"({"mappings":{"properties":{"body":{"type":"text"},"k":{"type":"keyword"},
                   "n":{"type":"long"}}}})",
              many);

  // Vector chains: a base, deltas of new vectors (the small last one taking
  // the next write in its place) and of a deletion, then a merge by a writer
  // that has not read the fields (a delta of document maps) and a vector
  // added after it.
  const std::string vectors_path = (tmp / "vectors.kest").string();
  std::vector<std::string> vector_docs;
  // Enough vectors that the base outweighs the deltas after it.
  for (int i = 0; i < 60; ++i) {
    const std::string x = std::to_string(i % 7 - 3);
    vector_docs.push_back(R"({"_id":"v)" + std::to_string(i) + R"(","v":[1,)" + x + R"(,0.5,)" +
                          std::to_string(i) + R"(],"q":[)" + x + R"(,2,1]})");
  }
  build_index(vectors_path,
              R"({"mappings":{"properties":{"v":{"type":"dense_vector","dims":4},
                   "q":{"type":"dense_vector","dims":3,"quantization":"none"}}}})",
              vector_docs);
  {
    auto idx = must(index::Index::open(vectors_path), "open");
    must(idx->add(doc(R"({"_id":"w1","v":[0,1,0,1],"q":[1,0,0]})")), "add");
    must(idx->add(doc(R"({"_id":"w2","v":[1,1,0,0],"q":[0,1,0]})")), "add");
    must(idx->delete_by_id("v3"), "delete");
  }
  {
    auto idx = must(index::Index::open(vectors_path), "open");
    must(idx->add(doc(R"({"_id":"plain"})")), "add");
    must(idx->force_merge(1), "merge");
    must(idx->add(doc(R"({"_id":"w3","v":[1,0,1,0],"q":[0,0,1]})")), "add");
  }
  cut_vector_chains(vectors_path, "vectors", {{"v", 4}, {"q", 3}});

  cut((tmp / "kinds.kest").string(), "kinds", 2);
  cut((tmp / "blocks.kest").string(), "blocks", 3);

  storage::MetadataChain chain{5000000, 0x0123456789abcdefull, {{3, 10}, {20, 9}}};
  std::vector<uint8_t> block = chain.to_block();
  block.resize(storage::kChainFixedSize + 12 * chain.runs.size());
  write("metadata", "chain", block);

  fs::remove_all(tmp);
  return 0;
}
