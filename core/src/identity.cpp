#include "quenzel_core/identity.hpp"

#include <sodium.h>

#include "quenzel_core/crypto.hpp"

namespace quenzel_core::identity {

Identity Identity::from_seed(std::span<const std::uint8_t, 32> seed) {
    Identity id;
    (void)crypto_sign_seed_keypair(id.public_key_.data(), id.secret_.mutable_bytes().data(), seed.data());
    return id;
}

Identity Identity::generate() {
    SecretArray<32> seed;
    crypto::fill_random(seed.mutable_bytes());
    return from_seed(seed.bytes());
}

Signature Identity::sign(ByteView msg) const {
    Signature sig{};
    (void)crypto_sign_detached(sig.data(), nullptr, msg.data(), msg.size(), secret_.bytes().data());
    return sig;
}

bool verify(std::span<const std::uint8_t, 32> public_key, ByteView msg, std::span<const std::uint8_t, 64> sig) noexcept {
    // libsodium's detached verification refuses non-canonical S, small-order
    // A and R, non-canonical encodings of A, and compares the recomputed R
    // encoding with the signature's bytes.
    return crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), public_key.data()) == 0;
}

}  // namespace quenzel_core::identity
