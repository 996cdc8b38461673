#include "internal/hmac.hpp"

#include "quenzel_core/fault.hpp"

namespace quenzel_core::internal {

HmacSha256Key::HmacSha256Key(ByteView key) {
    if (crypto_auth_hmacsha256_init(&keyed_, key.data(), key.size()) != 0) {
        sodium_memzero(&keyed_, sizeof keyed_);
        throw Fault(fault_text::hmac_key);
    }
}

HmacSha256Key::~HmacSha256Key() { sodium_memzero(&keyed_, sizeof keyed_); }

SecretArray<32> HmacSha256Key::mac(std::initializer_list<ByteView> parts) const {
    crypto_auth_hmacsha256_state st = keyed_;
    for (ByteView p : parts) crypto_auth_hmacsha256_update(&st, p.data(), p.size());
    SecretArray<32> out;
    crypto_auth_hmacsha256_final(&st, out.mutable_bytes().data());
    sodium_memzero(&st, sizeof st);
    return out;
}

}  // namespace quenzel_core::internal
