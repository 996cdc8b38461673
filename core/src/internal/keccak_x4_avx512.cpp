// The four-way Keccak-f[1600] of keccak_x4.hpp with the AVX-512VL forms of
// two instructions on the same 256-bit registers and layout: vprolq rotates
// a 64-bit lane in one instruction (AVX2 needs two shifts and an OR), and
// vpternlogq computes any three-input bitwise function, so chi is one
// instruction per lane and each column parity two. Everything else is as
// in keccak_x4_avx2.cpp. The step constants are template arguments here:
// both instructions take their rotation count or truth table as an
// immediate.
#include "internal/mlkem/dispatch.hpp"
#if defined(QUENZEL_MLKEM_HAVE_AVX2)

#include <immintrin.h>

#include <cstddef>

#include "internal/keccak_steps.hpp"
#include "internal/keccak_x4.hpp"

namespace quenzel_core::internal::keccak {
namespace {

using V = __m256i;
constexpr const StepConstants& K = step_constants;

// Truth tables of vpternlogq over its operands (a, b, c), whose bits are
// 0xF0, 0xCC and 0xAA.
constexpr int xor3 = 0xF0 ^ 0xCC ^ 0xAA;     // a ^ b ^ c
constexpr int chi = 0xF0 ^ (~0xCC & 0xAA);  // a ^ (~b & c)
static_assert(xor3 == 0x96 && (chi & 0xFF) == 0xD2);

// Lane x of plane y after theta, rho and pi: B[x, y] = rot(A[x', x] ^ D[x'],
// r[x', x]) with x' + 5x the lane pi moves to (x, y).
template <std::size_t X, std::size_t Y>
[[gnu::always_inline]] inline V rho_pi(const V (&a)[25], const V (&d)[5]) noexcept {
    constexpr std::size_t src = K.pi_source[X + 5 * Y];
    constexpr unsigned r = K.rho_offset[src];
    const V t = _mm256_xor_si256(a[src], d[src % 5]);
    if constexpr (r == 0) return t;
    else return _mm256_rol_epi64(t, static_cast<int>(r));
}

template <std::size_t Y>
[[gnu::always_inline]] inline void plane(const V (&a)[25], const V (&d)[5], V (&e)[25]) noexcept {
    const V b[5] = {rho_pi<0, Y>(a, d), rho_pi<1, Y>(a, d), rho_pi<2, Y>(a, d), rho_pi<3, Y>(a, d), rho_pi<4, Y>(a, d)};
#pragma GCC unroll 5
    for (std::size_t x = 0; x < 5; ++x) e[x + 5 * Y] = _mm256_ternarylogic_epi64(b[x], b[(x + 1) % 5], b[(x + 2) % 5], chi & 0xFF);
}

// One round, as keccak_round in keccak.cpp, on four states at once.
[[gnu::always_inline]] inline void round_x4(const V (&a)[25], V (&e)[25], std::uint64_t rc) noexcept {
    V c[5], d[5];
#pragma GCC unroll 5
    for (std::size_t x = 0; x < 5; ++x)
        c[x] = _mm256_ternarylogic_epi64(_mm256_ternarylogic_epi64(a[x], a[x + 5], a[x + 10], xor3), a[x + 15], a[x + 20], xor3);
#pragma GCC unroll 5
    for (std::size_t x = 0; x < 5; ++x) d[x] = _mm256_xor_si256(c[(x + 4) % 5], _mm256_rol_epi64(c[(x + 1) % 5], 1));
    plane<0>(a, d, e);
    plane<1>(a, d, e);
    plane<2>(a, d, e);
    plane<3>(a, d, e);
    plane<4>(a, d, e);
    e[0] = _mm256_xor_si256(e[0], _mm256_set1_epi64x(static_cast<long long>(rc)));
}

}  // namespace

void keccak_f1600_x4_avx512(StateX4& state) noexcept {
    V a[25], e[25];
    for (std::size_t i = 0; i < 25; ++i) a[i] = _mm256_load_si256(reinterpret_cast<const V*>(state.w.data() + 4 * i));
    for (std::size_t ir = 0; ir < 24; ir += 2) {
        round_x4(a, e, K.round_constant[ir]);
        round_x4(e, a, K.round_constant[ir + 1]);
    }
    for (std::size_t i = 0; i < 25; ++i) _mm256_store_si256(reinterpret_cast<V*>(state.w.data() + 4 * i), a[i]);
}

}  // namespace quenzel_core::internal::keccak

#endif
