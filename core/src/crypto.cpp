#include "quenzel_core/crypto.hpp"

#include <sodium.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "quenzel_core/fault.hpp"

namespace quenzel_core::crypto {

namespace {

// libsodium's own initialisation only selects CPU-specific code paths; it
// cannot fail in a way that affects correctness of the functions used here.
struct SodiumInit {
    SodiumInit() {
        if (sodium_init() < 0) {
            // Only reachable if libsodium cannot run at all; every later call
            // would then fail and be reported as a Fault at its own site.
        }
    }
};
const SodiumInit sodium_ready;

}  // namespace

void seal_append(Key key, Nonce nonce, ByteView aad, ByteView plaintext, Bytes& out) {
    const std::size_t at = out.size();
    out.resize(at + plaintext.size() + tag_len);
    unsigned long long written = 0;
    if (crypto_aead_chacha20poly1305_ietf_encrypt(out.data() + at, &written, plaintext.data(), plaintext.size(),
                                                  aad.data(), aad.size(), nullptr, nonce.data(), key.data()) != 0 ||
        written != plaintext.size() + tag_len) {
        out.resize(at);
        throw Fault(fault_text::aead_seal);
    }
}

Bytes seal(Key key, Nonce nonce, ByteView aad, ByteView plaintext) {
    Bytes out;
    out.reserve(plaintext.size() + tag_len);
    seal_append(key, nonce, aad, plaintext, out);
    return out;
}

bool open_into(Key key, Nonce nonce, ByteView aad, ByteView ciphertext, std::span<std::uint8_t> out) {
    if (ciphertext.size() < tag_len || out.size() != ciphertext.size() - tag_len) return false;
    const std::size_t n = ciphertext.size() - tag_len;
    // Verify-then-decrypt; libsodium leaves the output untouched on failure.
    return crypto_aead_chacha20poly1305_ietf_decrypt_detached(out.data(), nullptr, ciphertext.data(), n,
                                                             ciphertext.data() + n, aad.data(), aad.size(),
                                                             nonce.data(), key.data()) == 0;
}

std::optional<Bytes> open(Key key, Nonce nonce, ByteView aad, ByteView ciphertext) {
    if (ciphertext.size() < tag_len) return std::nullopt;
    Bytes out(ciphertext.size() - tag_len);
    if (!open_into(key, nonce, aad, ciphertext, out)) return std::nullopt;
    return out;
}

SecretArray<32> x25519_shared(const X25519Secret& secret, std::span<const std::uint8_t, 32> peer) {
    SecretArray<32> out;
    // libsodium returns -1 when the result is all zero (small-order peer); the
    // result is still the RFC 7748 value, which is returned as it is.
    if (crypto_scalarmult_curve25519(out.mutable_bytes().data(), secret.bytes().data(), peer.data()) != 0) {
        wipe(out.mutable_bytes());
    }
    return out;
}

ByteArray<32> x25519_public(const X25519Secret& secret) {
    ByteArray<32> pk{};
    (void)crypto_scalarmult_curve25519_base(pk.data(), secret.bytes().data());
    return pk;
}

SecretArray<32> hmac_sha256(ByteView key, std::span<const ByteView> parts) {
    crypto_auth_hmacsha256_state st;
    // The key pointer is declared non-null even for an empty key; an empty
    // span may hold a null pointer.
    static constexpr unsigned char no_key = 0;
    if (crypto_auth_hmacsha256_init(&st, key.empty() ? &no_key : key.data(), key.size()) != 0) {
        sodium_memzero(&st, sizeof st);
        throw Fault(fault_text::hmac_key);
    }
    for (ByteView p : parts) crypto_auth_hmacsha256_update(&st, p.data(), p.size());
    SecretArray<32> out;
    crypto_auth_hmacsha256_final(&st, out.mutable_bytes().data());
    sodium_memzero(&st, sizeof st);
    return out;
}

SecretArray<32> hmac_sha256(ByteView key, std::initializer_list<ByteView> parts) {
    return hmac_sha256(key, std::span<const ByteView>(parts.begin(), parts.size()));
}

struct Sha256::State {
    crypto_hash_sha256_state s;
};

Sha256::Sha256() : st_(std::make_unique<State>()) { crypto_hash_sha256_init(&st_->s); }
Sha256::~Sha256() { sodium_memzero(&st_->s, sizeof st_->s); }
void Sha256::update(ByteView b) { crypto_hash_sha256_update(&st_->s, b.data(), b.size()); }
ByteArray<32> Sha256::finish() {
    ByteArray<32> d{};
    crypto_hash_sha256_final(&st_->s, d.data());
    return d;
}

ByteArray<32> sha256(std::initializer_list<ByteView> parts) {
    Sha256 h;
    for (ByteView p : parts) h.update(p);
    return h.finish();
}

void fill_random(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t r = ::getrandom(out.data() + done, out.size() - done, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            wipe(out);
            throw Fault(std::string(fault_text::csprng) + ": " + std::strerror(e));
        }
        done += static_cast<std::size_t>(r);
    }
}

}  // namespace quenzel_core::crypto
