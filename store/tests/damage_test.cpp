// Full disk and damage: a write that does not fit changes nothing, in memory
// or on disk; a file changed behind the store's back gives an error value,
// never other plaintext.
#include <gtest/gtest.h>

#include <set>

#include "quenzel_core/store.hpp"
#include "store_fixture.hpp"

using namespace quenzel_core;
using namespace store_test;
using store::Code;

namespace {

// What a test compares before and after a refused write.
struct Seen {
    std::vector<std::pair<std::uint64_t, Bytes>> pending;
    std::uint64_t next_seq;
    std::uint64_t rx_next;
    std::vector<Bytes> inbox;
    bool operator==(const Seen&) const = default;
};
Seen seen(Store& s, const char* send, const char* recv) {
    Seen out{*s.pending(send), s.channel(send)->tx().next_index(), s.channel(recv)->rx().next_index(), {}};
    const auto inbox = s.inbox(recv);
    for (const auto& i : *inbox) out.inbox.push_back(bytes_of(i.content));
    return out;
}

TEST(StoreFull, AWriteThatDoesNotFitChangesNothing) {
    TempStore f;
    {
        Store s = open_ok(f.path);
        ASSERT_TRUE(s.create_channel("a", root, alice, bob));
        ASSERT_TRUE(s.create_channel("b", root, bob, alice));
    }
    const std::int64_t pages = raw_int(f.path, "PRAGMA page_count");
    ASSERT_GT(pages, 0);
    store::Options limited;
    limited.max_page_count = static_cast<std::uint32_t>(pages + 3);
    // An envelope whose content needs more pages than the queued item that
    // did not fit, so that its ingest cannot fit either.
    offline::SenderOffline peer(root, alice);  // sends to "b" as "a" does
    const Bytes env = *peer.compose(content(7, 16 * 1024));

    Store s = open_ok(f.path, limited);
    Seen before{};
    store::Result<store::Queued> q;
    for (std::uint8_t i = 0;; ++i) {
        ASSERT_LT(i, 200) << "the page limit never hit";
        before = seen(s, "a", "b");
        q = s.queue("a", content(i, 1024));
        if (!q) break;
    }
    EXPECT_EQ(q.error(), Code::DiskFull);
    EXPECT_EQ(seen(s, "a", "b"), before);
    // An ingest that does not fit leaves the envelope receivable.
    const auto in = s.ingest("b", env);
    ASSERT_FALSE(in);
    EXPECT_EQ(in.error(), Code::DiskFull);
    EXPECT_EQ(seen(s, "a", "b"), before);
    s = open_ok(TempStore("x").path);

    Store back = open_ok(f.path);
    EXPECT_EQ(seen(back, "a", "b"), before);
    const auto retry = back.queue("a", content(1, 16));
    ASSERT_TRUE(retry);
    EXPECT_EQ(retry->seq, before.next_seq);
    const auto got = back.ingest("b", env);
    ASSERT_TRUE(got);
    EXPECT_EQ(bytes_of(got->content), content(7, 16 * 1024));
}

// Rows changed behind the store's back: each case runs `before` SQL on the
// closed file, then one store operation, then `after` SQL, then opens.
TEST(StoreDamage, SwappedMovedOldOrMissingRowsAreFound) {
    struct Case {
        const char* name;
        std::string before;
        bool ack_then_deliver;  // the operation between: ack b's content, mark a's seq 1 delivered
        std::string after;
    };
    const std::string restore_saved =
        "UPDATE rec SET v = (SELECT v FROM saved WHERE saved.ch = rec.ch AND saved.kind = rec.kind AND saved.k = rec.k)"
        " WHERE EXISTS (SELECT 1 FROM saved WHERE saved.ch = rec.ch AND saved.kind = rec.kind AND saved.k = rec.k);"
        "DROP TABLE saved;";
    const std::vector<Case> cases = {
        {"two outbox rows swapped", "", false,
         "CREATE TABLE s2 AS SELECT ch, k, v FROM rec WHERE kind = 5;"
         "UPDATE rec SET v = (SELECT v FROM s2 WHERE s2.ch = rec.ch AND s2.k <> rec.k) WHERE kind = 5; DROP TABLE s2;"},
        {"inbox row moved to the other channel", "", false,
         "UPDATE rec SET ch = (SELECT ch FROM rec WHERE kind = 5 LIMIT 1) WHERE kind = 7"},
        {"inbox row under another row key", "", false, "UPDATE rec SET k = k + 100 WHERE kind = 7"},
        {"head of one channel under the other's id", "", false,
         "CREATE TABLE s2 AS SELECT ch, v FROM rec WHERE kind = 4;"
         "UPDATE rec SET v = (SELECT v FROM s2 WHERE s2.ch <> rec.ch) WHERE kind = 4; DROP TABLE s2;"},
        {"old copy of an outbox row", "CREATE TABLE saved AS SELECT * FROM rec WHERE kind = 5", true, restore_saved},
        {"old copy of a head", "CREATE TABLE saved AS SELECT * FROM rec WHERE kind = 4", true, restore_saved},
        {"old copies of a head and its rows", "CREATE TABLE saved AS SELECT * FROM rec WHERE kind <> 2", true,
         restore_saved + "INSERT INTO rec SELECT * FROM rec WHERE 0"},
        {"inbox row deleted", "", false, "DELETE FROM rec WHERE kind = 7"},
        {"prekey row deleted", "", false, "DELETE FROM rec WHERE kind = 6"},
        {"row added", "", false, "INSERT INTO rec SELECT ch, kind, k + 1000, v FROM rec WHERE kind = 5 LIMIT 1"},
        {"record truncated", "", false, "UPDATE rec SET v = substr(v, 1, length(v) - 1) WHERE kind = 7"},
        {"record byte changed", "", false,
         "UPDATE rec SET v = substr(v, 1, 20) || (CASE WHEN substr(v, 21, 1) = x'00' THEN x'01' ELSE x'00' END) ||"
         " substr(v, 22) WHERE kind = 6"},
        {"identity deleted", "", false, "DELETE FROM rec WHERE kind = 3"},
        {"row of an unknown kind", "", false, "INSERT INTO rec SELECT ch, 9, k, v FROM rec WHERE kind = 5 LIMIT 1"},
    };
    for (const auto& c : cases) {
        TempStore f;
        populate(f.path);
        if (!c.before.empty()) {
            ASSERT_EQ(raw_exec(f.path, c.before), SQLITE_OK) << c.name;
        }
        if (c.ack_then_deliver) {
            Store s = open_ok(f.path);
            ASSERT_TRUE(s.ack("b", s.inbox("b")->front().id)) << c.name;
            ASSERT_TRUE(s.mark_delivered("a", 1)) << c.name;
        }
        ASSERT_EQ(raw_exec(f.path, c.after), SQLITE_OK) << c.name;
        const auto s = Store::open(f.path, key);
        ASSERT_FALSE(s) << c.name;
        EXPECT_EQ(s.error(), Code::Damaged) << c.name << ": " << store::to_string(s.error());
    }
}

// One flipped byte anywhere in the file: the store opens with exactly its
// contents (the byte was in unused space) or gives an error value.
TEST(StoreDamage, FlippedBytesNeverGiveOtherContents) {
    TempStore f;
    populate(f.path);
    const Bytes good = read_file(f.path);
    ASSERT_FALSE(std::filesystem::exists(f.path + "-wal"));
    std::size_t refused = 0, opened = 0;
    std::set<Code> codes;
    for (std::size_t at = 0; at < good.size(); at += 61) {
        TempStore copy("flip");
        Bytes b = good;
        b[at] ^= 0x20;
        write_file(copy.path, b);
        auto s = Store::open(copy.path, key);
        if (!s) {
            ++refused;
            codes.insert(s.error().code());
            continue;
        }
        ++opened;
        // Whatever a read gives is an error value or exactly what was stored.
        const auto inbox = s->inbox("b");
        if (inbox) {
            ASSERT_EQ(inbox->size(), 1u) << at;
            EXPECT_EQ(bytes_of((*inbox)[0].content), content(1)) << at;
        }
        EXPECT_EQ(s->channels(), (std::vector<std::string>{"a", "b"})) << at;
        const auto pending = s->pending("a");
        ASSERT_TRUE(pending) << at;
        ASSERT_EQ(pending->size(), 1u) << at;
        EXPECT_EQ(pending->front().first, 1u) << at;
        EXPECT_EQ(s->channel("b")->rx().prekey_count(), 1u) << at;
    }
    EXPECT_GT(refused, 0u);
    // Any error value will do but WrongKey, since the key is right (a flip
    // of the header's schema version gives NewerSchema, of its magic
    // NotAStore, of a record Damaged).
    for (Code c : codes) EXPECT_NE(c, Code::WrongKey);
    for (Code c : codes) std::printf("  refused with %s\n", store::to_string(c).c_str());
    std::printf("flipped bytes: %zu refused, %zu opened with the right contents\n", refused, opened);
}

}  // namespace
