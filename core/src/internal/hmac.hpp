// HMAC-SHA-256 with the key schedule computed once.
//
// Keying HMAC hashes the padded key into the inner and outer states; a
// derivation that makes several MACs under one key (a chain step makes two)
// keys once and copies the keyed states for each MAC. The keyed states are
// as secret as the key and are wiped on release.
//
// SHA-256 runs on libcrypto's low-level interface, which uses the CPU's SHA
// extensions where present: a 32-byte MAC costs four compression calls, and
// each is several times faster there than in portable code.
#pragma once

#include <initializer_list>

#include "quenzel_core/bytes.hpp"
#include "quenzel_core/secret.hpp"

namespace quenzel_core::internal {

class HmacSha256Key {
public:
    /// Any key length: keys over 64 bytes are hashed first, shorter ones
    /// zero-padded.
    explicit HmacSha256Key(ByteView key) noexcept;
    HmacSha256Key(const HmacSha256Key&) = delete;
    HmacSha256Key& operator=(const HmacSha256Key&) = delete;
    ~HmacSha256Key();

    /// HMAC over the concatenation of `parts`.
    [[nodiscard]] SecretArray<32> mac(std::initializer_list<ByteView> parts) const noexcept;
    [[nodiscard]] SecretArray<32> mac(std::span<const ByteView> parts) const noexcept;

private:
    // Two SHA256_CTX, kept opaque here so that no public or internal header
    // needs libcrypto's headers. 112 bytes each on every supported platform
    // (checked where the type is complete).
    alignas(8) unsigned char inner_[112];
    alignas(8) unsigned char outer_[112];
};

}  // namespace quenzel_core::internal
