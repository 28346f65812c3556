#include "core/simd/isa.hpp"

namespace taloqen::simd {

namespace {

struct Detected {
  bool avx2 = false, avx512 = false;
};

// The whole level each target names (the processor's features and the operating system's
// saving of the vector registers).
Detected detect() {
  Detected d;
#if TQ_HAVE_X86_KERNELS
  __builtin_cpu_init();
  d.avx2 = __builtin_cpu_supports("x86-64-v3");
  d.avx512 = d.avx2 && __builtin_cpu_supports("x86-64-v4");
#endif
  return d;
}

const Detected& detected() {
  static const Detected d = detect();
  return d;
}

}  // namespace

bool supports(Isa isa) {
  switch (isa) {
    case Isa::Avx512: return detected().avx512;
    case Isa::Avx2: return detected().avx2;
    case Isa::Portable: break;
  }
  return true;
}

Isa best_isa() {
  if (supports(Isa::Avx512)) return Isa::Avx512;
  if (supports(Isa::Avx2)) return Isa::Avx2;
  return Isa::Portable;
}

Isa usable_isa(Isa isa) { return supports(isa) ? isa : best_isa(); }

const char* isa_name(Isa isa) {
  switch (isa) {
    case Isa::Avx512: return "avx512";
    case Isa::Avx2: return "avx2";
    case Isa::Portable: break;
  }
  return "portable";
}

}  // namespace taloqen::simd
