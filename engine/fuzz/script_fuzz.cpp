// A script_score source as the user sends it: compiled with two parameters,
// then evaluated over a few scores. Compiling either refuses the text or
// yields a program that evaluates within its stack.

#include <vector>

#include "fuzz_input.h"
#include "query/script_score/expression.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kest;
  const query::ScriptParams params{{"factor", 2.0}, {"x", -0.5}};
  auto e = query::script_score::Expression::compile(fuzz::text(data, size), params);
  if (!e) return 0;
  std::vector<double> stack(e->stack_size());
  for (double score : {0.0, 1.5, -3.0}) (void)e->eval(score, stack);
  return 0;
}
