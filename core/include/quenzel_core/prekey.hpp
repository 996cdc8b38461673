// One-time prekeys, their signed public bundles, mix headers, and the
// hybrid mix (X25519 and ML-KEM-768 side by side) that turns a bundle into a
// 64-byte secret shared with the prekey's owner.
//
// Bundle wire form, 1304 bytes (integers big-endian):
//   0     16    id
//   16    32    x_pk        X25519 public key
//   48    8     expiry      first instant at which the bundle is invalid
//   56    64    sig         Ed25519 signature over the signed bytes
//   120   1184  kem_ek      ML-KEM-768 encapsulation key
//
// Signed bytes, 80 + |kem_ek| bytes (1264 for a well-formed key):
//   0     24    "quenzel/v1/prekey-bundle"
//   24    16    id
//   40    32    x_pk
//   72    |ek|  kem_ek
//   72+|ek| 8   expiry
//
// Private prekey form, 2456 bytes (secret; returned in a wiped holder):
//   0     16    id
//   16    8     expiry
//   24    32    x_sk        the X25519 secret bytes as drawn (unclamped)
//   56    2400  kem_dk      ML-KEM-768 decapsulation key
//
// Mix header wire form, 1136 bytes:
//   0     16    bundle_id
//   16    32    eph_pk      the sender's ephemeral X25519 public key
//   48    1088  kem_ct      ML-KEM-768 ciphertext
//
// Every parser accepts exactly its length and nothing else, and examines no
// content. Times are opaque u64 values that are only compared; a time equal
// to an expiry counts as expired.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "quenzel_core/bytes.hpp"
#include "quenzel_core/crypto.hpp"
#include "quenzel_core/identity.hpp"
#include "quenzel_core/secret.hpp"

namespace quenzel_core::prekey {

inline constexpr std::size_t id_len = 16;
inline constexpr std::size_t kem_ek_len = 1184;
inline constexpr std::size_t kem_dk_len = 2400;
inline constexpr std::size_t kem_ct_len = 1088;
inline constexpr std::size_t bundle_len = id_len + 32 + 8 + 64 + kem_ek_len;
inline constexpr std::size_t private_len = id_len + 8 + 32 + kem_dk_len;
inline constexpr std::size_t mix_header_len = id_len + 32 + kem_ct_len;
static_assert(bundle_len == 1304 && private_len == 2456 && mix_header_len == 1136);

using PrekeyId = ByteArray<id_len>;
/// The 64-byte mixed secret: X25519 shared value || ML-KEM shared secret.
using MixedSecret = SecretArray<64>;

/// The public, signed half of a one-time prekey.
struct PrekeyBundle {
    PrekeyId id{};
    ByteArray<32> x_pk{};
    Bytes kem_ek;  ///< 1184 bytes when well formed; any length in memory
    std::uint64_t expiry = 0;
    identity::Signature sig{};

    /// True only if kem_ek is 1184 bytes, `now` < expiry, and `sig` is a
    /// strictly valid signature of the signed bytes under `publisher_id`.
    [[nodiscard]] bool verify(std::span<const std::uint8_t, 32> publisher_id, std::uint64_t now) const;

    /// The wire form: 1304 bytes for a well-formed bundle (kem_ek written
    /// whatever its length).
    [[nodiscard]] Bytes to_bytes() const;
    /// Exactly 1304 bytes, any content; neither signature nor expiry checked.
    [[nodiscard]] static std::optional<PrekeyBundle> from_bytes(ByteView b);
};

/// The private half, kept by the recipient under its `id`.
struct OneTimePrekey {
    PrekeyId id{};
    crypto::X25519Secret x_sk;
    SecretArray<kem_dk_len> kem_dk;
    std::uint64_t expiry = 0;

    OneTimePrekey() = default;
    OneTimePrekey(OneTimePrekey&&) noexcept = default;
    OneTimePrekey& operator=(OneTimePrekey&&) noexcept = default;
    [[nodiscard]] OneTimePrekey clone() const;

    /// A fresh prekey and its bundle signed by `identity`. Random draws in
    /// this order: identifier (16), X25519 secret (32), ML-KEM seed (64).
    /// Throws Fault ("OS CSPRNG: ...") only if the random source fails.
    [[nodiscard]] static std::pair<OneTimePrekey, PrekeyBundle> generate(const identity::Identity& identity,
                                                                        std::uint64_t expiry);

    /// The 2456-byte private form, in a holder wiped on release.
    [[nodiscard]] SecretBytes to_bytes() const;
    /// Exactly 2456 bytes, any content.
    [[nodiscard]] static std::optional<OneTimePrekey> from_bytes(ByteView b);
};

/// Sent by a sender that used a bundle.
struct MixHeader {
    PrekeyId bundle_id{};
    ByteArray<32> eph_pk{};
    Bytes kem_ct;  ///< 1088 bytes when well formed

    /// `bundle_id` || `eph_pk` || `kem_ct` (1136 bytes when well formed).
    [[nodiscard]] Bytes to_bytes() const;
    /// Exactly 1136 bytes, any content.
    [[nodiscard]] static std::optional<MixHeader> from_bytes(ByteView b);
};

/// Random identifier or key bytes from the kernel's random source.
template <std::size_t N>
[[nodiscard]] ByteArray<N> random_bytes() {
    return crypto::random_array<N>();
}

/// What the sender's half of the mix gives: the header to send and the
/// secret to mix into the sending chain.
struct SenderMix {
    MixHeader header;
    MixedSecret ss;
};

/// The sender's half of the hybrid mix. Nothing, before any random draw,
/// only when the bundle's kem_ek is not exactly 1184 bytes. Neither the
/// signature, the expiry nor the key contents are examined. Throws Fault
/// ("OS CSPRNG: ...") only if the random source fails.
[[nodiscard]] std::optional<SenderMix> sender_mix(const PrekeyBundle& bundle);

/// The recipient's half. Nothing only when the header's bundle_id differs
/// from the prekey's id or its kem_ct is not exactly 1088 bytes. A header
/// altered at the right length gives a different secret, not an error.
[[nodiscard]] std::optional<MixedSecret> receiver_mix(const OneTimePrekey& prekey, const MixHeader& hdr);

}  // namespace quenzel_core::prekey
