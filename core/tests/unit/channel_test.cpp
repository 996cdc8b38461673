// The channel operations used by a long-lived conversation: delivery marks,
// dropping delivered items, ingesting the peer's envelopes, and publishing
// one-time prekeys into the channel's own store.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "quenzel_core/identity.hpp"
#include "quenzel_core/outbox.hpp"

using namespace quenzel_core;
using offline::AsyncError;
using offline::OfflineError;
using outbox::OfflineChannel;

namespace {

constexpr ByteArray<32> root = [] { ByteArray<32> a{}; a.fill(0x21); return a; }();
constexpr ByteArray<32> alice = [] { ByteArray<32> a{}; a.fill(0xA5); return a; }();
constexpr ByteArray<32> bob = [] { ByteArray<32> a{}; a.fill(0xB6); return a; }();
constexpr std::uint64_t now = 1'700'000'000;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

using Pending = std::vector<std::pair<std::uint64_t, Bytes>>;
Pending pending_of(const OfflineChannel& ch) {
    Pending out;
    for (auto [seq, blob] : ch.pending()) out.emplace_back(seq, Bytes(blob.begin(), blob.end()));
    return out;
}

// Every item, delivered or not, as plain values.
std::vector<std::tuple<std::uint64_t, bool, Bytes>> items_of(const OfflineChannel& ch) {
    std::vector<std::tuple<std::uint64_t, bool, Bytes>> out;
    for (const auto& i : ch.items()) out.emplace_back(i.seq, i.delivered, i.blob);
    return out;
}

std::vector<Bytes> prekeys_of(const OfflineChannel& ch) {
    std::vector<Bytes> out;
    for (const SecretBytes& p : ch.rx().export_prekeys()) out.emplace_back(p.bytes().begin(), p.bytes().end());
    return out;
}

// The peer's envelope for `seq`, copied out of its outbox.
Bytes envelope(const OfflineChannel& ch, std::uint64_t seq) {
    for (auto [s, blob] : ch.pending())
        if (s == seq) return Bytes(blob.begin(), blob.end());
    ADD_FAILURE() << "no pending envelope with seq " << seq;
    return {};
}

TEST(Channel, MarkDeliveredAndDropDelivered) {
    OfflineChannel ch(root, alice, bob);
    for (std::uint64_t i = 0; i < 4; ++i) ASSERT_EQ(ch.queue_envelope(Bytes(i, 7)).value().seq, i);
    const Pending before = pending_of(ch);

    EXPECT_TRUE(ch.mark_delivered(1));
    EXPECT_TRUE(ch.mark_delivered(3));
    EXPECT_FALSE(ch.mark_delivered(1));   // already delivered
    EXPECT_FALSE(ch.mark_delivered(4));   // never queued
    EXPECT_EQ(ch.pending_count(), 2u);
    EXPECT_EQ(pending_of(ch), (Pending{before[0], before[2]}));
    EXPECT_EQ(ch.items().size(), 4u);     // delivered items stay until dropped

    EXPECT_EQ(ch.drop_delivered(), 2u);
    EXPECT_EQ(ch.drop_delivered(), 0u);
    EXPECT_EQ(pending_of(ch), (Pending{before[0], before[2]}));
    EXPECT_EQ(ch.items().size(), 2u);
    EXPECT_EQ(ch.queue_envelope({}).value().seq, 4u);  // dropping never rewinds the sender
}

TEST(Channel, MarkDeliveredTakesTheFirstPendingItemOfARepeatedSeq) {
    // Restored snapshots are not checked for repeated seq values; each call
    // marks one item, the earliest still pending.
    Bytes snap;
    {
        const SecretBytes s = OfflineChannel(root, alice, bob).snapshot();
        snap.assign(s.bytes().begin(), s.bytes().begin() + 85);  // up to and including P = 0
    }
    const std::uint8_t items[] = {0, 0, 0, 3,                                   // N
                                  0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 1, 0xA,  // seq 5, "\x0A"
                                  0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 1, 0xB,  // seq 5, "\x0B"
                                  0, 0, 0, 0, 0, 0, 0, 6, 1, 0, 0, 0, 0};      // seq 6, delivered
    snap.insert(snap.end(), std::begin(items), std::end(items));
    auto ch = OfflineChannel::restore(root, alice, bob, now, snap);
    ASSERT_TRUE(ch);

    EXPECT_FALSE(ch->mark_delivered(6));
    EXPECT_TRUE(ch->mark_delivered(5));
    EXPECT_EQ(pending_of(*ch), (Pending{{5, Bytes{0xB}}}));
    EXPECT_TRUE(ch->mark_delivered(5));
    EXPECT_FALSE(ch->mark_delivered(5));
    EXPECT_EQ(ch->drop_delivered(), 3u);
    EXPECT_TRUE(ch->items().empty());
}

TEST(Channel, SnapshotAfterDeliveryDropAndPublishRestoresTheSameChannel) {
    const identity::Identity me = identity::Identity::generate();
    OfflineChannel ch(root, alice, bob);
    OfflineChannel peer(root, bob, alice);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(ch.queue_envelope(Bytes(static_cast<std::size_t>(i * 90), 1)));
    ASSERT_TRUE(ch.mark_delivered(0));
    ASSERT_TRUE(ch.mark_delivered(1));
    ASSERT_EQ(ch.drop_delivered(), 2u);
    ASSERT_TRUE(ch.mark_delivered(3));  // kept as a delivered item
    ASSERT_TRUE(ch.publish_prekey(me, now + 100));
    ASSERT_TRUE(ch.publish_prekey(me, now + 200));
    // Move the receiving chain too.
    const auto one = peer.queue_envelope(text("one"));
    const auto two = peer.queue_envelope(text("two"));
    ASSERT_TRUE(one && two);
    ASSERT_EQ(ch.ingest(two->envelope).value(), text("two"));

    const SecretBytes snap = ch.snapshot();
    auto back = OfflineChannel::restore(root, alice, bob, now, snap.bytes());
    ASSERT_TRUE(back);
    EXPECT_EQ(pending_of(*back), pending_of(ch));
    EXPECT_EQ(items_of(*back), items_of(ch));
    EXPECT_TRUE(back->items()[1].delivered);  // seq 3 still delivered
    EXPECT_EQ(prekeys_of(*back), prekeys_of(ch));
    EXPECT_EQ(back->rx().prekey_count(), 2u);
    EXPECT_EQ(back->tx().state(), ch.tx().state());
    EXPECT_EQ(back->rx().state(), ch.rx().state());
    EXPECT_EQ(back->queue_envelope({}).value().seq, 5u);
    // The envelope skipped before the save was never stored in the snapshot.
    EXPECT_EQ(back->ingest(one->envelope).error(), OfflineError::Chain(AsyncError::Replay));
}

TEST(Channel, TwoChannelsTalkBothWaysIncludingAPublishedBundle) {
    const identity::Identity bob_identity = identity::Identity::generate();
    OfflineChannel a(root, alice, bob);
    OfflineChannel b(root, bob, alice);

    // a -> b, delivered out of order.
    ASSERT_EQ(a.queue_envelope(text("hello")).value().seq, 0u);
    ASSERT_EQ(a.queue_envelope(text("again")).value().seq, 1u);
    EXPECT_EQ(b.ingest(envelope(a, 1)).value(), text("again"));
    EXPECT_EQ(b.ingest(envelope(a, 0)).value(), text("hello"));
    EXPECT_EQ(b.ingest(envelope(a, 0)).error(), OfflineError::Chain(AsyncError::Replay));

    // b -> a; an envelope for the other direction is refused by the outer layer.
    ASSERT_EQ(b.queue_envelope(text("hi")).value().seq, 0u);
    EXPECT_EQ(a.ingest(envelope(b, 0)).value(), text("hi"));
    EXPECT_EQ(b.ingest(envelope(b, 0)).error(), OfflineError::Malformed());

    // b publishes a bundle; a verifies it and mixes it into its next envelope.
    const auto bundle = b.publish_prekey(bob_identity, now + 3600);
    ASSERT_TRUE(bundle);
    ASSERT_TRUE(bundle->verify(bob_identity.public_key(), now));
    const auto wire = prekey::PrekeyBundle::from_bytes(bundle->to_bytes());
    ASSERT_TRUE(wire);
    const auto mixed_q = a.queue_envelope(text("mixed"), *wire);
    const auto after_q = a.queue_envelope(text("after"));
    ASSERT_TRUE(mixed_q && after_q);
    ASSERT_EQ(mixed_q->seq, 2u);
    ASSERT_EQ(after_q->seq, 3u);
    const Bytes& mixed = mixed_q->envelope;
    const Bytes& after = after_q->envelope;

    EXPECT_EQ(b.rx().prekey_count(), 1u);
    // Sent after the mix: cannot open before the mixed envelope arrives.
    EXPECT_EQ(b.ingest(after).error(), OfflineError::Chain(AsyncError::Decrypt));
    EXPECT_EQ(b.ingest(mixed).value(), text("mixed"));
    EXPECT_EQ(b.rx().prekey_count(), 0u);  // consumed
    EXPECT_EQ(b.ingest(after).value(), text("after"));
    EXPECT_EQ(b.ingest(mixed).error(), OfflineError::UnknownPrekey());

    // And back again after the mix.
    ASSERT_EQ(b.queue_envelope(text("ok")).value().seq, 1u);
    EXPECT_EQ(a.ingest(envelope(b, 1)).value(), text("ok"));
}

TEST(Channel, RefusedIngestChangesNothing) {
    OfflineChannel a(root, alice, bob);
    OfflineChannel b(root, bob, alice);
    auto queued = a.queue_envelope(text("x"));
    ASSERT_TRUE(queued);
    Bytes env = std::move(queued->envelope);
    const auto state = b.rx().state();
    env.back() ^= 1;
    EXPECT_EQ(b.ingest(env).error(), OfflineError::Malformed());
    EXPECT_EQ(b.ingest(Bytes(7, 0)).error(), OfflineError::Malformed());
    EXPECT_EQ(b.rx().state(), state);
    env.back() ^= 1;
    EXPECT_EQ(b.ingest(env).value(), text("x"));
}

TEST(Channel, ThousandEnvelopesOverOneLifeByDroppingDelivered) {
    OfflineChannel a(root, alice, bob);
    OfflineChannel b(root, bob, alice);
    std::uint64_t sent = 0;
    while (sent < 1000) {
        // Fill up to the limit, deliver everything, then drop.
        while (sent < 1000) {
            const auto q = a.queue_envelope(Bytes(sent % 300, static_cast<std::uint8_t>(sent)));
            if (!q) break;
            ASSERT_EQ(q->seq, sent);
            ++sent;
        }
        if (sent < 1000) {
            ASSERT_EQ(a.items().size(), outbox::max_items);
        }
        const Pending p = pending_of(a);
        for (const auto& [seq, blob] : p) {
            ASSERT_EQ(b.ingest(blob).value(), Bytes(seq % 300, static_cast<std::uint8_t>(seq)));
            ASSERT_TRUE(a.mark_delivered(seq));
        }
        // All delivered, still full: delivered items count until dropped.
        if (sent < 1000) {
            ASSERT_FALSE(a.queue_envelope({}));
        }
        ASSERT_EQ(a.drop_delivered(), p.size());
    }
    EXPECT_EQ(a.tx().state().second, 1000u);
    EXPECT_EQ(b.rx().state().second, 1000u);
    EXPECT_TRUE(a.items().empty());
    EXPECT_TRUE(OfflineChannel::restore(root, alice, bob, now, a.snapshot().bytes()).has_value());
}

TEST(Channel, PrekeyStoreLimitAndPruning) {
    const identity::Identity me = identity::Identity::generate();
    OfflineChannel ch(root, alice, bob);

    ASSERT_TRUE(ch.publish_prekey(me, now));       // expires at now
    ASSERT_TRUE(ch.publish_prekey(me, now + 1));   // still valid at now
    ch.prune_prekeys(now - 1);
    EXPECT_EQ(ch.rx().prekey_count(), 2u);
    ch.prune_prekeys(now);
    EXPECT_EQ(ch.rx().prekey_count(), 1u);

    // The store stops at the snapshot's limit, so every snapshot restores.
    while (ch.rx().prekey_count() < outbox::max_prekeys) ASSERT_TRUE(ch.publish_prekey(me, now + 10));
    EXPECT_FALSE(ch.publish_prekey(me, now + 10));
    EXPECT_EQ(ch.rx().prekey_count(), outbox::max_prekeys);
    auto back = OfflineChannel::restore(root, alice, bob, now, ch.snapshot().bytes());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->rx().prekey_count(), outbox::max_prekeys);

    ch.prune_prekeys(now + 1);  // the first one (now + 1) goes: room for one more
    EXPECT_EQ(ch.rx().prekey_count(), outbox::max_prekeys - 1);
    EXPECT_TRUE(ch.publish_prekey(me, now + 10));
}

}  // namespace
