#pragma once

// The instruction-set extensions of the CPU running the process, probed once.
// Kernels with a faster variant for an extension ask here and keep the answer
// in a static of their own, so a hot loop never pays for the question.

namespace kest::cpu {

struct Features {
  bool popcnt = false;
  bool ssse3 = false;
  bool sse41 = false;
  bool sse42 = false;
  bool avx2 = false;
  bool bmi = false;
  bool bmi2 = false;
  bool avx512f = false;
  bool avx512vl = false;
  bool avx512bw = false;
  bool avx512vbmi = false;
  bool avx512vbmi2 = false;
};

// Probed on the first call, from any thread. Static initialisers may call it:
// it does not rely on the runtime's own CPU probe having run, nor on any
// other static. Every flag is false off x86.
const Features& features() noexcept;

}  // namespace kest::cpu
