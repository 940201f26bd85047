// The index file's header block and commit metadata (a snapshot, or the
// chain record that points at a large one): damage is an error, never a
// crash or a huge allocation.

#include "fuzz_input.h"
#include "storage/header.h"
#include "storage/metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kest::storage;
  const std::span<const uint8_t> in = kest::fuzz::bytes(data, size);
  (void)FileHeader::from_bytes(in);
  (void)FileHeader::copy_from_bytes(in);
  (void)MetadataSnapshot::from_bytes(in);
  (void)MetadataChain::from_block(in);
  return 0;
}
