/*
 * Tests the outbox's OfflineChannel: queuing sealed envelopes under consecutive seqs, the 256-item
 * cap, snapshot and restore, prekeys, and the optional receiving state saved beside a snapshot.
 * The helpers build snapshots by hand from a new channel's snapshot. They keep its first 81 bytes
 * and append a big-endian prekey count and 2456-byte prekey records. Then come an item count and
 * items, each an 8-byte seq, a delivered byte, a 4-byte length and that many bytes. Restore is
 * checked against every truncation and against each count and length limit, one past each bound.
 */
#include "quenzel_core/outbox.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "quenzel_core/identity.hpp"

using namespace quenzel_core;
using outbox::Cursor;
using outbox::OfflineChannel;

namespace {

constexpr ByteArray<32> root = [] { ByteArray<32> a{}; a.fill(0x11); return a; }();
constexpr ByteArray<32> alice = [] { ByteArray<32> a{}; a.fill(0xA1); return a; }();
constexpr ByteArray<32> bob = [] { ByteArray<32> a{}; a.fill(0xB2); return a; }();
constexpr std::uint64_t now = 1'700'000'000;

// Copies the secret's bytes into a plain Bytes so snapshots can be compared, indexed and cut.
Bytes bytes_of(const SecretBytes& s) { return Bytes(s.bytes().begin(), s.bytes().end()); }

using Pending = std::vector<std::pair<std::uint64_t, Bytes>>;
// Turns each pending (seq, blob) pair into an owned Bytes so two channels' queues can be compared
// with EXPECT_EQ.
Pending pending_of(const OfflineChannel& ch) {
    Pending out;
    for (auto [seq, blob] : ch.pending()) out.emplace_back(seq, Bytes(blob.begin(), blob.end()));
    return out;
}

// Every restore here is for the (root, alice, bob) channel; only the time and the snapshot vary.
std::optional<OfflineChannel> restore(ByteView snap, std::uint64_t at = now) {
    return OfflineChannel::restore(root, alice, bob, at, snap);
}

// Big-endian helpers for hand-built snapshots.
void put32(Bytes& b, std::uint32_t v) { for (int i = 3; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i))); }
void put64(Bytes& b, std::uint64_t v) { for (int i = 7; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i))); }

// A snapshot of a new channel with the counts and items replaced.
Bytes snapshot_with(std::uint32_t p, const std::vector<Bytes>& records, std::uint32_t n, const std::vector<Bytes>& items) {
    // A new channel's snapshot is 89 bytes: 81 fixed bytes, then a zero prekey count and a zero
    // item count, 81 + 4 + 4. Cutting at 81 drops both counts so they can be replaced.
    Bytes s = bytes_of(OfflineChannel(root, alice, bob).snapshot());
    s.resize(81);
    put32(s, p);
    for (const auto& r : records) s.insert(s.end(), r.begin(), r.end());
    put32(s, n);
    for (const auto& i : items) s.insert(s.end(), i.begin(), i.end());
    return s;
}

// An item takes 13 + len bytes; the 0x5A filler stands in for the envelope, which restore does not
// open.
Bytes item(std::uint64_t seq, std::uint8_t delivered, std::size_t len) {
    Bytes b;
    put64(b, seq);
    b.push_back(delivered);
    put32(b, static_cast<std::uint32_t>(len));
    b.resize(b.size() + len, 0x5A);
    return b;
}

TEST(Cursor, ReadsStayInsideTheInput) {
    // Reads as u8 1, big-endian u32 2 (bytes 1..4) and u64 3 (bytes 5..12), leaving 8 bytes after
    // the u32, too few for a 32-byte array.
    const Bytes b = {1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 3};
    Cursor c(b);
    EXPECT_EQ(c.u8(), 1);
    EXPECT_EQ(c.u32(), 2u);
    EXPECT_FALSE(c.arr32());  // too few bytes: nothing, position kept
    EXPECT_EQ(c.position(), 5u);
    EXPECT_FALSE(c.take(SIZE_MAX).has_value());  // position + n would overflow
    EXPECT_EQ(c.u64(), 3u);
    EXPECT_TRUE(c.at_end());
    EXPECT_FALSE(c.u8());
    EXPECT_EQ(c.take(0)->size(), 0u);
}

// Through `queue`, the seq-only form kept for one release: it must still
// work until it goes, so this test calls it on purpose.
TEST(Outbox, QueueAndPending) {
    OfflineChannel ch(root, alice, bob);
    EXPECT_EQ(ch.pending_count(), 0u);
    EXPECT_TRUE(pending_of(ch).empty());
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // queue returns the seq it used, counting from 0, and content of 0, 1 and 2 bytes all pad to
    // the same envelope size.
    for (std::uint64_t i = 0; i < 3; ++i) EXPECT_EQ(ch.queue(Bytes(i, 1)), i);
#pragma GCC diagnostic pop
    const Pending p = pending_of(ch);
    ASSERT_EQ(p.size(), 3u);
    for (std::uint64_t i = 0; i < 3; ++i) {
        EXPECT_EQ(p[i].first, i);
        EXPECT_EQ(p[i].second.size(), 280u);
        EXPECT_EQ(p[i].second[7], i);  // the envelope starts with its seq, big-endian
    }

    // The peer's channel (identifiers swapped) ingests these envelopes; a
    // recipient for the wrong direction cannot.
    OfflineChannel peer(root, bob, alice);
    // The envelope key depends on the sender identifier, so only the recipient for alice's
    // direction opens alice's envelopes; the other sees a failed outer layer, reported as
    // Malformed.
    offline::RecipientOffline right(root, alice), wrong(root, bob);
    EXPECT_EQ(right.ingest(p[2].second).value(), Bytes(2, 1));
    EXPECT_EQ(wrong.ingest(p[2].second).error(), offline::OfflineError::Malformed());
}

TEST(Outbox, QueueStopsAt256ItemsWithoutChangingAnything) {
    OfflineChannel ch(root, alice, bob);
    for (int i = 0; i < 256; ++i) ASSERT_TRUE(ch.queue_envelope({}));
    // The sender state's second field equals 256 here, the number of envelopes sealed, and a
    // refused queue must not advance it.
    const auto state = ch.tx().state();
    EXPECT_FALSE(ch.queue_envelope({}));
    EXPECT_EQ(ch.pending_count(), 256u);
    EXPECT_EQ(ch.tx().state(), state);
    EXPECT_EQ(state.second, 256u);
}

TEST(Outbox, ChannelRestoredWithDeliveredItemsStaysRestorable) {
    // 200 items, 150 of them delivered: the outbox counts every item, so
    // queue stops at 256 items in all and every snapshot restores.
    std::vector<Bytes> items;
    // Items 0..149 are delivered and 150..199 pending, with empty envelopes; the cap of 256 counts
    // all 200, so exactly 56 more fit.
    for (std::uint64_t i = 0; i < 200; ++i) items.push_back(item(i, i < 150 ? 1 : 0, 0));
    auto ch = restore(snapshot_with(0, {}, 200, items));
    ASSERT_TRUE(ch);
    EXPECT_EQ(ch->pending_count(), 50u);
    int queued = 0;
    while (ch->queue_envelope({})) ++queued;
    EXPECT_EQ(queued, 56);
    EXPECT_TRUE(restore(ch->snapshot().bytes()).has_value());
}

TEST(Outbox, NewChannelSnapshotIs89BytesAndRestores) {
    const SecretBytes snap = OfflineChannel(root, alice, bob).snapshot();
    ASSERT_EQ(snap.size(), 89u);
    EXPECT_EQ(snap.bytes()[0], 1);
    auto ch = restore(snap.bytes());
    ASSERT_TRUE(ch);
    EXPECT_EQ(ch->pending_count(), 0u);
    EXPECT_EQ(ch->queue_envelope({}).value().seq, 0u);
}

TEST(Outbox, RoundTripWithDeliveredItemsAndPrekeys) {
    const identity::Identity id = identity::Identity::generate();
    OfflineChannel peer(root, bob, alice);  // the other party
    offline::SenderOffline bob_tx(root, bob);

    // Alice's channel with pending items, prekeys and a receiving chain that
    // has moved.
    std::vector<Bytes> records;
    std::vector<prekey::PrekeyBundle> bundles;
    for (std::uint64_t expiry : {now + 10, now + 20}) {
        auto [p, b] = prekey::OneTimePrekey::generate(id, expiry);
        records.push_back(bytes_of(p.to_bytes()));
        bundles.push_back(std::move(b));
    }
    // Item 1 has delivered byte 2, so only items 0 and 2 are pending, giving the count of 2
    // checked below.
    std::vector<Bytes> items = {item(0, 0, 280), item(1, 2, 5), item(2, 0, 0)};
    auto ch = restore(snapshot_with(2, records, 3, items));
    ASSERT_TRUE(ch);
    EXPECT_EQ(ch->rx().prekey_count(), 2u);
    EXPECT_EQ(ch->pending_count(), 2u);
    // A delivered byte of 2 restores as delivered and is written back as 1.
    const Bytes snap = bytes_of(ch->snapshot());
    // Offset of item 1's delivered byte: 85 (fixed part and prekey count), plus two 2456-byte
    // records, plus the 4-byte item count, plus item 0's 13 + 280 bytes, plus item 1's 8-byte seq.
    EXPECT_EQ(snap[85 + 2 * 2456 + 4 + (13 + 280) + 8], 1);

    auto again = restore(snap);
    ASSERT_TRUE(again);
    EXPECT_EQ(pending_of(*again), pending_of(*ch));
    EXPECT_EQ(again->tx().state(), ch->tx().state());
    EXPECT_EQ(again->rx().state(), ch->rx().state());
    EXPECT_EQ(bytes_of(again->snapshot()), snap);

    // The restored recipient still opens the peer's mixed envelope.
    const Bytes env = *bob_tx.compose(Bytes{9, 9}, bundles[1]);
    // A recipient for bob's direction seeded with the restored receiving chain key at index 0,
    // given the exported prekeys, opens bob's envelope mixed with the second bundle.
    offline::RecipientOffline rx = offline::RecipientOffline::from_state(root, bob, again->rx().state().first, 0);
    rx.import_prekeys(again->rx().export_prekeys());
    EXPECT_EQ(rx.ingest(env).value(), (Bytes{9, 9}));
}

TEST(Outbox, PrekeysExpireAtRestoreAndDuplicatesKeepTheLater) {
    const identity::Identity id = identity::Identity::generate();
    auto [early, b1] = prekey::OneTimePrekey::generate(id, now);      // expired at now
    auto [late, b2] = prekey::OneTimePrekey::generate(id, now + 1);   // kept
    Bytes dup_later = bytes_of(late.to_bytes());
    dup_later[20] = 0xFF;  // same identifier, far later expiry

    // Of the two records sharing an identifier, only the one with the later expiry survives; the
    // expired one goes, leaving one prekey.
    auto ch = restore(snapshot_with(3, {bytes_of(early.to_bytes()), bytes_of(late.to_bytes()), dup_later}, 0, {}));
    ASSERT_TRUE(ch);
    const auto kept = ch->rx().export_prekeys();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(Bytes(kept[0].bytes().begin(), kept[0].bytes().end()), dup_later);
}

TEST(Outbox, RestoreRefusesEverythingButOneWellFormedSnapshot) {
    OfflineChannel ch(root, alice, bob);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(ch.queue_envelope(Bytes(static_cast<std::size_t>(i * 100), 3)));
    const Bytes snap = bytes_of(ch.snapshot());
    ASSERT_TRUE(restore(snap));

    // Every proper prefix is refused, as is a trailing byte, so a snapshot must be consumed
    // exactly.
    for (std::size_t len = 0; len < snap.size(); ++len)
        EXPECT_FALSE(restore(std::span(snap).first(len))) << "truncated to " << len;
    Bytes longer = snap;
    longer.push_back(0);
    EXPECT_FALSE(restore(longer));
    Bytes version = snap;
    version[0] = 2;
    EXPECT_FALSE(restore(version));

    const Bytes record(2456, 0x42);
    // Bounds: 512 prekey records, 256 items and 65,536 bytes per item are accepted, and one more
    // of each is refused.
    EXPECT_TRUE(restore(snapshot_with(512, std::vector<Bytes>(512, record), 0, {})));
    EXPECT_FALSE(restore(snapshot_with(513, std::vector<Bytes>(513, record), 0, {})));
    EXPECT_TRUE(restore(snapshot_with(0, {}, 256, std::vector<Bytes>(256, item(0, 0, 0)))));
    EXPECT_FALSE(restore(snapshot_with(0, {}, 257, std::vector<Bytes>(257, item(0, 0, 0)))));
    EXPECT_TRUE(restore(snapshot_with(0, {}, 1, {item(0, 0, 65536)})));
    EXPECT_FALSE(restore(snapshot_with(0, {}, 1, {item(0, 0, 65537)})));
    // A count of 0xFFFFFFFF with no records or items behind it is refused.
    EXPECT_FALSE(restore(snapshot_with(0xFFFFFFFFu, {}, 0, {})));
    EXPECT_FALSE(restore(snapshot_with(0, {}, 0xFFFFFFFFu, {})));
}

TEST(Outbox, RefusedBundleKeepsTheNextSeq) {
    const identity::Identity id = identity::Identity::generate();
    auto [p, bundle] = prekey::OneTimePrekey::generate(id, now + 100);
    OfflineChannel ch(root, alice, bob);
    ASSERT_EQ(ch.queue_envelope({}).value().seq, 0u);
    // A kem_ek one byte too long makes the bundle refused; the refused queue must not spend seq 1.
    bundle.kem_ek.push_back(0);
    EXPECT_FALSE(ch.queue_envelope({}, bundle));
    EXPECT_EQ(ch.queue_envelope({}).value().seq, 1u);
    EXPECT_EQ(ch.pending_count(), 2u);
}

// The snapshot alone loses the keys of envelopes in flight; with the
// receiving state saved beside it they open, and prekeys come back too.
TEST(Outbox, RestoreWithReceivingStateKeepsEnvelopesInFlight) {
    const identity::Identity id = identity::Identity::generate();
    OfflineChannel ch(root, alice, bob);
    const auto bundle = ch.publish_prekey(id, now + 100);
    ASSERT_TRUE(bundle);
    ASSERT_TRUE(ch.publish_prekey(id, now + 100));
    offline::SenderOffline bob_tx(root, bob);
    std::vector<Bytes> env;
    for (int i = 0; i < 3; ++i) env.push_back(*bob_tx.compose(Bytes{static_cast<std::uint8_t>(i)}));
    // Ingesting env[2] first leaves the keys for seqs 0 and 1 stored in the receiving chain,
    // outside the snapshot.
    ASSERT_TRUE(ch.ingest(env[2]));  // 0 and 1 in flight
    const SecretBytes snap = ch.snapshot();
    const SecretBytes rs = ch.receiving_state();

    auto old_form = restore(snap.bytes());
    ASSERT_TRUE(old_form);
    // Restored from the snapshot alone, the receiving chain has moved past index 0 without its
    // stored key, so env[0] counts as a replay.
    EXPECT_EQ(old_form->ingest(env[0]).error(), offline::OfflineError::Chain(sendchain::AsyncError::Replay));

    auto full = OfflineChannel::restore(root, alice, bob, now, snap.bytes(), rs.bytes());
    ASSERT_TRUE(full);
    EXPECT_EQ(full->rx().prekey_count(), 2u);
    EXPECT_EQ(full->ingest(env[1]), Bytes{1});
    EXPECT_EQ(full->ingest(env[0]), Bytes{0});
    const auto mixed = bob_tx.compose(Bytes{9}, *bundle);
    // The mixed envelope opens after the restore only because the published prekey was restored
    // too, so that prekey can be spent here.
    EXPECT_EQ(full->ingest(*mixed), Bytes{9});

    // A receiving state saved at another moment than the snapshot is refused.
    EXPECT_FALSE(OfflineChannel::restore(root, alice, bob, now, snap.bytes(), full->receiving_state().bytes()));
    Bytes bad(rs.bytes().begin(), rs.bytes().end());
    bad.push_back(0);
    EXPECT_FALSE(OfflineChannel::restore(root, alice, bob, now, snap.bytes(), bad));
}

}  // namespace

// queue_envelope gives the seq and the very envelope the outbox keeps, plain
// and mixed; a refusal gives nothing and changes nothing.
TEST(Outbox, QueueEnvelopeGivesSeqAndEnvelope) {
    OfflineChannel ch(root, alice, bob), peer(root, bob, alice);
    const auto id = identity::Identity::generate();
    const auto bundle = peer.publish_prekey(id, 2'000'000'000);
    ASSERT_TRUE(bundle);
    const auto a = ch.queue_envelope(Bytes(5, 1));
    const auto b = ch.queue_envelope(Bytes(6, 2), *bundle);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->seq, 0u);
    EXPECT_EQ(b->seq, 1u);
    // The pending list must hold byte for byte the envelopes queue_envelope returned, in seq
    // order.
    const std::vector<std::pair<std::uint64_t, Bytes>> expected = {{a->seq, a->envelope}, {b->seq, b->envelope}};
    std::vector<std::pair<std::uint64_t, Bytes>> pending;
    for (auto [seq, blob] : ch.pending()) pending.emplace_back(seq, Bytes(blob.begin(), blob.end()));
    EXPECT_EQ(pending, expected);

    EXPECT_EQ(peer.ingest(a->envelope).value(), Bytes(5, 1));
    EXPECT_EQ(peer.ingest(b->envelope).value(), Bytes(6, 2));

    while (ch.items().size() < outbox::max_items) ASSERT_TRUE(ch.queue_envelope({}));
    const auto state = ch.tx().state();
    EXPECT_FALSE(ch.queue_envelope({}));
    EXPECT_EQ(ch.tx().state(), state);
}
