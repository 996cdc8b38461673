// HMAC-SHA-256 with the key schedule computed once.
//
// Keying HMAC hashes the padded key into the inner and outer states; a
// derivation that makes several MACs under one key (a chain step makes two)
// keys once and clones the keyed state for each MAC. The keyed state is as
// secret as the key and is wiped on release.
#pragma once

#include <initializer_list>

#include <sodium.h>

#include "quenzel_core/bytes.hpp"
#include "quenzel_core/secret.hpp"

namespace quenzel_core::internal {

class HmacSha256Key {
public:
    explicit HmacSha256Key(ByteView key);
    HmacSha256Key(const HmacSha256Key&) = delete;
    HmacSha256Key& operator=(const HmacSha256Key&) = delete;
    ~HmacSha256Key();

    /// HMAC over the concatenation of `parts`.
    [[nodiscard]] SecretArray<32> mac(std::initializer_list<ByteView> parts) const;

private:
    crypto_auth_hmacsha256_state keyed_;
};

}  // namespace quenzel_core::internal
