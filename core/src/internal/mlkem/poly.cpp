#include "internal/mlkem/poly.hpp"

#include "internal/mlkem/field.hpp"
#include "internal/mlkem/zetas.hpp"

namespace quenzel_core::internal::mlkem {

// Cooley-Tukey butterflies, zeta = zetas[i] for i = 1 .. 127 in order.
// Bounds: inputs in [0, q); each layer adds less than q to the largest
// magnitude (mont_mul returns |t| < q), so after 7 layers |c| < 8q < 2^15,
// and the zeta product stays below q * 2^15 (|zeta_mont| <= q/2).
NttElement ntt(const RingElement& f) noexcept {
    assert_canonical(f.c);
    NttElement out;
    auto& a = out.c;
    a = f.c;
    std::size_t i = 1;
    for (std::size_t len = 128; len >= 2; len /= 2) {
        for (std::size_t start = 0; start < n; start += 2 * len) {
            const std::int16_t zeta = zetas_mont[i++];
            for (std::size_t j = start; j < start + len; ++j) {
                const std::int16_t t = mont_mul(zeta, a[j + len]);
                a[j + len] = static_cast<std::int16_t>(a[j] - t);
                a[j] = static_cast<std::int16_t>(a[j] + t);
            }
        }
    }
    for (auto& x : a) x = reduce16(x);
    return out;
}

// Gentleman-Sande butterflies, zeta = zetas[i] for i = 127 down to 1, then
// multiplication by 128^-1. Bounds: entering each layer |c| < q; sums
// (|.| < 2q) are reduced at once, differences (|.| < 2q) are multiplied by
// zeta (|.| <= q/2), giving |.| < q.
RingElement ntt_inverse(const NttElement& f_hat) noexcept {
    assert_canonical(f_hat.c);
    RingElement out;
    auto& a = out.c;
    a = f_hat.c;
    std::size_t i = 127;
    for (std::size_t len = 2; len <= 128; len *= 2) {
        for (std::size_t start = 0; start < n; start += 2 * len) {
            const std::int16_t zeta = zetas_mont[i--];
            for (std::size_t j = start; j < start + len; ++j) {
                const std::int16_t t = a[j];
                a[j] = reduce16(static_cast<std::int16_t>(t + a[j + len]));
                a[j + len] = mont_mul(zeta, static_cast<std::int16_t>(a[j + len] - t));
            }
        }
    }
    for (auto& x : a) x = add_q_if_negative(mont_mul(ntt_scale_mont, x));
    return out;
}

// BaseCaseMultiply for each pair, summed over the k products in 32 bits:
//   c0 = sum a0*b0 + (a1*b1) * gamma,   c1 = sum a0*b1 + a1*b0.
// a1*b1 is first reduced by Montgomery (giving a1*b1*R^-1, |.| < q) and then
// multiplied by gamma*R, which restores the scale. With canonical inputs
// each term is below 2q^2, so the k = 3 sums stay below 6q^2 < 2^31.
NttElement multiply_ntts_sum(std::span<const NttElement, k> a, std::span<const NttElement, k> b) noexcept {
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
        out.c[2 * i] = reduce32(c0);
        out.c[2 * i + 1] = reduce32(c1);
    }
    return out;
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
