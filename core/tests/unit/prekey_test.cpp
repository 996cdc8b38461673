/*
 * Tests one-time prekeys. A prekey holds an X25519 secret and a KEM decapsulation key, and its
 * public bundle carries the matching public keys, an expiry and a signature by the publishing
 * identity. The tests check when a bundle verifies and the fixed byte layouts of the bundle (1304
 * bytes), the private prekey (2456) and the mix header (1136). They also check that sender_mix on
 * a bundle and receiver_mix on the prekey reach one secret whose halves are the X25519 and KEM
 * secrets. Changing a header gives another secret or no result.
 */
#include "quenzel_core/prekey.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>

#include "quenzel_core/pqkem.hpp"

using namespace quenzel_core;
using prekey::MixHeader;
using prekey::OneTimePrekey;
using prekey::PrekeyBundle;

namespace {

constexpr std::uint64_t now = 1'700'000'000;
constexpr std::uint64_t expiry = now + 3600;

// Each test gets a fresh identity and one prekey generated under it. generate returns the private
// prekey and its public bundle together, and both are moved into the fields.
struct Fixture {
    identity::Identity id = identity::Identity::generate();
    OneTimePrekey prekey;
    PrekeyBundle bundle;
    Fixture() {
        auto [p, b] = OneTimePrekey::generate(id, expiry);
        prekey = std::move(p);
        bundle = std::move(b);
    }
};

// Copies a mixed secret into plain Bytes so its halves can be compared by position.
Bytes secret_bytes(const prekey::MixedSecret& s) { return Bytes(s.bytes().begin(), s.bytes().end()); }

TEST(PrekeyBundle, VerifiesOnlyBeforeExpiryUnderItsPublisher) {
    const Fixture f;
    EXPECT_TRUE(f.bundle.verify(f.id.public_key(), 0));
    // Verification holds for any time before expiry and fails from expiry on, so the expiry value
    // itself is already too late.
    EXPECT_TRUE(f.bundle.verify(f.id.public_key(), expiry - 1));
    EXPECT_FALSE(f.bundle.verify(f.id.public_key(), expiry));
    EXPECT_FALSE(f.bundle.verify(f.id.public_key(), expiry + 1));
    // A bundle checked against an unrelated identity's key must fail.
    EXPECT_FALSE(f.bundle.verify(identity::Identity::generate().public_key(), now));
}

TEST(PrekeyBundle, EveryBitFlipOfTheWireFormParsesAndFailsToVerify) {
    const Fixture f;
    const Bytes wire = f.bundle.to_bytes();
    ASSERT_EQ(wire.size(), 1304u);
    // Flips each of the 1304 * 8 = 10432 bits one at a time. The parser takes any bytes of the
    // right length, so every flip parses, and the signature check must catch every one.
    for (std::size_t bit = 0; bit < wire.size() * 8; ++bit) {
        Bytes w = wire;
        w[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        const auto b = PrekeyBundle::from_bytes(w);
        ASSERT_TRUE(b) << bit;
        ASSERT_FALSE(b->verify(f.id.public_key(), now)) << "bit " << bit;
    }
}

TEST(PrekeyBundle, WireFormLayoutAndRoundTrip) {
    const Fixture f;
    const Bytes wire = f.bundle.to_bytes();
    EXPECT_TRUE(std::equal(f.bundle.id.begin(), f.bundle.id.end(), wire.begin()));
    EXPECT_TRUE(std::equal(f.bundle.x_pk.begin(), f.bundle.x_pk.end(), wire.begin() + 16));
    // Expiry fills bytes 48 to 55 big-endian. Its lowest byte is at 55, and since expiry is far
    // below 2^56, its top byte at 48 is zero.
    EXPECT_EQ(wire[55], static_cast<std::uint8_t>(expiry));  // big-endian: lowest byte last
    EXPECT_EQ(wire[48], 0);
    // The 64-byte signature sits at bytes 56 to 119, and the KEM key runs from 120 to the end.
    EXPECT_TRUE(std::equal(f.bundle.sig.begin(), f.bundle.sig.end(), wire.begin() + 56));
    EXPECT_TRUE(std::equal(f.bundle.kem_ek.begin(), f.bundle.kem_ek.end(), wire.begin() + 120));

    Bytes any(1304);
    for (std::size_t i = 0; i < any.size(); ++i) any[i] = static_cast<std::uint8_t>(i * 7);
    // Any 1304 bytes parse and write back unchanged, so the parser does not normalize any field.
    EXPECT_EQ(PrekeyBundle::from_bytes(any)->to_bytes(), any);
}

// The signed bytes written out field by field: label, id, x_pk, kem_ek,
// expiry (big-endian).
Bytes signed_bytes_of(const PrekeyBundle& b) {
    // The label adds 24 bytes: 24 + 16 id + 32 x_pk + 1184 kem_ek + 8 expiry = 1264 signed bytes.
    const std::string_view label = "quenzel/v1/prekey-bundle";
    Bytes m;
    for (char c : label) m.push_back(static_cast<std::uint8_t>(c));
    for (auto x : b.id) m.push_back(x);
    for (auto x : b.x_pk) m.push_back(x);
    for (auto x : b.kem_ek) m.push_back(x);
    // Writes expiry most significant byte first, matching the wire layout.
    for (int i = 7; i >= 0; --i) m.push_back(static_cast<std::uint8_t>(b.expiry >> (8 * i)));
    return m;
}

TEST(PrekeyBundle, WrongLengthKemKeyNeverVerifiesEvenWhenSigned) {
    const Fixture f;
    // At the right length the construction reproduces the bundle's own
    // signature over 1264 signed bytes.
    const Bytes m = signed_bytes_of(f.bundle);
    EXPECT_EQ(m.size(), 1264u);
    // Matching the stored signature shows that this hand-built message equals the one the bundle
    // signs; this relies on signing the same bytes giving the same signature.
    EXPECT_EQ(f.bundle.sig, f.id.sign(m));
    // Lengths just around the 1184-byte KEM key, each re-signed so that the signature is valid
    // over the changed key.
    for (std::size_t len : {0u, 1183u, 1185u}) {
        PrekeyBundle b = f.bundle;
        b.kem_ek.resize(len, 0);
        b.sig = f.id.sign(signed_bytes_of(b));
        // Both verify and sender_mix refuse a KEM key of the wrong length even when the signature
        // matches.
        EXPECT_FALSE(b.verify(f.id.public_key(), now)) << len;
        EXPECT_FALSE(prekey::sender_mix(b).has_value()) << len;
    }
}

TEST(PrekeyParsers, RefuseEveryOtherLength) {
    // Each parser accepts only its exact length; all-zero input of the right length parses, as the
    // three checks after these show.
    for (std::size_t len : {0u, 1303u, 1305u}) EXPECT_FALSE(PrekeyBundle::from_bytes(Bytes(len, 0))) << len;
    for (std::size_t len : {0u, 2455u, 2457u}) EXPECT_FALSE(OneTimePrekey::from_bytes(Bytes(len, 0))) << len;
    for (std::size_t len : {0u, 1135u, 1137u}) EXPECT_FALSE(MixHeader::from_bytes(Bytes(len, 0))) << len;
    EXPECT_TRUE(PrekeyBundle::from_bytes(Bytes(1304, 0)));
    EXPECT_TRUE(OneTimePrekey::from_bytes(Bytes(2456, 0)));
    EXPECT_TRUE(MixHeader::from_bytes(Bytes(1136, 0)));
}

TEST(OneTimePrekey, PrivateFormRoundTrips) {
    const Fixture f;
    const SecretBytes form = f.prekey.to_bytes();
    ASSERT_EQ(form.size(), 2456u);
    const auto back = OneTimePrekey::from_bytes(form.bytes());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->id, f.prekey.id);
    EXPECT_EQ(back->expiry, expiry);
    EXPECT_TRUE(back->x_sk == f.prekey.x_sk);
    EXPECT_TRUE(back->kem_dk == f.prekey.kem_dk);
    EXPECT_TRUE(back->to_bytes() == form);
    // The parsed X25519 secret still derives the public key published in the bundle.
    EXPECT_EQ(crypto::x25519_public(back->x_sk), f.bundle.x_pk);
    // The private form also stores expiry big-endian, with its lowest byte at 23.
    EXPECT_EQ(form.bytes()[23], static_cast<std::uint8_t>(expiry));
}

TEST(HybridMix, RoundTripDirectAndThroughTheWireForm) {
    const Fixture f;
    const auto sent = prekey::sender_mix(f.bundle);
    ASSERT_TRUE(sent);
    // The header names the bundle it was made for by the bundle's id.
    EXPECT_EQ(sent->header.bundle_id, f.bundle.id);
    const auto direct = prekey::receiver_mix(f.prekey, sent->header);
    ASSERT_TRUE(direct);
    EXPECT_TRUE(*direct == sent->ss);

    const Bytes wire = sent->header.to_bytes();
    // 1136 bytes is the sum of a 16-byte bundle id, a 32-byte ephemeral key and the 1088-byte KEM
    // ciphertext.
    ASSERT_EQ(wire.size(), 1136u);
    const auto parsed = MixHeader::from_bytes(wire);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->to_bytes(), wire);
    EXPECT_TRUE(*prekey::receiver_mix(f.prekey, *parsed) == sent->ss);
}

TEST(HybridMix, HalvesAreTheX25519AndKemSecrets) {
    const Fixture f;
    const auto sent = prekey::sender_mix(f.bundle);
    ASSERT_TRUE(sent);
    // Recomputes the X25519 half from the prekey secret and the header's ephemeral key.
    const auto dh = crypto::x25519_shared(f.prekey.x_sk, sent->header.eph_pk);
    // Rebuilds the decapsulation key from the stored bytes so the header's ciphertext can be
    // decapsulated independently.
    const pqkem::DecapsulationKey dk(f.prekey.kem_dk.bytes());
    const auto kem = pqkem::decapsulate(dk, *pqkem::ciphertext_from_bytes(sent->header.kem_ct));
    const Bytes ss = secret_bytes(sent->ss);
    EXPECT_TRUE(std::equal(dh.bytes().begin(), dh.bytes().end(), ss.begin()));
    EXPECT_TRUE(std::equal(kem.bytes().begin(), kem.bytes().end(), ss.begin() + 32));
}

TEST(HybridMix, TwoMixesDifferAndNeitherChecksSignatureNorExpiry) {
    const Fixture f;
    PrekeyBundle unchecked = f.bundle;
    // Setting expiry to 0 both expires the bundle and breaks its signature, yet sender_mix still
    // succeeds; checking the bundle is left to verify.
    unchecked.expiry = 0;  // expired, and the signature no longer matches
    const auto a = prekey::sender_mix(f.bundle);
    const auto b = prekey::sender_mix(unchecked);
    ASSERT_TRUE(a && b);
    // Each mix draws a fresh ephemeral key and a fresh encapsulation, so two mixes to the same
    // bundle differ in every random part and in the secret.
    EXPECT_NE(a->header.eph_pk, b->header.eph_pk);
    EXPECT_NE(a->header.kem_ct, b->header.kem_ct);
    EXPECT_FALSE(a->ss == b->ss);
    EXPECT_EQ(a->header.bundle_id, b->header.bundle_id);
}

TEST(HybridMix, AlteredHeadersGiveOtherSecretsOrNothing) {
    const Fixture f;
    const auto sent = prekey::sender_mix(f.bundle);
    ASSERT_TRUE(sent);
    MixHeader ct = sent->header;
    // A changed ciphertext byte still decapsulates, but to a different KEM secret.
    ct.kem_ct[500] ^= 0x01;
    MixHeader pk = sent->header;
    pk.eph_pk[3] ^= 0x01;
    for (const MixHeader* h : {&ct, &pk}) {
        const auto got = prekey::receiver_mix(f.prekey, *h);
        ASSERT_TRUE(got);  // no error: the mismatch shows when the message fails to open
        EXPECT_FALSE(*got == sent->ss);
    }
    MixHeader id = sent->header;
    id.bundle_id[15] ^= 0x80;
    // A bundle id that does not match the prekey's gives no secret.
    EXPECT_FALSE(prekey::receiver_mix(f.prekey, id));
    MixHeader short_ct = sent->header;
    short_ct.kem_ct.pop_back();
    // A 1087-byte ciphertext is refused rather than decapsulated.
    EXPECT_FALSE(prekey::receiver_mix(f.prekey, short_ct));
}

}  // namespace
