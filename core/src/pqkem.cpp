/*
 * Wraps the internal ML-KEM routines behind fixed-size key, ciphertext and secret types. generate
 * and encapsulate draw their seeds from crypto::fill_random and pass them to generate_from and
 * encapsulate_with, which call the internal key generation and encapsulation directly. decapsulate
 * takes no randomness. The to_bytes and from_bytes pairs move the types to and from plain byte
 * strings, and each parser accepts only its exact length.
 */
#include "quenzel_core/pqkem.hpp"

#include <algorithm>

#include "internal/mlkem/kem.hpp"
#include "internal/pqkem_twins.hpp"
#include "quenzel_core/crypto.hpp"

namespace quenzel_core::pqkem {

namespace mlkem = quenzel_core::internal::mlkem;
// These assertions stop the build if the public lengths differ from the internal ML-KEM sizes that
// the fixed-size copies below depend on.
static_assert(encapsulation_key_len == mlkem::ek_bytes);
static_assert(decapsulation_key_len == mlkem::dk_bytes);
static_assert(ciphertext_len == mlkem::ct_bytes);
static_assert(shared_secret_len == mlkem::shared_secret_bytes);

namespace internal {

std::pair<DecapsulationKey, EncapsulationKey> generate_from(std::span<const std::uint8_t, 32> d,
                                                            std::span<const std::uint8_t, 32> z) noexcept {
    SecretArray<decapsulation_key_len> dk;
    EncapsulationKey ek;
    mlkem::keygen_internal(d, z, ek.bytes, dk.mutable_bytes());
    // The secret key is built in a SecretArray and then handed to DecapsulationKey as bytes.
    return {DecapsulationKey(dk.bytes()), ek};
}

std::pair<Ciphertext, SharedSecret> encapsulate_with(const EncapsulationKey& ek,
                                                     std::span<const std::uint8_t, 32> m) noexcept {
    std::pair<Ciphertext, SharedSecret> out;
    mlkem::encaps_internal(ek.bytes, m, out.second.mutable_bytes(), out.first.bytes);
    return out;
}

}  // namespace internal

std::pair<DecapsulationKey, EncapsulationKey> generate() {
    // The 64 random bytes are split: the first 32 become d and the last 32 become z.
    SecretArray<64> seed;  // d || z
    crypto::fill_random(seed.mutable_bytes());
    return internal::generate_from(seed.bytes().first<32>(), seed.bytes().last<32>());
}

std::pair<Ciphertext, SharedSecret> encapsulate(const EncapsulationKey& ek) {
    SecretArray<32> m;
    crypto::fill_random(m.mutable_bytes());
    return internal::encapsulate_with(ek, m.bytes());
}

SharedSecret decapsulate(const DecapsulationKey& dk, const Ciphertext& ct) noexcept {
    SharedSecret k;
    mlkem::decaps_internal(dk.bytes(), ct.bytes, k.mutable_bytes());
    return k;
}

Bytes encapsulation_key_to_bytes(const EncapsulationKey& ek) { return Bytes(ek.bytes.begin(), ek.bytes.end()); }

SecretBytes decapsulation_key_to_bytes(const DecapsulationKey& dk) { return SecretBytes(dk.bytes()); }

Bytes ciphertext_to_bytes(const Ciphertext& ct) { return Bytes(ct.bytes.begin(), ct.bytes.end()); }

std::optional<EncapsulationKey> encapsulation_key_from_bytes(ByteView bytes) noexcept {
    // Any other length, including empty, returns nullopt before copying, so std::copy fills the
    // whole array.
    if (bytes.size() != encapsulation_key_len) return std::nullopt;
    EncapsulationKey ek;
    std::copy(bytes.begin(), bytes.end(), ek.bytes.begin());
    return ek;
}

std::optional<DecapsulationKey> decapsulation_key_from_bytes(ByteView bytes) noexcept {
    if (bytes.size() != decapsulation_key_len) return std::nullopt;
    return DecapsulationKey(bytes.first<decapsulation_key_len>());
}

std::optional<Ciphertext> ciphertext_from_bytes(ByteView bytes) noexcept {
    if (bytes.size() != ciphertext_len) return std::nullopt;
    Ciphertext ct;
    std::copy(bytes.begin(), bytes.end(), ct.bytes.begin());
    return ct;
}

}  // namespace quenzel_core::pqkem
