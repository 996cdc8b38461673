#include "quenzel_core/offline.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <stdexcept>

#include "quenzel_core/crypto.hpp"
#include "quenzel_core/pad.hpp"
#include "quenzel_core/identity.hpp"
#include "vectors.hpp"

using namespace quenzel_core;
using offline::OfflineError;
using offline::RecipientOffline;
using offline::SenderOffline;
using sendchain::AsyncError;

namespace {

constexpr ByteArray<32> root = [] { ByteArray<32> a{}; a.fill(0x11); return a; }();
constexpr ByteArray<32> alice = [] { ByteArray<32> a{}; a.fill(0xA1); return a; }();
constexpr ByteArray<32> bob = [] { ByteArray<32> a{}; a.fill(0xB2); return a; }();

Bytes content_of(std::size_t n, std::uint8_t seed = 7) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 31);
    return b;
}

// Everything a failed ingest must leave unchanged.
struct Snapshot {
    sendchain::ChainState chain;
    std::vector<Bytes> prekeys;
    bool operator==(const Snapshot&) const = default;
};
Snapshot snapshot_of(const RecipientOffline& r) {
    Snapshot s{r.state(), {}};
    for (const auto& p : r.export_prekeys()) s.prekeys.emplace_back(p.bytes().begin(), p.bytes().end());
    return s;
}

// An envelope sealed as a sender would, around any frame or body.
Bytes seal_frame(ByteView frame, std::uint64_t seq) {
    const auto k = offline::envelope_key(root, alice);
    ByteArray<8> seq_be{};
    for (int i = 0; i < 8; ++i) seq_be[i] = static_cast<std::uint8_t>(seq >> (56 - 8 * i));
    Bytes env(seq_be.begin(), seq_be.end());
    crypto::seal_append(k.bytes(), offline::env_nonce(k.bytes(), seq), seq_be, frame, env);
    return env;
}
Bytes seal_body(const Bytes& body, std::uint64_t seq) { return seal_frame(*pad::pad(body), seq); }

// The body inside a genuine envelope of (root, alice).
Bytes body_of(const Bytes& envelope) {
    const auto k = offline::envelope_key(root, alice);
    std::uint64_t seq = 0;
    for (int i = 0; i < 8; ++i) seq = seq << 8 | envelope[static_cast<std::size_t>(i)];
    const auto frame = crypto::open(k.bytes(), offline::env_nonce(k.bytes(), seq), std::span(envelope).first(8),
                                    std::span(envelope).subspan(8));
    if (!frame) throw std::runtime_error("not an envelope of (root, alice)");
    const auto body = *pad::unpad(*frame);
    return Bytes(body.begin(), body.end());
}

struct Published {
    identity::Identity id = identity::Identity::generate();
    prekey::OneTimePrekey prekey;
    prekey::PrekeyBundle bundle;
    Published() {
        auto [p, b] = prekey::OneTimePrekey::generate(id, 2'000'000'000);
        prekey = std::move(p);
        bundle = std::move(b);
    }
};

TEST(OfflineKeys, EnvelopeKeyAndNonceDerivations) {
    EXPECT_EQ(offline::envelope_key(root, alice), offline::envelope_key(root, alice));
    EXPECT_FALSE(offline::envelope_key(root, alice) == offline::envelope_key(root, bob));

    const std::string_view env_label = "quenzel/v1/mbx/env";
    Bytes m(env_label.begin(), env_label.end());
    m.insert(m.end(), alice.begin(), alice.end());
    EXPECT_EQ(offline::envelope_key(root, alice), crypto::hmac_sha256(root, {m}));

    const auto k = offline::envelope_key(root, alice);
    const std::string_view nonce_label = "quenzel/v1/env-nonce";
    for (std::uint64_t seq : {0ull, 1ull, 0x0102030405060708ull}) {
        Bytes in(nonce_label.begin(), nonce_label.end());
        for (int i = 7; i >= 0; --i) in.push_back(static_cast<std::uint8_t>(seq >> (8 * i)));  // big-endian
        const auto full = crypto::hmac_sha256(k.bytes(), {in});
        const auto n = offline::env_nonce(k.bytes(), seq);
        EXPECT_TRUE(std::equal(n.begin(), n.end(), full.bytes().begin())) << seq;
    }
    EXPECT_NE(offline::env_nonce(k.bytes(), 1), offline::env_nonce(k.bytes(), 1ull << 56));
}

TEST(OfflineError, TextualForms) {
    EXPECT_EQ(offline::to_string(OfflineError::Malformed()), "Malformed");
    EXPECT_EQ(offline::to_string(OfflineError::UnknownPrekey()), "UnknownPrekey");
    EXPECT_EQ(offline::to_string(OfflineError::Chain(AsyncError::Replay)), "Chain(Replay)");
    EXPECT_EQ(offline::to_string(OfflineError::Chain(AsyncError::TooManySkipped)), "Chain(TooManySkipped)");
}

TEST(Offline, OutOfOrderDeliveryAndReplay) {
    SenderOffline tx(root, alice);
    RecipientOffline rx(root, alice);
    std::vector<Bytes> env;
    for (int i = 0; i < 3; ++i) env.push_back(*tx.compose(content_of(10, static_cast<std::uint8_t>(i))));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(env[i][7], i) << "seq is big-endian and counts from 0";
    for (int i : {2, 0, 1}) EXPECT_EQ(rx.ingest(env[i]).value(), content_of(10, static_cast<std::uint8_t>(i)));

    const Snapshot before = snapshot_of(rx);
    EXPECT_EQ(rx.ingest(env[1]).error(), OfflineError::Chain(AsyncError::Replay));
    EXPECT_EQ(snapshot_of(rx), before);
}

// Envelopes of a fixed state are byte for byte those of the implementation
// that built the body, the frame and the envelope as separate strings
// (digest recorded from it), across the frame's block boundaries and up to
// the longest envelope; each opens to its content.
TEST(Offline, ComposedBytesAreStable) {
    ByteArray<32> ck{};
    ck.fill(0x3C);
    auto tx = SenderOffline::from_state(root, alice, ck, 41);
    ck.fill(0x3C);
    auto rx = RecipientOffline::from_state(root, alice, ck, 41);
    crypto::Sha256 all;
    for (std::size_t n : {0u, 1u, 250u, 251u, 1000u, 61440u, 65250u}) {
        const Bytes env = *tx.compose(content_of(n));
        all.update(env);
        EXPECT_EQ(rx.ingest(env).value(), content_of(n)) << n;
    }
    const auto digest = all.finish();
    EXPECT_EQ(quenzel_test::hex(Bytes(digest.begin(), digest.end())), "dfb2cb5943e51d6757d2f20c6bff66afc649670d4436ebc6b1df36c251293e34");
}

TEST(Offline, WrongRootOrSenderIsMalformed) {
    SenderOffline tx(root, alice);
    const Bytes env = *tx.compose(content_of(5));
    RecipientOffline other_sender(root, bob);
    RecipientOffline other_root(alice, alice);
    EXPECT_EQ(other_sender.ingest(env).error(), OfflineError::Malformed());
    EXPECT_EQ(other_root.ingest(env).error(), OfflineError::Malformed());
}

TEST(Offline, LengthLimitsAndSizes) {
    RecipientOffline rx(root, alice);
    for (std::size_t n : {0u, 7u, 8u, 65537u}) EXPECT_EQ(rx.ingest(Bytes(n, 0)).error(), OfflineError::Malformed()) << n;

    SenderOffline tx(root, alice);
    EXPECT_EQ(tx.compose({})->size(), 280u);
    EXPECT_EQ(tx.compose(content_of(999))->size(), 1304u);

    // 65,250 bytes of content make the longest envelope a recipient takes;
    // one more byte is refused before anything changes.
    const auto before = tx.state();
    EXPECT_FALSE(tx.compose(content_of(65251)).has_value());
    EXPECT_EQ(tx.state(), before);
    const Bytes big = *tx.compose(content_of(65250));
    EXPECT_EQ(big.size(), 65304u);
    EXPECT_EQ(offline::envelope_size(65250, false), 65304u);
    EXPECT_EQ(offline::envelope_size(65251, false), 65560u);

    RecipientOffline rx2(root, alice);
    (void)rx2.ingest(*SenderOffline(root, alice).compose({}));
    EXPECT_EQ(rx2.ingest(big).value(), content_of(65250));  // seq 2, keys 1 stored
}

TEST(Offline, EmptyBodyFlagAndFrameErrors) {
    // Envelopes sealed correctly around malformed bodies.
    RecipientOffline rx(root, alice);
    const Snapshot before = snapshot_of(rx);
    EXPECT_EQ(rx.ingest(seal_body({}, 0)).error(), OfflineError::Malformed());                 // empty body
    EXPECT_EQ(rx.ingest(seal_body({2}, 0)).error(), OfflineError::Malformed());                // unknown flag
    EXPECT_EQ(rx.ingest(seal_body(Bytes(1136, 1), 0)).error(), OfflineError::Malformed());    // short mix header
    EXPECT_EQ(rx.ingest(seal_body({0}, 0)).error(), OfflineError::Chain(AsyncError::Malformed));  // empty chain message
    Bytes mixed(1137, 0);
    mixed[0] = 1;
    EXPECT_EQ(rx.ingest(seal_body(mixed, 0)).error(), OfflineError::UnknownPrekey());
    EXPECT_EQ(snapshot_of(rx), before);

    // A changed seq breaks the outer layer (it is the nonce input and the aad).
    SenderOffline tx(root, alice);
    Bytes env = *tx.compose(content_of(3));
    env[7] ^= 1;
    EXPECT_EQ(rx.ingest(env).error(), OfflineError::Malformed());
}

// The length limit alone refuses a correctly sealed envelope of 65,537
// bytes around a chain message that opens; at 65,536 bytes it opens. (The
// frame may run past its padded size: unpad ignores what follows.)
TEST(Offline, LengthLimitIsTheOnlyRefusal) {
    for (const std::size_t total : {offline::max_envelope, offline::max_envelope + 1}) {
        auto chain = sendchain::SendChain::from_root(root, alice);
        Bytes body{offline::flag_plain};
        const Bytes message = *chain.seal_next(content_of(20));
        body.insert(body.end(), message.begin(), message.end());
        Bytes frame = *pad::pad(body);
        frame.resize(total - offline::seq_len - crypto::tag_len, 0);
        const Bytes env = seal_frame(frame, 0);
        ASSERT_EQ(env.size(), total);

        RecipientOffline rx(root, alice);
        const Snapshot before = snapshot_of(rx);
        const auto r = rx.ingest(env);
        if (total <= offline::max_envelope) {
            EXPECT_EQ(r.value(), content_of(20)) << total;
        } else {
            EXPECT_EQ(r.error(), OfflineError::Malformed()) << total;
            EXPECT_EQ(snapshot_of(rx), before);
        }
    }
}

// Flag 2 on a full-length, correctly sealed body (a genuine mixed body with
// only its flag changed) is refused by the flag check itself: Malformed, not
// UnknownPrekey without the prekey, and not opened as mixed with it.
TEST(Offline, UnknownFlagOnAFullBodyIsMalformed) {
    Published pub;
    SenderOffline tx(root, alice);
    const Bytes genuine = *tx.compose(content_of(30), pub.bundle);
    Bytes body = body_of(genuine);
    ASSERT_EQ(body[0], offline::flag_mixed);
    body[0] = 2;
    const Bytes flag2 = seal_body(body, 0);

    for (const bool known : {false, true}) {
        RecipientOffline rx(root, alice);
        if (known) rx.store_prekey(pub.prekey.clone());
        const Snapshot before = snapshot_of(rx);
        EXPECT_EQ(rx.ingest(flag2).error(), OfflineError::Malformed()) << known;
        EXPECT_EQ(snapshot_of(rx), before) << known;
        if (known) {
            EXPECT_EQ(rx.ingest(genuine).value(), content_of(30));
        }
    }
}

// A mixed envelope is genuine only at or above the recipient's next index.
// One below it that names a held prekey is refused as Chain(Replay) before
// the mix, the chain or the store changes, even when a skipped key for its
// index is stored (which would open it and let a copy re-seeded off the
// chain replace the chain and spend the prekey). Without the prekey it is
// UnknownPrekey, as for any mixed envelope naming a spent prekey.
TEST(Offline, MixedEnvelopeBelowTheNextIndexIsReplay) {
    struct Case {
        const char* name;
        std::vector<int> delivered;  // plain envelopes 0..2 ingested first, in this order
        int mixed_at;                // index of the chain message inside the mixed envelope
        bool genuine;                // sealed by the sender (at its current index) or built from an old message
        bool prekey_stored;          // the recipient holds the prekey the mix header names
        std::optional<OfflineError> result;
        bool prekey_held;
    };
    const Case cases[] = {
        {"below, skipped key stored", {2}, 0, false, true, OfflineError::Chain(AsyncError::Replay), true},
        {"below, no key stored", {0, 1, 2}, 1, false, true, OfflineError::Chain(AsyncError::Replay), true},
        {"below, prekey not held", {2}, 0, false, false, OfflineError::UnknownPrekey(), false},
        {"equal", {0, 1, 2}, 3, true, true, std::nullopt, false},
        {"above", {0, 1}, 3, true, true, OfflineError::Chain(AsyncError::Decrypt), true},
    };
    for (const auto& c : cases) {
        Published pub;
        SenderOffline tx(root, alice);
        RecipientOffline rx(root, alice);
        if (c.prekey_stored) rx.store_prekey(pub.prekey.clone());
        std::vector<Bytes> plain;
        for (int i = 0; i < 3; ++i) plain.push_back(*tx.compose(content_of(10, static_cast<std::uint8_t>(i))));
        for (int i : c.delivered) ASSERT_TRUE(rx.ingest(plain[static_cast<std::size_t>(i)]).has_value()) << c.name;

        Bytes mixed;
        if (c.genuine) {
            mixed = *tx.compose(content_of(50), pub.bundle);  // seq 3
        } else {
            // Whoever knows the root can wrap an old chain message with a
            // fresh mix header for the published bundle.
            const Bytes old = body_of(plain[static_cast<std::size_t>(c.mixed_at)]);
            Bytes body{offline::flag_mixed};
            const Bytes hdr = prekey::sender_mix(pub.bundle)->header.to_bytes();
            body.insert(body.end(), hdr.begin(), hdr.end());
            body.insert(body.end(), old.begin() + 1, old.end());
            mixed = seal_body(body, static_cast<std::uint64_t>(c.mixed_at));
        }

        const Snapshot before = snapshot_of(rx);
        const auto r = rx.ingest(mixed);
        if (c.result) {
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error(), *c.result) << c.name;
            EXPECT_EQ(snapshot_of(rx), before) << c.name;
        } else {
            EXPECT_EQ(r.value(), content_of(50)) << c.name;
        }
        EXPECT_EQ(rx.has_prekey(pub.bundle.id), c.prekey_held) << c.name;

        // The genuine envelopes still open: those not yet delivered, the
        // genuine mixed one (on a retry after them), and the next one.
        for (int i = 0; i < 3; ++i) {
            if (std::ranges::find(c.delivered, i) != c.delivered.end()) continue;
            EXPECT_EQ(rx.ingest(plain[static_cast<std::size_t>(i)]).value(), content_of(10, static_cast<std::uint8_t>(i)))
                << c.name << " plain " << i;
        }
        if (c.genuine && c.result) {
            EXPECT_EQ(rx.ingest(mixed).value(), content_of(50)) << c.name;
        }
        EXPECT_EQ(rx.ingest(*tx.compose(content_of(60))).value(), content_of(60)) << c.name;
    }
}

TEST(Offline, MixedEnvelopeConsumesThePrekeyOnlyOnSuccess) {
    Published pub;
    SenderOffline tx(root, alice);
    RecipientOffline rx(root, alice);
    const Bytes env = *tx.compose(content_of(40), pub.bundle);
    EXPECT_EQ(env.size(), offline::envelope_size(40, true));

    Snapshot before = snapshot_of(rx);
    EXPECT_EQ(rx.ingest(env).error(), OfflineError::UnknownPrekey());
    EXPECT_EQ(snapshot_of(rx), before);

    rx.import_prekeys(std::vector<SecretBytes>{} );
    std::vector<SecretBytes> records;
    records.push_back(pub.prekey.to_bytes());
    rx.import_prekeys(records);
    ASSERT_TRUE(rx.has_prekey(pub.bundle.id));

    // A mixed envelope whose chain message does not open keeps the prekey.
    Bytes broken = env;
    broken[100] ^= 0x40;  // outer layer now fails: still nothing changes
    before = snapshot_of(rx);
    EXPECT_EQ(rx.ingest(broken).error(), OfflineError::Malformed());
    EXPECT_EQ(snapshot_of(rx), before);

    EXPECT_EQ(rx.ingest(env).value(), content_of(40));
    EXPECT_FALSE(rx.has_prekey(pub.bundle.id));
    EXPECT_EQ(rx.ingest(env).error(), OfflineError::UnknownPrekey());

    // Later envelopes continue on the re-seeded chain.
    EXPECT_EQ(rx.ingest(*tx.compose(content_of(3))).value(), content_of(3));
}

TEST(Offline, MixedEnvelopeWithFailingChainMessageChangesNothing) {
    Published pub;
    // Body: flag 1, a real header, then a chain message sealed under a chain
    // that was never re-seeded: the mix succeeds, the chain refuses.
    SenderOffline mixer(root, alice);
    const Bytes env_ok = *mixer.compose({}, pub.bundle);
    const auto k = offline::envelope_key(root, alice);
    const auto n0 = offline::env_nonce(k.bytes(), 0);
    auto frame = crypto::open(k.bytes(), n0, std::span<const std::uint8_t>(env_ok.data(), 8), std::span(env_ok).subspan(8));
    ASSERT_TRUE(frame);
    const auto body = *pad::unpad(*frame);
    Bytes tampered(body.begin(), body.begin() + 1137);  // header only: the chain message is empty
    const ByteArray<8> seq0{};
    Bytes env(seq0.begin(), seq0.end());
    crypto::seal_append(k.bytes(), n0, seq0, *pad::pad(tampered), env);

    RecipientOffline rx(root, alice);
    rx.store_prekey(pub.prekey.clone());
    const Snapshot before = snapshot_of(rx);
    EXPECT_EQ(rx.ingest(env).error(), OfflineError::Chain(AsyncError::Malformed));
    EXPECT_EQ(snapshot_of(rx), before);
    EXPECT_EQ(rx.ingest(env_ok).value(), Bytes{});
}

TEST(Offline, RefusedBundleLeavesTheSenderUnchanged) {
    Published pub;
    SenderOffline tx(root, alice);
    prekey::PrekeyBundle bad = pub.bundle;
    bad.kem_ek.pop_back();
    const auto before = tx.state();
    EXPECT_FALSE(tx.compose(content_of(1), bad).has_value());
    EXPECT_EQ(tx.state(), before);

    // With a bundle the largest content is 64,114 bytes; more is refused
    // before the chain is re-seeded.
    EXPECT_FALSE(tx.compose(content_of(64115), pub.bundle).has_value());
    EXPECT_EQ(tx.state(), before);
    const Bytes env = *tx.compose(content_of(64114), pub.bundle);
    EXPECT_EQ(env.size(), 65304u);
    EXPECT_EQ(env[7], 0);  // the refused composes did not use seq 0

    RecipientOffline rx(root, alice);
    rx.store_prekey(pub.prekey.clone());
    EXPECT_EQ(rx.ingest(env).value(), content_of(64114));
}

TEST(Offline, PrekeyStorePruneExportImport) {
    identity::Identity id = identity::Identity::generate();
    RecipientOffline rx(root, alice);
    std::vector<prekey::PrekeyId> ids;
    for (std::uint64_t expiry : {100u, 200u, 300u}) {
        auto [p, b] = prekey::OneTimePrekey::generate(id, expiry);
        ids.push_back(p.id);
        rx.store_prekey(std::move(p));
    }
    EXPECT_TRUE(rx.export_prekeys().size() == 3);

    RecipientOffline copy(root, alice);
    const auto exported = rx.export_prekeys();
    copy.import_prekeys(exported);
    EXPECT_EQ(snapshot_of(copy), snapshot_of(rx));
    for (std::size_t i = 1; i < exported.size(); ++i)
        EXPECT_TRUE(std::lexicographical_compare(exported[i - 1].bytes().begin(), exported[i - 1].bytes().begin() + 16,
                                                 exported[i].bytes().begin(), exported[i].bytes().begin() + 16));

    rx.prune_prekeys(199);  // expiry 100 gone; 200 kept (199 < 200)
    EXPECT_EQ(rx.prekey_count(), 2u);
    rx.prune_prekeys(200);  // expiry equal to now: expired
    EXPECT_EQ(rx.prekey_count(), 1u);
    EXPECT_TRUE(rx.has_prekey(ids[2]));

    RecipientOffline fresh(root, alice);
    std::vector<SecretBytes> list;
    list.push_back(SecretBytes(Bytes(2455, 1)));
    list.push_back(exported[0].clone());
    fresh.import_prekeys(list);
    EXPECT_EQ(fresh.prekey_count(), 1u);
    EXPECT_TRUE(RecipientOffline(root, alice).export_prekeys().empty());
}

// A whole exchange: envelopes with and without bundles interleaved,
// delivered out of order and partly duplicated; every content arrives
// exactly once.
TEST(Offline, InterleavedExchangeDeliversEveryContentOnce) {
    identity::Identity id = identity::Identity::generate();
    SenderOffline tx(root, alice);
    RecipientOffline rx(root, alice);
    std::vector<Bytes> sent, env;
    std::vector<bool> mixed;
    for (int i = 0; i < 12; ++i) {
        sent.push_back(content_of(static_cast<std::size_t>(i * 37), static_cast<std::uint8_t>(i)));
        if (i % 4 == 1) {
            auto [p, b] = prekey::OneTimePrekey::generate(id, 10'000);
            rx.store_prekey(std::move(p));
            env.push_back(*tx.compose(sent.back(), b));
            mixed.push_back(true);
        } else {
            env.push_back(*tx.compose(sent.back()));
            mixed.push_back(false);
        }
    }
    // A message sealed after a mix-in opens only once the mixed envelope
    // has re-seeded the receiving chain; until then it fails and changes
    // nothing, so the delivery loop retries.
    const std::vector<int> order = {0, 3, 1, 3, 2, 0, 4, 7, 5, 6, 11, 9, 8, 10, 7, 2, 6, 4, 9, 8, 10, 11};
    std::map<int, int> received;
    for (int pass = 0; pass < 3; ++pass) {
        for (int i : order) {
            auto r = rx.ingest(env[static_cast<std::size_t>(i)]);
            if (r) {
                EXPECT_EQ(*r, sent[static_cast<std::size_t>(i)]);
                ++received[i];
            }
        }
    }
    for (int i = 0; i < 12; ++i) EXPECT_EQ(received[i], 1) << i;
    EXPECT_EQ(rx.prekey_count(), 0u);
}

}  // namespace

// The content is opened in place inside the frame and moved to the front of
// that buffer, which is returned: its storage past the content (the rest of
// the frame, up to the capacity) must hold no byte of the content. For a
// plain and a mixed envelope, whose content sits at different offsets.
TEST(Offline, ReturnedBufferHoldsNothingPastTheContent) {
    const auto tail_is_zero = [](const Bytes& r) {
        // Storage the vector owns past its size: allocated, written by the
        // open, then wiped; read through the data pointer.
        const std::uint8_t* p = r.data();
        return std::all_of(p + r.size(), p + r.capacity(), [](std::uint8_t b) { return b == 0; });
    };
    const Bytes content = content_of(300, 0x5a);
    {
        SenderOffline tx(root, alice);
        RecipientOffline rx(root, alice);
        const auto r = rx.ingest(*tx.compose(content));
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, content);
        EXPECT_GT(r->capacity(), r->size());
        EXPECT_TRUE(tail_is_zero(*r));
    }
    {
        Published pub;
        SenderOffline tx(root, alice);
        RecipientOffline rx(root, alice);
        rx.store_prekey(pub.prekey.clone());
        const auto env = tx.compose(content, pub.bundle);
        ASSERT_TRUE(env.has_value());
        const auto r = rx.ingest(*env);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, content);
        EXPECT_TRUE(tail_is_zero(*r));
    }
}
