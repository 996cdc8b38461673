// AVX2 twins of NTT (Algorithm 9), NTT^-1 (Algorithm 10) and the summed
// MultiplyNTTs (Algorithms 11 and 12). Coefficients stay in the standard
// order in memory; each routine rearranges lanes only in registers.
//
// Arithmetic on sixteen int16 lanes: Montgomery products from vpmullw and
// vpmulhw, Barrett reduction as in field.hpp. The bounds argued in poly.cpp
// hold lane by lane, since every layer does the same operations in the same
// order; results are canonical, so they equal the portable ones.
#include "internal/mlkem/dispatch.hpp"
#if defined(QUENZEL_MLKEM_HAVE_AVX2)

#include <immintrin.h>

#include <array>

#include "internal/mlkem/avx2.hpp"
#include "internal/mlkem/field.hpp"
#include "internal/mlkem/field_avx2.hpp"
#include "internal/mlkem/zetas.hpp"

namespace quenzel_core::internal::mlkem::avx2 {
namespace {

// ---- Butterflies inside 32-coefficient chunks (len = 8, 4, 2) -------------
//
// For len < 16 both halves of a butterfly lie in one chunk of two registers
// (a = coefficients 0..15, b = 16..31). split<Len> gathers the lower
// halves into x and the matching upper halves into y, lane for lane;
// merge<Len> is its inverse. In x, lane l holds chunk coefficient
// low_position(Len, l), which places the zetas (tables below).

template <std::size_t Len>
inline void split(V a, V b, V& x, V& y) noexcept {
    if constexpr (Len == 8) {
        x = _mm256_permute2x128_si256(a, b, 0x20);
        y = _mm256_permute2x128_si256(a, b, 0x31);
    } else if constexpr (Len == 4) {
        x = _mm256_unpacklo_epi64(a, b);
        y = _mm256_unpackhi_epi64(a, b);
    } else {
        static_assert(Len == 2);
        const V a2 = _mm256_shuffle_epi32(a, 0xD8);  // 32-bit words 0, 2, 1, 3 per 128 bits
        const V b2 = _mm256_shuffle_epi32(b, 0xD8);
        x = _mm256_unpacklo_epi64(a2, b2);
        y = _mm256_unpackhi_epi64(a2, b2);
    }
}

template <std::size_t Len>
inline void merge(V x, V y, V& a, V& b) noexcept {
    if constexpr (Len == 8) {
        a = _mm256_permute2x128_si256(x, y, 0x20);
        b = _mm256_permute2x128_si256(x, y, 0x31);
    } else if constexpr (Len == 4) {
        a = _mm256_unpacklo_epi64(x, y);
        b = _mm256_unpackhi_epi64(x, y);
    } else {
        a = _mm256_unpacklo_epi32(x, y);
        b = _mm256_unpackhi_epi32(x, y);
    }
}

/// The chunk coefficient held by lane l of x after split<len>.
constexpr std::size_t low_position(std::size_t len, std::size_t l) {
    const std::size_t half = l / 8, in_half = l % 8;  // 128-bit half of the register, lane within it
    if (len == 8) return (in_half) + 16 * half;
    if (len == 4) return (in_half % 4) + 8 * half + 16 * (in_half / 4);
    // len == 2: 32-bit words 0 and 2 of a, then of b, per 128-bit half.
    return (in_half % 2) + 4 * ((in_half / 2) % 2) + 8 * half + 16 * (in_half / 4);
}

struct ZetaLanes {
    // [layer 8, 4, 2][chunk][lane]: zeta in Montgomery form, and times q^-1.
    alignas(32) std::array<std::array<std::array<std::int16_t, 16>, 8>, 3> z{};
    alignas(32) std::array<std::array<std::array<std::int16_t, 16>, 8>, 3> z_qinv{};
};

// Layer len uses zetas_mont[128/len + block] forward and
// zetas_mont[2 * 128/len - 1 - block] inverse, block = coefficient / (2 len).
constexpr ZetaLanes make_zeta_lanes(bool inverse) {
    ZetaLanes t;
    constexpr std::array<std::size_t, 3> lens = {8, 4, 2};
    for (std::size_t li = 0; li < 3; ++li) {
        const std::size_t len = lens[li], base = 128 / len;
        for (std::size_t c = 0; c < 8; ++c)
            for (std::size_t l = 0; l < 16; ++l) {
                const std::size_t block = (32 * c + low_position(len, l)) / (2 * len);
                const std::int16_t z = zetas_mont[inverse ? 2 * base - 1 - block : base + block];
                t.z[li][c][l] = z;
                t.z_qinv[li][c][l] = times_q_inv(z);
            }
    }
    return t;
}

constexpr ZetaLanes forward_lanes = make_zeta_lanes(false);
constexpr ZetaLanes inverse_lanes = make_zeta_lanes(true);

inline V load_lanes(const std::array<std::int16_t, 16>& t) noexcept {
    return _mm256_load_si256(reinterpret_cast<const V*>(t.data()));
}

// Cooley-Tukey: (a, b) <- (a + zeta b, a - zeta b).
inline void ct_butterfly(V& a, V& b, V z, V z_qinv) noexcept {
    const V t = mont_mul_const(b, z, z_qinv);
    b = _mm256_sub_epi16(a, t);
    a = _mm256_add_epi16(a, t);
}

// Gentleman-Sande: (a, b) <- (a + b, zeta (b - a)); the sum optionally
// reduced to [0, q).
template <bool ReduceSum>
inline void gs_butterfly(V& a, V& b, V z, V z_qinv) noexcept {
    const V sum = _mm256_add_epi16(a, b);
    b = mont_mul_const(_mm256_sub_epi16(b, a), z, z_qinv);
    a = ReduceSum ? reduce16(sum) : sum;
}

template <std::size_t Len, std::size_t LayerIndex>
inline void forward_in_chunk(V& a, V& b, std::size_t chunk) noexcept {
    V x, y;
    split<Len>(a, b, x, y);
    ct_butterfly(x, y, load_lanes(forward_lanes.z[LayerIndex][chunk]), load_lanes(forward_lanes.z_qinv[LayerIndex][chunk]));
    merge<Len>(x, y, a, b);
}

template <std::size_t Len, std::size_t LayerIndex, bool ReduceSum>
inline void inverse_in_chunk(V& a, V& b, std::size_t chunk) noexcept {
    V x, y;
    split<Len>(a, b, x, y);
    gs_butterfly<ReduceSum>(x, y, load_lanes(inverse_lanes.z[LayerIndex][chunk]), load_lanes(inverse_lanes.z_qinv[LayerIndex][chunk]));
    merge<Len>(x, y, a, b);
}

// ---- Butterflies across registers (len >= 16) -------------------------------

/// A whole polynomial, coefficients 16i .. 16i+15 in v[i].
struct Regs {
    V v[16];
    V& operator[](std::size_t i) noexcept { return v[i]; }
};

template <std::size_t Len>
inline void forward_across(Regs& r) noexcept {
    constexpr std::size_t d = Len / 16, base = 128 / Len;
    for (std::size_t start = 0, block = 0; start < 16; start += 2 * d, ++block) {
        const std::int16_t z = zetas_mont[base + block];
        const V zv = splat(z), zq = splat(times_q_inv(z));
        for (std::size_t j = start; j < start + d; ++j) ct_butterfly(r[j], r[j + d], zv, zq);
    }
}

template <std::size_t Len, bool ReduceSum>
inline void inverse_across(Regs& r) noexcept {
    constexpr std::size_t d = Len / 16, base = 128 / Len;
    for (std::size_t start = 0, block = 0; start < 16; start += 2 * d, ++block) {
        const std::int16_t z = zetas_mont[2 * base - 1 - block];
        const V zv = splat(z), zq = splat(times_q_inv(z));
        for (std::size_t j = start; j < start + d; ++j) gs_butterfly<ReduceSum>(r[j], r[j + d], zv, zq);
    }
}

inline Regs load_all(const std::array<std::int16_t, n>& c) noexcept {
    Regs r;
    for (std::size_t i = 0; i < 16; ++i) r[i] = _mm256_loadu_si256(reinterpret_cast<const V*>(c.data() + 16 * i));
    return r;
}

inline void store(std::array<std::int16_t, n>& c, std::size_t i, V v) noexcept {
    _mm256_storeu_si256(reinterpret_cast<V*>(c.data() + 16 * i), v);
}

}  // namespace

// Layers len = 128 .. 16 across registers, then len = 8, 4, 2 inside each
// chunk, then reduction to [0, q); magnitudes stay below 8q as in poly.cpp.
NttElement ntt(const RingElement& f) noexcept {
    Regs r = load_all(f.c);
    forward_across<128>(r);
    forward_across<64>(r);
    forward_across<32>(r);
    forward_across<16>(r);
    NttElement out;
    for (std::size_t c = 0; c < 8; ++c) {
        V& a = r[2 * c];
        V& b = r[2 * c + 1];
        forward_in_chunk<8, 0>(a, b, c);
        forward_in_chunk<4, 1>(a, b, c);
        forward_in_chunk<2, 2>(a, b, c);
        store(out.c, 2 * c, reduce16(a));
        store(out.c, 2 * c + 1, reduce16(b));
    }
    return out;
}

// The reverse order, with the sums of len = 8 and 64 reduced, as in poly.cpp,
// then multiplication by 128^-1 in Montgomery form.
RingElement ntt_inverse(const NttElement& f_hat) noexcept {
    Regs r = load_all(f_hat.c);
    for (std::size_t c = 0; c < 8; ++c) {
        V& a = r[2 * c];
        V& b = r[2 * c + 1];
        inverse_in_chunk<2, 2, false>(a, b, c);
        inverse_in_chunk<4, 1, false>(a, b, c);
        inverse_in_chunk<8, 0, true>(a, b, c);
    }
    inverse_across<16, false>(r);
    inverse_across<32, false>(r);
    inverse_across<64, true>(r);
    inverse_across<128, false>(r);
    RingElement out;
    const V s = splat(ntt_scale_mont), s_qinv = splat(times_q_inv(ntt_scale_mont));
    for (std::size_t i = 0; i < 16; ++i) store(out.c, i, add_q_if_negative(mont_mul_const(r[i], s, s_qinv)));
    return out;
}

namespace {

// Gammas by lane for the even/odd split of multiply_ntts_sum: lane l of
// chunk c belongs to the pair 16c + pair_of_lane[l] (vpackusdw interleaves
// the 128-bit halves of its two sources).
constexpr std::array<std::size_t, 16> pair_of_lane = {0, 1, 2, 3, 8, 9, 10, 11, 4, 5, 6, 7, 12, 13, 14, 15};

struct GammaLanes {
    alignas(32) std::array<std::array<std::int16_t, 16>, 8> g{};
    alignas(32) std::array<std::array<std::int16_t, 16>, 8> g_qinv{};
};

constexpr GammaLanes make_gamma_lanes() {
    GammaLanes t;
    for (std::size_t c = 0; c < 8; ++c)
        for (std::size_t l = 0; l < 16; ++l) {
            t.g[c][l] = gammas_mont[16 * c + pair_of_lane[l]];
            t.g_qinv[c][l] = times_q_inv(t.g[c][l]);
        }
    return t;
}

constexpr GammaLanes gamma_lanes = make_gamma_lanes();

/// Splits canonical coefficients 32c .. 32c+31 into the even ones (x0 of
/// each pair) and the odd ones (x1), in the lane order of pair_of_lane.
inline void even_odd(const NttElement& f, std::size_t c, V& even, V& odd) noexcept {
    const V lo = _mm256_loadu_si256(reinterpret_cast<const V*>(f.c.data() + 32 * c));
    const V hi = _mm256_loadu_si256(reinterpret_cast<const V*>(f.c.data() + 32 * c + 16));
    const V mask = _mm256_set1_epi32(0xFFFF);
    // Values are below 2^15, so the unsigned saturating pack is exact.
    even = _mm256_packus_epi32(_mm256_and_si256(lo, mask), _mm256_and_si256(hi, mask));
    odd = _mm256_packus_epi32(_mm256_srli_epi32(lo, 16), _mm256_srli_epi32(hi, 16));
}

}  // namespace

// Per pair: c0 = sum a0 b0 + (a1 b1) gamma, c1 = sum a0 b1 + a1 b0, each
// product a Montgomery product (scaled by 2^-16, |.| < q), so the six terms
// of a k = 3 sum stay below 6q < 2^15 in int16. A final product by
// 2^32 mod q removes the scale and leaves |c| < q, then [0, q).
NttElement multiply_ntts_sum(std::span<const NttElement, k> a, std::span<const NttElement, k> b) noexcept {
    constexpr std::int16_t r2 = to_mont_centred(to_mont_centred(1));
    const V r2v = splat(r2), r2q = splat(times_q_inv(r2));
    NttElement out;
    for (std::size_t c = 0; c < 8; ++c) {
        const V g = load_lanes(gamma_lanes.g[c]), gq = load_lanes(gamma_lanes.g_qinv[c]);
        V c0 = _mm256_setzero_si256(), c1 = _mm256_setzero_si256();
        for (std::size_t j = 0; j < k; ++j) {
            V a0, a1, b0, b1;
            even_odd(a[j], c, a0, a1);
            even_odd(b[j], c, b0, b1);
            c0 = _mm256_add_epi16(c0, mont_mul(a0, b0));
            c0 = _mm256_add_epi16(c0, mont_mul_const(mont_mul(a1, b1), g, gq));
            c1 = _mm256_add_epi16(c1, mont_mul(a0, b1));
            c1 = _mm256_add_epi16(c1, mont_mul(a1, b0));
        }
        c0 = add_q_if_negative(mont_mul_const(c0, r2v, r2q));
        c1 = add_q_if_negative(mont_mul_const(c1, r2v, r2q));
        store(out.c, 2 * c, _mm256_unpacklo_epi16(c0, c1));
        store(out.c, 2 * c + 1, _mm256_unpackhi_epi16(c0, c1));
    }
    return out;
}

}  // namespace quenzel_core::internal::mlkem::avx2

#endif
