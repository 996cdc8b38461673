// Full disk and damage: a write that does not fit changes nothing, in memory
// or on disk; a file changed behind the store's back gives an error value,
// never other plaintext.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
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

// A WAL as the store left it while open (several commits not yet
// checkpointed), with one change, opened by a new connection: damage that a
// later complete transaction shows is Damaged; a torn last transaction (cut
// short) opens at the commit before it. A changed byte within the last
// transaction looks exactly like a tear and opens there too: the generation
// guard finds it.
TEST(StoreDamage, WalDamageIsFoundWhereTheBytesShowIt) {
    TempStore live;
    Image img;
    std::vector<std::uint64_t> gens;  // generation after each commit in the WAL
    {
        Store s = open_ok(live.path);
        ASSERT_TRUE(s.create_channel("a", root, alice, bob));
        gens.push_back(s.generation());
        for (std::uint8_t i = 0; i < 5; ++i) {
            ASSERT_TRUE(s.queue("a", content(i)));
            gens.push_back(s.generation());
        }
        img = image(live.path);
    }
    const std::size_t page = static_cast<std::size_t>(raw_int(live.path, "PRAGMA page_size"));
    const std::size_t frame = 24 + page;
    ASSERT_TRUE(img.has_wal);
    ASSERT_EQ((img.wal.size() - 32) % frame, 0u);
    const std::size_t frames = (img.wal.size() - 32) / frame;
    std::vector<std::size_t> commits;  // frame indexes of commit frames
    for (std::size_t i = 0; i < frames; ++i) {
        const std::size_t at = 32 + i * frame + 4;
        if ((img.wal[at] | img.wal[at + 1] | img.wal[at + 2] | img.wal[at + 3]) != 0) commits.push_back(i);
    }
    ASSERT_EQ(commits.size(), gens.size());
    ASSERT_EQ(commits.back(), frames - 1);

    const auto flip = [](std::size_t at) {
        return [at](Bytes& wal) { wal[at] ^= 0x01; };
    };
    struct Case {
        const char* name;
        std::function<void(Bytes&)> change;
        std::optional<Code> want;     // nothing: opens
        std::size_t commits_kept = 0;  // when it opens
    };
    const std::size_t second_tx = commits[0] + 1;  // first frame of the second transaction
    const std::vector<Case> cases = {
        {"WAL header checksum changed", flip(24), Code::Damaged},
        {"WAL magic number names the other byte order", flip(3), Code::Damaged},
        {"WAL header page size changed", flip(10), Code::Damaged},
        {"first frame changed", flip(32 + 24 + 100), Code::Damaged},
        {"frame of a middle transaction changed", flip(32 + second_tx * frame + 24 + 100), Code::Damaged},
        {"last frame changed", flip(32 + (frames - 1) * frame + 24 + 100), std::nullopt, gens.size() - 1},
        {"last frame cut short", [&](Bytes& wal) { wal.erase(wal.end() - static_cast<std::ptrdiff_t>(page / 2), wal.end()); }, std::nullopt,
         gens.size() - 1},
    };
    for (const auto& c : cases) {
        TempStore f;
        Bytes wal = img.wal;
        c.change(wal);
        write_file(f.path, img.db);
        write_file(f.path + "-wal", wal);
        auto s = Store::open(f.path, key);
        if (c.want) {
            EXPECT_FALSE(s) << c.name << " opened";
            if (!s) {
                EXPECT_EQ(s.error(), *c.want) << c.name << ": " << store::to_string(s.error());
                EXPECT_EQ(read_file(f.path + "-wal"), wal) << c.name;  // left as found
            }
            continue;
        }
        ASSERT_TRUE(s) << c.name << ": " << store::to_string(s.error());
        EXPECT_EQ(s->generation(), gens[c.commits_kept - 1]) << c.name;
        EXPECT_EQ(s->pending("a")->size(), c.commits_kept - 1) << c.name;
        s = open_ok(TempStore("x").path);
        // The guard: the application last saw the generation of the final commit.
        write_file(f.path, img.db);
        write_file(f.path + "-wal", wal);
        store::Options guarded;
        guarded.min_generation = gens.back();
        const auto g = Store::open(f.path, key, guarded);
        ASSERT_FALSE(g) << c.name;
        EXPECT_EQ(g.error(), Code::RolledBack) << c.name;
    }
    // Unchanged, the same bytes open with every commit.
    TempStore f;
    write_file(f.path, img.db);
    write_file(f.path + "-wal", img.wal);
    store::Options guarded;
    guarded.min_generation = gens.back();
    auto s = Store::open(f.path, key, guarded);
    ASSERT_TRUE(s) << store::to_string(s.error());
    EXPECT_EQ(s->generation(), gens.back());
    EXPECT_EQ(s->pending("a")->size(), 5u);
}

// A power loss can leave the last transaction with any of its frames
// missing (here a middle one, its commit frame written); the next commit
// after recovery overwrites its start and leaves the rest behind. None of
// that is damage: the store opens with every commit that was reported.
TEST(StoreDamage, TornTransactionOverwrittenLaterStillOpens) {
    TempStore live;
    Image img;
    {
        Store s = open_ok(live.path);
        ASSERT_TRUE(s.create_channel("a", root, alice, bob));
        ASSERT_TRUE(s.queue("a", content(1)));
        ASSERT_TRUE(s.queue("a", content(2, 20000)));  // many frames: overflow pages
        img = image(live.path);
    }
    const std::size_t page = static_cast<std::size_t>(raw_int(live.path, "PRAGMA page_size"));
    const std::size_t frame = 24 + page;
    const std::size_t frames = (img.wal.size() - 32) / frame;
    std::size_t last_start = 0;  // first frame of the last transaction
    for (std::size_t i = 0; i + 1 < frames; ++i) {
        const std::size_t at = 32 + i * frame + 4;
        if ((img.wal[at] | img.wal[at + 1] | img.wal[at + 2] | img.wal[at + 3]) != 0) last_start = i + 1;
    }
    ASSERT_GE(frames - last_start, 4u);
    // The big transaction torn: one of its middle frames never written.
    Bytes wal = img.wal;
    const std::size_t hole = 32 + (last_start + 2) * frame;
    std::fill(wal.begin() + static_cast<std::ptrdiff_t>(hole), wal.begin() + static_cast<std::ptrdiff_t>(hole + frame), 0);
    TempStore f;
    write_file(f.path, img.db);
    write_file(f.path + "-wal", wal);
    Image after;
    std::uint64_t gen = 0;
    {
        Store s = open_ok(f.path);
        ASSERT_EQ(s.pending("a")->size(), 1u);  // the torn one is gone
        ASSERT_TRUE(s.queue("a", content(3)));
        gen = s.generation();
        after = image(f.path);
    }
    ASSERT_GT(after.wal.size(), 32 + (last_start + 3) * frame);  // the torn frames are still behind it
    TempStore g;
    write_file(g.path, after.db);
    write_file(g.path + "-wal", after.wal);
    store::Options guarded;
    guarded.min_generation = gen;
    auto s = Store::open(g.path, key, guarded);
    ASSERT_TRUE(s) << store::to_string(s.error());
    EXPECT_EQ(s->pending("a")->size(), 2u);
}

// The whole file replaced by an older copy of itself is consistent: it
// opens unless the application passes the generation it last saw.
TEST(StoreDamage, OlderCopyIsFoundOnlyByTheGenerationGuard) {
    TempStore f;
    populate(f.path);
    std::uint64_t old_gen = 0, new_gen = 0;
    {
        Store s = open_ok(f.path);
        old_gen = s.generation();
    }
    const Image old_copy = image(f.path);
    ASSERT_FALSE(old_copy.has_wal);
    {
        Store s = open_ok(f.path);
        const auto q = s.queue("a", content(9));
        ASSERT_TRUE(q);
        EXPECT_EQ(s.generation(), old_gen + 1);
        EXPECT_FALSE(s.mark_delivered("a", 77));  // a refusal commits nothing
        EXPECT_EQ(s.generation(), old_gen + 1);
        ASSERT_TRUE(s.mark_delivered("a", q->seq));
        new_gen = s.generation();
        EXPECT_EQ(new_gen, old_gen + 2);
    }
    write_file(f.path, old_copy.db);

    store::Options guarded;
    guarded.min_generation = new_gen;
    const auto refused = Store::open(f.path, key, guarded);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Code::RolledBack);
    EXPECT_EQ(store::to_string(refused.error()), "RolledBack");
    EXPECT_EQ(image(f.path), old_copy);  // a refused open writes nothing

    Store unguarded = open_ok(f.path);  // without the guard: the older state, silently
    EXPECT_EQ(unguarded.generation(), old_gen);
    expect_populated(unguarded);
    unguarded = open_ok(TempStore("x").path);
    guarded.min_generation = old_gen;  // the generation it has is enough
    EXPECT_TRUE(Store::open(f.path, key, guarded));
}

}  // namespace
