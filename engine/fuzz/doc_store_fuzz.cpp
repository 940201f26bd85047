// The document store component: opening, every block's decompression and
// every document's bytes.

#include "fuzz_input.h"
#include "store/doc_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kest::store;
  auto reader = DocStoreReader::open(kest::fuzz::bytes(data, size));
  if (!reader) return 0;
  for (uint32_t b = 0; b < reader->block_count(); ++b) (void)reader->decompress_block(b);
  for (kest::DocId d = 0; d < reader->doc_count(); ++d) (void)reader->get(d);
  (void)reader->get(reader->doc_count());
  return 0;
}
