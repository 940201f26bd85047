// A query body as the user sends it: JSON text, then the query parser.

#include "core/json.h"
#include "fuzz_input.h"
#include "query/parser/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kest;
  auto value = json::parse(fuzz::text(data, size), ErrorKind::InvalidQuery);
  if (value) (void)query::parser::parse_query(*value);
  return 0;
}
