#include "internal/mlkem/kem.hpp"

#include <array>

#include "internal/ct.hpp"
#include "internal/keccak.hpp"
#include "internal/mlkem/kpke.hpp"
#include "internal/mlkem/sampling.hpp"

namespace quenzel_core::internal::mlkem {
namespace {
constexpr std::size_t dk_ek_offset = dk_pke_bytes;
constexpr std::size_t dk_h_offset = dk_ek_offset + ek_bytes;
constexpr std::size_t dk_z_offset = dk_h_offset + 32;
static_assert(dk_z_offset + 32 == dk_bytes);
}  // namespace

void keygen_internal(std::span<const std::uint8_t, 32> d, std::span<const std::uint8_t, 32> z,
                     std::span<std::uint8_t, ek_bytes> ek, std::span<std::uint8_t, dk_bytes> dk) noexcept {
    // ek = ek_PKE; H(ek) = SHA3-256(ek) goes straight into dk.
    kpke_keygen_and_hash(d, ek, dk.first<dk_pke_bytes>(), dk.subspan<dk_h_offset, 32>());
    for (std::size_t i = 0; i < ek_bytes; ++i) dk[dk_ek_offset + i] = ek[i];
    for (std::size_t i = 0; i < 32; ++i) dk[dk_z_offset + i] = z[i];
}

void encaps_internal(std::span<const std::uint8_t, ek_bytes> ek, std::span<const std::uint8_t, 32> m,
                     std::span<std::uint8_t, shared_secret_bytes> shared_key, std::span<std::uint8_t, ct_bytes> c) noexcept {
    std::array<std::uint8_t, 32> h;
    std::array<std::uint8_t, 64> k_r;  // (K, r) = G(m || H(ek))
    NttMatrix a_hat_t;
    const ct::WipeOnExit wipe(k_r);
    // H(ek) = SHA3-256(ek), computed beside the expansion of A-hat^T for
    // K-PKE.Encrypt: both need nothing but ek.
    sample_matrix_and_digest(ek.last<32>(), true, a_hat_t, {keccak::sha3_domain, ek, {}, h});
    keccak::sha3_512({m, h}, k_r);
    kpke_encrypt(ek, a_hat_t, m, std::span<const std::uint8_t, 64>(k_r).last<32>(), c);
    for (std::size_t i = 0; i < 32; ++i) shared_key[i] = k_r[i];
}

void decaps_internal(std::span<const std::uint8_t, dk_bytes> dk, std::span<const std::uint8_t, ct_bytes> c,
                     std::span<std::uint8_t, shared_secret_bytes> shared_key) noexcept {
    const auto dk_pke = dk.first<dk_pke_bytes>();
    const auto ek_pke = dk.subspan<dk_ek_offset, ek_bytes>();
    const auto h = dk.subspan<dk_h_offset, 32>();
    const auto z = dk.subspan<dk_z_offset, 32>();

    std::array<std::uint8_t, 32> m_prime;
    std::array<std::uint8_t, 64> k_r_prime;  // (K', r') = G(m' || h)
    std::array<std::uint8_t, 32> k_bar;      // J(z || c)
    std::array<std::uint8_t, ct_bytes> c_prime;
    NttMatrix a_hat_t;
    const ct::WipeOnExit wipe(m_prime, k_r_prime, k_bar, c_prime);

    kpke_decrypt(dk_pke, c, m_prime);
    keccak::sha3_512({m_prime, h}, k_r_prime);
    // K-bar = J(z || c) = SHAKE-256(z || c, 32), computed beside the
    // expansion of A-hat^T for the re-encryption.
    sample_matrix_and_digest(ek_pke.last<32>(), true, a_hat_t, {keccak::shake_domain, z, c, k_bar});
    kpke_encrypt(ek_pke, a_hat_t, m_prime, std::span<const std::uint8_t, 64>(k_r_prime).last<32>(), c_prime);

    for (std::size_t i = 0; i < 32; ++i) shared_key[i] = k_r_prime[i];
    // if c != c' then K' <- K-bar
    ct::cmov<32>(shared_key, k_bar, ct::neq_mask(c, c_prime));
}

}  // namespace quenzel_core::internal::mlkem
