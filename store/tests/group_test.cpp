// Groups in the store: sessions durable across reopening, messages held
// until their record comes, distribution all or nothing, and group rows
// changed behind the store's back found as damage.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/group_state.hpp"
#include "internal/record.hpp"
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
constexpr ByteArray<32> dave = filled<32>(0xD4);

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
// "g" holds one inbox item, one held message and the sender rows of alice
// (row key 1) and dave (row key 2), and group "other" alice's sender row
// (row key 1).
TEST(StoreGroupDamage, SwappedMovedOldMissingOrChangedGroupRowsAreFound) {
    enum Between { none, ack, decrypt };  // bob acknowledges the inbox item, or opens alice's second message
    struct Case {
        const char* name;
        std::string before;
        Between between;
        std::string after;
    };
    const std::string restore_saved =
        "UPDATE rec SET v = (SELECT v FROM saved WHERE saved.ch = rec.ch AND saved.kind = rec.kind AND saved.k = rec.k)"
        " WHERE EXISTS (SELECT 1 FROM saved WHERE saved.ch = rec.ch AND saved.kind = rec.kind AND saved.k = rec.k);"
        "DROP TABLE saved;";
    const std::vector<Case> cases = {
        {"inbox and held rows swapped", "", none,
         "CREATE TABLE s2 AS SELECT kind, v FROM rec WHERE kind IN (9, 10);"
         "UPDATE rec SET v = (SELECT v FROM s2 WHERE s2.kind <> rec.kind) WHERE kind IN (9, 10); DROP TABLE s2;"},
        {"heads of two groups swapped", "", none,
         "CREATE TABLE s2 AS SELECT ch, v FROM rec WHERE kind = 8;"
         "UPDATE rec SET v = (SELECT v FROM s2 WHERE s2.ch <> rec.ch) WHERE kind = 8; DROP TABLE s2;"},
        {"inbox row moved to the other group", "", none,
         "UPDATE rec SET ch = (SELECT r2.ch FROM rec r2 WHERE r2.kind = 8 AND r2.ch <> rec.ch LIMIT 1) WHERE kind = 9"},
        {"held row moved to a channel", "", none,
         "UPDATE rec SET ch = (SELECT ch FROM rec WHERE kind = 4 LIMIT 1) WHERE kind = 10"},
        {"inbox row under another row key", "", none, "UPDATE rec SET k = k + 100 WHERE kind = 9"},
        {"old copy of a group head", "CREATE TABLE saved AS SELECT * FROM rec WHERE kind = 8", ack, restore_saved},
        {"old copies of a group head and its rows", "CREATE TABLE saved AS SELECT * FROM rec WHERE kind IN (8, 9)", ack,
         restore_saved + "INSERT INTO rec SELECT * FROM rec WHERE 0"},
        {"group head deleted", "", none, "DELETE FROM rec WHERE kind = 8 AND k = 0 AND rowid = (SELECT max(rowid) FROM rec WHERE kind = 8)"},
        {"inbox row deleted", "", none, "DELETE FROM rec WHERE kind = 9"},
        {"held row deleted", "", none, "DELETE FROM rec WHERE kind = 10"},
        {"held row added", "", none, "INSERT INTO rec SELECT ch, kind, k + 1000, v FROM rec WHERE kind = 10"},
        // The table has no unique index: a second row at one (ch, kind, k).
        {"inbox row twice", "", none, "INSERT INTO rec SELECT ch, kind, k, v FROM rec WHERE kind = 9"},
        {"group head twice", "", none, "INSERT INTO rec SELECT ch, kind, k, v FROM rec WHERE kind = 8 LIMIT 1"},
        {"inbox row of a group with no head", "", none, "UPDATE rec SET ch = zeroblob(31) || x'01' WHERE kind = 9"},
        {"group head byte changed", "", none,
         "UPDATE rec SET v = substr(v, 1, 20) || (CASE WHEN substr(v, 21, 1) = x'00' THEN x'01' ELSE x'00' END) ||"
         " substr(v, 22) WHERE kind = 8"},
        {"held row truncated", "", none, "UPDATE rec SET v = substr(v, 1, length(v) - 1) WHERE kind = 10"},
        {"sender rows of two groups swapped", "", none,
         "CREATE TABLE s2 AS SELECT ch, v FROM rec WHERE kind = 11 AND k = 1;"
         "UPDATE rec SET v = (SELECT v FROM s2 WHERE s2.ch <> rec.ch) WHERE kind = 11 AND k = 1; DROP TABLE s2;"},
        {"rows of two senders swapped", "", none,
         "CREATE TABLE s2 AS SELECT k, v FROM rec WHERE kind = 11 AND k IN (1, 2) AND ch = (SELECT ch FROM rec WHERE kind = 11 AND k = 2);"
         "UPDATE rec SET v = (SELECT v FROM s2 WHERE s2.k <> rec.k) WHERE ch = (SELECT ch FROM rec WHERE kind = 11 AND k = 2)"
         " AND kind = 11; DROP TABLE s2;"},
        {"sender row under another row key", "", none, "UPDATE rec SET k = 7 WHERE kind = 11 AND k = 2"},
        {"old copy of a sender row", "CREATE TABLE saved AS SELECT * FROM rec WHERE kind = 11", decrypt, restore_saved},
        {"old copies of a group head and its sender rows", "CREATE TABLE saved AS SELECT * FROM rec WHERE kind IN (8, 11)",
         decrypt, restore_saved},
        {"sender row deleted", "", none, "DELETE FROM rec WHERE kind = 11 AND k = 2"},
        {"sender row twice", "", none, "INSERT INTO rec SELECT ch, kind, k, v FROM rec WHERE kind = 11 AND k = 2"},
        {"sender row byte changed", "", none,
         "UPDATE rec SET v = substr(v, 1, 40) || (CASE WHEN substr(v, 41, 1) = x'00' THEN x'01' ELSE x'00' END) ||"
         " substr(v, 42) WHERE kind = 11 AND k = 2"},
    };
    auto a = group::GroupSession::create(gid, alice);
    const Bytes record = bytes_of_record(*a.distribution());
    const Bytes opened = *a.encrypt(content(1));
    const Bytes opened_later = *a.encrypt(content(4));
    auto d = group::GroupSession::create(gid, dave);
    const Bytes dave_record = bytes_of_record(*d.distribution());
    auto stranger = group::GroupSession::create(gid, carol);
    const Bytes held = *stranger.encrypt(content(2));
    for (const auto& c : cases) {
        TempStore f;
        {
            Store s = open_ok(f.path);
            make_bob(s);
            ASSERT_TRUE(s.create_channel("dave", root, bob, dave));
            ASSERT_TRUE(s.create_group("other", gid, bob));
            ASSERT_TRUE(s.add_group_record("g", "alice", record));
            ASSERT_TRUE(s.add_group_record("g", "dave", dave_record));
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
        if (c.between == ack) {
            Store s = open_ok(f.path);
            ASSERT_TRUE(s.group_ack("g", s.group_inbox("g")->front().id)) << c.name;
        } else if (c.between == decrypt) {
            Store s = open_ok(f.path);
            ASSERT_TRUE(s.group_decrypt("g", opened_later)->item) << c.name;
        }
        ASSERT_EQ(raw_exec(f.path, c.after), SQLITE_OK) << c.name;
        const auto s = Store::open(f.path, key);
        ASSERT_FALSE(s) << c.name;
        EXPECT_EQ(s.error(), Code::Damaged) << c.name << ": " << store::to_string(s.error());
    }
}

// Adds a sender row with plaintext `part` to group `name` of the file the
// way the store writes one: sealed and bound to (group, kind, row key), its
// mark in the head's digest and counted in its rows, the head resealed and
// the store record's digest following the head's new mark. The row key is
// the head's next one; `give_out` says whether the head's counter moves past
// it. Only the load's checks of the row's content can then refuse the file.
void add_sender_row(const std::string& path, std::string_view name, ByteView part, bool give_out) {
    namespace in = store::internal;
    const in::Keys keys = in::Keys::derive(key);
    const in::ChannelId g = in::group_id_of(keys, name);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    // (rowid, record) of the one row at (ch, kind, 0).
    const auto read = [&](const in::ChannelId& ch, in::Kind k) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "SELECT rowid, v FROM rec WHERE ch = ?1 AND kind = ?2 AND k = 0", -1, &st, nullptr);
        sqlite3_bind_blob(st, 1, ch.data(), 32, SQLITE_TRANSIENT);
        sqlite3_bind_int(st, 2, static_cast<int>(k));
        std::pair<std::int64_t, Bytes> out{0, {}};
        if (sqlite3_step(st) == SQLITE_ROW) {
            const auto* v = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, 1));
            out = {sqlite3_column_int64(st, 0), Bytes(v, v + sqlite3_column_bytes(st, 1))};
        }
        sqlite3_finalize(st);
        return out;
    };
    const auto run = [&](const char* sql, std::optional<std::int64_t> rowid, ByteView v, std::int64_t k) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
        if (rowid) sqlite3_bind_int64(st, 1, *rowid);
        else sqlite3_bind_blob(st, 1, g.data(), 32, SQLITE_TRANSIENT);
        sqlite3_bind_blob(st, 2, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        if (!rowid) sqlite3_bind_int64(st, 3, k);
        const int rc = sqlite3_step(st);
        sqlite3_finalize(st);
        return rc;
    };
    const auto [head_rowid, head_v] = read(g, in::Kind::GroupHead);
    auto head_plain = in::open_record(keys, in::Kind::GroupHead, g, 0, head_v);
    ASSERT_TRUE(head_plain);
    auto head = in::GroupHead::parse(head_plain->bytes());
    ASSERT_TRUE(head);
    const std::uint64_t row = head->next_row;
    if (give_out) head->next_row += 1;
    const Bytes sealed = in::seal_record(keys, in::Kind::GroupSender, g, row, part);
    ASSERT_EQ(run("INSERT INTO rec(ch, kind, k, v) VALUES(?1, 11, ?3, ?2)", std::nullopt, sealed,
                  static_cast<std::int64_t>(row)),
              SQLITE_DONE);
    head->rows += 1;
    in::xor_into(head->digest, keys.mark(in::Kind::GroupSender, g, row, sealed));
    const Bytes new_head = in::seal_record(keys, in::Kind::GroupHead, g, 0, head->to_bytes().bytes());
    ASSERT_EQ(run("UPDATE rec SET v = ?2 WHERE rowid = ?1", head_rowid, new_head, 0), SQLITE_DONE);

    const auto [root_rowid, root_v] = read(in::store_channel, in::Kind::Root);
    const auto root_plain = in::open_record(keys, in::Kind::Root, in::store_channel, 0, root_v);
    ASSERT_TRUE(root_plain);
    auto root_record = in::RootRecord::parse(root_plain->bytes());
    ASSERT_TRUE(root_record);
    in::xor_into(root_record->digest, keys.mark(in::Kind::GroupHead, g, 0, head_v));
    in::xor_into(root_record->digest, keys.mark(in::Kind::GroupHead, g, 0, new_head));
    const Bytes new_root = in::seal_record(keys, in::Kind::Root, in::store_channel, 0, root_record->to_bytes());
    ASSERT_EQ(run("UPDATE rec SET v = ?2 WHERE rowid = ?1", root_rowid, new_root, 0), SQLITE_DONE);
    sqlite3_close_v2(db);
}

// Sender rows sealed and counted as the store writes them, each breaking
// one rule of the sender rows; the first, a new sender's row, is the control
// that such a row opens when it breaks none.
TEST(StoreGroupDamage, SenderRowsThatBreakARuleAreRefused) {
    const ByteArray<32> erin = filled<32>(0xE5);
    const auto renamed = [](Bytes part, const ByteArray<32>& id) {
        std::ranges::copy(id, part.begin());
        return part;
    };
    struct Case {
        const char* name;
        std::function<Bytes(const Bytes&)> part;  // from alice's part
        bool give_out;
        bool opens;
    };
    const std::vector<Case> cases = {
        {"a new sender's row", [&](const Bytes& p) { return renamed(p, erin); }, true, true},
        {"a second row of one sender", [](const Bytes& p) { return p; }, true, false},
        {"a row of the own id", [&](const Bytes& p) { return renamed(p, bob); }, true, false},
        {"a row key the head never gave out", [&](const Bytes& p) { return renamed(p, erin); }, false, false},
        // The row's own checks pass; the session refuses it once joined.
        {"a sender with no epoch",
         [&](const Bytes& p) {
             Bytes q = renamed(p, erin);
             q.resize(33);
             q[32] = 0;
             return q;
         },
         true, false},
    };
    auto a = group::GroupSession::create(gid, alice);
    const Bytes record = bytes_of_record(*a.distribution());
    for (const auto& c : cases) {
        TempStore f;
        Bytes alice_part;
        {
            Store s = open_ok(f.path);
            make_bob(s);
            ASSERT_TRUE(s.add_group_record("g", "alice", record));
            alice_part = bytes_of(*s.group_session("g")->sender_part(alice));
        }
        add_sender_row(f.path, "g", c.part(alice_part), c.give_out);
        const auto s = Store::open(f.path, key);
        if (c.opens) {
            ASSERT_TRUE(s) << c.name << ": " << store::to_string(s.error());
            EXPECT_EQ(s->group_session("g")->sender_count(), 2u);
        } else {
            EXPECT_FALSE(s) << c.name;
            if (!s) {
                EXPECT_EQ(s.error(), Code::Damaged) << c.name;
            }
        }
    }
}

// Every row of `rec` by rowid: (kind, row key, record).
std::map<std::int64_t, std::tuple<std::int64_t, std::int64_t, Bytes>> table(const std::string& path) {
    std::map<std::int64_t, std::tuple<std::int64_t, std::int64_t, Bytes>> out;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT rowid, kind, k, v FROM rec", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
        const auto* v = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, 3));
        out.emplace(sqlite3_column_int64(st, 0), std::tuple{sqlite3_column_int64(st, 1), sqlite3_column_int64(st, 2),
                                                            Bytes(v, v + sqlite3_column_bytes(st, 3))});
    }
    sqlite3_finalize(st);
    sqlite3_close_v2(db);
    return out;
}

// The kinds of the rows that differ between two tables, by rowid: rows
// rewritten, added and deleted.
struct TableChange {
    std::vector<std::int64_t> rewritten, added, deleted;
};
TableChange changes(const std::map<std::int64_t, std::tuple<std::int64_t, std::int64_t, Bytes>>& before,
                    const std::map<std::int64_t, std::tuple<std::int64_t, std::int64_t, Bytes>>& after) {
    TableChange out;
    for (const auto& [rowid, row] : after) {
        const auto it = before.find(rowid);
        if (it == before.end()) out.added.push_back(std::get<0>(row));
        else if (it->second != row) out.rewritten.push_back(std::get<0>(row));
    }
    for (const auto& [rowid, row] : before)
        if (!after.contains(rowid)) out.deleted.push_back(std::get<0>(row));
    std::ranges::sort(out.rewritten);
    return out;
}

// Bob's group with many senders, each with keys stored from messages that
// arrived out of order: the session outlives reopening whole, the skipped
// messages still open after it, and a commit writes only the rows it changed.
TEST(StoreGroups, ManySendersWriteOnlyTheRowsTheyChange) {
    constexpr std::size_t senders = 12;
    std::vector<group::GroupSession> members;
    std::vector<std::vector<Bytes>> sent(senders);
    TempStore f;
    SecretBytes before_reopen;
    {
        Store s = open_ok(f.path);
        ASSERT_TRUE(s.create_group("g", gid, bob));
        for (std::size_t i = 0; i < senders; ++i) {
            const ByteArray<32> id = filled<32>(static_cast<std::uint8_t>(0x20 + i));
            std::string ch(1, 'm');
            ch += std::to_string(i);
            ASSERT_TRUE(s.create_channel(ch, root, bob, id));
            members.push_back(group::GroupSession::create(gid, id));
            ASSERT_TRUE(s.add_group_record("g", ch, bytes_of_record(*members[i].distribution())));
            for (std::uint8_t k = 0; k < 6; ++k) sent[i].push_back(*members[i].encrypt(content(k)));
            ASSERT_TRUE(s.group_decrypt("g", sent[i][5])->item);  // stores 0..4
            ASSERT_TRUE(s.group_decrypt("g", sent[i][2])->item);
        }
        ASSERT_EQ(s.group_session("g")->sender_count(), senders);
        before_reopen = s.group_session("g")->snapshot();
    }
    EXPECT_EQ(raw_int(f.path, "SELECT count(*) FROM rec WHERE kind = 11"), static_cast<std::int64_t>(senders));
    {
        Store s = open_ok(f.path);
        EXPECT_TRUE(s.group_session("g")->snapshot() == before_reopen);
        EXPECT_EQ(s.group_session("g")->stored_keys(members[3].self_id(), 0), 4u);
    }

    // One decrypt: the group head, that sender's row and the new inbox row
    // (and the store record, which every commit rewrites); nothing else.
    auto t0 = table(f.path);
    {
        Store s = open_ok(f.path);
        ASSERT_TRUE(s.group_decrypt("g", sent[7][0])->item);
    }
    auto t1 = table(f.path);
    auto d = changes(t0, t1);
    EXPECT_EQ(d.rewritten, (std::vector<std::int64_t>{2, 8, 11}));  // store record, group head, one sender row
    EXPECT_EQ(d.added, std::vector<std::int64_t>{9});
    EXPECT_TRUE(d.deleted.empty());

    // An encrypt: the head alone. A removal: the removed member's row goes.
    {
        Store s = open_ok(f.path);
        ASSERT_TRUE(s.group_encrypt("g", content(1)));
    }
    auto t2 = table(f.path);
    d = changes(t1, t2);
    EXPECT_EQ(d.rewritten, (std::vector<std::int64_t>{2, 8}));
    EXPECT_TRUE(d.added.empty() && d.deleted.empty());
    {
        Store s = open_ok(f.path);
        ASSERT_TRUE(s.remove_member("g", members[4].self_id()));
    }
    d = changes(t2, table(f.path));
    EXPECT_EQ(d.rewritten, (std::vector<std::int64_t>{2, 8}));
    EXPECT_EQ(d.deleted, std::vector<std::int64_t>{11});
    EXPECT_TRUE(d.added.empty());

    // After reopening, the skipped messages open, each once; the removed
    // member's do not.
    Store s = open_ok(f.path);
    EXPECT_EQ(s.group_session("g")->sender_count(), senders - 1);
    for (std::size_t i = 0; i < senders; ++i)
        for (std::size_t k : {0u, 1u, 3u, 4u}) {
            const auto got = s.group_decrypt("g", sent[i][k]);
            if (i == 4) {
                EXPECT_EQ(got->held, GE::UnknownSender()) << i << " " << k;
            } else if (i == 7 && k == 0) {
                EXPECT_EQ(refusal(got), GE::Chain(sendchain::AsyncError::Replay));
            } else {
                ASSERT_TRUE(got && got->item) << i << " " << k;
                EXPECT_EQ(bytes_of(got->item->content), content(static_cast<std::uint8_t>(k)));
            }
        }
    EXPECT_EQ(refusal(s.group_decrypt("g", sent[0][2])), GE::Chain(sendchain::AsyncError::Replay));
}

}  // namespace
