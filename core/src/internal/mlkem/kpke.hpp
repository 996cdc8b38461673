// K-PKE, the public-key encryption scheme under ML-KEM (FIPS 203, section 5).
//
// ek_PKE (1184 bytes) = ByteEncode_12(t-hat[0..2]) || rho
// dk_PKE (1152 bytes) = ByteEncode_12(s-hat[0..2])
// c      (1088 bytes) = c1 = ByteEncode_10(Compress_10(u[0..2])) (960 bytes)
//                       || c2 = ByteEncode_4(Compress_4(v)) (128 bytes)
//
// Constant time: no branch or index depends on d, s, e, m, r, dk_PKE or
// anything computed from them; only rho (public) drives SampleNTT's loop.
// Secret intermediates are wiped before return.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "internal/mlkem/params.hpp"
#include "internal/mlkem/poly.hpp"

namespace quenzel_core::internal::mlkem {

/// Algorithm 13, K-PKE.KeyGen(d), with (rho, sigma) = G(d || k) as in the
/// final standard.
void kpke_keygen(std::span<const std::uint8_t, 32> d, std::span<std::uint8_t, ek_pke_bytes> ek_pke,
                 std::span<std::uint8_t, dk_pke_bytes> dk_pke) noexcept;

/// K-PKE.KeyGen(d) and H(ek_PKE) = SHA3-256(ek_PKE) in one call (ML-KEM's
/// key generation needs both), so the vector path can hash the first rows
/// of t-hat while the last row of A-hat is still being sampled.
void kpke_keygen_and_hash(std::span<const std::uint8_t, 32> d, std::span<std::uint8_t, ek_pke_bytes> ek_pke,
                          std::span<std::uint8_t, dk_pke_bytes> dk_pke, std::span<std::uint8_t, 32> h) noexcept;

/// The secret intermediates of K-PKE.KeyGen, wiped on release: (rho,
/// sigma) = G(d || k) (Algorithm 13, line 1) on construction, then the
/// noise s, e (filled by the caller) and their NTTs.
struct KeyGenSecrets {
    std::array<std::uint8_t, 64> rho_sigma;
    std::array<RingElement, 2 * k> s_e;  // s[0..k-1] || e[0..k-1]
    NttVector s_hat, e_hat;

    explicit KeyGenSecrets(std::span<const std::uint8_t, 32> d) noexcept;
    KeyGenSecrets(const KeyGenSecrets&) = delete;
    KeyGenSecrets& operator=(const KeyGenSecrets&) = delete;
    ~KeyGenSecrets();

    [[nodiscard]] std::span<const std::uint8_t, 32> rho() const noexcept { return std::span(rho_sigma).first<32>(); }
    [[nodiscard]] std::span<const std::uint8_t, 32> sigma() const noexcept { return std::span(rho_sigma).last<32>(); }
    /// s-hat = NTT(s), e-hat = NTT(e) (lines 16 and 17).
    void transform_noise() noexcept;
};

/// Row i of Algorithm 13, line 18: t-hat[i] = (A-hat o s-hat)[i] + e-hat[i],
/// ByteEncode_12'd into its place in ek_PKE.
void encode_t_hat_row(const NttMatrix& a_hat, const NttVector& s_hat, const NttVector& e_hat, std::size_t i,
                      std::span<std::uint8_t, ek_pke_bytes> ek_pke) noexcept;

/// Algorithm 14, K-PKE.Encrypt(ek_PKE, m, r). Deviation: no input check;
/// 12-bit values >= q in ek_PKE are taken mod q by ByteDecode_12 (that is
/// its definition), so every 1184-byte input gives a ciphertext.
void kpke_encrypt(std::span<const std::uint8_t, ek_pke_bytes> ek_pke, std::span<const std::uint8_t, 32> m,
                  std::span<const std::uint8_t, 32> r, std::span<std::uint8_t, ct_bytes> c) noexcept;

/// The same with A-hat^T (entry [i][j] = A-hat[j][i]) already expanded from
/// the rho of ek_PKE, as sample_matrix(rho, true, .) gives it.
void kpke_encrypt(std::span<const std::uint8_t, ek_pke_bytes> ek_pke, const NttMatrix& a_hat_t,
                  std::span<const std::uint8_t, 32> m, std::span<const std::uint8_t, 32> r,
                  std::span<std::uint8_t, ct_bytes> c) noexcept;

/// Algorithm 15, K-PKE.Decrypt(dk_PKE, c). Any 1152 bytes are accepted as
/// dk_PKE (12-bit values taken mod q).
void kpke_decrypt(std::span<const std::uint8_t, dk_pke_bytes> dk_pke, std::span<const std::uint8_t, ct_bytes> c,
                  std::span<std::uint8_t, 32> m) noexcept;

}  // namespace quenzel_core::internal::mlkem
