// ML-KEM-768 key encapsulation (FIPS 203, final, parameter set ML-KEM-768).
//
// Object            bytes  content
// EncapsulationKey  1184   ek = ByteEncode_12(t-hat) || rho
// DecapsulationKey  2400   dk = dk_PKE (1152) || ek (1184) || H(ek) (32) || z (32)
// Ciphertext        1088   c  = c1 (960) || c2 (128)
// shared secret       32   K
//
// The objects hold exactly these encodings, nothing around them. The
// `*_from_bytes` conversions accept any content of exactly the right length
// and nothing else: no modulus check is run on encapsulation keys and no
// hash check on decapsulation keys. Encapsulation works for every 1184-byte
// key (12-bit values >= q are taken mod q, as the standard's ByteDecode_12
// defines). Decapsulation never fails: a ciphertext that does not re-encrypt
// to itself yields the implicit-rejection secret J(z || c).
//
// Secrets: the decapsulation key and the shared secret are held in wiped
// storage (copies only through `clone()`); keygen, encapsulation and
// decapsulation run in constant time with respect to secret data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "quenzel_core/bytes.hpp"
#include "quenzel_core/secret.hpp"

namespace quenzel_core::pqkem {

inline constexpr std::size_t encapsulation_key_len = 1184;
inline constexpr std::size_t decapsulation_key_len = 2400;
inline constexpr std::size_t ciphertext_len = 1088;
inline constexpr std::size_t shared_secret_len = 32;

/// A public encapsulation key, as its 1184-byte encoding.
struct EncapsulationKey {
    ByteArray<encapsulation_key_len> bytes{};
    friend bool operator==(const EncapsulationKey&, const EncapsulationKey&) = default;
};

/// A ciphertext, as its 1088-byte encoding.
struct Ciphertext {
    ByteArray<ciphertext_len> bytes{};
    friend bool operator==(const Ciphertext&, const Ciphertext&) = default;
};

/// A decapsulation key: a move-only secret, wiped on release.
class DecapsulationKey {
public:
    explicit DecapsulationKey(std::span<const std::uint8_t, decapsulation_key_len> b) noexcept : b_(b) {}
    DecapsulationKey(DecapsulationKey&&) noexcept = default;
    DecapsulationKey& operator=(DecapsulationKey&&) noexcept = default;

    [[nodiscard]] DecapsulationKey clone() const noexcept { return DecapsulationKey(b_.bytes()); }
    [[nodiscard]] std::span<const std::uint8_t, decapsulation_key_len> bytes() const noexcept { return b_.bytes(); }
    /// Constant-time equality.
    friend bool operator==(const DecapsulationKey& a, const DecapsulationKey& b) noexcept { return a.b_ == b.b_; }

private:
    SecretArray<decapsulation_key_len> b_;
};

/// The 32-byte shared secret K, in wiped storage.
using SharedSecret = SecretArray<shared_secret_len>;

/// A new key pair from 64 bytes (d || z) of the kernel's random source.
/// Throws Fault ("OS CSPRNG: ...") only if the random source fails.
[[nodiscard]] std::pair<DecapsulationKey, EncapsulationKey> generate();

/// Encapsulation to `ek` with 32 bytes (m) of the kernel's random source.
/// Throws Fault ("OS CSPRNG: ...") only if the random source fails.
[[nodiscard]] std::pair<Ciphertext, SharedSecret> encapsulate(const EncapsulationKey& ek);

/// Decapsulation; never fails (implicit rejection, see above).
[[nodiscard]] SharedSecret decapsulate(const DecapsulationKey& dk, const Ciphertext& ct) noexcept;

[[nodiscard]] Bytes encapsulation_key_to_bytes(const EncapsulationKey& ek);
/// The decapsulation key's 2400 bytes, in wiped storage.
[[nodiscard]] SecretBytes decapsulation_key_to_bytes(const DecapsulationKey& dk);
[[nodiscard]] Bytes ciphertext_to_bytes(const Ciphertext& ct);

/// Present exactly when `bytes` has 1184 (2400, 1088) bytes; the bytes are
/// taken unchanged, whatever they hold.
[[nodiscard]] std::optional<EncapsulationKey> encapsulation_key_from_bytes(ByteView bytes) noexcept;
[[nodiscard]] std::optional<DecapsulationKey> decapsulation_key_from_bytes(ByteView bytes) noexcept;
[[nodiscard]] std::optional<Ciphertext> ciphertext_from_bytes(ByteView bytes) noexcept;

}  // namespace quenzel_core::pqkem
