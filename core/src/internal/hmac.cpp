/*
 * Implements HMAC-SHA-256 by hashing the two key-padded blocks into inner and outer SHA-256 states
 * once, at construction. Each mac copies the inner state, absorbs the parts, finishes, then passes
 * that digest through a copy of the outer state; states and key temporaries are wiped.
 */
#include "internal/hmac.hpp"

// The low-level SHA-256 interface is deprecated in libcrypto 3.0 in favour of
// EVP; it needs no allocation, cannot fail, and runs the same SHA-extension
// code.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <cstring>

namespace quenzel_core::internal {

namespace {

// The opaque 112-byte buffers in the class depend on this size and alignment, so a libcrypto with
// another layout fails to compile here.
static_assert(sizeof(SHA256_CTX) == 112 && alignof(SHA256_CTX) <= 8);

SHA256_CTX* ctx(unsigned char* raw) noexcept { return reinterpret_cast<SHA256_CTX*>(raw); }
const SHA256_CTX* ctx(const unsigned char* raw) noexcept { return reinterpret_cast<const SHA256_CTX*>(raw); }

constexpr std::size_t block = 64;

}  // namespace

HmacSha256Key::HmacSha256Key(ByteView key) noexcept {
    unsigned char k[block] = {};
    // A key longer than the 64-byte block is replaced by its 32-byte digest and zero-padded; an
    // empty key leaves k all zeros.
    if (key.size() > block) {
        SHA256(key.data(), key.size(), k);
    } else if (!key.empty()) {
        std::memcpy(k, key.data(), key.size());
    }
    unsigned char pad[block];
    for (std::size_t i = 0; i < block; ++i) pad[i] = k[i] ^ 0x36;
    SHA256_Init(ctx(inner_));
    SHA256_Update(ctx(inner_), pad, block);
    for (std::size_t i = 0; i < block; ++i) pad[i] = k[i] ^ 0x5c;
    SHA256_Init(ctx(outer_));
    SHA256_Update(ctx(outer_), pad, block);
    wipe(k);
    wipe(pad);
}

HmacSha256Key::~HmacSha256Key() {
    wipe(inner_);
    wipe(outer_);
}

SecretArray<32> HmacSha256Key::mac(std::span<const ByteView> parts) const noexcept {
    SHA256_CTX st = *ctx(inner_);
    for (ByteView p : parts)
        if (!p.empty()) SHA256_Update(&st, p.data(), p.size());
    SecretArray<32> out;
    SHA256_Final(out.mutable_bytes().data(), &st);
    st = *ctx(outer_);
    SHA256_Update(&st, out.bytes().data(), 32);
    // The outer hash overwrites the inner digest in place, so out ends holding the final MAC.
    SHA256_Final(out.mutable_bytes().data(), &st);
    wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&st), sizeof st));
    return out;
}

SecretArray<32> HmacSha256Key::mac(std::initializer_list<ByteView> parts) const noexcept {
    return mac(std::span<const ByteView>(parts.begin(), parts.size()));
}

}  // namespace quenzel_core::internal
