#include "quenzel_core/identity.hpp"

#include <gtest/gtest.h>

#include <string>

#include "vectors.hpp"

using namespace quenzel_core;
using identity::Identity;
using identity::verify;

namespace {

Bytes msg_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Group order L, little-endian.
constexpr ByteArray<32> L = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                             0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

TEST(Identity, SignsDeterministicallyAndVerifies) {
    const Identity id = Identity::generate();
    const Bytes m = msg_of("bundle bytes");
    const auto sig = id.sign(m);
    EXPECT_EQ(sig, id.sign(m));
    EXPECT_TRUE(verify(id.public_key(), m, sig));
    EXPECT_NE(Identity::generate().public_key(), id.public_key());
    EXPECT_FALSE(verify(Identity::generate().public_key(), m, sig));
}

TEST(Identity, EverySingleBitFlipIsRejected) {
    const Identity id = Identity::generate();
    const Bytes m = msg_of("abc");
    const auto sig = id.sign(m);
    for (std::size_t bit = 0; bit < m.size() * 8; ++bit) {
        Bytes m2 = m;
        m2[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        EXPECT_FALSE(verify(id.public_key(), m2, sig)) << "message bit " << bit;
    }
    for (std::size_t bit = 0; bit < 512; ++bit) {
        auto s2 = sig;
        s2[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        EXPECT_FALSE(verify(id.public_key(), m, s2)) << "signature bit " << bit;
    }
    for (std::size_t bit = 0; bit < 256; ++bit) {
        auto pk = id.public_key();
        pk[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        EXPECT_FALSE(verify(pk, m, sig)) << "key bit " << bit;
    }
}

TEST(Identity, NonCanonicalSIsRejected) {
    const Identity id = Identity::generate();
    const Bytes m = msg_of("x");
    auto sig = id.sign(m);
    // S + L: the same scalar modulo L in a non-canonical encoding.
    unsigned carry = 0;
    for (std::size_t i = 0; i < 32; ++i) {
        const unsigned v = sig[32 + i] + L[i] + carry;
        sig[32 + i] = static_cast<std::uint8_t>(v);
        carry = v >> 8;
    }
    ASSERT_EQ(carry, 0u);  // S < L < 2^253, so S + L fits in 32 bytes
    EXPECT_FALSE(verify(id.public_key(), m, sig));
}

TEST(Identity, SmallOrderAndUndecodableKeysAreRejected) {
    // The neutral point (y = 1) satisfies [S]B - [k]A = R for S = 0 and
    // R = B^0 = neutral, whatever the message: only a strict verifier
    // refuses this forgery.
    ByteArray<32> neutral{};
    neutral[0] = 1;
    ByteArray<64> forged{};
    forged[0] = 1;  // R = neutral, S = 0
    EXPECT_FALSE(verify(neutral, msg_of("any message"), forged));
    EXPECT_FALSE(verify(neutral, msg_of(""), forged));

    // y = 2 is not the y-coordinate of any curve point.
    ByteArray<32> not_a_point{};
    not_a_point[0] = 2;
    const Identity id = Identity::generate();
    EXPECT_FALSE(verify(not_a_point, msg_of("m"), id.sign(msg_of("m"))));
}

// Every Wycheproof case agrees with strict verification: "valid" cases
// verify, "invalid" ones do not. The file holds no "valid" case that strict
// verification refuses (its small-order and non-canonical cases are all
// marked invalid), so no exception table is needed.
TEST(Identity, Wycheproof) {
    const auto file = quenzel_test::load_wycheproof("wycheproof_ed25519_test.json");
    std::size_t valid = 0;
    for (const auto& c : file.cases) {
        const auto pk = quenzel_test::unhex(c.group->at("publicKey").at("pk").get<std::string>());
        const auto msg = c.bytes("msg");
        const auto sig = c.bytes("sig");
        ASSERT_EQ(pk.size(), 32u);
        bool ok = false;
        if (sig.size() == 64) ok = verify(std::span<const std::uint8_t, 32>(pk.data(), 32), msg, std::span<const std::uint8_t, 64>(sig.data(), 64));
        ASSERT_NE(c.result, "acceptable") << c.tc_id;
        EXPECT_EQ(ok, c.result == "valid") << "tcId " << c.tc_id << " " << c.comment;
        valid += c.result == "valid";
    }
    EXPECT_GT(valid, 0u);
}

TEST(Identity, FromSeedMatchesRfc8032Test1) {
    // RFC 8032 section 7.1, TEST 1 (empty message).
    const auto seed = quenzel_test::unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    const Identity id = Identity::from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32));
    EXPECT_EQ(quenzel_test::hex(Bytes(id.public_key().begin(), id.public_key().end())),
              "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    const auto sig = id.sign({});
    EXPECT_EQ(quenzel_test::hex(Bytes(sig.begin(), sig.end())),
              "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
}

}  // namespace
