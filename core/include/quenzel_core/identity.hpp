// Long-term Ed25519 signing identity (pure Ed25519: no context, no
// pre-hashing) with strict verification.
//
// `verify` accepts a signature only if the public key decodes to a point of
// large order, S is canonical (S < L), R decodes to a point of large order,
// and the encoding of [S]B - [k]A equals R exactly, where
// k = SHA-512(R || A || msg) mod L. Anything else is false, never an error.
#pragma once

#include <cstdint>
#include <span>

#include "quenzel_core/bytes.hpp"
#include "quenzel_core/secret.hpp"

namespace quenzel_core::identity {

using PublicKey = ByteArray<32>;
using Signature = ByteArray<64>;

/// A signing key pair. Move-only; the private key is wiped on release and
/// never leaves the object.
class Identity {
public:
    /// A new identity from 32 bytes of the kernel's random source. Throws
    /// Fault ("OS CSPRNG: ...") only if the random source fails.
    [[nodiscard]] static Identity generate();

    Identity(Identity&&) noexcept = default;
    Identity& operator=(Identity&&) noexcept = default;

    /// The 32-byte public key that `verify` checks signatures against.
    [[nodiscard]] const PublicKey& public_key() const noexcept { return public_key_; }
    /// Deterministic 64-byte signature (R || S) of `msg`. Cannot fail.
    [[nodiscard]] Signature sign(ByteView msg) const;

    /// Deterministic twin of `generate` for tests: the identity of a seed.
    [[nodiscard]] static Identity from_seed(std::span<const std::uint8_t, 32> seed);

private:
    Identity() = default;
    SecretArray<64> secret_;  // seed || public key, as the signing routine takes it
    PublicKey public_key_{};
};

/// Strict Ed25519 verification of `sig` over `msg` under `public_key`.
[[nodiscard]] bool verify(std::span<const std::uint8_t, 32> public_key, ByteView msg,
                          std::span<const std::uint8_t, 64> sig) noexcept;

}  // namespace quenzel_core::identity
