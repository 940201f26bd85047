// The vector blobs: a graph blob (and its int8 block) and a field's vector
// index blob. Damage is an error, never a crash, a hang or a huge
// allocation; a graph that loads can be searched.

#include <vector>

#include "fuzz_input.h"
#include "vector/writer_graph/global_hnsw.h"
#include "vector/format/hnsw_index.h"
#include "vector/format/quantize.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kest::vector;
  const std::span<const uint8_t> in = kest::fuzz::bytes(data, size);
  (void)QuantizedVectors::from_bytes(in);
  if (auto graph = HnswIndex::from_bytes(in); graph.has_value()) {
    const std::vector<float> query(graph->dims == 0 ? 1 : std::min<uint64_t>(graph->dims, 4096),
                                   0.5f);
    if (query.size() == graph->dims) (void)graph->search_filtered(query, 5, 20, nullptr);
  }
  const VectorFieldSpec specs[] = {{kest::FieldId(1), 2, Quantization::Int8, ""}};
  GlobalHnsw vectors(specs);
  (void)vectors.load_field(kest::FieldId(1), in);
  return 0;
}
