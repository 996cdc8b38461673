// Groups in the store: sessions durable across reopening, messages held
// until their record comes, distribution all or nothing, and group rows
// changed behind the store's back found as damage.
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "quenzel_core/group.hpp"
#include "quenzel_core/store.hpp"
#include "store_fixture.hpp"

using namespace quenzel_core;
using namespace store_test;
using store::Code;
using GE = group::GroupError;

namespace {

constexpr ByteArray<32> gid = filled<32>(0x61);
constexpr ByteArray<32> carol = filled<32>(0xC3);

Bytes bytes_of_record(const group::Record& r) { return Bytes(r.bytes().begin(), r.bytes().end()); }

// The group refusal of a failed result.
template <class T>
std::optional<GE> refusal(const store::Result<T>& r) {
    if (r || r.error().code() != Code::GroupRejected) return std::nullopt;
    return r.error().group_refusal();
}

// Bob's store: a channel to alice (peer alice) and one to carol, and group "g".
void make_bob(Store& s) {
    ASSERT_TRUE(s.create_channel("alice", root, bob, alice));
    ASSERT_TRUE(s.create_channel("carol", root, bob, carol));
    ASSERT_TRUE(s.create_group("g", gid, bob));
}

std::vector<std::uint64_t> inbox_indexes(Store& s) {
    std::vector<std::uint64_t> out;
    const auto inbox = s.group_inbox("g");
    for (const auto& i : *inbox) out.push_back(i.index);
    return out;
}

// Delivers every pending envelope of `from`'s channel `ch` to `to`'s channel
// `back`, and each content (a record) to `to`'s group "g".
void deliver_records(Store& from, const char* ch, Store& to, const char* back) {
    const auto pending = from.pending(ch);
    ASSERT_TRUE(pending);
    for (const auto& [seq, env] : *pending) {
        const auto in = to.ingest(back, env);
        ASSERT_TRUE(in) << store::to_string(in.error());
        ASSERT_TRUE(to.add_group_record("g", back, in->content.bytes()));
        ASSERT_TRUE(to.ack(back, in->id));
        ASSERT_TRUE(from.mark_delivered(ch, seq));
    }
}

TEST(StoreGroups, ThreeMembersTalkAndEverythingOutlivesReopening) {
    TempStore fa, fb, fc;
    const ByteArray<32> r_ab = filled<32>(1), r_ac = filled<32>(2), r_bc = filled<32>(3);
    {
        Store a = open_ok(fa.path), b = open_ok(fb.path), c = open_ok(fc.path);
        ASSERT_TRUE(a.create_channel("bob", r_ab, alice, bob) && a.create_channel("carol", r_ac, alice, carol));
        ASSERT_TRUE(b.create_channel("alice", r_ab, bob, alice) && b.create_channel("carol", r_bc, bob, carol));
        ASSERT_TRUE(c.create_channel("alice", r_ac, carol, alice) && c.create_channel("bob", r_bc, carol, bob));
        ASSERT_TRUE(a.create_group("g", gid, alice) && b.create_group("g", gid, bob) && c.create_group("g", gid, carol));
        EXPECT_EQ(a.create_group("g", gid, alice).error(), Code::GroupExists);
        const std::string_view a_to[] = {"bob", "carol"}, b_to[] = {"alice", "carol"}, c_to[] = {"alice", "bob"};
        ASSERT_EQ(a.distribute("g", a_to)->size(), 2u);
        ASSERT_TRUE(b.distribute("g", b_to) && c.distribute("g", c_to));
    }
    // Records delivered after reopening: the sessions were durable.
    Store a = open_ok(fa.path), b = open_ok(fb.path), c = open_ok(fc.path);
    EXPECT_EQ(a.groups(), std::vector<std::string>{"g"});
    deliver_records(a, "bob", b, "alice");
    deliver_records(a, "carol", c, "alice");
    deliver_records(b, "alice", a, "bob");
    deliver_records(b, "carol", c, "bob");
    deliver_records(c, "alice", a, "carol");
    deliver_records(c, "bob", b, "carol");

    const auto m1 = a.group_encrypt("g", content(1));
    const auto m2 = c.group_encrypt("g", content(2));
    ASSERT_TRUE(m1 && m2);
    for (Store* s : {&b, &c}) {
        const auto got = s->group_decrypt("g", *m1);
        ASSERT_TRUE(got && got->item);
        EXPECT_EQ(bytes_of(got->item->content), content(1));
        EXPECT_EQ(got->item->sender_id, alice);
    }
    ASSERT_TRUE(a.group_decrypt("g", *m2) && b.group_decrypt("g", *m2));
    EXPECT_EQ(refusal(b.group_decrypt("g", *m1)), GE::Chain(sendchain::AsyncError::Replay));
    { Store closing = std::move(b); }
    Store b2 = open_ok(fb.path);
    const auto inbox = b2.group_inbox("g");
    ASSERT_TRUE(inbox);
    ASSERT_EQ(inbox->size(), 2u);
    EXPECT_EQ(bytes_of((*inbox)[0].content), content(1));
    EXPECT_EQ(bytes_of((*inbox)[1].content), content(2));
    EXPECT_EQ((*inbox)[1].sender_id, carol);
    ASSERT_TRUE(b2.group_ack("g", (*inbox)[0].id));
    EXPECT_EQ(b2.group_ack("g", (*inbox)[0].id).error(), Code::NotFound);
    EXPECT_EQ(b2.group_inbox("g")->size(), 1u);

    // Bob removes carol and hands the new record to alice in the same commit.
    const std::string_view to_alice[] = {"alice"};
    const auto change = b2.remove_member("g", carol, to_alice);
    ASSERT_TRUE(change);
    EXPECT_EQ(change->queued.size(), 1u);
    EXPECT_EQ(b2.group_session("g")->epoch(), 1u);
    EXPECT_TRUE(b2.group_session("g")->epochs_of(carol).empty());
    deliver_records(b2, "alice", a, "bob");
    const auto m3 = b2.group_encrypt("g", content(3));
    ASSERT_TRUE(m3);
    EXPECT_EQ(bytes_of(a.group_decrypt("g", *m3)->item->content), content(3));
    const auto by_carol = c.group_decrypt("g", *m3);
    ASSERT_TRUE(by_carol);
    EXPECT_TRUE(by_carol->held);  // carol holds bob's epoch-1 message: no record will come
}

TEST(StoreGroups, EncryptIsDurableAndRefusalsWriteNothing) {
    TempStore f;
    std::uint64_t gen = 0;
    {
        Store s = open_ok(f.path);
        ASSERT_TRUE(s.create_group("g", gid, alice, 7));
        ASSERT_TRUE(s.group_encrypt("g", content(1)));
        gen = s.generation();
        EXPECT_EQ(refusal(s.group_encrypt("g", content(1, group::max_content + 1))), GE::TooLarge());
        EXPECT_EQ(s.generation(), gen);
        EXPECT_EQ(s.group_encrypt("h", content(1)).error(), Code::NoGroup);
        EXPECT_EQ(s.create_group("", gid, alice).error(), Code::BadInput);
        EXPECT_EQ(s.create_group(std::string(store::max_name_len + 1, 'n'), gid, alice).error(), Code::BadInput);
        ASSERT_TRUE(s.create_group(std::string(store::max_name_len, 'n'), gid, alice));
        // A group and a channel of one name are apart.
        ASSERT_TRUE(s.create_channel("g", root, alice, bob));
        gen = s.generation();
    }
    Store s = open_ok(f.path);
    EXPECT_EQ(s.generation(), gen);
    EXPECT_EQ(s.group_session("g")->epoch(), 7u);
    EXPECT_EQ(s.group_session("g")->next_index(), 1u);
    const auto m = s.group_encrypt("g", content(2));
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)[76], 1u);  // index 1: the one before the reopening is not used again
    EXPECT_EQ(s.channels(), std::vector<std::string>{"g"});
}

TEST(StoreGroups, HeldMessagesOpenAfterTheirRecordInOrder) {
    auto alice_session = group::GroupSession::create(gid, alice);
    std::vector<Bytes> early;  // sealed before bob's record index: refused as Replay on retry
    early.push_back(*alice_session.encrypt(content(0)));
    const Bytes record = bytes_of_record(*alice_session.distribution());
    std::vector<Bytes> msgs;
    for (std::uint8_t i = 1; i <= 3; ++i) msgs.push_back(*alice_session.encrypt(content(i)));
    auto next_epoch = alice_session.rotate();
    ASSERT_TRUE(next_epoch);
    const Bytes later = *alice_session.encrypt(content(9));

    TempStore f;
    {
        Store s = open_ok(f.path);
        make_bob(s);
        // Arrival order: epoch 1 first, then indexes 3, 2, 1, the early one.
        for (const Bytes* m : std::initializer_list<const Bytes*>{&later, &msgs[2], &msgs[1], &msgs[0], &early[0]}) {
            const auto got = s.group_decrypt("g", *m);
            ASSERT_TRUE(got);
            EXPECT_FALSE(got->item);
            EXPECT_EQ(got->held, GE::UnknownSender());
        }
        // Refusals other than a missing record keep nothing.
        Bytes bad = msgs[0];
        bad[1] ^= 1;
        EXPECT_EQ(refusal(s.group_decrypt("g", bad)), GE::WrongGroup());
        EXPECT_EQ(refusal(s.group_decrypt("g", Bytes(10, 1))), GE::Malformed());
        // The own id: no record for it ever comes.
        auto own = group::GroupSession::create(gid, bob);
        EXPECT_EQ(refusal(s.group_decrypt("g", *own.encrypt(content(5)))), GE::UnknownSender());
        EXPECT_EQ(*s.group_held("g"), 5u);
        // A record on a channel whose peer is not its sender.
        EXPECT_EQ(refusal(s.add_group_record("g", "carol", record)), GE::WrongSender());
        EXPECT_EQ(s.add_group_record("g", "nobody", record).error(), Code::NoChannel);
        EXPECT_EQ(s.add_group_record("h", "alice", record).error(), Code::NoGroup);
    }
    Store s = open_ok(f.path);
    EXPECT_EQ(*s.group_held("g"), 5u);
    const auto added = s.add_group_record("g", "alice", record);
    ASSERT_TRUE(added);
    EXPECT_EQ(added->outcome, group::AddOutcome::Added);
    EXPECT_EQ(added->released, 3u);
    EXPECT_EQ(inbox_indexes(s), (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_EQ(*s.group_held("g"), 1u);  // epoch 1 waits; the early one was dropped
    // A redelivery adds nothing and retries nothing.
    EXPECT_EQ(s.add_group_record("g", "alice", record)->outcome, group::AddOutcome::Unchanged);
    const auto second = s.add_group_record("g", "alice", next_epoch->bytes());
    ASSERT_TRUE(second);
    EXPECT_EQ(second->released, 1u);
    EXPECT_EQ(*s.group_held("g"), 0u);
    EXPECT_EQ(bytes_of(s.group_inbox("g")->back().content), content(9));
}

TEST(StoreGroups, HeldMessagesAreBoundedPerSenderAndPerGroup) {
    TempStore f;
    Store s = open_ok(f.path);
    make_bob(s);
    // One sender: the oldest goes once 100 are held.
    auto a = group::GroupSession::create(gid, alice);
    const Bytes record = bytes_of_record(*a.distribution());
    for (std::size_t i = 0; i < store::max_held_per_sender + 1; ++i) ASSERT_TRUE(s.group_decrypt("g", *a.encrypt(content(1))));
    EXPECT_EQ(*s.group_held("g"), store::max_held_per_sender);
    ASSERT_TRUE(s.add_group_record("g", "alice", record));
    const auto idx = inbox_indexes(s);
    ASSERT_EQ(idx.size(), store::max_held_per_sender);
    EXPECT_EQ(idx.front(), 1u);  // index 0 was the oldest
    EXPECT_EQ(idx.back(), store::max_held_per_sender);

    // Many senders: the group's oldest goes once 1,000 are held.
    std::vector<group::GroupSession> others;
    for (std::uint8_t i = 0; i < 11; ++i) others.push_back(group::GroupSession::create(gid, filled<32>(0x10 + i)));
    std::size_t sent = 0;
    Bytes first;
    for (auto& o : others)
        for (std::size_t k = 0; k < 91; ++k, ++sent) {
            const Bytes m = *o.encrypt(content(2));
            if (sent == 0) first = m;
            ASSERT_TRUE(s.group_decrypt("g", m));
        }
    ASSERT_EQ(sent, store::max_held_per_group + 1);
    EXPECT_EQ(*s.group_held("g"), store::max_held_per_group);
    s = open_ok(TempStore("x").path);
    s = open_ok(f.path);
    EXPECT_EQ(*s.group_held("g"), store::max_held_per_group);
}

TEST(StoreGroups, DistributionIsAllOrNothing) {
    TempStore f;
    Store s = open_ok(f.path);
    ASSERT_TRUE(s.create_channel("bob", root, alice, bob));
    ASSERT_TRUE(s.create_channel("carol", root, alice, carol));
    ASSERT_TRUE(s.create_group("g", gid, alice));
    // Carol's outbox full: bob's record, queued first, goes too.
    std::vector<Bytes> fill(outbox::max_items, content(3));
    std::vector<ByteView> views(fill.begin(), fill.end());
    ASSERT_TRUE(s.queue_batch("carol", views));
    const std::uint64_t gen = s.generation();
    const std::string_view both[] = {"bob", "carol"}, missing[] = {"bob", "dave"};
    EXPECT_EQ(s.distribute("g", both).error(), Code::Refused);
    EXPECT_EQ(s.distribute("g", missing).error(), Code::NoChannel);
    EXPECT_EQ(s.rotate_group("g", both).error(), Code::Refused);
    EXPECT_EQ(s.generation(), gen);
    EXPECT_TRUE(s.pending("bob")->empty());
    EXPECT_EQ(s.group_session("g")->epoch(), 0u);
    EXPECT_EQ(refusal(s.remove_member("g", alice)), GE::WrongSender());
    const std::string_view one[] = {"bob"};
    const auto q = s.distribute("g", one);
    ASSERT_TRUE(q);
    EXPECT_EQ(s.pending("bob")->size(), 1u);
    const auto r = s.rotate_group("g");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->queued.empty());
    EXPECT_EQ(s.group_session("g")->epoch(), 1u);
    EXPECT_EQ(s.pending("bob")->size(), 1u);
}

// Group rows changed behind the store's back, on a file where bob's group
// holds one inbox item and one held message.
TEST(StoreGroupDamage, SwappedMovedOldMissingOrChangedGroupRowsAreFound) {
    struct Case {
        const char* name;
        std::string before;
        bool ack;  // the operation between: bob acknowledges the inbox item
        std::string after;
    };
    const std::string restore_saved =
        "UPDATE rec SET v = (SELECT v FROM saved WHERE saved.ch = rec.ch AND saved.kind = rec.kind AND saved.k = rec.k)"
        " WHERE EXISTS (SELECT 1 FROM saved WHERE saved.ch = rec.ch AND saved.kind = rec.kind AND saved.k = rec.k);"
        "DROP TABLE saved;";
    const std::vector<Case> cases = {
        {"inbox and held rows swapped", "", false,
         "CREATE TABLE s2 AS SELECT kind, v FROM rec WHERE kind IN (9, 10);"
         "UPDATE rec SET v = (SELECT v FROM s2 WHERE s2.kind <> rec.kind) WHERE kind IN (9, 10); DROP TABLE s2;"},
        {"heads of two groups swapped", "", false,
         "CREATE TABLE s2 AS SELECT ch, v FROM rec WHERE kind = 8;"
         "UPDATE rec SET v = (SELECT v FROM s2 WHERE s2.ch <> rec.ch) WHERE kind = 8; DROP TABLE s2;"},
        {"inbox row moved to the other group", "", false,
         "UPDATE rec SET ch = (SELECT r2.ch FROM rec r2 WHERE r2.kind = 8 AND r2.ch <> rec.ch LIMIT 1) WHERE kind = 9"},
        {"held row moved to a channel", "", false,
         "UPDATE rec SET ch = (SELECT ch FROM rec WHERE kind = 4 LIMIT 1) WHERE kind = 10"},
        {"inbox row under another row key", "", false, "UPDATE rec SET k = k + 100 WHERE kind = 9"},
        {"old copy of a group head", "CREATE TABLE saved AS SELECT * FROM rec WHERE kind = 8", true, restore_saved},
        {"old copies of a group head and its rows", "CREATE TABLE saved AS SELECT * FROM rec WHERE kind IN (8, 9)", true,
         restore_saved + "INSERT INTO rec SELECT * FROM rec WHERE 0"},
        {"group head deleted", "", false, "DELETE FROM rec WHERE kind = 8 AND k = 0 AND rowid = (SELECT max(rowid) FROM rec WHERE kind = 8)"},
        {"inbox row deleted", "", false, "DELETE FROM rec WHERE kind = 9"},
        {"held row deleted", "", false, "DELETE FROM rec WHERE kind = 10"},
        {"held row added", "", false, "INSERT INTO rec SELECT ch, kind, k + 1000, v FROM rec WHERE kind = 10"},
        // The table has no unique index: a second row at one (ch, kind, k).
        {"inbox row twice", "", false, "INSERT INTO rec SELECT ch, kind, k, v FROM rec WHERE kind = 9"},
        {"group head twice", "", false, "INSERT INTO rec SELECT ch, kind, k, v FROM rec WHERE kind = 8 LIMIT 1"},
        {"inbox row of a group with no head", "", false, "UPDATE rec SET ch = zeroblob(31) || x'01' WHERE kind = 9"},
        {"group head byte changed", "", false,
         "UPDATE rec SET v = substr(v, 1, 20) || (CASE WHEN substr(v, 21, 1) = x'00' THEN x'01' ELSE x'00' END) ||"
         " substr(v, 22) WHERE kind = 8"},
        {"held row truncated", "", false, "UPDATE rec SET v = substr(v, 1, length(v) - 1) WHERE kind = 10"},
    };
    auto a = group::GroupSession::create(gid, alice);
    const Bytes record = bytes_of_record(*a.distribution());
    const Bytes opened = *a.encrypt(content(1));
    auto stranger = group::GroupSession::create(gid, carol);
    const Bytes held = *stranger.encrypt(content(2));
    for (const auto& c : cases) {
        TempStore f;
        {
            Store s = open_ok(f.path);
            make_bob(s);
            ASSERT_TRUE(s.create_group("other", gid, bob));
            ASSERT_TRUE(s.add_group_record("g", "alice", record));
            ASSERT_TRUE(s.add_group_record("other", "alice", record));
            ASSERT_TRUE(s.group_decrypt("g", opened)->item);
            ASSERT_TRUE(s.group_decrypt("g", held)->held);
        }
        {
            Store s = open_ok(f.path);  // the file as made opens
            EXPECT_EQ(s.group_inbox("g")->size(), 1u) << c.name;
        }
        if (!c.before.empty()) {
            ASSERT_EQ(raw_exec(f.path, c.before), SQLITE_OK) << c.name;
        }
        if (c.ack) {
            Store s = open_ok(f.path);
            ASSERT_TRUE(s.group_ack("g", s.group_inbox("g")->front().id)) << c.name;
        }
        ASSERT_EQ(raw_exec(f.path, c.after), SQLITE_OK) << c.name;
        const auto s = Store::open(f.path, key);
        ASSERT_FALSE(s) << c.name;
        EXPECT_EQ(s.error(), Code::Damaged) << c.name << ": " << store::to_string(s.error());
    }
}

}  // namespace
