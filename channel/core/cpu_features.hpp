#pragma once
// What this processor can run, found once. The decoders' vector paths are compiled for their
// instruction sets by target attributes, whatever the build's own flags, and taken only where
// the processor has them; every other processor takes the scalar paths.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TICKWIRE_X86_VECTORS 1
#include <immintrin.h>
#define TICKWIRE_TARGET_AVX512 __attribute__((target("avx512f,avx512bw,avx512cd,avx512vbmi")))
#define TICKWIRE_TARGET_AVX2 __attribute__((target("avx2")))
#define TICKWIRE_TARGET_AVX2_FMA __attribute__((target("avx2,fma")))
#else
#define TICKWIRE_X86_VECTORS 0
#endif

namespace tickwire::core {

struct CpuFeatures {
    bool avx512 = false;  // F, BW, CD and VBMI: the byte permutations and lane counts used here
    bool avx2 = false;
    bool fma = false;
};

inline CpuFeatures const kCpu = [] {
    CpuFeatures f;
#if TICKWIRE_X86_VECTORS
    __builtin_cpu_init();
    f.avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512cd") && __builtin_cpu_supports("avx512vbmi");
    f.avx2 = __builtin_cpu_supports("avx2");
    f.fma = __builtin_cpu_supports("fma");
#endif
    return f;
}();

}  // namespace tickwire::core
