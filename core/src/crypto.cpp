// The symmetric primitives and the random source: ChaCha20-Poly1305 (tag
// appended), X25519, HMAC-SHA-256 and SHA-256, each on the backend measured
// fastest for its sizes (libsodium for short AEAD messages and X25519, whose
// public keys go by its fixed-base Edwards multiplication; libcrypto for bulk
// AEAD and all SHA-256), and `getrandom` for randomness.
#include "quenzel_core/crypto.hpp"

// The low-level SHA-256 interface is marked deprecated in libcrypto 3.0 in
// favour of EVP; it is kept because it needs no allocation and cannot fail,
// and it runs the same SHA-extension code as EVP.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sodium.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "internal/hmac.hpp"
#include "internal/x25519_base.hpp"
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

// Two implementations of the same AEAD (RFC 8439), chosen by length alone:
// below `bulk_min` bytes libsodium's (no allocation, cheapest set-up), from
// `bulk_min` on libcrypto's, whose ChaCha20 and Poly1305 use the CPU's widest
// vector units. Both give identical output; libcrypto is used only when its
// cipher could be fetched, so `open` never depends on it being present.
constexpr std::size_t bulk_min = 2048;

// The fetched algorithm (no key material) is looked up once and kept for the
// life of the process; every call still builds and frees its own keyed state.
const EVP_CIPHER* bulk_aead() noexcept {
    static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    return cipher;
}

// Keyed cipher state; EVP_CIPHER_CTX_free cleanses it on every path.
class CipherCtx {
public:
    CipherCtx() : ctx_(EVP_CIPHER_CTX_new()) {}
    CipherCtx(const CipherCtx&) = delete;
    CipherCtx& operator=(const CipherCtx&) = delete;
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx_); }
    [[nodiscard]] EVP_CIPHER_CTX* get() const noexcept { return ctx_; }

private:
    EVP_CIPHER_CTX* ctx_;
};

// Feeds `in` through the cipher in pieces that fit its int lengths; with a
// null `out`, `in` is additional data.
[[nodiscard]] bool evp_update(EVP_CIPHER_CTX* ctx, bool encrypt, ByteView in, std::uint8_t* out) noexcept {
    constexpr std::size_t piece = std::size_t{1} << 30;
    for (std::size_t at = 0; at < in.size(); at += piece) {
        const int n = static_cast<int>(std::min(piece, in.size() - at));
        int written = 0;
        std::uint8_t* dst = out == nullptr ? nullptr : out + at;
        const int ok = encrypt ? EVP_EncryptUpdate(ctx, dst, &written, in.data() + at, n)
                               : EVP_DecryptUpdate(ctx, dst, &written, in.data() + at, n);
        if (ok != 1 || (out != nullptr && written != n)) return false;
    }
    return true;
}

// ciphertext || tag of `plaintext` into `out` (plaintext.size() + 16 bytes).
[[nodiscard]] bool evp_seal(const EVP_CIPHER* cipher, Key key, Nonce nonce, ByteView aad, ByteView plaintext,
                            std::span<std::uint8_t> out) noexcept {
    CipherCtx ctx;
    int fin = 0;
    return ctx.get() != nullptr &&
           EVP_EncryptInit_ex2(ctx.get(), cipher, key.data(), nonce.data(), nullptr) == 1 &&
           evp_update(ctx.get(), true, aad, nullptr) && evp_update(ctx.get(), true, plaintext, out.data()) &&
           EVP_EncryptFinal_ex(ctx.get(), out.data() + plaintext.size(), &fin) == 1 && fin == 0 &&
           EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tag_len),
                               out.data() + plaintext.size()) == 1;
}

// Opens ciphertext || tag into `out` (ciphertext.size() - 16 bytes). The
// plaintext is written before the tag is known to be good, so on failure
// `out` is wiped.
[[nodiscard]] bool evp_open(const EVP_CIPHER* cipher, Key key, Nonce nonce, ByteView aad, ByteView ciphertext,
                            std::span<std::uint8_t> out) noexcept {
    const std::size_t n = ciphertext.size() - tag_len;
    ByteArray<tag_len> tag{};
    std::copy_n(ciphertext.begin() + static_cast<std::ptrdiff_t>(n), tag_len, tag.begin());
    CipherCtx ctx;
    int fin = 0;
    const bool ok = ctx.get() != nullptr &&
                    EVP_DecryptInit_ex2(ctx.get(), cipher, key.data(), nonce.data(), nullptr) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag_len), tag.data()) ==
                        1 &&
                    evp_update(ctx.get(), false, aad, nullptr) &&
                    evp_update(ctx.get(), false, ciphertext.first(n), out.data()) &&
                    EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &fin) == 1 && fin == 0;
    if (!ok) wipe(out);
    return ok;
}

}  // namespace

void seal_into(Key key, Nonce nonce, ByteView aad, ByteView plaintext, std::span<std::uint8_t> out) {
    if (out.size() != plaintext.size() + tag_len) throw Fault(fault_text::aead_seal);
    bool ok = false;
    if (const EVP_CIPHER* cipher = bulk_aead(); cipher != nullptr && plaintext.size() >= bulk_min) {
        ok = evp_seal(cipher, key, nonce, aad, plaintext, out);
    } else {
        // libsodium encrypts before it authenticates, so in place is safe.
        unsigned long long written = 0;
        ok = crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &written, plaintext.data(), plaintext.size(),
                                                       aad.data(), aad.size(), nullptr, nonce.data(),
                                                       key.data()) == 0 &&
             written == plaintext.size() + tag_len;
    }
    if (!ok) throw Fault(fault_text::aead_seal);
}

void seal_append(Key key, Nonce nonce, ByteView aad, ByteView plaintext, Bytes& out) {
    const std::size_t at = out.size();
    out.resize(at + plaintext.size() + tag_len);
    try {
        seal_into(key, nonce, aad, plaintext, std::span(out).subspan(at));
    } catch (...) {
        out.resize(at);
        throw;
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
    if (const EVP_CIPHER* cipher = bulk_aead(); cipher != nullptr && n >= bulk_min) {
        return evp_open(cipher, key, nonce, aad, ciphertext, out);
    }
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

// X25519 shared secrets stay on libsodium. libcrypto's ladder alone is a
// little faster, but only from a key object made once; a call that starts
// from raw bytes must import the private key, and the import derives the
// public key, so each call there costs about twice libsodium's (see the
// X25519 rows of the protocol benchmark).
SecretArray<32> x25519_shared(const X25519Secret& secret, std::span<const std::uint8_t, 32> peer) {
    SecretArray<32> out;
    // libsodium returns -1 when the result is all zero (small-order peer); the
    // result is still the RFC 7748 value, which is returned as it is.
    if (crypto_scalarmult_curve25519(out.mutable_bytes().data(), secret.bytes().data(), peer.data()) != 0) {
        wipe(out.mutable_bytes());
    }
    return out;
}

// Public keys come from the fixed-base Edwards multiplication and the map to
// u (internal/x25519_base.hpp): the same 32 bytes as the base-point ladder
// for every secret, at about half its cost (see the X25519 key-generation
// rows of the protocol benchmark).
ByteArray<32> x25519_public(const X25519Secret& secret) { return internal::x25519_base::public_key(secret.bytes()); }

// HMAC runs on the same libcrypto SHA-256 as `Sha256` (see internal/hmac.hpp);
// keying accepts any length, so the "HMAC accepts any key length" fault has
// no path here.
SecretArray<32> hmac_sha256(ByteView key, std::span<const ByteView> parts) {
    return internal::HmacSha256Key(key).mac(parts);
}

SecretArray<32> hmac_sha256(ByteView key, std::initializer_list<ByteView> parts) {
    return hmac_sha256(key, std::span<const ByteView>(parts.begin(), parts.size()));
}

// SHA-256 runs on libcrypto, which uses the CPU's SHA extensions where
// present; its state holds no secret beyond what the hashed data reveals, but
// it is cleansed on release all the same.
struct Sha256::State {
    SHA256_CTX s;
};

Sha256::Sha256() : st_(std::make_unique<State>()) { SHA256_Init(&st_->s); }
Sha256::~Sha256() { OPENSSL_cleanse(&st_->s, sizeof st_->s); }
void Sha256::update(ByteView b) {
    if (!b.empty()) SHA256_Update(&st_->s, b.data(), b.size());
}
ByteArray<32> Sha256::finish() {
    ByteArray<32> d{};
    SHA256_Final(d.data(), &st_->s);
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
