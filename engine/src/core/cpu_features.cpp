#include "core/cpu_features.h"

namespace kest::cpu {

namespace {

Features probe() noexcept {
  Features f;
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
  // A static initialiser may ask before the runtime has probed the CPU itself.
  __builtin_cpu_init();
  f.popcnt = __builtin_cpu_supports("popcnt") != 0;
  f.ssse3 = __builtin_cpu_supports("ssse3") != 0;
  f.sse41 = __builtin_cpu_supports("sse4.1") != 0;
  f.sse42 = __builtin_cpu_supports("sse4.2") != 0;
  f.avx2 = __builtin_cpu_supports("avx2") != 0;
  f.bmi = __builtin_cpu_supports("bmi") != 0;
  f.bmi2 = __builtin_cpu_supports("bmi2") != 0;
  f.avx512f = __builtin_cpu_supports("avx512f") != 0;
  f.avx512vl = __builtin_cpu_supports("avx512vl") != 0;
  f.avx512bw = __builtin_cpu_supports("avx512bw") != 0;
  f.avx512vbmi = __builtin_cpu_supports("avx512vbmi") != 0;
  f.avx512vbmi2 = __builtin_cpu_supports("avx512vbmi2") != 0;
#endif
  return f;
}

}  // namespace

const Features& features() noexcept {
  // A function-local static: made on first use whatever the order of static
  // initialisers, and once however many threads ask at the same time.
  static const Features kFeatures = probe();
  return kFeatures;
}

}  // namespace kest::cpu
