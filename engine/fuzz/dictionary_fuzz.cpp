// A term dictionary (the transducer): opening, lookups, and walks over every
// term and over a prefix, each of which must end with an error on damage.

#include "fuzz_input.h"
#include "inverted/term_dict.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kest::inverted::term_dict;
  auto dict = TermDict::open(kest::fuzz::bytes(data, size));
  if (!dict) return 0;
  for (std::string_view term : {"", "a", "hello", "zz"}) (void)dict->get(term);
  TermWalk walk = dict->walk();
  for (auto more = walk.next(); more && *more; more = walk.next()) {
    (void)dict->get(walk.term());
  }
  (void)dict->prefix_iter("a");
  return 0;
}
