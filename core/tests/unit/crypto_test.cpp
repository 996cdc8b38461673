#include "quenzel_core/crypto.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "quenzel_core/secret.hpp"
#include "quenzel_core/sendchain.hpp"
#include "vectors.hpp"

using namespace quenzel_core;
using quenzel_test::hex;
using quenzel_test::unhex;

// ---- observing released heap blocks ----
//
// The global allocation functions of this executable are replaced so that a
// test can look at a block's bytes at the moment it is handed back: that is
// the only point where "the released buffer holds no secret" is observable
// without reading freed memory. Only sized deallocation (what the standard
// allocators use) is inspected, and only while a test has armed the watch.
namespace {

struct Released {
    std::size_t size;
    bool all_zero;
};
struct ReleaseWatch {
    bool armed = false;
    std::array<Released, 8> log{};
    std::size_t count = 0;
};
ReleaseWatch release_watch;

void observe_release(void* p, std::size_t n) noexcept {
    if (!release_watch.armed || release_watch.count == release_watch.log.size()) return;
    const auto* b = static_cast<const unsigned char*>(p);
    release_watch.log[release_watch.count++] = {n, std::all_of(b, b + n, [](unsigned char x) { return x == 0; })};
}

}  // namespace

// Kept out of line: inlined into callers, the pairing of operator new with
// free() would look like a mismatch to the compiler.
[[gnu::noinline]] void* operator new(std::size_t n) {
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t n) noexcept {
    if (p != nullptr) observe_release(p, n);
    std::free(p);
}

namespace {

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

template <std::size_t N>
std::span<const std::uint8_t, N> fixed(const Bytes& b) {
    EXPECT_EQ(b.size(), N);
    return std::span<const std::uint8_t, N>(b.data(), N);
}

std::string hex_of(std::span<const std::uint8_t> b) { return hex(Bytes(b.begin(), b.end())); }

// ---- AEAD ----

// AEAD_CHACHA20_POLY1305 example of RFC 8439 section 2.8.2.
struct AeadVector {
    std::string_view key, nonce, aad, ct, tag;
    std::string_view plaintext;
};
constexpr AeadVector rfc8439 = {
    "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f",
    "070000004041424344454647",
    "50515253c0c1c2c3c4c5c6c7",
    "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e060b"
    "2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116",
    "1ae10b594f09e26a7e902ecbd0600691",
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it.",
};

TEST(Aead, Rfc8439Example) {
    const Bytes key = unhex(rfc8439.key), nonce = unhex(rfc8439.nonce), aad = unhex(rfc8439.aad);
    const Bytes pt = text(rfc8439.plaintext);
    const Bytes sealed = crypto::seal(fixed<32>(key), fixed<12>(nonce), aad, pt);
    EXPECT_EQ(hex(sealed), std::string(rfc8439.ct) + std::string(rfc8439.tag));
    EXPECT_EQ(crypto::open(fixed<32>(key), fixed<12>(nonce), aad, sealed), pt);

    // The same example is one of the data-file cases; finding it there
    // guards the constants above against a typing slip.
    const auto file = quenzel_test::load_wycheproof("wycheproof_chacha20_poly1305_test.json");
    const bool present = std::any_of(file.cases.begin(), file.cases.end(), [&](const auto& c) {
        return c.bytes("key") == key && c.bytes("iv") == nonce && c.bytes("aad") == aad && c.bytes("msg") == pt &&
               hex(c.bytes("ct")) == rfc8439.ct && hex(c.bytes("tag")) == rfc8439.tag;
    });
    EXPECT_TRUE(present);
}

// Groups with a 96-bit nonce and 128-bit tag (the only shape the API takes):
// valid cases seal to ct || tag and open to msg; invalid ones do not open.
TEST(Aead, Wycheproof) {
    const auto file = quenzel_test::load_wycheproof("wycheproof_chacha20_poly1305_test.json");
    std::size_t valid = 0, invalid = 0;
    for (const auto& c : file.cases) {
        if (c.group->at("ivSize") != 96 || c.group->at("tagSize") != 128) continue;
        ASSERT_NE(c.result, "acceptable") << c.tc_id;
        const Bytes key = c.bytes("key"), iv = c.bytes("iv"), aad = c.bytes("aad"), msg = c.bytes("msg");
        Bytes sealed = c.bytes("ct");
        const Bytes tag = c.bytes("tag");
        sealed.insert(sealed.end(), tag.begin(), tag.end());
        const auto opened = crypto::open(fixed<32>(key), fixed<12>(iv), aad, sealed);
        if (c.result == "valid") {
            ++valid;
            EXPECT_EQ(crypto::seal(fixed<32>(key), fixed<12>(iv), aad, msg), sealed) << "tcId " << c.tc_id;
            EXPECT_EQ(opened, msg) << "tcId " << c.tc_id;
        } else {
            ++invalid;
            EXPECT_FALSE(opened.has_value()) << "tcId " << c.tc_id << " " << c.comment;
        }
    }
    EXPECT_GT(valid, 0u);
    EXPECT_GT(invalid, 0u);
}

// The vectors above stop at a few hundred bytes; longer messages are held
// against libsodium's AEAD used directly as the reference, whichever code
// path the library takes for a given length.
TEST(Aead, LongMessagesAgreeWithTheReference) {
    const auto key = crypto::random_array<32>();
    const auto nonce = crypto::random_array<12>();
    const auto aad = crypto::random_array<13>();
    for (const std::size_t len : {std::size_t{0}, std::size_t{64}, std::size_t{1023}, std::size_t{1024},
                                  std::size_t{1025}, std::size_t{4099}, std::size_t{70000}}) {
        Bytes pt(len);
        crypto::fill_random(pt);
        Bytes reference(len + crypto::tag_len);
        unsigned long long written = 0;
        ASSERT_EQ(crypto_aead_chacha20poly1305_ietf_encrypt(reference.data(), &written, pt.data(), pt.size(), aad.data(),
                                                            aad.size(), nullptr, nonce.data(), key.data()),
                  0);
        ASSERT_EQ(written, reference.size());

        EXPECT_EQ(crypto::seal(key, nonce, aad, pt), reference) << "length " << len;
        EXPECT_EQ(crypto::open(key, nonce, aad, reference), pt) << "length " << len;
        for (const std::size_t at : {std::size_t{0}, len / 2, len + crypto::tag_len - 1}) {
            Bytes altered = reference;
            altered[at] ^= 0x01;
            EXPECT_FALSE(crypto::open(key, nonce, aad, altered).has_value()) << "length " << len << " byte " << at;
        }
    }
}

TEST(Aead, EmptyPlaintextIsJustTheTag) {
    const auto key = crypto::random_array<32>();
    const auto nonce = crypto::random_array<12>();
    const Bytes aad = text("header");
    const Bytes sealed = crypto::seal(key, nonce, aad, {});
    ASSERT_EQ(sealed.size(), crypto::tag_len);
    const auto opened = crypto::open(key, nonce, aad, sealed);
    ASSERT_TRUE(opened.has_value());
    EXPECT_TRUE(opened->empty());
}

// Any change to what was sealed, or to what it was sealed under, is refused.
TEST(Aead, EveryAlterationIsRefused) {
    const auto key = crypto::random_array<32>();
    const auto nonce = crypto::random_array<12>();
    const Bytes aad = text("additional data");
    const Bytes pt = text("forty bytes of plaintext, more or less..");
    const Bytes sealed = crypto::seal(key, nonce, aad, pt);
    ASSERT_EQ(sealed.size(), pt.size() + crypto::tag_len);
    ASSERT_EQ(crypto::open(key, nonce, aad, sealed), pt);

    for (std::size_t bit = 0; bit < sealed.size() * 8; ++bit) {
        Bytes s = sealed;
        s[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        EXPECT_FALSE(crypto::open(key, nonce, aad, s).has_value()) << "bit " << bit;
    }
    for (std::size_t len = 0; len < sealed.size(); ++len)
        EXPECT_FALSE(crypto::open(key, nonce, aad, std::span(sealed).first(len)).has_value()) << "length " << len;
    Bytes longer = sealed;
    longer.push_back(0);
    EXPECT_FALSE(crypto::open(key, nonce, aad, longer).has_value());

    for (std::size_t i = 0; i < key.size(); ++i) {
        auto k = key;
        k[i] ^= 0x01;
        EXPECT_FALSE(crypto::open(k, nonce, aad, sealed).has_value()) << "key byte " << i;
    }
    for (std::size_t i = 0; i < nonce.size(); ++i) {
        auto n = nonce;
        n[i] ^= 0x80;
        EXPECT_FALSE(crypto::open(key, n, aad, sealed).has_value()) << "nonce byte " << i;
    }
    for (std::size_t i = 0; i < aad.size(); ++i) {
        Bytes a = aad;
        a[i] ^= 0x20;
        EXPECT_FALSE(crypto::open(key, nonce, a, sealed).has_value()) << "aad byte " << i;
    }
    EXPECT_FALSE(crypto::open(key, nonce, {}, sealed).has_value());
}

TEST(Aead, InputsShorterThanTheTagAreNothing) {
    const auto key = crypto::random_array<32>();
    const auto nonce = crypto::random_array<12>();
    const Bytes zeros(crypto::tag_len - 1, 0);
    for (std::size_t len = 0; len < crypto::tag_len; ++len)
        EXPECT_FALSE(crypto::open(key, nonce, {}, std::span(zeros).first(len)).has_value()) << "length " << len;
}

// ---- HMAC-SHA-256 ----

struct HmacCase {
    const char* name;
    Bytes key;
    Bytes data;
    std::string_view tag;  // hex; test 5 gives only the first 128 bits
};

// RFC 4231 section 4, HMAC-SHA-256 results.
const HmacCase rfc4231[] = {
    {"test 1", Bytes(20, 0x0b), text("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
    {"test 2", text("Jefe"), text("what do ya want for nothing?"),
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    {"test 3", Bytes(20, 0xaa), Bytes(50, 0xdd), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
    {"test 4", unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), Bytes(50, 0xcd),
     "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
    {"test 5", Bytes(20, 0x0c), text("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
    {"test 6", Bytes(131, 0xaa), text("Test Using Larger Than Block-Size Key - Hash Key First"),
     "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    {"test 7", Bytes(131, 0xaa),
     text("This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
          "hashed before being used by the HMAC algorithm."),
     "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
};

TEST(Hmac, Rfc4231) {
    for (const auto& c : rfc4231) {
        const auto via_chain = sendchain::hmac32(c.key, {c.data});
        const auto direct = crypto::hmac_sha256(c.key, {c.data});
        EXPECT_EQ(hex_of(via_chain.bytes()).substr(0, c.tag.size()), c.tag) << c.name;
        EXPECT_EQ(hex_of(direct.bytes()).substr(0, c.tag.size()), c.tag) << c.name;
    }
}

// Full-length tags only; the message is also fed split in two, which must
// not change the tag.
TEST(Hmac, Wycheproof) {
    const auto file = quenzel_test::load_wycheproof("wycheproof_hmac_sha256_test.json");
    std::size_t valid = 0, invalid = 0;
    for (const auto& c : file.cases) {
        if (c.group->at("tagSize") != 256) continue;
        const Bytes key = c.bytes("key"), msg = c.bytes("msg"), tag = c.bytes("tag");
        const ByteView m(msg);
        const auto one = sendchain::hmac32(key, {m});
        const auto two = crypto::hmac_sha256(key, {m.first(m.size() / 2), m.subspan(m.size() / 2)});
        const bool matches = std::ranges::equal(one.bytes(), tag);
        EXPECT_EQ(matches, c.result == "valid") << "tcId " << c.tc_id << " " << c.comment;
        EXPECT_TRUE(one == two) << "tcId " << c.tc_id;
        (c.result == "valid" ? valid : invalid)++;
    }
    EXPECT_GT(valid, 0u);
    EXPECT_GT(invalid, 0u);
}

TEST(Hmac, PartsAreConcatenated) {
    const Bytes key(32, 0x42);
    const Bytes a = text("a"), b = text("b"), c = text("c"), ab = text("ab"), bc = text("bc"), abc = text("abc");
    const auto whole = sendchain::hmac32(key, {abc});
    EXPECT_TRUE(sendchain::hmac32(key, {ab, c}) == whole);
    EXPECT_TRUE(sendchain::hmac32(key, {a, bc}) == whole);
    EXPECT_TRUE(sendchain::hmac32(key, {a, {}, b, c}) == whole);
    EXPECT_FALSE(sendchain::hmac32(key, {ab}) == whole);

    const Bytes empty;
    EXPECT_TRUE(sendchain::hmac32(key, {}) == sendchain::hmac32(key, {empty}));
    EXPECT_TRUE(crypto::hmac_sha256(key, std::span<const ByteView>{}) == sendchain::hmac32(key, {empty}));
    // HMAC-SHA-256 of the empty message under the empty key.
    EXPECT_EQ(hex_of(sendchain::hmac32({}, {}).bytes()), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

// ---- X25519 ----

TEST(X25519, Rfc7748Section6_1) {
    const Bytes a_priv = unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const Bytes b_priv = unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    const crypto::X25519Secret a(fixed<32>(a_priv)), b(fixed<32>(b_priv));
    const auto a_pub = crypto::x25519_public(a);
    const auto b_pub = crypto::x25519_public(b);
    EXPECT_EQ(hex_of(a_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(hex_of(b_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
    EXPECT_EQ(hex_of(crypto::x25519_shared(a, b_pub).bytes()), shared);
    EXPECT_EQ(hex_of(crypto::x25519_shared(b, a_pub).bytes()), shared);
}

// RFC 7748 section 5.2, first iteration: k = u = 9, a base-point case for
// the public key, and the same value from the shared-secret path.
TEST(X25519, Rfc7748Section5_2FirstIteration) {
    const Bytes nine = unhex("0900000000000000000000000000000000000000000000000000000000000000");
    const crypto::X25519Secret k(fixed<32>(nine));
    const std::string expected = "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079";
    EXPECT_EQ(hex_of(crypto::x25519_public(k)), expected);
    EXPECT_EQ(hex_of(crypto::x25519_shared(k, fixed<32>(nine)).bytes()), expected);
}

// Every case, "acceptable" ones included (small-order and non-canonical
// peers, twist points): the RFC result is returned and nothing is refused.
TEST(X25519, Wycheproof) {
    const auto file = quenzel_test::load_wycheproof("wycheproof_x25519_test.json");
    std::size_t zero_results = 0;
    for (const auto& c : file.cases) {
        const Bytes priv = c.bytes("private"), pub = c.bytes("public"), shared = c.bytes("shared");
        const crypto::X25519Secret k(fixed<32>(priv));
        const auto got = crypto::x25519_shared(k, fixed<32>(pub));
        EXPECT_EQ(hex_of(got.bytes()), hex(shared)) << "tcId " << c.tc_id << " " << c.comment;
        zero_results += std::ranges::all_of(shared, [](std::uint8_t x) { return x == 0; });
    }
    EXPECT_GT(zero_results, 0u);
}

TEST(X25519, AllZeroPeerGivesAllZeroSecret) {
    const crypto::X25519Secret k(crypto::random_array<32>());
    const ByteArray<32> zero_peer{};
    EXPECT_EQ(crypto::x25519_shared(k, zero_peer).expose_copy(), ByteArray<32>{});
}

// ---- random source and secret holders ----

TEST(Random, TwoDrawsDiffer) {
    EXPECT_NE(crypto::random_array<32>(), crypto::random_array<32>());
    EXPECT_NE(crypto::random_array<16>(), crypto::random_array<16>());
}

TEST(Secret, ArrayMoveWipesTheSourceAndCloneIsIndependent) {
    ByteArray<32> pattern{};
    pattern.fill(0x5a);
    SecretArray<32> a(pattern);
    SecretArray<32> b(std::move(a));
    EXPECT_EQ(a.expose_copy(), ByteArray<32>{});  // moved-from: the wipe is the point
    EXPECT_EQ(b.expose_copy(), pattern);

    SecretArray<32> c;
    c = std::move(b);
    EXPECT_EQ(b.expose_copy(), ByteArray<32>{});
    EXPECT_EQ(c.expose_copy(), pattern);

    SecretArray<32> d = c.clone();
    d.mutable_bytes()[0] = 0;
    EXPECT_EQ(c.expose_copy(), pattern);
    EXPECT_FALSE(c == d);
}

TEST(Secret, BytesMoveAndClone) {
    const Bytes pattern(40, 0x77);
    SecretBytes a(pattern);
    SecretBytes b(std::move(a));
    EXPECT_TRUE(a.empty());
    EXPECT_TRUE(std::ranges::equal(b.bytes(), pattern));

    SecretBytes c = b.clone();
    c.mutable_bytes()[0] = 0;
    EXPECT_TRUE(std::ranges::equal(b.bytes(), pattern));
    EXPECT_FALSE(b == c);

    c = std::move(b);
    EXPECT_TRUE(b.empty());
    EXPECT_TRUE(std::ranges::equal(c.bytes(), pattern));
}

// A growing SecretBytes moves to a larger buffer; the one it leaves, and the
// one it finally releases, go back to the allocator holding only zeros.
TEST(Secret, ReleasedBuffersHoldNoSecret) {
    const Bytes secret(24, 0xc3);
    std::size_t old_capacity = 0;
    {
        // Control: a plain vector releases its old buffer as it was, so the
        // watch does see secrets when they are left behind.
        Bytes plain;
        plain.reserve(secret.size());
        plain.insert(plain.end(), secret.begin(), secret.end());
        release_watch = {};
        release_watch.armed = true;
        plain.push_back(0xc3);
        release_watch.armed = false;
        ASSERT_EQ(release_watch.count, 1u);
        EXPECT_FALSE(release_watch.log[0].all_zero);
    }
    {
        SecretBytes s;
        s.reserve(secret.size());
        s.append(secret);
        old_capacity = secret.size();
        release_watch = {};
        release_watch.armed = true;
        s.push_back(0xc3);  // outgrows the reserved buffer
        release_watch.armed = false;
        ASSERT_EQ(release_watch.count, 1u);
        EXPECT_EQ(release_watch.log[0].size, old_capacity);
        EXPECT_TRUE(release_watch.log[0].all_zero);
        EXPECT_EQ(s.size(), secret.size() + 1);

        release_watch = {};
        release_watch.armed = true;
    }
    release_watch.armed = false;
    ASSERT_EQ(release_watch.count, 1u);
    EXPECT_GT(release_watch.log[0].size, old_capacity);
    EXPECT_TRUE(release_watch.log[0].all_zero);
}

}  // namespace
