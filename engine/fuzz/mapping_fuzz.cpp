// A mapping body as the user sends it (or as stored): JSON text, the mapping
// reader, and the stored form of whatever it accepts.

#include "core/json.h"
#include "fuzz_input.h"
#include "mapping/mapping_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kest;
  auto value = json::parse(fuzz::text(data, size), ErrorKind::InvalidQuery);
  if (!value) return 0;
  auto mapping = mapping::from_json(*value);
  if (mapping) (void)json::to_string(mapping::to_json(*mapping, json::Value()));
  return 0;
}
