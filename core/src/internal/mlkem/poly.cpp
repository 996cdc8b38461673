#include "internal/mlkem/poly.hpp"

#include "internal/mlkem/avx2.hpp"
#include "internal/mlkem/dispatch.hpp"
#include "internal/mlkem/field.hpp"
#include "internal/mlkem/zetas.hpp"

namespace quenzel_core::internal::mlkem {

namespace {

using Coeffs = std::array<std::int16_t, n>;

// One NTT layer of butterflies at distance Len (a template parameter, so
// that every layer's loops have fixed bounds and vectorise).
template <std::size_t Len>
inline void ntt_layer(Coeffs& a, std::size_t& i) noexcept {
    for (std::size_t start = 0; start < n; start += 2 * Len) {
        const std::int16_t zeta = zetas_mont[i++];
        for (std::size_t j = start; j < start + Len; ++j) {
            const std::int16_t t = mont_mul(zeta, a[j + Len]);
            a[j + Len] = static_cast<std::int16_t>(a[j] - t);
            a[j] = static_cast<std::int16_t>(a[j] + t);
        }
    }
}

template <std::size_t Len, bool ReduceSums>
inline void ntt_inverse_layer(Coeffs& a, std::size_t& i) noexcept {
    for (std::size_t start = 0; start < n; start += 2 * Len) {
        const std::int16_t zeta = zetas_mont[i--];
        for (std::size_t j = start; j < start + Len; ++j) {
            const std::int16_t t = a[j];
            const auto sum = static_cast<std::int16_t>(t + a[j + Len]);
            a[j] = ReduceSums ? reduce16(sum) : sum;
            a[j + Len] = mont_mul(zeta, static_cast<std::int16_t>(a[j + Len] - t));
        }
    }
}

// Cooley-Tukey butterflies, zeta = zetas[i] for i = 1 .. 127 in order.
// Bounds: inputs in [0, q); each layer adds less than q to the largest
// magnitude (mont_mul returns |t| < q), so after 7 layers |c| < 8q < 2^15.
NttElement portable_ntt(const RingElement& f) noexcept {
    NttElement out;
    out.c = f.c;
    std::size_t i = 1;
    ntt_layer<128>(out.c, i);
    ntt_layer<64>(out.c, i);
    ntt_layer<32>(out.c, i);
    ntt_layer<16>(out.c, i);
    ntt_layer<8>(out.c, i);
    ntt_layer<4>(out.c, i);
    ntt_layer<2>(out.c, i);
    for (auto& x : out.c) x = reduce16(x);
    return out;
}

// Gentleman-Sande butterflies, zeta = zetas[i] for i = 127 down to 1, then
// multiplication by 128^-1. Bounds: differences go through mont_mul and come
// out below q; sums double the bound per layer. Entering layers 1, 4 and 7
// (len = 2, 16, 128) every |c| < q; entering the others |c| < 2q or 4q, so
// sums and differences stay below 8q < 2^15, and the sums of layers 3 and 6
// (len = 8, 64) are reduced to [0, q). The final multiplication by
// ntt_scale_mont (Montgomery form of 128^-1) leaves |c| < q.
RingElement portable_ntt_inverse(const NttElement& f_hat) noexcept {
    RingElement out;
    out.c = f_hat.c;
    std::size_t i = 127;
    ntt_inverse_layer<2, false>(out.c, i);
    ntt_inverse_layer<4, false>(out.c, i);
    ntt_inverse_layer<8, true>(out.c, i);
    ntt_inverse_layer<16, false>(out.c, i);
    ntt_inverse_layer<32, false>(out.c, i);
    ntt_inverse_layer<64, true>(out.c, i);
    ntt_inverse_layer<128, false>(out.c, i);
    for (auto& x : out.c) x = add_q_if_negative(mont_mul(ntt_scale_mont, x));
    return out;
}

// |a| < q * 2^15 to canonical a mod q: Montgomery reduction leaves a * R^-1
// (|.| < q); multiplying by R^2 mod q with a second reduction restores a.
inline std::int16_t reduce_sum(std::int32_t a) noexcept {
    constexpr std::int16_t r2 = to_mont_centred(to_mont_centred(1));  // R^2 mod q
    return add_q_if_negative(mont_mul(montgomery_reduce(a), r2));
}

// BaseCaseMultiply for each pair, summed over the k products in 32 bits:
//   c0 = sum a0*b0 + (a1*b1) * gamma,   c1 = sum a0*b1 + a1*b0.
// a1*b1 is first reduced by Montgomery (giving a1*b1*R^-1, |.| < q) and then
// multiplied by gamma*R, which restores the scale. With canonical inputs
// each term is below 2q^2, so the k = 3 sums stay below 6q^2 < q * 2^15,
// the input range of reduce_sum.
NttElement portable_multiply_ntts_sum(std::span<const NttElement, k> a, std::span<const NttElement, k> b) noexcept {
    NttElement out;
    for (std::size_t i = 0; i < n / 2; ++i) {
        const std::int16_t gamma = gammas_mont[i];
        std::int32_t c0 = 0, c1 = 0;
        for (std::size_t j = 0; j < k; ++j) {
            const std::int32_t a0 = a[j].c[2 * i], a1 = a[j].c[2 * i + 1];
            const std::int32_t b0 = b[j].c[2 * i], b1 = b[j].c[2 * i + 1];
            const std::int16_t a1b1 = montgomery_reduce(a1 * b1);
            c0 += a0 * b0 + static_cast<std::int32_t>(a1b1) * gamma;
            c1 += a0 * b1 + a1 * b0;
        }
        out.c[2 * i] = reduce_sum(c0);
        out.c[2 * i + 1] = reduce_sum(c1);
    }
    return out;
}

}  // namespace

// Each narrow routine runs its AVX2 twin when the vector path is chosen
// (dispatch.hpp); both give the same canonical coefficients.
NttElement ntt(const RingElement& f) noexcept {
    assert_canonical(f.c);
#if defined(QUENZEL_MLKEM_HAVE_AVX2)
    if (vector_path()) return avx2::ntt(f);
#endif
    return portable_ntt(f);
}

RingElement ntt_inverse(const NttElement& f_hat) noexcept {
    assert_canonical(f_hat.c);
#if defined(QUENZEL_MLKEM_HAVE_AVX2)
    if (vector_path()) return avx2::ntt_inverse(f_hat);
#endif
    return portable_ntt_inverse(f_hat);
}

NttElement multiply_ntts_sum(std::span<const NttElement, k> a, std::span<const NttElement, k> b) noexcept {
#if defined(QUENZEL_MLKEM_HAVE_AVX2)
    if (vector_path()) return avx2::multiply_ntts_sum(a, b);
#endif
    return portable_multiply_ntts_sum(a, b);
}

RingElement add(const RingElement& a, const RingElement& b) noexcept {
    RingElement r;
    for (std::size_t i = 0; i < n; ++i) r.c[i] = sub_q_if_at_least_q(static_cast<std::int16_t>(a.c[i] + b.c[i]));
    return r;
}

RingElement sub(const RingElement& a, const RingElement& b) noexcept {
    RingElement r;
    for (std::size_t i = 0; i < n; ++i) r.c[i] = add_q_if_negative(static_cast<std::int16_t>(a.c[i] - b.c[i]));
    return r;
}

NttElement add(const NttElement& a, const NttElement& b) noexcept {
    NttElement r;
    for (std::size_t i = 0; i < n; ++i) r.c[i] = sub_q_if_at_least_q(static_cast<std::int16_t>(a.c[i] + b.c[i]));
    return r;
}

}  // namespace quenzel_core::internal::mlkem
