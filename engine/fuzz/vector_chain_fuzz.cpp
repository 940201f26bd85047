// A vector field's stored chain: a base and the deltas written after it.
// Damage is an error, never a crash, a hang or a huge allocation. What reads
// must also hold together, or the target aborts:
//   - a delta that reads is written back to the same bytes;
//   - the readers' form (each delta applied to the paged state of the one
//     before, as searches read a chain) fails exactly where the whole form
//     the tests keep as their oracle does, and otherwise reads to the same
//     graph, owners and tombstones, and is searchable;
//   - the whole state written as a base reads back to the same state;
//   - two deltas told as one lead the chain to the same state as both;
//   - a writer that loads the chain holds what it reads, and once it merges
//     documents and adds a vector, writes what changed so that the chain
//     reads back, in both forms, to its whole state.
//
// Input: the field's mapped dims (one byte), a flags byte, then each blob as
// its length (four bytes, little-endian) and its bytes; the last blob takes
// whatever is left when its length says more. Flags: 1 seals each blob with
// its checksum, 2 links each delta to its place and the blob before it, so
// that mutations reach past the checks a damaged chain fails first.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "core/bytes.h"
#include "fuzz_input.h"
#include "storage/header.h"
#include "support/whole_graph.h"
#include "vector/format/index_chain.h"
#include "vector/read/loaded_field.h"
#include "vector/writer_graph/global_hnsw.h"

namespace {

using namespace kest;
using namespace kest::vector;

constexpr FieldId kField{1};
constexpr size_t kMaxBlobs = 16;
// The writer's round trip links a vector into the graph read: kept to
// graphs small enough that each input stays quick.
constexpr uint64_t kMaxLinkedValues = 1 << 16;

// Names the check that failed (clang 14 has no std::source_location).
#define REQUIRE(ok)                                                          \
  do {                                                                       \
    if (!(ok)) {                                                             \
      std::fprintf(stderr, "vector chain fuzz: %s failed (line %d)\n", #ok, \
                   __LINE__);                                                \
      std::abort();                                                          \
    }                                                                        \
  } while (false)

std::vector<uint8_t> code_bytes(const std::optional<QuantizedVectors>& codes) {
  ByteWriter out;
  if (codes) codes->write(out);
  return out.take();
}

// Bit for bit. The int8 codes are derived from the vectors: a base read
// alone keeps those it stores, which damage may have made another
// quantization of its vectors than the one a writer computes.
bool same_state(const FieldState& a, const FieldState& b, bool stored_codes = true) {
  const auto bits = [](float x, float y) {
    return std::bit_cast<uint32_t>(x) == std::bit_cast<uint32_t>(y);
  };
  return a.graph.vectors.size() == b.graph.vectors.size() &&
         std::equal(a.graph.vectors.begin(), a.graph.vectors.end(), b.graph.vectors.begin(),
                    bits) &&
         a.graph.nodes == b.graph.nodes && a.graph.entry_point == b.graph.entry_point &&
         a.graph.max_level == b.graph.max_level && a.graph.dims == b.graph.dims &&
         a.graph.metric == b.graph.metric &&
         a.graph.codes.has_value() == b.graph.codes.has_value() &&
         (!stored_codes || code_bytes(a.graph.codes) == code_bytes(b.graph.codes)) &&
         a.resolver == b.resolver && a.tombstones == b.tombstones;
}

CommittedChain committed(const std::vector<std::vector<uint8_t>>& blobs) {
  CommittedChain c;
  c.length = static_cast<uint32_t>(blobs.size());
  for (size_t i = 0; i < blobs.size(); ++i) {
    (i == 0 ? c.base_bytes : c.delta_bytes) += blobs[i].size();
  }
  if (!blobs.empty()) c.last_checksum = trailing_checksum(blobs.back());
  if (blobs.size() >= 2 && blobs.back().size() < storage::kBlockSize / 2) {
    c.last_delta = blobs.back();
  }
  return c;
}

// Errors a damaged chain may give: damage, a version this build does not
// know, or a graph of a form it no longer reads. Anything else is a fault of
// the reader.
void require_damage(const KestError& e) {
  REQUIRE(e.kind() == ErrorKind::IndexCorrupted || e.kind() == ErrorKind::SegmentFormatUnknown ||
          e.kind() == ErrorKind::SegmentFormatMigrationRequired);
}

bool same_paged(const LoadedField& paged, const FieldState& whole) {
  const uint64_t n = whole.graph.count();
  if (paged.count() != n || paged.graph.count() != n || paged.graph.dims != whole.graph.dims ||
      paged.graph.entry_point != whole.graph.entry_point ||
      paged.graph.max_level != whole.graph.max_level || *paged.tombstones != whole.tombstones) {
    return false;
  }
  for (uint64_t i = 0; i < n; ++i) {
    const std::span<const float> mine = paged.graph.vector(i);
    const std::span<const float> theirs = whole.graph.vector(i);
    if (!std::equal(mine.begin(), mine.end(), theirs.begin(), theirs.end(), [](float x, float y) {
          return std::bit_cast<uint32_t>(x) == std::bit_cast<uint32_t>(y);
        })) {
      return false;
    }
    if (paged.graph.node(i).layers != whole.graph.nodes[i].layers) return false;
    if (!(paged.owner_of(i) == whole.resolver[i])) return false;
  }
  return true;
}

void check_deltas(std::span<const std::vector<uint8_t>> blobs, const FieldState& state,
                  uint64_t dims) {
  std::vector<Delta> deltas;
  for (size_t i = 1; i < blobs.size(); ++i) {
    Result<Delta> d =
        parse_delta("'v'", blobs[i], static_cast<uint32_t>(i), trailing_checksum(blobs[i - 1]));
    REQUIRE(d.has_value());
    REQUIRE(delta_to_bytes(*d) == blobs[i]);
    deltas.push_back(std::move(d).value());
  }
  if (deltas.size() < 2) return;
  std::optional<Delta> both = combine_deltas(deltas[deltas.size() - 2], deltas.back());
  if (!both) return;
  std::vector<std::vector<uint8_t>> shorter(blobs.begin(), blobs.end() - 2);
  shorter.push_back(delta_to_bytes(*both));
  Result<FieldState> read = testing::parse_chain("'v'", shorter, dims);
  REQUIRE(read.has_value() && same_state(*read, state));
}

// The base the writer writes of the field as it stands; none when it holds
// no linked vector (it writes nothing then). Restoring the resolvers marks
// the field changed, so that it is written though nothing changed since it
// was read.
std::optional<std::vector<uint8_t>> writer_base(GlobalHnsw& g) {
  g.restore_resolvers(g.save_resolvers());
  std::optional<ChainWrite> write = g.field_write(kField, CommittedChain{});
  g.clear_staged();
  if (!write) return std::nullopt;
  return std::move(write->bytes);
}

// Whether the writer's base is the state (an empty one when it writes none).
bool holds(GlobalHnsw& g, const FieldState& state, uint64_t dims, bool stored_codes) {
  const std::optional<std::vector<uint8_t>> base = writer_base(g);
  if (!base) return state.graph.count() == 0 && state.resolver.empty();
  Result<FieldState> held = parse_base("'v'", *base, dims);
  return held.has_value() && same_state(*held, state, stored_codes);
}

void check_writer(const std::vector<std::vector<uint8_t>>& blobs, const FieldState& state,
                  uint64_t dims) {
  if (dims == 0 || state.graph.vectors.size() > kMaxLinkedValues) return;
  const VectorFieldSpec specs[] = {{kField, dims, state.graph.quantization, "v"}};
  GlobalHnsw g(specs);
  g.defer_load(kField);
  REQUIRE(g.load_chain(kField, blobs).has_value() && !g.damage(kField));
  // The writer holds what a reader of the chain reads.
  REQUIRE(holds(g, state, dims, blobs.size() > 1));
  // A merge of the first owner's segment, keeping its first documents.
  if (!state.resolver.empty()) {
    DocMap map{state.resolver[0].segment, SegmentId(~uint64_t{0} - 1), {}};
    for (uint32_t d = 0; d < 8; ++d) map.docs.push_back(d % 3 == 1 ? kDroppedDoc : d);
    g.rewrite_after_merge(std::span(&map, 1));
  }
  std::vector<float> v(dims);
  for (size_t i = 0; i < v.size(); ++i) v[i] = 0.5f + 0.25f * static_cast<float>(i % 3);
  if (g.check_vector(kField, v).has_value()) {
    REQUIRE(g.store_vector(kField, SegmentId(~uint64_t{0}), 0, v).has_value());
    g.connect_pending(kField, 1);
  }
  std::vector<std::vector<uint8_t>> after = blobs;
  if (std::optional<ChainWrite> write = g.field_write(kField, committed(blobs))) {
    REQUIRE(write->keep <= after.size());
    after.resize(write->keep);
    after.push_back(std::move(write->bytes));
  }
  Result<FieldState> read = testing::parse_chain("'v'", after, dims);
  REQUIRE(read.has_value());
  Result<std::shared_ptr<LoadedField>> paged = LoadedField::read_chain("'v'", after, dims);
  REQUIRE(paged.has_value() && same_paged(**paged, *read));
  (void)(*paged)->graph.search(v, 5, 20, nullptr, (*paged)->count());
  REQUIRE(holds(g, *read, dims, after != blobs || blobs.size() > 1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in = kest::fuzz::bytes(data, size);
  if (in.size() < 2) return 0;
  const uint64_t dims = in[0];
  const bool seal = (in[1] & 1) != 0;
  const bool link = (in[1] & 2) != 0;
  in = in.subspan(2);
  std::vector<std::vector<uint8_t>> blobs;
  while (in.size() >= 4 && blobs.size() < kMaxBlobs) {
    const size_t length = std::min<size_t>(load_le32(in.data()), in.size() - 4);
    std::vector<uint8_t>& blob =
        blobs.emplace_back(in.begin() + 4, in.begin() + 4 + static_cast<ptrdiff_t>(length));
    in = in.subspan(4 + length);
    // Magic and version, then the delta's place and the previous checksum.
    if (link && blobs.size() > 1 && blob.size() >= 17) {
      store_le32(blob.data() + 5, static_cast<uint32_t>(blobs.size() - 1));
      store_le64(blob.data() + 9, trailing_checksum(blobs[blobs.size() - 2]));
    }
    if (seal && blob.size() >= kVidxChecksumSize) {
      const size_t body = blob.size() - kVidxChecksumSize;
      store_le64(blob.data() + body,
                 storage::header::xxh3_checksum(std::span<const uint8_t>(blob).first(body)));
    }
  }
  for (const std::vector<uint8_t>& blob : blobs) {
    (void)parse_base("'v'", blob, dims);
    (void)parse_delta("'v'", blob, 1, 0);
  }
  Result<FieldState> state = testing::parse_chain("'v'", blobs, dims);
  Result<std::shared_ptr<LoadedField>> paged = LoadedField::read_chain("'v'", blobs, dims);
  REQUIRE(paged.has_value() == state.has_value());
  if (!state) {
    require_damage(state.error());
    require_damage(paged.error());
    return 0;
  }
  REQUIRE(same_paged(**paged, *state));
  std::vector<float> query(dims, 0.5f);
  if (!query.empty()) {
    (void)testing::WholeGraph(state->graph).search_filtered(query, 5, 20, nullptr);
    (void)(*paged)->graph.search(query, 5, 20, nullptr, (*paged)->count());
  }
  Result<FieldState> whole =
      parse_base("'v'", testing::base_bytes(state->graph, state->resolver, state->tombstones),
                 dims);
  REQUIRE(whole.has_value() && same_state(*state, *whole));
  check_deltas(blobs, *state, dims);
  check_writer(blobs, *state, dims);
  return 0;
}
