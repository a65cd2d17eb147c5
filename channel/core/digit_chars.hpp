#pragma once
// Eight digit characters of each 64-bit lane's value, in registers of eight lanes (AVX-512) or
// four (AVX2): avx512_lanes::digit_chars8 and avx2_lanes::digit_chars8.
//
// The steps are written once (digit_steps.inc) and compiled for each width with that width's
// operations. A template over the width cannot do it: a function's target is its own, not its
// caller's, and neither compiler lets a vector register cross into a function of another target
// (GCC refuses to inline the intrinsics, clang to pass the register).
#include "cpu_features.hpp"

#if TICKWIRE_X86_VECTORS

#if !defined(__clang__)
// GCC 12's AVX-512 intrinsics start from a self-initialised "undefined" register, which its own
// uninitialised-use warnings then report wherever they are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

namespace tickwire::core {

#define TICKWIRE_LANES_OP [[gnu::always_inline]] TICKWIRE_LANES_TARGET inline

namespace avx512_lanes {
#define TICKWIRE_LANES_TARGET TICKWIRE_TARGET_AVX512
using V = __m512i;
TICKWIRE_LANES_OP V set64(long long x) { return _mm512_set1_epi64(x); }
TICKWIRE_LANES_OP V set16(short x) { return _mm512_set1_epi16(x); }
TICKWIRE_LANES_OP V set8(char x) { return _mm512_set1_epi8(x); }
TICKWIRE_LANES_OP V or_(V a, V b) { return _mm512_or_si512(a, b); }
TICKWIRE_LANES_OP V mul_epu32(V a, V b) { return _mm512_mul_epu32(a, b); }
TICKWIRE_LANES_OP V sub64(V a, V b) { return _mm512_sub_epi64(a, b); }
TICKWIRE_LANES_OP V sub16(V a, V b) { return _mm512_sub_epi16(a, b); }
TICKWIRE_LANES_OP V add8(V a, V b) { return _mm512_add_epi8(a, b); }
TICKWIRE_LANES_OP V mulhi16(V a, V b) { return _mm512_mulhi_epu16(a, b); }
TICKWIRE_LANES_OP V mullo16(V a, V b) { return _mm512_mullo_epi16(a, b); }
template <unsigned N> TICKWIRE_LANES_OP V srli64(V a) { return _mm512_srli_epi64(a, N); }
template <unsigned N> TICKWIRE_LANES_OP V slli64(V a) { return _mm512_slli_epi64(a, N); }
template <unsigned N> TICKWIRE_LANES_OP V slli32(V a) { return _mm512_slli_epi32(a, N); }
template <unsigned N> TICKWIRE_LANES_OP V srli16(V a) { return _mm512_srli_epi16(a, N); }
template <unsigned N> TICKWIRE_LANES_OP V slli16(V a) { return _mm512_slli_epi16(a, N); }
#include "digit_steps.inc"
#undef TICKWIRE_LANES_TARGET
}  // namespace avx512_lanes

namespace avx2_lanes {
#define TICKWIRE_LANES_TARGET TICKWIRE_TARGET_AVX2
using V = __m256i;
TICKWIRE_LANES_OP V set64(long long x) { return _mm256_set1_epi64x(x); }
TICKWIRE_LANES_OP V set16(short x) { return _mm256_set1_epi16(x); }
TICKWIRE_LANES_OP V set8(char x) { return _mm256_set1_epi8(x); }
TICKWIRE_LANES_OP V or_(V a, V b) { return _mm256_or_si256(a, b); }
TICKWIRE_LANES_OP V mul_epu32(V a, V b) { return _mm256_mul_epu32(a, b); }
TICKWIRE_LANES_OP V sub64(V a, V b) { return _mm256_sub_epi64(a, b); }
TICKWIRE_LANES_OP V sub16(V a, V b) { return _mm256_sub_epi16(a, b); }
TICKWIRE_LANES_OP V add8(V a, V b) { return _mm256_add_epi8(a, b); }
TICKWIRE_LANES_OP V mulhi16(V a, V b) { return _mm256_mulhi_epu16(a, b); }
TICKWIRE_LANES_OP V mullo16(V a, V b) { return _mm256_mullo_epi16(a, b); }
template <unsigned N> TICKWIRE_LANES_OP V srli64(V a) { return _mm256_srli_epi64(a, N); }
template <unsigned N> TICKWIRE_LANES_OP V slli64(V a) { return _mm256_slli_epi64(a, N); }
template <unsigned N> TICKWIRE_LANES_OP V slli32(V a) { return _mm256_slli_epi32(a, N); }
template <unsigned N> TICKWIRE_LANES_OP V srli16(V a) { return _mm256_srli_epi16(a, N); }
template <unsigned N> TICKWIRE_LANES_OP V slli16(V a) { return _mm256_slli_epi16(a, N); }
#include "digit_steps.inc"
#undef TICKWIRE_LANES_TARGET
}  // namespace avx2_lanes

#undef TICKWIRE_LANES_OP

}  // namespace tickwire::core

#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#endif  // TICKWIRE_X86_VECTORS
