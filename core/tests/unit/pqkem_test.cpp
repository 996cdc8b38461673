// The public pqkem module: round trips, implicit rejection, the strict
// length rule of the byte conversions, and fresh randomness per call.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "internal/pqkem_twins.hpp"
#include "quenzel_core/pqkem.hpp"

namespace {

using namespace quenzel_core;
using Buf = std::vector<std::uint8_t>;

TEST(Pqkem, RoundTripAndFlippedCiphertextBits) {
    // generate returns the decapsulation key first and the encapsulation key second.
    const auto [dk, ek] = pqkem::generate();
    const auto [ct, k] = pqkem::encapsulate(ek);
    EXPECT_EQ(pqkem::decapsulate(dk, ct), k);
    // A flip anywhere (first byte, c1/c2 boundary, last bit) gives another
    // 32-byte secret, never an error.
    for (std::size_t bit : {std::size_t{0}, std::size_t{960 * 8 - 1}, std::size_t{960 * 8}, std::size_t{1088 * 8 - 1}}) {
        // Bits are indexed across the whole ciphertext. 960*8-1 and 960*8 are the last bit before
        // byte 960 and the first bit of it, and 1088*8-1 is the final bit of the 1088-byte
        // ciphertext.
        pqkem::Ciphertext bad = ct;
        // Flips bit bit % 8 of byte bit / 8; for example, bit 7679 is bit 7 of byte 959.
        bad.bytes[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        const auto k_bad = pqkem::decapsulate(dk, bad);
        EXPECT_FALSE(k_bad == k) << "bit " << bit;
        // Deterministic: the same wrong ciphertext gives the same secret.
        EXPECT_EQ(pqkem::decapsulate(dk, bad), k_bad);
    }
}

TEST(Pqkem, ConversionsAcceptExactlyTheirLength) {
    struct Row {
        std::size_t len;
        // Captureless lambdas convert to this plain function pointer, so each row pairs a length
        // with the parser for it.
        bool (*accepts)(const Buf&);
    };
    const Row rows[] = {
        {pqkem::encapsulation_key_len, [](const Buf& b) { return pqkem::encapsulation_key_from_bytes(b).has_value(); }},
        {pqkem::decapsulation_key_len, [](const Buf& b) { return pqkem::decapsulation_key_from_bytes(b).has_value(); }},
        {pqkem::ciphertext_len, [](const Buf& b) { return pqkem::ciphertext_from_bytes(b).has_value(); }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.len);
        EXPECT_FALSE(r.accepts(Buf{}));
        // Lengths one below and one above must both be refused; only the exact length is accepted.
        EXPECT_FALSE(r.accepts(Buf(r.len - 1, 0)));
        EXPECT_FALSE(r.accepts(Buf(r.len + 1, 0)));
        // Both all-zero and all-0xFF buffers pass, so the parsers check the length and not the
        // contents.
        EXPECT_TRUE(r.accepts(Buf(r.len, 0x00)));
        EXPECT_TRUE(r.accepts(Buf(r.len, 0xFF)));
    }
}

TEST(Pqkem, BytesRoundTripBothWays) {
    const auto [dk, ek] = pqkem::generate();
    const auto [ct, k] = pqkem::encapsulate(ek);
    (void)k;
    EXPECT_EQ(pqkem::encapsulation_key_from_bytes(pqkem::encapsulation_key_to_bytes(ek)), ek);
    EXPECT_EQ(pqkem::ciphertext_from_bytes(pqkem::ciphertext_to_bytes(ct)), ct);
    // The decapsulation key serializes to a secret-bytes holder, which is read through bytes()
    // rather than compared as a plain vector.
    const auto dk_bytes = pqkem::decapsulation_key_to_bytes(dk);
    ASSERT_EQ(dk_bytes.size(), pqkem::decapsulation_key_len);
    const auto dk2 = pqkem::decapsulation_key_from_bytes(dk_bytes.bytes());
    ASSERT_TRUE(dk2.has_value());
    EXPECT_TRUE(*dk2 == dk);

    // Arbitrary bytes -> object -> bytes is the identity.
    Buf raw(pqkem::decapsulation_key_len);
    // One pattern buffer of decapsulation-key length supplies all three inputs. The encapsulation
    // key and the ciphertext take prefixes of it, which relies on the decapsulation key being the
    // longest of the three.
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i * 31 + 7);
    const Buf ek_raw(raw.begin(), raw.begin() + pqkem::encapsulation_key_len);
    const Buf ct_raw(raw.begin(), raw.begin() + pqkem::ciphertext_len);
    EXPECT_EQ(pqkem::encapsulation_key_to_bytes(*pqkem::encapsulation_key_from_bytes(ek_raw)), ek_raw);
    EXPECT_EQ(pqkem::ciphertext_to_bytes(*pqkem::ciphertext_from_bytes(ct_raw)), ct_raw);
    // The serialized decapsulation key comes back wrapped, so it is copied into a Buf before the
    // comparison with raw.
    const auto dk_raw = pqkem::decapsulation_key_to_bytes(*pqkem::decapsulation_key_from_bytes(raw));
    EXPECT_EQ(Buf(dk_raw.bytes().begin(), dk_raw.bytes().end()), raw);
}

TEST(Pqkem, AnyKeyBytesWork) {
    // All-zero and all-0xFF keys (the latter fails the modulus check) still
    // encapsulate and decapsulate without failing.
    for (std::uint8_t fill : {std::uint8_t{0x00}, std::uint8_t{0xFF}}) {
        const auto ek = pqkem::encapsulation_key_from_bytes(Buf(pqkem::encapsulation_key_len, fill));
        ASSERT_TRUE(ek.has_value());
        // Two encapsulations under the same key draw separate randomness, so their ciphertexts
        // must differ.
        const auto [ct, k] = pqkem::encapsulate(*ek);
        const auto [ct2, k2] = pqkem::encapsulate(*ek);
        EXPECT_NE(ct, ct2);
        const auto dk = pqkem::decapsulation_key_from_bytes(Buf(pqkem::decapsulation_key_len, fill));
        ASSERT_TRUE(dk.has_value());
        // Decapsulating under a key built from constant bytes still returns a secret, and the same
        // ciphertext gives the same secret twice.
        EXPECT_EQ(pqkem::decapsulate(*dk, ct), pqkem::decapsulate(*dk, ct));
    }
}

TEST(Pqkem, FreshRandomnessPerCall) {
    const auto [dk1, ek1] = pqkem::generate();
    const auto [dk2, ek2] = pqkem::generate();
    // Two calls to generate must give different keys; equal outputs would mean the randomness was
    // reused.
    EXPECT_NE(ek1, ek2);
    EXPECT_FALSE(dk1 == dk2);
    const auto [ct1, k1] = pqkem::encapsulate(ek1);
    const auto [ct2, k2] = pqkem::encapsulate(ek1);
    EXPECT_NE(ct1, ct2);
    EXPECT_FALSE(k1 == k2);
}

TEST(Pqkem, TwinsAreTheDeterministicOperations) {
    // Three 32-byte seeds that differ only in their first byte, so each seed is distinct.
    std::array<std::uint8_t, 32> d{}, z{}, m{};
    d[0] = 1;
    z[0] = 2;
    m[0] = 3;
    // generate_from and encapsulate_with take their randomness as arguments, so repeated calls
    // with the same seeds must reproduce keys, ciphertext and secret exactly.
    const auto [dk, ek] = pqkem::internal::generate_from(d, z);
    const auto [dk_again, ek_again] = pqkem::internal::generate_from(d, z);
    EXPECT_EQ(ek, ek_again);
    EXPECT_TRUE(dk == dk_again);
    EXPECT_TRUE(dk.clone() == dk);
    // z is the last 32 bytes of dk.
    EXPECT_EQ(dk.bytes()[pqkem::decapsulation_key_len - 32], 2);
    const auto [ct, k] = pqkem::internal::encapsulate_with(ek, m);
    const auto [ct_again, k_again] = pqkem::internal::encapsulate_with(ek, m);
    EXPECT_EQ(ct, ct_again);
    EXPECT_EQ(k, k_again);
    // The deterministic ciphertext also decapsulates, through the public decapsulate, to the same
    // secret.
    EXPECT_EQ(pqkem::decapsulate(dk, ct), k);
}

}  // namespace
