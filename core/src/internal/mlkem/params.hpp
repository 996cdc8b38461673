// ML-KEM-768 parameters (FIPS 203, section 8) and the sizes derived from them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quenzel_core::internal::mlkem {

inline constexpr std::size_t n = 256;
inline constexpr std::int16_t q = 3329;
inline constexpr std::size_t k = 3;
inline constexpr std::size_t eta1 = 2;
inline constexpr std::size_t eta2 = 2;
inline constexpr unsigned du = 10;
inline constexpr unsigned dv = 4;

/// ByteEncode_12 of one polynomial.
inline constexpr std::size_t poly_bytes = 32 * 12;  // 384
inline constexpr std::size_t seed_bytes = 32;

inline constexpr std::size_t ek_pke_bytes = poly_bytes * k + seed_bytes;         // t-hat || rho
inline constexpr std::size_t dk_pke_bytes = poly_bytes * k;                      // s-hat
inline constexpr std::size_t c1_bytes = 32 * du * k;                             // u, compressed
inline constexpr std::size_t c2_bytes = 32 * dv;                                 // v, compressed
inline constexpr std::size_t ek_bytes = ek_pke_bytes;                            // 1184
inline constexpr std::size_t dk_bytes = dk_pke_bytes + ek_bytes + 32 + 32;       // 2400
inline constexpr std::size_t ct_bytes = c1_bytes + c2_bytes;                     // 1088
inline constexpr std::size_t shared_secret_bytes = 32;

static_assert(ek_bytes == 1184 && dk_bytes == 2400 && ct_bytes == 1088);

/// PRF_eta output length: 64 * eta bytes.
inline constexpr std::size_t prf_bytes(std::size_t eta) { return 64 * eta; }

}  // namespace quenzel_core::internal::mlkem
