// The AVX2 twin of K-PKE.KeyGen (Algorithm 13) with H(ek) = SHA3-256(ek),
// as kpke_keygen_and_hash. Same steps as the portable kpke_keygen, in an
// order that keeps the four Keccak lanes busy:
//
//   G(d || k)                                      one-way
//   rows 0, 1 of A-hat and the six noise values     6 steps of 4 lanes (24 blocks)
//   t-hat[0], t-hat[1] -> ek[0 .. 768)
//   row 2 of A-hat on lanes 1-3                     3 steps; meanwhile lane 0
//                                                   absorbs ek's first blocks
//   t-hat[2], rho -> ek[768 .. 1184)
//   the rest of H(ek)                              one-way, from lane 0's state
//
// Only public data (lengths, the acceptance of matrix candidates) steers it.
#include "internal/mlkem/dispatch.hpp"
#if defined(QUENZEL_MLKEM_HAVE_AVX2)

#include "internal/keccak.hpp"
#include "internal/keccak_x4.hpp"
#include "internal/mlkem/avx2.hpp"
#include "internal/mlkem/kpke.hpp"

namespace quenzel_core::internal::mlkem::avx2 {

void kpke_keygen_and_hash(std::span<const std::uint8_t, 32> d, std::span<std::uint8_t, ek_pke_bytes> ek_pke,
                          std::span<std::uint8_t, dk_pke_bytes> dk_pke, std::span<std::uint8_t, 32> h) noexcept {
    KeyGenSecrets sec(d);
    const auto rho = sec.rho();
    const auto& s_hat = sec.s_hat;
    const auto& e_hat = sec.e_hat;

    keccak::LanesX4 lanes;
    NttMatrix a_hat;
    sample_rows_and_noise(lanes, 0, rho, 0, k - 1, a_hat, sec.sigma(), sec.s_e);
    sec.transform_noise();
    for (std::size_t i = 0; i + 1 < k; ++i) encode_t_hat_row(a_hat, s_hat, e_hat, i, ek_pke);

    const std::size_t known = (k - 1) * poly_bytes;
    lanes.start_partial(0, keccak::sha3_256_rate, ek_pke.first(known));
    sample_rows_and_noise(lanes, 1, rho, k - 1, k, a_hat, {}, {});
    encode_t_hat_row(a_hat, s_hat, e_hat, k - 1, ek_pke);
    for (std::size_t b = 0; b < 32; ++b) ek_pke[k * poly_bytes + b] = rho[b];
    lanes.finish_one_way(0, keccak::sha3_domain, std::span<const std::uint8_t>(ek_pke).subspan(lanes.absorbed(0)), h);

    for (std::size_t i = 0; i < k; ++i) avx2::byte_encode12(s_hat[i], dk_pke.subspan(i * poly_bytes).first<poly_bytes>());
}

}  // namespace quenzel_core::internal::mlkem::avx2

#endif
