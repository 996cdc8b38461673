// Z_q arithmetic of field.hpp on sixteen int16 lanes, for the AVX2 sources
// only (they are compiled with -mavx2; nothing else may include this).
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "internal/mlkem/field.hpp"

namespace quenzel_core::internal::mlkem::avx2 {

using V = __m256i;

[[gnu::always_inline]] inline V splat(std::int16_t x) noexcept { return _mm256_set1_epi16(x); }

/// x * q^-1 mod 2^16: the factor of a Montgomery product by the constant x.
inline constexpr std::int16_t times_q_inv(std::int16_t x) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(std::uint32_t{static_cast<std::uint16_t>(x)} * static_cast<std::uint16_t>(q_inv)));
}

/// a * b * 2^-16 mod q for a constant b given with b_qinv = b * q^-1 mod
/// 2^16: the low product times q^-1 is then a * b_qinv. |r| < q when
/// |a * b| < q * 2^15.
[[gnu::always_inline]] inline V mont_mul_const(V a, V b, V b_qinv) noexcept {
    const V hi = _mm256_mulhi_epi16(a, b);
    const V t = _mm256_mullo_epi16(a, b_qinv);
    return _mm256_sub_epi16(hi, _mm256_mulhi_epi16(t, splat(q)));
}

[[gnu::always_inline]] inline V add_q_if_negative(V x) noexcept { return _mm256_add_epi16(x, _mm256_and_si256(_mm256_srai_epi16(x, 15), splat(q))); }

/// reduce16 of field.hpp on every lane: any int16 to [0, q).
[[gnu::always_inline]] inline V reduce16(V a) noexcept {
    constexpr std::int16_t v = ((1 << 26) + q / 2) / q;
    const V hi = _mm256_mulhi_epi16(a, splat(v));
    const V t = _mm256_srai_epi16(_mm256_add_epi16(hi, splat(1 << 9)), 10);
    return add_q_if_negative(_mm256_sub_epi16(a, _mm256_mullo_epi16(t, splat(q))));
}

}  // namespace quenzel_core::internal::mlkem::avx2
