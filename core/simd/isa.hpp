#pragma once
// The instruction sets the vector kernels are written for, and the one place that asks the
// processor which of them it runs. Callers choose an instruction set once per call and pass
// it to every kernel; each kernel family keeps one translation unit per instruction set, the
// rest of the library staying baseline x86-64.
#include <cstdint>

#if defined(__x86_64__) && defined(__GNUC__)
#define TQ_HAVE_X86_KERNELS 1
#else
#define TQ_HAVE_X86_KERNELS 0
#endif

#if TQ_HAVE_X86_KERNELS
// The body of an instruction set's translation unit sits between TQ_BEGIN_TARGET_* and
// TQ_END_TARGET, after every include: inline functions of shared headers stay baseline, and
// only what is defined inside (TU-local kernels, templates instantiated there) gets the level.
#define TQ_BEGIN_TARGET_AVX2 _Pragma("GCC push_options") _Pragma("GCC target(\"arch=x86-64-v3\")")
#define TQ_BEGIN_TARGET_AVX512 _Pragma("GCC push_options") _Pragma("GCC target(\"arch=x86-64-v4\")")
#define TQ_END_TARGET _Pragma("GCC pop_options")
#endif

namespace taloqen::simd {

/// Kernel variants: plain C++ at the baseline instruction set, the x86-64-v3 level (AVX2 +
/// FMA, 4 doubles per vector) and the x86-64-v4 level (AVX-512, 8 doubles per vector).
enum class Isa : std::uint8_t { Portable, Avx2, Avx512 };

/// Whether this processor (and its operating system) can run kernels of `isa`.
bool supports(Isa isa);
/// The widest instruction set this processor runs; detected on first use.
Isa best_isa();
/// `isa` if this processor can run it, else the best one it can.
Isa usable_isa(Isa isa);
/// "portable", "avx2" or "avx512".
const char* isa_name(Isa isa);

}  // namespace taloqen::simd
