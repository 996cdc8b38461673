// Symmetric primitives, X25519, hashing and the random source.
//
// Thin, stateless bindings of published standards:
//   seal / open      ChaCha20-Poly1305 (RFC 8439, 96-bit nonce); the sealed
//                    form is ciphertext || 16-byte tag, nothing else.
//   x25519_shared    X25519 (RFC 7748); every peer key gets its RFC result,
//                    all-zero results included (nothing is refused).
//   hmac_sha256      HMAC-SHA-256 (RFC 2104, FIPS 180-4) over the plain
//                    concatenation of its parts.
//   sha256           SHA-256 (FIPS 180-4).
//   fill_random      the kernel's getrandom(2); failure is a Fault whose
//                    message begins "OS CSPRNG".
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>

#include "quenzel_core/bytes.hpp"
#include "quenzel_core/secret.hpp"

namespace quenzel_core::crypto {

inline constexpr std::size_t key_len = 32;
inline constexpr std::size_t nonce_len = 12;
inline constexpr std::size_t tag_len = 16;

using Key = std::span<const std::uint8_t, key_len>;
using Nonce = std::span<const std::uint8_t, nonce_len>;

/// ChaCha20-Poly1305 seal: returns ciphertext || tag (plaintext.size() + 16
/// bytes). Throws Fault only if the AEAD reports an impossible failure.
[[nodiscard]] Bytes seal(Key key, Nonce nonce, ByteView aad, ByteView plaintext);

/// Same as `seal`, appending ciphertext || tag to `out` (whose existing
/// bytes are kept) instead of allocating. Same Fault as `seal`.
void seal_append(Key key, Nonce nonce, ByteView aad, ByteView plaintext, Bytes& out);

/// Same as `seal`, writing ciphertext || tag into `out`, which must be
/// exactly plaintext.size() + 16 bytes long (Fault otherwise). Sealing in
/// place is allowed: `plaintext` may be exactly the first plaintext.size()
/// bytes of `out`; no other overlap is.
void seal_into(Key key, Nonce nonce, ByteView aad, ByteView plaintext, std::span<std::uint8_t> out);

/// ChaCha20-Poly1305 open of ciphertext || tag. Nothing when the input is
/// shorter than the tag or does not authenticate; the reason is not given.
[[nodiscard]] std::optional<Bytes> open(Key key, Nonce nonce, ByteView aad, ByteView ciphertext);

/// Opens into `out`, which must be exactly ciphertext.size() - 16 bytes
/// long. On failure (too short, wrong `out` size, or not authentic) returns
/// false and leaves no plaintext in `out`. Opening in place is allowed:
/// `out` may be exactly the first ciphertext.size() - 16 bytes of
/// `ciphertext` (which a failure then leaves wiped or unchanged); no other
/// overlap is.
[[nodiscard]] bool open_into(Key key, Nonce nonce, ByteView aad, ByteView ciphertext, std::span<std::uint8_t> out);

/// An X25519 private key: 32 secret bytes as drawn (clamping happens inside
/// each scalar multiplication, not in the stored bytes).
using X25519Secret = SecretArray<32>;

/// X25519(secret, peer). Small-order peers give the all-zero result.
[[nodiscard]] SecretArray<32> x25519_shared(const X25519Secret& secret, std::span<const std::uint8_t, 32> peer);

/// X25519(secret, 9): the public key of `secret`. Every 32-byte secret has
/// one; `Fault` is thrown only if the multiplication underneath fails in a
/// way its contract rules out for a clamped scalar.
[[nodiscard]] ByteArray<32> x25519_public(const X25519Secret& secret);

/// HMAC-SHA-256 keyed with `key` (any length) over the concatenation of
/// `parts`, in order, with nothing between them.
[[nodiscard]] SecretArray<32> hmac_sha256(ByteView key, std::initializer_list<ByteView> parts);
[[nodiscard]] SecretArray<32> hmac_sha256(ByteView key, std::span<const ByteView> parts);

/// SHA-256 digest of the concatenation of `parts`. Cannot fail.
[[nodiscard]] ByteArray<32> sha256(std::initializer_list<ByteView> parts);

/// Incremental SHA-256: `update` any number of times, then `finish` once;
/// the object is used up after `finish`. Not copyable (the state may hold
/// secret-derived data and is wiped on release).
class Sha256 {
public:
    Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    ~Sha256();
    void update(ByteView b);
    [[nodiscard]] ByteArray<32> finish();

private:
    struct State;
    std::unique_ptr<State> st_;
};

/// Fills `out` completely from getrandom(2); retries on EINTR. Any other
/// failure throws Fault("OS CSPRNG: <system error>").
void fill_random(std::span<std::uint8_t> out);

/// N bytes from `fill_random`; the same Fault on failure.
template <std::size_t N>
[[nodiscard]] ByteArray<N> random_array() {
    ByteArray<N> a{};
    fill_random(a);
    return a;
}

}  // namespace quenzel_core::crypto
