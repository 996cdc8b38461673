/*
 * Builds signed prekey bundles and the hybrid X25519 plus ML-KEM exchange that uses them.
 * OneTimePrekey::generate makes the private half together with a PrekeyBundle. The identity's
 * signature on the bundle covers a label, the id, the X25519 public key, the encapsulation key and
 * the expiry. A sender checks a bundle with verify, then sender_mix produces a MixHeader and a
 * 64-byte secret. The holder of the matching OneTimePrekey passes that header to receiver_mix and
 * gets the same 64 bytes. Each type has a fixed-length byte form, and its parser checks the length
 * before reading.
 */
#include "quenzel_core/prekey.hpp"

#include <algorithm>
#include <string_view>

#include "internal/endian.hpp"
#include "quenzel_core/pqkem.hpp"

namespace quenzel_core::prekey {

namespace {

constexpr std::string_view label_bundle = "quenzel/v1/prekey-bundle";
static_assert(label_bundle.size() == 24);
static_assert(kem_ek_len == pqkem::encapsulation_key_len && kem_dk_len == pqkem::decapsulation_key_len &&
              kem_ct_len == pqkem::ciphertext_len);

template <std::size_t N>
void put(Bytes& out, std::span<const std::uint8_t, N> b) {
    internal::append(out, b);
}

template <std::size_t N>
ByteArray<N> read_array(ByteView b, std::size_t at) {
    ByteArray<N> a{};
    std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(at), N, a.begin());
    return a;
}

// The exact message a bundle's signature covers.
Bytes signed_bytes(const PrekeyId& id, const ByteArray<32>& x_pk, ByteView kem_ek, std::uint64_t expiry) {
    Bytes m;
    // The extra 8 bytes hold the big-endian expiry appended last.
    m.reserve(label_bundle.size() + id.size() + x_pk.size() + kem_ek.size() + 8);
    internal::append(m, ByteView(reinterpret_cast<const std::uint8_t*>(label_bundle.data()), label_bundle.size()));
    internal::append(m, id);
    internal::append(m, x_pk);
    internal::append(m, kem_ek);
    internal::append_be<std::uint64_t>(m, expiry);
    return m;
}

// ss_dh || ss_kem, side by side; all derivation happens when it is mixed in.
MixedSecret combine(std::span<const std::uint8_t, 32> ss_dh, std::span<const std::uint8_t, 32> ss_kem) {
    MixedSecret ss;
    std::copy(ss_dh.begin(), ss_dh.end(), ss.mutable_bytes().begin());
    // Both sides must put the DH half first and the KEM half second, or their 64 bytes differ.
    std::copy(ss_kem.begin(), ss_kem.end(), ss.mutable_bytes().begin() + 32);
    return ss;
}

}  // namespace

// ---- PrekeyBundle ----

bool PrekeyBundle::verify(std::span<const std::uint8_t, 32> publisher_id, std::uint64_t now) const {
    if (kem_ek.size() != kem_ek_len) return false;
    // Expiry is exclusive: a bundle checked at now == expiry is already refused.
    if (!(now < expiry)) return false;
    return identity::verify(publisher_id, signed_bytes(id, x_pk, kem_ek, expiry), sig);
}

// Wire order is id, X25519 key, expiry, signature, then the encapsulation key. This differs from
// the order that signed_bytes covers.
Bytes PrekeyBundle::to_bytes() const {
    Bytes out;
    out.reserve(bundle_len - kem_ek_len + kem_ek.size());
    put<id_len>(out, id);
    put<32>(out, x_pk);
    internal::append_be<std::uint64_t>(out, expiry);
    put<64>(out, sig);
    internal::append(out, kem_ek);
    return out;
}

std::optional<PrekeyBundle> PrekeyBundle::from_bytes(ByteView b) {
    if (b.size() != bundle_len) return std::nullopt;
    // Offsets: id at 0, X25519 key at 16, expiry at 48, signature at 56, encapsulation key from
    // 120 to the end. encapsulation_key_from_bytes checks the key's length.
    const auto ek = pqkem::encapsulation_key_from_bytes(b.subspan(120));
    if (!ek) return std::nullopt;
    PrekeyBundle p;
    p.id = read_array<id_len>(b, 0);
    p.x_pk = read_array<32>(b, 16);
    p.expiry = internal::load_be<std::uint64_t>(b.subspan<48, 8>());
    p.sig = read_array<64>(b, 56);
    p.kem_ek = pqkem::encapsulation_key_to_bytes(*ek);
    return p;
}

// ---- OneTimePrekey ----

OneTimePrekey OneTimePrekey::clone() const {
    // The secret members are duplicated through their clone() calls rather than by plain copy.
    OneTimePrekey p;
    p.id = id;
    p.x_sk = x_sk.clone();
    p.kem_dk = kem_dk.clone();
    p.expiry = expiry;
    return p;
}

std::pair<OneTimePrekey, PrekeyBundle> OneTimePrekey::generate(const identity::Identity& identity, std::uint64_t expiry) {
    OneTimePrekey p;
    p.id = random_bytes<id_len>();
    crypto::fill_random(p.x_sk.mutable_bytes());
    auto [dk, ek] = pqkem::generate();
    p.kem_dk = SecretArray<kem_dk_len>(dk.bytes());
    p.expiry = expiry;

    PrekeyBundle b;
    b.id = p.id;
    b.x_pk = crypto::x25519_public(p.x_sk);
    b.kem_ek = pqkem::encapsulation_key_to_bytes(ek);
    b.expiry = expiry;
    b.sig = identity.sign(signed_bytes(b.id, b.x_pk, b.kem_ek, b.expiry));
    return {std::move(p), std::move(b)};
}

// Private layout: id, big-endian expiry, X25519 secret, then the ML-KEM decapsulation key. These
// match the offsets 0, 16, 24 and 56 that from_bytes reads.
SecretBytes OneTimePrekey::to_bytes() const {
    SecretBytes out;
    out.reserve(private_len);
    out.append(id);
    out.append(internal::be_bytes<std::uint64_t>(expiry));
    out.append(x_sk.bytes());
    out.append(kem_dk.bytes());
    return out;
}

std::optional<OneTimePrekey> OneTimePrekey::from_bytes(ByteView b) {
    // The exact-length check keeps every fixed subspan below in range.
    if (b.size() != private_len) return std::nullopt;
    OneTimePrekey p;
    p.id = read_array<id_len>(b, 0);
    p.expiry = internal::load_be<std::uint64_t>(b.subspan<16, 8>());
    p.x_sk = crypto::X25519Secret(b.subspan<24, 32>());
    p.kem_dk = SecretArray<kem_dk_len>(b.subspan<56, kem_dk_len>());
    return p;
}

// ---- MixHeader ----

Bytes MixHeader::to_bytes() const {
    Bytes out;
    out.reserve(id_len + 32 + kem_ct.size());
    put<id_len>(out, bundle_id);
    put<32>(out, eph_pk);
    internal::append(out, kem_ct);
    return out;
}

std::optional<MixHeader> MixHeader::from_bytes(ByteView b) {
    if (b.size() != mix_header_len) return std::nullopt;
    // Layout: bundle id at 0, ephemeral public key at 16, ML-KEM ciphertext from 48 to the end,
    // with its length checked by ciphertext_from_bytes.
    const auto ct = pqkem::ciphertext_from_bytes(b.subspan(48));
    if (!ct) return std::nullopt;
    MixHeader h;
    h.bundle_id = read_array<id_len>(b, 0);
    h.eph_pk = read_array<32>(b, 16);
    h.kem_ct = pqkem::ciphertext_to_bytes(*ct);
    return h;
}

// ---- the hybrid mix ----

std::optional<SenderMix> sender_mix(const PrekeyBundle& bundle) {
    const auto ek = pqkem::encapsulation_key_from_bytes(bundle.kem_ek);
    if (!ek) return std::nullopt;  // before any random draw
    crypto::X25519Secret eph_sk;
    crypto::fill_random(eph_sk.mutable_bytes());
    MixHeader header;
    header.bundle_id = bundle.id;
    header.eph_pk = crypto::x25519_public(eph_sk);
    // The fresh ephemeral secret is combined with the bundle's X25519 key. receiver_mix reaches
    // the same value from the prekey secret and eph_pk.
    const SecretArray<32> ss_dh = crypto::x25519_shared(eph_sk, bundle.x_pk);
    auto [ct, ss_kem] = pqkem::encapsulate(*ek);
    header.kem_ct = pqkem::ciphertext_to_bytes(ct);
    return SenderMix{std::move(header), combine(ss_dh.bytes(), ss_kem.bytes())};
}

std::optional<MixedSecret> receiver_mix(const OneTimePrekey& prekey, const MixHeader& hdr) {
    // A header naming another bundle is refused before any secret is used, with the ids compared
    // through ct_equal.
    if (!ct_equal(hdr.bundle_id, prekey.id)) return std::nullopt;
    const auto ct = pqkem::ciphertext_from_bytes(hdr.kem_ct);
    if (!ct) return std::nullopt;
    const pqkem::DecapsulationKey dk(prekey.kem_dk.bytes());
    const SecretArray<32> ss_dh = crypto::x25519_shared(prekey.x_sk, hdr.eph_pk);
    // decapsulate returns a secret rather than an optional, so a ciphertext that does not match
    // shows up only later, when the two sides' secrets disagree.
    const auto ss_kem = pqkem::decapsulate(dk, *ct);
    return combine(ss_dh.bytes(), ss_kem.bytes());
}

}  // namespace quenzel_core::prekey
