// The four faults of keeping channels in snapshots, each shown on an
// in-memory channel restored from a snapshot, and shown absent through the
// store: a reused sequence number, lost skipped keys, lost received content,
// and keys at rest in the clear.
#include <gtest/gtest.h>

#include <algorithm>

#include "quenzel_core/outbox.hpp"
#include "quenzel_core/store.hpp"
#include "store_fixture.hpp"

using namespace quenzel_core;
using namespace store_test;
using outbox::OfflineChannel;

namespace {

constexpr std::uint64_t now = 100;
// Where the content starts in a plain envelope: seq (8), frame length (4),
// flag (1), chain header (9).
constexpr std::size_t content_at = 22;

OfflineChannel restored(const SecretBytes& snap) { return *OfflineChannel::restore(root, alice, bob, now, snap.bytes()); }

Bytes xor_at(const Bytes& a, const Bytes& b, std::size_t at, std::size_t n) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = a[at + i] ^ b[at + i];
    return out;
}

bool contains(const Bytes& hay, ByteView needle) {
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

TEST(Faults, ReusedSequenceNumber) {
    const Bytes c1 = content(0x31), c2 = content(0x5A);
    Bytes c1_xor_c2(c1.size());
    for (std::size_t i = 0; i < c1.size(); ++i) c1_xor_c2[i] = c1[i] ^ c2[i];

    // In memory: a sender restored from a snapshot older than its last
    // envelope seals again at that seq, under the same keys and nonces: the
    // two envelopes XOR to the XOR of the contents.
    OfflineChannel ch(root, alice, bob);
    const SecretBytes old = ch.snapshot();
    const auto e1 = ch.queue_envelope(c1);
    ASSERT_TRUE(e1);
    ASSERT_EQ(e1->seq, 0u);
    OfflineChannel again = restored(old);
    const auto e2 = again.queue_envelope(c2);
    ASSERT_TRUE(e2);
    ASSERT_EQ(e2->seq, 0u);
    EXPECT_EQ(xor_at(e1->envelope, e2->envelope, content_at, c1.size()), c1_xor_c2);

    // Through the store the seq is durable before the envelope leaves it.
    TempStore f;
    Bytes s1;
    {
        Store s = open_ok(f.path);
        ASSERT_TRUE(s.create_channel("a", root, alice, bob));
        const auto q = s.queue("a", c1);
        ASSERT_TRUE(q);
        ASSERT_EQ(q->seq, 0u);
        s1 = q->envelope;
    }
    Store s = open_ok(f.path);
    const auto q = s.queue("a", c2);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->seq, 1u);
    EXPECT_NE(xor_at(s1, q->envelope, content_at, c1.size()), c1_xor_c2);
}

TEST(Faults, LostSkippedKeys) {
    offline::SenderOffline peer(root, bob);
    std::vector<Bytes> env;
    for (std::uint8_t i = 0; i < 3; ++i) env.push_back(*peer.compose(content(i)));

    OfflineChannel ch(root, alice, bob);
    ASSERT_TRUE(ch.ingest(env[2]));  // 0 and 1 still in flight
    OfflineChannel back = restored(ch.snapshot());
    EXPECT_EQ(back.ingest(env[0]).error(), offline::OfflineError::Chain(sendchain::AsyncError::Replay));

    TempStore f;
    {
        Store s = open_ok(f.path);
        ASSERT_TRUE(s.create_channel("a", root, alice, bob));
        ASSERT_TRUE(s.ingest("a", env[2]));
    }
    Store s = open_ok(f.path);
    const auto got = s.ingest("a", env[0]);
    ASSERT_TRUE(got);
    EXPECT_EQ(bytes_of(got->content), content(0));
    EXPECT_TRUE(s.ingest("a", env[1]));
}

TEST(Faults, LostReceivedContent) {
    offline::SenderOffline peer(root, bob);
    const Bytes env = *peer.compose(content(7));

    // In memory: the content is handed back and the channel saved; if the
    // application dies before it has stored the content, it is gone, and
    // the envelope cannot be received again.
    OfflineChannel ch(root, alice, bob);
    ASSERT_TRUE(ch.ingest(env));
    OfflineChannel back = restored(ch.snapshot());
    EXPECT_FALSE(back.ingest(env));

    // Through the store it waits in the inbox until acknowledged, once.
    TempStore f;
    std::uint64_t id = 0;
    {
        Store s = open_ok(f.path);
        ASSERT_TRUE(s.create_channel("a", root, alice, bob));
        const auto got = s.ingest("a", env);
        ASSERT_TRUE(got);
        id = got->id;
    }  // the application ends without acknowledging
    {
        Store s = open_ok(f.path);
        EXPECT_FALSE(s.ingest("a", env));
        const auto inbox = s.inbox("a");
        ASSERT_TRUE(inbox);
        ASSERT_EQ(inbox->size(), 1u);
        EXPECT_EQ((*inbox)[0].id, id);
        EXPECT_EQ(bytes_of((*inbox)[0].content), content(7));
        ASSERT_TRUE(s.ack("a", id));
    }
    Store s = open_ok(f.path);
    EXPECT_TRUE(s.inbox("a")->empty());
}

TEST(Faults, SecretsAtRest) {
    const std::string name = "conversation with carol";
    const Bytes secret_content = content(0xC7, 48);

    // In memory: the snapshot holds the chain keys and private prekeys as
    // they are.
    const identity::Identity id = identity::Identity::generate();
    OfflineChannel ch(root, alice, bob);
    const auto bundle = ch.publish_prekey(id, 1000);
    ASSERT_TRUE(bundle);
    const SecretBytes snap = ch.snapshot();
    const Bytes snap_bytes = bytes_of(snap);
    EXPECT_TRUE(contains(snap_bytes, ch.tx().state().first));
    EXPECT_TRUE(contains(snap_bytes, ch.rx().export_prekey(bundle->id)->bytes()));

    // The store's file (and WAL, while open and after) holds none of the
    // keys, contents, names or identifiers in the clear.
    TempStore f;
    std::vector<Bytes> secrets;
    {
        Store s = open_ok(f.path);
        ASSERT_TRUE(s.import_channel(name, root, alice, bob, now, snap.bytes()));
        offline::SenderOffline peer(root, bob);
        ASSERT_TRUE(s.ingest(name, *peer.compose(secret_content)));
        ASSERT_TRUE(s.queue(name, secret_content));
        const OfflineChannel* c = s.channel(name);
        const auto tx_ck = c->tx().secret_state().ck.expose_copy();
        const auto rx_ck = c->rx().secret_state().ck.expose_copy();
        secrets = {Bytes(root.begin(), root.end()),
                   Bytes(bob.begin(), bob.end()),
                   Bytes(alice.begin(), alice.end()),
                   secret_content,
                   Bytes(name.begin(), name.end()),
                   bytes_of(*c->rx().export_prekey(bundle->id)),
                   Bytes(tx_ck.begin(), tx_ck.end()),
                   Bytes(rx_ck.begin(), rx_ck.end())};
        const Image open_image = image(f.path);
        ASSERT_GT(open_image.wal.size(), secret_content.size() * 2);  // the records are there, sealed
        for (std::size_t i = 0; i < secrets.size(); ++i) {
            EXPECT_FALSE(contains(open_image.db, secrets[i])) << i;
            EXPECT_FALSE(contains(open_image.wal, secrets[i])) << i;
        }
    }
    const Image closed = image(f.path);
    for (std::size_t i = 0; i < secrets.size(); ++i) EXPECT_FALSE(contains(closed.db, secrets[i])) << i;
}

}  // namespace
