// The vector blobs: a graph blob (and its int8 block) and a field's vector
// index blob. Damage is an error, never a crash, a hang or a huge
// allocation; a graph that loads can be laid out and searched as readers
// search it.

#include <utility>
#include <vector>

#include "fuzz_input.h"
#include "vector/format/hnsw_index.h"
#include "vector/format/quantize.h"
#include "vector/read/paged_graph.h"
#include "vector/writer_graph/global_hnsw.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kest::vector;
  const std::span<const uint8_t> in = kest::fuzz::bytes(data, size);
  (void)QuantizedVectors::from_bytes(in);
  if (auto graph = HnswIndex::from_bytes(in); graph.has_value()) {
    const PagedGraph paged = PagedGraph::from_index(*graph);
    const std::vector<float> query(paged.dims == 0 ? 1 : std::min<uint64_t>(paged.dims, 4096),
                                   0.5f);
    if (query.size() == paged.dims) (void)paged.search(query, 5, 20, nullptr, paged.count());
  }
  const VectorFieldSpec specs[] = {{kest::FieldId(1), 2, Quantization::Int8, ""}};
  GlobalHnsw vectors(specs);
  std::vector<std::vector<uint8_t>> chain{std::vector<uint8_t>(in.begin(), in.end())};
  (void)vectors.load_chain(kest::FieldId(1), std::move(chain));
  return 0;
}
