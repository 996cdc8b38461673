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

/// Half a polynomial: coefficients 128h + 16i .. 128h + 16i + 15 in v[i].
/// Layers len = 64 .. 2 stay inside a half, which fits the 16 registers
/// with the constants; only len = 128 spans both.
struct Half {
    V v[8];
};

// Layer Len (64, 32 or 16) on half h: block b of the half is block
// h * blocks + b of the layer.
template <std::size_t Len>
inline void forward_across(Half& r, std::size_t h) noexcept {
    constexpr std::size_t d = Len / 16, base = 128 / Len, blocks = 8 / (2 * d);
    for (std::size_t b = 0; b < blocks; ++b) {
        const std::int16_t z = zetas_mont[base + h * blocks + b];
        const V zv = splat(z), zq = splat(times_q_inv(z));
        for (std::size_t j = 2 * d * b; j < 2 * d * b + d; ++j) ct_butterfly(r.v[j], r.v[j + d], zv, zq);
    }
}

template <std::size_t Len, bool ReduceSum>
inline void inverse_across(Half& r, std::size_t h) noexcept {
    constexpr std::size_t d = Len / 16, base = 128 / Len, blocks = 8 / (2 * d);
    for (std::size_t b = 0; b < blocks; ++b) {
        const std::int16_t z = zetas_mont[2 * base - 1 - (h * blocks + b)];
        const V zv = splat(z), zq = splat(times_q_inv(z));
        for (std::size_t j = 2 * d * b; j < 2 * d * b + d; ++j) gs_butterfly<ReduceSum>(r.v[j], r.v[j + d], zv, zq);
    }
}

inline V load(const std::array<std::int16_t, n>& c, std::size_t i) noexcept {
    return _mm256_loadu_si256(reinterpret_cast<const V*>(c.data() + 16 * i));
}

inline void store(std::array<std::int16_t, n>& c, std::size_t i, V v) noexcept {
    _mm256_storeu_si256(reinterpret_cast<V*>(c.data() + 16 * i), v);
}

}  // namespace

// Layer len = 128 across the halves, then per half len = 64 .. 16 across
// registers and len = 8, 4, 2 inside each chunk, then reduction to [0, q);
// magnitudes stay below 8q as in poly.cpp.
NttElement ntt(const RingElement& f) noexcept {
    NttElement out;
    const V z = splat(zetas_mont[1]), zq = splat(times_q_inv(zetas_mont[1]));
    for (std::size_t i = 0; i < 8; ++i) {
        V a = load(f.c, i), b = load(f.c, i + 8);
        ct_butterfly(a, b, z, zq);
        store(out.c, i, a);
        store(out.c, i + 8, b);
    }
    for (std::size_t h = 0; h < 2; ++h) {
        Half r;
        for (std::size_t i = 0; i < 8; ++i) r.v[i] = load(out.c, 8 * h + i);
        forward_across<64>(r, h);
        forward_across<32>(r, h);
        forward_across<16>(r, h);
        for (std::size_t c = 0; c < 4; ++c) {
            V& a = r.v[2 * c];
            V& b = r.v[2 * c + 1];
            forward_in_chunk<8, 0>(a, b, 4 * h + c);
            forward_in_chunk<4, 1>(a, b, 4 * h + c);
            forward_in_chunk<2, 2>(a, b, 4 * h + c);
            store(out.c, 8 * h + 2 * c, reduce16(a));
            store(out.c, 8 * h + 2 * c + 1, reduce16(b));
        }
    }
    return out;
}

// The reverse order, with the sums of len = 8 and 64 reduced, as in poly.cpp,
// then multiplication by 128^-1 in Montgomery form.
RingElement ntt_inverse(const NttElement& f_hat) noexcept {
    RingElement out;
    for (std::size_t h = 0; h < 2; ++h) {
        Half r;
        for (std::size_t i = 0; i < 8; ++i) r.v[i] = load(f_hat.c, 8 * h + i);
        for (std::size_t c = 0; c < 4; ++c) {
            V& a = r.v[2 * c];
            V& b = r.v[2 * c + 1];
            inverse_in_chunk<2, 2, false>(a, b, 4 * h + c);
            inverse_in_chunk<4, 1, false>(a, b, 4 * h + c);
            inverse_in_chunk<8, 0, true>(a, b, 4 * h + c);
        }
        inverse_across<16, false>(r, h);
        inverse_across<32, false>(r, h);
        inverse_across<64, true>(r, h);
        for (std::size_t i = 0; i < 8; ++i) store(out.c, 8 * h + i, r.v[i]);
    }
    const V z = splat(zetas_mont[1]), zq = splat(times_q_inv(zetas_mont[1]));
    const V s = splat(ntt_scale_mont), s_qinv = splat(times_q_inv(ntt_scale_mont));
    for (std::size_t i = 0; i < 8; ++i) {
        V a = load(out.c, i), b = load(out.c, i + 8);
        gs_butterfly<false>(a, b, z, zq);
        store(out.c, i, add_q_if_negative(mont_mul_const(a, s, s_qinv)));
        store(out.c, i + 8, add_q_if_negative(mont_mul_const(b, s, s_qinv)));
    }
    return out;
}

namespace {

// gammas_mont by lane for a 16-coefficient group g: lane 2i + 1 (the odd
// coefficient of pair 8g + i) holds gamma_{8g+i}; even lanes repeat it and
// are not used.
struct GammaLanes {
    alignas(32) std::array<std::array<std::int16_t, 16>, 16> g{};
    alignas(32) std::array<std::array<std::int16_t, 16>, 16> g_qinv{};
};

constexpr GammaLanes make_gamma_lanes() {
    GammaLanes t;
    for (std::size_t grp = 0; grp < 16; ++grp)
        for (std::size_t l = 0; l < 16; ++l) {
            t.g[grp][l] = gammas_mont[8 * grp + l / 2];
            t.g_qinv[grp][l] = times_q_inv(t.g[grp][l]);
        }
    return t;
}

constexpr GammaLanes gamma_lanes = make_gamma_lanes();

}  // namespace

// Per pair, in 32-bit sums over j with vpmaddwd on the pairs as they lie
// in memory:
//   c0 = sum a0 b0 + a1 (b1 gamma),   c1 = sum a0 b1 + a1 b0,
// b1 gamma taken mod q by a Montgomery product with gamma * 2^16 (|.| < q).
// With canonical a and b each term is below q^2, so the k = 3 sums stay
// below 6q^2 < q * 2^15, the range of Montgomery reduction: it gives
// c * 2^-16 (|.| < q) from the high and low 16-bit halves, and a product by
// 2^32 mod q removes the scale; then [0, q).
NttElement multiply_ntts_sum(std::span<const NttElement, k> a, std::span<const NttElement, k> b) noexcept {
    constexpr std::int16_t r2 = to_mont_centred(to_mont_centred(1));
    const V r2v = splat(r2), r2q = splat(times_q_inv(r2));
    // Swaps the two 16-bit halves of every 32 bits.
    const V swap = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13,  //
                                    2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
    NttElement out;
    for (std::size_t grp = 0; grp < 16; ++grp) {
        const V g = load_lanes(gamma_lanes.g[grp]), gq = load_lanes(gamma_lanes.g_qinv[grp]);
        V c0 = _mm256_setzero_si256(), c1 = _mm256_setzero_si256();
        for (std::size_t j = 0; j < k; ++j) {
            const V av = _mm256_loadu_si256(reinterpret_cast<const V*>(a[j].c.data() + 16 * grp));
            const V bv = _mm256_loadu_si256(reinterpret_cast<const V*>(b[j].c.data() + 16 * grp));
            const V b_gamma = _mm256_blend_epi16(bv, mont_mul_const(bv, g, gq), 0xAA);  // (b0, b1 gamma)
            c0 = _mm256_add_epi32(c0, _mm256_madd_epi16(av, b_gamma));
            c1 = _mm256_add_epi32(c1, _mm256_madd_epi16(av, _mm256_shuffle_epi8(bv, swap)));
        }
        // Montgomery reduction of (c0, c1) into the 16-bit lanes (c0, c1) of each pair.
        const V lo = _mm256_blend_epi16(c0, _mm256_slli_epi32(c1, 16), 0xAA);
        const V hi = _mm256_blend_epi16(_mm256_srli_epi32(c0, 16), c1, 0xAA);
        const V t = _mm256_mullo_epi16(lo, splat(q_inv));
        const V r = _mm256_sub_epi16(hi, _mm256_mulhi_epi16(t, splat(q)));
        store(out.c, grp, add_q_if_negative(mont_mul_const(r, r2v, r2q)));
    }
    return out;
}

}  // namespace quenzel_core::internal::mlkem::avx2

#endif
