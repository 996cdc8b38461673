/*
 * Runs the K-PKE key generation, encryption and decryption of ML-KEM. Key generation keeps its
 * seeds and noise in a KeyGenSecrets, whose destructor wipes them. The constructor hashes d,
 * sample_matrix_and_noise fills A-hat and the noise, and transform_noise must then run before
 * encode_t_hat_row reads s-hat and e-hat. Encryption decodes t-hat from ek_PKE, samples noise from
 * r and writes compressed u and v into c. Decryption inverts this to recover the 32-byte message.
 */
#include "internal/mlkem/kpke.hpp"

#include <array>

#include "internal/ct.hpp"
#include "internal/keccak.hpp"
#include "internal/mlkem/avx2.hpp"
#include "internal/mlkem/dispatch.hpp"
#include "internal/mlkem/encode.hpp"
#include "internal/mlkem/poly.hpp"
#include "internal/mlkem/sampling.hpp"

namespace quenzel_core::internal::mlkem {

// G(d || k) is SHA3-512 over d followed by one byte holding k; rho() and sigma() read back from
// this digest.
KeyGenSecrets::KeyGenSecrets(std::span<const std::uint8_t, 32> d) noexcept {
    const std::array<std::uint8_t, 1> k_byte = {static_cast<std::uint8_t>(k)};
    keccak::sha3_512({d, k_byte}, rho_sigma);
}

KeyGenSecrets::~KeyGenSecrets() {
    ct::wipe_object(rho_sigma);
    ct::wipe_object(s_e);
    ct::wipe_object(s_hat);
    ct::wipe_object(e_hat);
}

// s_e holds s in entries 0..k-1 and e in k..2k-1, so it must be filled before this runs.
void KeyGenSecrets::transform_noise() noexcept {
    for (std::size_t i = 0; i < k; ++i) s_hat[i] = ntt(s_e[i]);
    for (std::size_t i = 0; i < k; ++i) e_hat[i] = ntt(s_e[k + i]);
}

void kpke_keygen(std::span<const std::uint8_t, 32> d, std::span<std::uint8_t, ek_pke_bytes> ek_pke,
                 std::span<std::uint8_t, dk_pke_bytes> dk_pke) noexcept {
    KeyGenSecrets sec(d);
    const auto rho = sec.rho();
    const auto& s_hat = sec.s_hat;
    const auto& e_hat = sec.e_hat;

    // A-hat; s[i] from PRF(sigma, N = i), e[i] from N = k + i.
    NttMatrix a_hat;
    sample_matrix_and_noise(rho, a_hat, sec.sigma(), sec.s_e);
    sec.transform_noise();

    // t-hat = A-hat o s-hat + e-hat, encoded straight into ek_PKE.
    for (std::size_t i = 0; i < k; ++i) encode_t_hat_row(a_hat, s_hat, e_hat, i, ek_pke);
    // ek_PKE is the k encoded rows of t-hat followed by rho, the 32 bytes that kpke_encrypt reads
    // back with last<32>.
    for (std::size_t b = 0; b < 32; ++b) ek_pke[k * poly_bytes + b] = rho[b];
    // dk_PKE is only the k encodings of s-hat.
    for (std::size_t i = 0; i < k; ++i) byte_encode12(s_hat[i], dk_pke.subspan(i * poly_bytes).first<poly_bytes>());
}

void encode_t_hat_row(const NttMatrix& a_hat, const NttVector& s_hat, const NttVector& e_hat, std::size_t i,
                      std::span<std::uint8_t, ek_pke_bytes> ek_pke) noexcept {
    NttElement as_hat = multiply_ntts_sum(a_hat[i], s_hat);  // (A-hat o s-hat)[i]
    // as_hat depends on s-hat, so it is wiped once the row is encoded.
    const ct::WipeOnExit wipe(as_hat);
    byte_encode12(add(as_hat, e_hat[i]), ek_pke.subspan(i * poly_bytes).first<poly_bytes>());
}

void kpke_keygen_and_hash(std::span<const std::uint8_t, 32> d, std::span<std::uint8_t, ek_pke_bytes> ek_pke,
                          std::span<std::uint8_t, dk_pke_bytes> dk_pke, std::span<std::uint8_t, 32> h) noexcept {
#if defined(QUENZEL_MLKEM_HAVE_AVX2)
    if (vector_path()) return avx2::kpke_keygen_and_hash(d, ek_pke, dk_pke, h);
#endif
    kpke_keygen(d, ek_pke, dk_pke);
    // The hash covers exactly the ek_PKE bytes, which the KEM uses as H(ek).
    keccak::sha3_256({ek_pke}, h);
}

void kpke_encrypt(std::span<const std::uint8_t, ek_pke_bytes> ek_pke, std::span<const std::uint8_t, 32> m,
                  std::span<const std::uint8_t, 32> r, std::span<std::uint8_t, ct_bytes> c) noexcept {
    // A-hat^T: row i holds A-hat[0][i], A-hat[1][i], A-hat[2][i].
    NttMatrix a_hat_t;
    sample_matrix(ek_pke.last<32>(), true, a_hat_t);
    // The second overload takes a precomputed A-hat^T, so callers that sample it beside a hash do
    // not sample it twice.
    kpke_encrypt(ek_pke, a_hat_t, m, r, c);
}

void kpke_encrypt(std::span<const std::uint8_t, ek_pke_bytes> ek_pke, const NttMatrix& a_hat_t,
                  std::span<const std::uint8_t, 32> m, std::span<const std::uint8_t, 32> r,
                  std::span<std::uint8_t, ct_bytes> c) noexcept {
    std::array<RingElement, 2 * k + 1> noise;  // y[0..k-1] || e1[0..k-1] || e2
    RingVector u;
    NttVector y_hat;
    RingElement mu, v;
    NttElement prod_hat;
    RingElement prod;
    const ct::WipeOnExit wipe(noise, u, y_hat, mu, v, prod_hat, prod);
    const auto y = std::span(noise).first<k>();
    const auto e1 = std::span(noise).subspan<k, k>();
    const RingElement& e2 = noise[2 * k];

    NttVector t_hat;
    // t-hat is public and is not wiped. byte_decode12 reduces any out-of-range 12-bit value mod q.
    for (std::size_t i = 0; i < k; ++i) t_hat[i] = byte_decode12(ek_pke.subspan(i * poly_bytes).first<poly_bytes>());

    // y[i] from PRF(r, N = i), e1[i] from N = k + i, e2 from N = 2k.
    sample_noise(r, 0, noise);
    for (std::size_t i = 0; i < k; ++i) y_hat[i] = ntt(y[i]);

    // u = NTT^-1(A-hat^T o y-hat) + e1
    for (std::size_t i = 0; i < k; ++i) {
        prod_hat = multiply_ntts_sum(a_hat_t[i], y_hat);
        prod = ntt_inverse(prod_hat);
        u[i] = add(prod, e1[i]);
    }
    // mu = Decompress_1(ByteDecode_1(m)); v = NTT^-1(t-hat^T o y-hat) + e2 + mu
    mu = decode_decompress<1>(m);
    prod_hat = multiply_ntts_sum(t_hat, y_hat);
    prod = ntt_inverse(prod_hat);
    v = add(prod, e2);
    // Each message bit 1 becomes 1665 in mu, so it sits near q/2 in v, and decryption's Compress_1
    // reads it back as 1.
    v = add(v, mu);

    // c is c1, made of k blocks of 32*du bytes, followed by c2 in the last c2_bytes; kpke_decrypt
    // reads them back from the same places.
    for (std::size_t i = 0; i < k; ++i) compress_encode<du>(u[i], c.subspan(i * 32 * du).first<32 * du>());
    compress_encode<dv>(v, c.last<c2_bytes>());
}

void kpke_decrypt(std::span<const std::uint8_t, dk_pke_bytes> dk_pke, std::span<const std::uint8_t, ct_bytes> c,
                  std::span<std::uint8_t, 32> m) noexcept {
    NttVector s_hat, u_hat;
    NttElement prod_hat;
    RingElement prod, w;
    const ct::WipeOnExit wipe(s_hat, u_hat, prod_hat, prod, w);

    // u' = Decompress_du(ByteDecode_du(c1)); v' = Decompress_dv(ByteDecode_dv(c2))
    for (std::size_t i = 0; i < k; ++i) u_hat[i] = ntt(decode_decompress<du>(c.subspan(i * 32 * du).first<32 * du>()));
    const RingElement v_prime = decode_decompress<dv>(c.last<c2_bytes>());
    for (std::size_t i = 0; i < k; ++i) s_hat[i] = byte_decode12(dk_pke.subspan(i * poly_bytes).first<poly_bytes>());

    // w = v' - NTT^-1(s-hat^T o NTT(u')); m = ByteEncode_1(Compress_1(w))
    prod_hat = multiply_ntts_sum(s_hat, u_hat);
    prod = ntt_inverse(prod_hat);
    w = sub(v_prime, prod);
    // Compress_1 rounds 2w/q and keeps the low bit. For w = 1665 this gives round(1.0003) = 1. For
    // w = 3000 it gives round(1.80) = 2, so the bit is 0.
    compress_encode<1>(w, m);
}

}  // namespace quenzel_core::internal::mlkem
