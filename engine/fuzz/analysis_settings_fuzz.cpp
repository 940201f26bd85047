// Analysis settings as the user sends them: JSON text, the settings reader,
// the registry built from them, and every analyzer run over a short text
// (user settings choose regexes, n-gram sizes and filter chains).

#include "analysis/analyzer.h"
#include "analysis/config.h"
#include "core/json.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kest;
  auto value = json::parse(fuzz::text(data, size), ErrorKind::InvalidQuery);
  if (!value) return 0;
  auto config = analysis::AnalysisConfig::from_json(*value);
  if (!config) return 0;
  auto registry = config.value().build_registry();
  if (!registry) return 0;
  for (const std::string& name : registry.value().names()) {
    auto analyzer = registry.value().get(name);
    if (analyzer) (void)(*analyzer)->analyze("The Quick-brown fox, 42 jumps; ÉTÉ über_alles!");
  }
  return 0;
}
