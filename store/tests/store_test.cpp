/*
 * Checks a store's open and its operations end to end: each test makes a store in a temporary
 * file, acts on it through Store, then drops the handle, either by reassigning it to a store at
 * another path or by leaving its scope, and opens the file again to see what was committed. Raw
 * SQL reads and byte images of the file check what a refused open or operation left behind. Forked
 * processes and pipes check that the lock holds across processes and that a process refused as
 * Busy leaves the holder's WAL alone.
 */
#include "quenzel_core/store.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <algorithm>

#include "store_fixture.hpp"

using namespace quenzel_core;
using namespace store_test;
using store::Code;
using store::Store;

namespace {

TEST(StoreOpen, NewStoreReopensWithItsContentsAndIdentity) {
    TempStore f;
    populate(f.path);
    identity::PublicKey id{};
    {
        Store s = open_ok(f.path);
        expect_populated(s);
        id = s.identity_public_key();
        // The bundle is checked against the identity key read from the same store, so this ties
        // the prekey to the store's identity.
        const auto b = s.publish_prekey("b", 6000);
        ASSERT_TRUE(b);
        EXPECT_TRUE(b->verify(id, 10));
    }
    {
        Store s = open_ok(f.path);
        EXPECT_EQ(s.identity_public_key(), id);
    }
    // These raw reads happen after both handles have gone out of scope, so they see the committed
    // file header.
    EXPECT_EQ(raw_int(f.path, "PRAGMA application_id"), store::application_id);
    EXPECT_EQ(raw_int(f.path, "PRAGMA user_version"), store::schema_version);
    EXPECT_EQ(raw_int(f.path, "PRAGMA page_size"), 8192);
}

// Every refused open gives its own code and leaves the file (and its WAL)
// byte for byte as it was.
TEST(StoreOpen, RefusalsAreDistinctAndWriteNothing) {
    // sql tampers with a populated store before the open, key is the key that open uses, and want
    // is the code the refusal must give.
    struct Case {
        const char* name;
        std::string sql;  // applied to a populated store behind its back
        ByteArray<32> key;
        Code want;
    };
    // Used only by the wrong-key case, whose expected WrongKey requires it to differ from `key`.
    const ByteArray<32> other = filled<32>(0x4C);
    const std::vector<Case> cases = {
        {"wrong key", "", other, Code::WrongKey},
        {"newer schema", "PRAGMA user_version=" + std::to_string(store::schema_version + 1), key, Code::NewerSchema},
        {"other application", "PRAGMA application_id=7", key, Code::NotAStore},
        {"key check damaged", "UPDATE meta SET v = zeroblob(32) WHERE k = 'check'", key, Code::Damaged},
        {"kdf record damaged", "UPDATE meta SET v = x'01' WHERE k = 'kdf'", key, Code::Damaged},
        {"store record gone", "DELETE FROM rec WHERE kind = 2", key, Code::Damaged},
    };
    // Each case gets a fresh populated file, so one case's tampering never reaches the next.
    for (const auto& c : cases) {
        TempStore f;
        populate(f.path);
        // The wrong-key case has no SQL and opens the file untouched.
        if (!c.sql.empty()) {
            ASSERT_EQ(raw_exec(f.path, c.sql), SQLITE_OK) << c.name;
        }
        // The image is taken after tampering, so the comparison covers only what the refused open
        // did.
        const Image before = image(f.path);
        const auto s = Store::open(f.path, c.key);
        ASSERT_FALSE(s) << c.name;
        EXPECT_EQ(s.error(), c.want) << c.name << ": " << store::to_string(s.error());
        EXPECT_EQ(image(f.path), before) << c.name;
    }

    // A file of 4096 'x' bytes is not a SQLite database at all, and its bytes must come back
    // unchanged.
    TempStore text;
    write_file(text.path, Bytes(4096, 'x'));
    EXPECT_EQ(Store::open(text.path, key).error(), Code::NotAStore);
    EXPECT_EQ(read_file(text.path), Bytes(4096, 'x'));
    // A valid SQLite database that the store never made is also NotAStore, not Damaged.
    TempStore plain;
    ASSERT_EQ(raw_exec(plain.path, "CREATE TABLE t(x)"), SQLITE_OK);
    EXPECT_EQ(Store::open(plain.path, key).error(), Code::NotAStore);
}

TEST(StoreOpen, SecondOpenerIsBusyAndTheFirstKeepsWorking) {
    TempStore f;
    populate(f.path);
    Store first = open_ok(f.path);
    store::Options quick;
    // A short busy timeout makes the refusal come quickly instead of waiting on the first holder.
    quick.busy_timeout_ms = 50;
    const Image before = image(f.path);
    const auto second = Store::open(f.path, key, quick);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), Code::Busy);
    EXPECT_EQ(image(f.path), before);
    EXPECT_TRUE(first.queue("a", content(3)));
    // Reassigning `first` destroys the old handle, so the reopen below can succeed.
    first = open_ok(TempStore("other").path);  // releases the lock
    Store again = open_ok(f.path);
    // The content queued above survived alongside what populate left pending, so the pending count
    // reaches 2.
    EXPECT_EQ(again.pending("a")->size(), 2u);
}

// The lock holds across processes: a second process's open is Busy while
// the first has the store, and succeeds once it has ended.
TEST(StoreOpen, SecondProcessIsBusy) {
    TempStore f;
    populate(f.path);
    int to_parent[2], to_child[2];
    ASSERT_EQ(::pipe(to_parent), 0);
    ASSERT_EQ(::pipe(to_child), 0);
    const pid_t pid = ::fork();
    // The child opens the store, reports over to_parent, then blocks on to_child while still
    // holding it.
    if (pid == 0) {
        auto s = Store::open(f.path, key);
        const char ok = s ? 'y' : 'n';
        (void)!::write(to_parent[1], &ok, 1);
        char done;
        (void)!::read(to_child[0], &done, 1);  // holds the store until told
        // _Exit skips destructors and atexit handlers, so the store is released only by the
        // process ending.
        std::_Exit(0);
    }
    char opened = 0;
    // Blocking here until the child reports means the parent's open is tried while the child
    // surely holds the store.
    ASSERT_EQ(::read(to_parent[0], &opened, 1), 1);
    ASSERT_EQ(opened, 'y');
    store::Options quick;
    quick.busy_timeout_ms = 100;
    const auto second = Store::open(f.path, key, quick);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), Code::Busy);
    (void)!::write(to_child[1], "x", 1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    Store again = open_ok(f.path);
    expect_populated(again);
}

// Two processes make the same store: A with a slow Argon2id derivation, B
// quickly. B's file wins and B holds it; A, refused as Busy before B has
// written anything, must leave the WAL that B has open alone, or B's commits
// would go to an unlinked file and be lost with B (here killed with SIGKILL
// after one queue).
TEST(StoreOpen, RefusedOpenerLeavesTheHoldersWalAlone) {
    TempStore f;
    const std::string_view pass = "shared passphrase";
    int a_started[2], b_opened[2], b_go[2], b_queued[2];
    // a_started orders A before B, b_opened reports B's open, b_go lets B write, and b_queued
    // reports B's queue.
    for (int* p : {a_started, b_opened, b_go, b_queued}) ASSERT_EQ(::pipe(p), 0);
    const pid_t a = ::fork();
    if (a == 0) {
        (void)!::write(a_started[1], "a", 1);
        store::Options quick;
        quick.busy_timeout_ms = 100;
        const auto s = Store::open(f.path, pass, store::Argon2Params{8, 64ull << 20}, quick);
        // A exits 0 only when its open was refused with Busy, and 1 for success or any other
        // error.
        std::_Exit(!s && s.error() == Code::Busy ? 0 : 1);
    }
    char c = 0;
    ASSERT_EQ(::read(a_started[0], &c, 1), 1);
    const pid_t b = ::fork();
    if (b == 0) {
        // B uses cheap costs, so it finishes first while A is still deriving.
        auto s = Store::open(f.path, pass, store::Argon2Params{1, 8192});
        (void)!::write(b_opened[1], s ? "y" : "n", 1);  // nothing written yet
        char go = 0;
        (void)!::read(b_go[0], &go, 1);
        const bool made = s && s->create_channel("a", root, alice, bob);
        // When the channel could not be made, an Io error fills the result, so B reports 'n'
        // below.
        const auto q = made ? s->queue("a", content(9)) : store::Result<store::Queued>(std::unexpected(Code::Io));
        (void)!::write(b_queued[1], q && q->seq == 0 ? "y" : "n", 1);
        // B keeps the store open and never closes it, so only its committed WAL can carry the
        // queue to the reopen.
        for (;;) ::pause();  // killed here
    }
    ASSERT_EQ(::read(b_opened[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    int status = 0;
    // A must have finished and been refused before B is allowed to write anything.
    ASSERT_EQ(::waitpid(a, &status, 0), a);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "A was not refused as Busy while B held the store";
    (void)!::write(b_go[1], "g", 1);
    ASSERT_EQ(::read(b_queued[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    ::kill(b, SIGKILL);
    ASSERT_EQ(::waitpid(b, &status, 0), b);

    auto s = Store::open(f.path, pass, store::Argon2Params{1, 8192});
    ASSERT_TRUE(s) << store::to_string(s.error());
    const auto pending = s->pending("a");
    ASSERT_TRUE(pending);
    // Exactly one pending item, seq 0, shows B's queue reached the file that B held.
    ASSERT_EQ(pending->size(), 1u);
    EXPECT_EQ(pending->front().first, 0u);
    const auto next = s->queue("a", content(10));
    ASSERT_TRUE(next);
    // The next seq continues from 1, so the sequence counter was committed with the item.
    EXPECT_EQ(next->seq, 1u);
}

TEST(StoreOpen, PassphraseStores) {
    TempStore f;
    const store::Argon2Params cheap{1, 8192};
    {
        auto s = Store::open(f.path, std::string_view("correct horse"), cheap);
        ASSERT_TRUE(s);
        ASSERT_TRUE(s->create_channel("a", root, alice, bob));
    }
    // A passphrase one character short, and the fixture's raw key, are both refused as WrongKey.
    EXPECT_EQ(Store::open(f.path, std::string_view("correct hors"), cheap).error(), Code::WrongKey);
    EXPECT_EQ(Store::open(f.path, key).error(), Code::WrongKey);
    auto s = Store::open(f.path, std::string_view("correct horse"), store::Argon2Params{});  // stored costs apply
    ASSERT_TRUE(s);
    EXPECT_EQ(s->channels(), std::vector<std::string>{"a"});

    TempStore other;
    // A zero first cost parameter is rejected before anything is created, as the exists check
    // shows.
    EXPECT_EQ(Store::open(other.path, std::string_view("x"), store::Argon2Params{0, 8192}).error(), Code::BadInput);
    EXPECT_FALSE(std::filesystem::exists(other.path));

    TempStore raw;
    populate(raw.path);
    // A store made with a raw key is not opened by a passphrase either.
    EXPECT_EQ(Store::open(raw.path, std::string_view("correct horse"), cheap).error(), Code::WrongKey);
}

TEST(StoreChannels, CreateImportExport) {
    TempStore f;
    Store s = open_ok(f.path);
    // Names must be 1 to 255 bytes long: empty and 256 bytes are refused, 255 is accepted.
    EXPECT_EQ(s.create_channel("", root, alice, bob).error(), Code::BadInput);
    EXPECT_EQ(s.create_channel(std::string(256, 'n'), root, alice, bob).error(), Code::BadInput);
    ASSERT_TRUE(s.create_channel(std::string(255, 'n'), root, alice, bob));
    ASSERT_TRUE(s.create_channel("a", root, alice, bob));
    // A duplicate name is refused even with the parties swapped.
    EXPECT_EQ(s.create_channel("a", root, bob, alice).error(), Code::ChannelExists);
    EXPECT_EQ(s.queue("nobody", content(1)).error(), Code::NoChannel);

    // A channel made in memory moves into the store through its snapshot,
    // and back out the same.
    outbox::OfflineChannel mem(root, bob, alice);
    // The in-memory channel gets a published prekey and two queued contents (seq 0 and 1), with
    // seq 0 marked delivered, so the snapshot carries all three kinds of state.
    const identity::Identity id = identity::Identity::generate();
    ASSERT_TRUE(mem.publish_prekey(id, 100));
    ASSERT_TRUE(mem.queue_envelope(content(4)));
    ASSERT_TRUE(mem.queue_envelope(content(5)));
    ASSERT_TRUE(mem.mark_delivered(0));
    const SecretBytes snap = mem.snapshot();
    // One trailing byte after a valid snapshot is enough for BadInput.
    Bytes bad = bytes_of(snap);
    bad.push_back(0);
    EXPECT_EQ(s.import_channel("m", root, bob, alice, 10, bad).error(), Code::BadInput);
    ASSERT_TRUE(s.import_channel("m", root, bob, alice, 10, snap.bytes()));
    // Export after import returns the same snapshot bytes.
    EXPECT_EQ(s.export_channel("m").value(), snap);
    s = open_ok(TempStore("x").path);
    Store back = open_ok(f.path);
    EXPECT_EQ(back.export_channel("m").value(), snap);
    const auto q = back.queue("m", content(6));
    ASSERT_TRUE(q);
    // The imported channel had already used seqs 0 and 1, so the next queue gets 2.
    EXPECT_EQ(q->seq, 2u);
    // Three channels: the 255-byte name, "a" and "m".
    EXPECT_EQ(back.channels().size(), 3u);
}

TEST(StoreOperations, OutboxFollowsTheChannel) {
    TempStore f;
    Store s = open_ok(f.path);
    ASSERT_TRUE(s.create_channel("a", root, alice, bob));
    // Seqs start at 0 and rise by one per queue.
    for (std::uint8_t i = 0; i < 4; ++i) ASSERT_EQ(s.queue("a", content(i))->seq, i);
    ASSERT_TRUE(s.mark_delivered("a", 1));
    ASSERT_TRUE(s.mark_delivered("a", 3));
    // Marking an already delivered seq, or a seq never queued, gives NotFound.
    EXPECT_EQ(s.mark_delivered("a", 3).error(), Code::NotFound);
    EXPECT_EQ(s.mark_delivered("a", 9).error(), Code::NotFound);
    // Seqs 1 and 3 were delivered, so the first drop removes 2 and the second finds none.
    EXPECT_EQ(s.drop_delivered("a"), 2u);
    EXPECT_EQ(s.drop_delivered("a"), 0u);
    ASSERT_TRUE(s.mark_delivered("a", 2));
    // After 2 is marked, only seq 0 is still pending, while items still hold 0 and delivered 2.
    const auto pending = *s.pending("a");
    s = open_ok(TempStore("x").path);
    Store back = open_ok(f.path);
    EXPECT_EQ(*back.pending("a"), pending);
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].first, 0u);
    EXPECT_EQ(back.channel("a")->items().size(), 2u);
    // Dropping removes delivered seq 2, leaving seq 0 as the one item.
    EXPECT_EQ(back.drop_delivered("a"), 1u);
    // The outbox limit is the channel's, and a refusal writes nothing.
    for (std::size_t i = 1; i < outbox::max_items; ++i) ASSERT_TRUE(back.queue("a", {}));
    const Image before = image(f.path);
    EXPECT_EQ(back.queue("a", {}).error(), Code::Refused);
    EXPECT_EQ(image(f.path), before);
}

TEST(StoreOperations, InboxHoldsContentsUntilAcknowledged) {
    TempStore f;
    Store s = open_ok(f.path);
    ASSERT_TRUE(s.create_channel("a", root, alice, bob));
    ASSERT_TRUE(s.create_channel("b", root, bob, alice));
    // The prekey published on "b" is the one that e0, queued with the bundle, uses up.
    const auto bundle = s.publish_prekey("b", 1000);
    ASSERT_TRUE(bundle);
    const auto e0 = *s.queue("a", content(1), *bundle);
    const auto e1 = *s.queue("a", content(2));
    const auto e2 = *s.queue("a", content(3));

    ASSERT_TRUE(s.ingest("b", e0.envelope));
    EXPECT_EQ(s.channel("b")->rx().prekey_count(), 0u);  // consumed by e0
    // e1 is skipped, and e2 is still accepted.
    const auto r2 = s.ingest("b", e2.envelope);           // 1 stepped over
    ASSERT_TRUE(r2);
    // A refused envelope writes nothing and reports the channel's refusal.
    const Image before = image(f.path);
    const auto dup = s.ingest("b", e2.envelope);
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error(), store::Error::rejected(offline::OfflineError::Chain(sendchain::AsyncError::Replay)));
    EXPECT_EQ(store::to_string(dup.error()), "Rejected(Chain(Replay))");
    Bytes flipped = e1.envelope;
    // Flipping one bit of the last byte makes the envelope Malformed rather than a chain refusal.
    flipped.back() ^= 1;
    EXPECT_EQ(s.ingest("b", flipped).error().refusal(), offline::OfflineError::Malformed());
    EXPECT_EQ(image(f.path), before);

    // Each element gets its own result: e1 is accepted late, e0 now names a prekey already
    // consumed, and the repeated e1 is a replay.
    const auto batch = std::vector<ByteView>{e1.envelope, e0.envelope, e1.envelope};
    const auto r = s.ingest_batch("b", batch);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 3u);
    EXPECT_EQ(bytes_of((*r)[0]->content), content(2));
    EXPECT_EQ((*r)[1].error().refusal(), offline::OfflineError::UnknownPrekey());
    EXPECT_EQ((*r)[2].error().refusal(), offline::OfflineError::Chain(sendchain::AsyncError::Replay));

    s = open_ok(TempStore("x").path);
    Store back = open_ok(f.path);
    auto inbox = *back.inbox("b");
    // The inbox holds contents 1, 3 and 2, each kept until acknowledged.
    ASSERT_EQ(inbox.size(), 3u);
    EXPECT_EQ(bytes_of(inbox[0].content), content(1));
    EXPECT_EQ(bytes_of(inbox[1].content), content(3));
    EXPECT_EQ(inbox[1].id, r2->id);
    EXPECT_EQ(back.channel("b")->rx().prekey_count(), 0u);
    ASSERT_TRUE(back.ack("b", inbox[1].id));
    // Acknowledging the same id twice gives NotFound the second time.
    EXPECT_EQ(back.ack("b", inbox[1].id).error(), Code::NotFound);
    EXPECT_EQ(back.inbox("b")->size(), 2u);
}

TEST(StoreOperations, PrekeysArePrunedDurably) {
    TempStore f;
    Store s = open_ok(f.path);
    ASSERT_TRUE(s.create_channel("b", root, bob, alice));
    // Arguments 100, 200, 200 and 300, with a duplicate, so pruning at 199 removes one and pruning
    // at 200 removes both copies, leaving 300.
    for (std::uint64_t e : {100, 200, 200, 300}) ASSERT_TRUE(s.publish_prekey("b", e));
    EXPECT_EQ(s.prune_prekeys("b", 199), 1u);
    EXPECT_EQ(s.prune_prekeys("b", 200), 2u);
    s = open_ok(TempStore("x").path);
    // The raw row count is read with the store closed, so the prune must have reached the file.
    EXPECT_EQ(raw_int(f.path, "SELECT count(*) FROM rec WHERE kind = 6"), 1);
    Store back = open_ok(f.path);
    EXPECT_EQ(back.channel("b")->rx().prekey_count(), 1u);
}

TEST(StoreOperations, QueueBatchCommitsEveryContent) {
    TempStore f;
    Store s = open_ok(f.path);
    ASSERT_TRUE(s.create_channel("a", root, alice, bob));
    // The refused content is in the middle, so the seqs of its neighbours show it consumed none.
    const Bytes big(offline::max_envelope, 0);  // too long for one envelope
    const Bytes first = content(1), second = content(2);
    const auto batch = std::vector<ByteView>{first, big, second};
    const auto r = s.queue_batch("a", batch);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[0]->seq, 0u);
    EXPECT_EQ((*r)[1].error(), Code::Refused);
    EXPECT_EQ((*r)[2]->seq, 1u);
    s = open_ok(TempStore("x").path);
    Store back = open_ok(f.path);
    EXPECT_EQ(back.pending("a")->size(), 2u);
    // The next seq is 2, after the two that committed.
    EXPECT_EQ(back.queue("a", {})->seq, 2u);
}

// A mailbox fetch for two channels with the acknowledgement and delivered
// mark that go with it, in one transaction; refused operations are results
// of their own and the rest commits.
TEST(StoreOperations, ApplyCommitsOperationsOnSeveralChannels) {
    TempStore f;
    Store s = open_ok(f.path);
    for (const char* n : {"x", "y"}) ASSERT_TRUE(s.create_channel(n, root, alice, bob));
    ASSERT_TRUE(s.create_channel("peer", root, bob, alice));
    // Bob's sending chain again, past the seq 0 that "peer" sends below.
    offline::SenderOffline other(root, bob);
    ASSERT_TRUE(other.compose({}));
    const Bytes ex = *other.compose(content(1));
    const Bytes ey = *other.compose(content(2));
    const auto q = s.queue("peer", content(3));
    ASSERT_TRUE(q);
    const auto first = s.ingest("x", q->envelope);
    ASSERT_TRUE(first);

    using K = store::Op::Kind;
    const Bytes queued = content(4);  // Op holds a view: the bytes must outlive the call
    // In order: x receives seq 1, y receives seq 2, y repeats seq 2, x acknowledges the first
    // content, peer marks seq 0 delivered and then drops it, a queue names no channel, and a queue
    // on y.
    const std::vector<store::Op> ops = {
        {K::Ingest, "x", ex, 0},        {K::Ingest, "y", ey, 0},           {K::Ingest, "y", ey, 0},
        {K::Ack, "x", {}, first->id},   {K::MarkDelivered, "peer", {}, 0}, {K::DropDelivered, "peer", {}, 0},
        {K::Queue, "nobody", {}, 0},    {K::Queue, "y", queued, 0},
    };
    const auto r = s.apply(ops);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), ops.size());
    EXPECT_EQ(bytes_of((*r)[0]->received->content), content(1));
    EXPECT_EQ(bytes_of((*r)[1]->received->content), content(2));
    EXPECT_EQ((*r)[2].error().refusal(), offline::OfflineError::Chain(sendchain::AsyncError::Replay));
    // The drop counts the seq 0 that the earlier operation of the same batch marked delivered.
    EXPECT_EQ((*r)[5]->dropped, 1u);
    EXPECT_EQ((*r)[6].error(), Code::NoChannel);
    EXPECT_EQ((*r)[7]->queued->seq, 0u);

    s = open_ok(TempStore("x").path);
    Store back = open_ok(f.path);
    const auto x = back.inbox("x");
    ASSERT_EQ(x->size(), 1u);  // the first content acknowledged, the fetched one kept
    EXPECT_EQ(bytes_of(x->front().content), content(1));
    EXPECT_EQ(back.inbox("y")->size(), 1u);
    // Peer's only item was marked and dropped within the batch.
    EXPECT_TRUE(back.channel("peer")->items().empty());
    // The queue on y committed with the rest despite the refusals.
    EXPECT_EQ(back.pending("y")->size(), 1u);
}

}  // namespace
