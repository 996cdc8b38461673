// X25519 public keys from the fixed-base Edwards multiplication: the field
// arithmetic against values computed independently (Python integers), the
// Edwards-to-Montgomery map on its special points, and the whole key
// generation against libsodium's base-point ladder on edge, vector and
// random secrets.
#include "internal/x25519_base.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/field25519.hpp"
#include "internal/keccak.hpp"
#include "vectors.hpp"

using namespace quenzel_core;
namespace fe = quenzel_core::internal::field25519;
namespace xb = quenzel_core::internal::x25519_base;
using quenzel_test::unhex;

namespace {

ByteArray<32> arr(std::string_view h) {
    const Bytes b = unhex(h);
    EXPECT_EQ(b.size(), 32u);
    ByteArray<32> a{};
    std::copy_n(b.begin(), std::min<std::size_t>(b.size(), 32), a.begin());
    return a;
}

std::string hex32(std::span<const std::uint8_t, 32> b) { return quenzel_test::hex(Bytes(b.begin(), b.end())); }

std::string enc(const fe::Fe& a) {
    ByteArray<32> out{};
    fe::to_bytes(out, a);
    return hex32(out);
}

fe::Fe dec(std::string_view h) { return fe::from_bytes(arr(h)); }

// libsodium's Montgomery ladder on the base point, the reference.
ByteArray<32> ladder(std::span<const std::uint8_t, 32> secret) {
    ByteArray<32> pk{};
    EXPECT_EQ(crypto_scalarmult_curve25519_base(pk.data(), secret.data()), 0);
    return pk;
}

// p = 2^255 - 19, little-endian.
constexpr std::string_view p_hex = "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f";
constexpr std::string_view zero_hex = "0000000000000000000000000000000000000000000000000000000000000000";
constexpr std::string_view one_hex = "0100000000000000000000000000000000000000000000000000000000000000";
constexpr std::string_view nine_hex = "0900000000000000000000000000000000000000000000000000000000000000";

// ---- field ----

// Decoding ignores bit 255 and accepts values p .. 2^255 - 1; encoding is
// always the canonical residue.
TEST(Field25519, EncodingIsCanonical) {
    struct Case {
        std::string_view in, out;
    };
    constexpr Case cases[] = {
        {zero_hex, zero_hex},
        {one_hex, one_hex},
        {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p - 1
         "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
        {p_hex, zero_hex},
        {"eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", one_hex},  // p + 1
        {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",            // 2^255 - 1
         "1200000000000000000000000000000000000000000000000000000000000000"},
        {"0500000000000000000000000000000000000000000000000000000000000080", "0500000000000000000000000000000000000000000000000000000000000000"},
        {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", zero_hex},  // p, bit 255 set
    };
    for (const auto& c : cases) EXPECT_EQ(enc(dec(c.in)), c.out) << c.in;
}

// Every limb at the loosely reduced bound (2^52 - 1) through each operation;
// expected values from Python integers.
TEST(Field25519, LimbsAtTheirBound) {
    constexpr std::uint64_t top = (std::uint64_t{1} << 52) - 1;
    const fe::Fe v{{top, top, top, top, top}};
    EXPECT_EQ(enc(v), "2500000000000800000000004000000000000002000000000010000000000000");
    EXPECT_EQ(enc(fe::square(v)), "a50500000000180400000000401c0000000000be0000000000d0040000000000");
    EXPECT_EQ(enc(fe::mul(v, v)), "a50500000000180400000000401c0000000000be0000000000d0040000000000");
    EXPECT_EQ(enc(fe::add(v, v)), "4a00000000001000000000008000000000000004000000000020000000000000");
    EXPECT_EQ(enc(fe::sub(dec(zero_hex), v)), "c8fffffffffff7ffffffffffbffffffffffffffdffffffffffefffffffffff7f");
    EXPECT_EQ(enc(fe::invert(v)), "5c3b3b70633a127d2520fe174098c91ea9f11d4b0b09598cfb7826ad5737d516");
}

TEST(Field25519, Inversion) {
    // 1/2 = (p + 1) / 2.
    EXPECT_EQ(enc(fe::invert(dec("0200000000000000000000000000000000000000000000000000000000000000"))),
              "f7ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff3f");
    // The inverse of 0 (and of p, its other encoding) is taken as 0.
    EXPECT_EQ(enc(fe::invert(dec(zero_hex))), zero_hex);
    EXPECT_EQ(enc(fe::invert(dec(p_hex))), zero_hex);
    for (std::string_view x : {std::string_view("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
                               std::string_view("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
                               std::string_view("5866666666666666666666666666666666666666666666666666666666666666")}) {
        EXPECT_EQ(enc(fe::mul(dec(x), fe::invert(dec(x)))), one_hex) << x;
    }
}

// ---- the map ----

TEST(X25519Base, MontgomeryUOfSpecialPoints) {
    struct Case {
        std::string_view ed, u;
    };
    constexpr Case cases[] = {
        // The Ed25519 base point (y = 4/5) is u = 9, with either sign of x.
        {"5866666666666666666666666666666666666666666666666666666666666666", nine_hex},
        {"58666666666666666666666666666666666666666666666666666666666666e6", nine_hex},
        {zero_hex, one_hex},  // y = 0: the points of order 4
        {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", zero_hex},  // y = -1: order 2
        {one_hex, zero_hex},  // the identity has no u; 1/0 is taken as 0
    };
    for (const auto& c : cases) {
        ByteArray<32> u{};
        xb::montgomery_u(u, arr(c.ed));
        EXPECT_EQ(hex32(u), c.u) << c.ed;
    }
}

// ---- key generation against the ladder ----

// Secrets at the edges of clamping, and clamped scalars t close to the
// multiples 4L..7L of the group order L that fall in [2^254, 2^255): their
// points are small multiples of the base point. 5L - 1 gives -B, whose u is 9.
TEST(X25519Base, EdgeSecretsMatchTheLadder) {
    constexpr std::string_view secrets[] = {
        zero_hex,
        "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
        "0000000000000000000000000000000000000000000000000000000000000040",  // 2^254, already clamped
        "f8ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // 2^255 - 8, already clamped
        p_hex,
        nine_hex,
        "b04fd773698c49605973de8b7ae77b5300000000000000000000000000000040",  // 4L - 4
        "b84fd773698c49605973de8b7ae77b5300000000000000000000000000000040",  // 4L + 4
        "a023cdd083ef5bb82f10d62e59e15a6800000000000000000000000000000050",  // 5L - 1
        "90f7c22d9e526e1006adcdd137db397d00000000000000000000000000000060",  // 6L + 2
        "78cbb88ab8b58068dc49c57416d5189200000000000000000000000000000070",  // 7L - 3
    };
    for (std::string_view s : secrets) {
        const auto k = arr(s);
        EXPECT_EQ(hex32(xb::public_key(k)), hex32(ladder(k))) << s;
    }
    EXPECT_EQ(hex32(xb::public_key(arr("a023cdd083ef5bb82f10d62e59e15a6800000000000000000000000000000050"))),
              nine_hex);
}

// Every private key the Wycheproof X25519 file carries (edge scalars among
// them); the file has no base-point cases of its own, so the ladder answers.
TEST(X25519Base, WycheproofPrivateKeysMatchTheLadder) {
    const auto file = quenzel_test::load_wycheproof("wycheproof_x25519_test.json");
    for (const auto& c : file.cases) {
        const Bytes priv = c.bytes("private");
        ASSERT_EQ(priv.size(), 32u);
        const std::span<const std::uint8_t, 32> k(priv.data(), 32);
        EXPECT_EQ(hex32(xb::public_key(k)), hex32(ladder(k))) << "tcId " << c.tc_id;
    }
}

// 100,000 secrets from a fixed SHAKE-128 stream in release builds (a few
// seconds); 10,000 under the address sanitizer. Left out of the valgrind run
// by its name, like the other long tests.
#if defined(__SANITIZE_ADDRESS__)
constexpr int random_secrets = 10'000;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr int random_secrets = 10'000;
#else
constexpr int random_secrets = 100'000;
#endif
#else
constexpr int random_secrets = 100'000;
#endif

TEST(X25519Base, RandomSecretsMatchTheLadderSlow) {
    internal::keccak::Shake128 stream;
    int mismatches = 0;
    for (int i = 0; i < random_secrets; ++i) {
        ByteArray<32> k{};
        stream.squeeze(k);
        if (xb::public_key(k) != ladder(k)) {
            ADD_FAILURE() << "secret " << hex32(k);
            if (++mismatches == 5) break;
        }
    }
    EXPECT_EQ(mismatches, 0);
}

}  // namespace
