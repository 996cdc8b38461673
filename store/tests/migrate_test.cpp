// A file written by the schema 1 store (data/store_v1.db, made by
// data/make_store_v1.cpp; data/store_v1.expect is what that release read
// back from it) opens here, is migrated once, and carries on.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "quenzel_core/offline.hpp"
#include "store_fixture.hpp"

namespace {

using namespace store_test;
using quenzel_core::store::Code;
namespace store = quenzel_core::store;

const std::string data_dir = QUENZEL_STORE_TEST_DATA;

// The expected content: length-prefixed fields, in the order the generator
// wrote them.
struct Expect {
    Bytes all;
    std::size_t at = 0;
    Bytes blob() {
        if (all.size() - at < 4) {
            ADD_FAILURE() << "expect file ends early";
            return {};
        }
        const std::size_t n = (std::size_t{all[at]} << 24) | (std::size_t{all[at + 1]} << 16) |
                              (std::size_t{all[at + 2]} << 8) | all[at + 3];
        at += 4;
        if (all.size() - at < n) {
            ADD_FAILURE() << "expect file ends early";
            return {};
        }
        Bytes b(all.begin() + static_cast<std::ptrdiff_t>(at), all.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
        return b;
    }
    std::uint64_t number() {
        std::uint64_t v = 0;
        for (std::uint8_t x : blob()) v = (v << 8) | x;
        return v;
    }
};

// A copy of the schema 1 file at a temporary path.
void copy_fixture(const TempStore& f) {
    std::filesystem::copy_file(data_dir + "/store_v1.db", f.path);
    ASSERT_EQ(raw_int(f.path, "PRAGMA user_version"), 1);
}

// The store shows exactly what schema 1 showed; the largest inbox id of
// each channel.
void expect_v1_content(Store& s, std::map<std::string, std::uint64_t>& last) {
    Expect e{read_file(data_dir + "/store_v1.expect")};
    const Bytes id = e.blob();
    EXPECT_TRUE(std::ranges::equal(s.identity_public_key(), id));
    EXPECT_EQ(s.generation(), e.number());
    EXPECT_EQ(s.channels(), (std::vector<std::string>{"one", "three", "two"}));
    for (int i = 0; i < 3; ++i) {
        const Bytes nb = e.blob();
        const std::string name(nb.begin(), nb.end());
        EXPECT_EQ(bytes_of(*s.export_channel(name)), e.blob()) << name;
        EXPECT_EQ(bytes_of(*s.export_receiving_state(name)), e.blob()) << name;
        const auto pending = s.pending(name);
        ASSERT_TRUE(pending);
        ASSERT_EQ(pending->size(), e.number()) << name;
        for (const auto& [seq, env] : *pending) {
            EXPECT_EQ(seq, e.number());
            EXPECT_EQ(env, e.blob());
        }
        const auto inbox = s.inbox(name);
        ASSERT_TRUE(inbox);
        ASSERT_EQ(inbox->size(), e.number()) << name;
        for (const auto& item : *inbox) {
            EXPECT_EQ(item.id, e.number());
            EXPECT_EQ(bytes_of(item.content), e.blob());
        }
        last[name] = inbox->empty() ? 0 : inbox->back().id;
    }
    EXPECT_EQ(e.at, e.all.size());
}

TEST(StoreMigrate, SchemaOneOpensMigratedWithNothingLostAndContinues) {
    TempStore f;
    copy_fixture(f);
    std::map<std::string, std::uint64_t> last;
    {
        Store s = open_ok(f.path);
        expect_v1_content(s, last);
        const std::uint64_t gen = s.generation();

        // Channel "one" was made from root 0x11; its sender skipped
        // envelopes 2 and 3, whose keys the file keeps.
        quenzel_core::offline::SenderOffline tx(filled<32>(0x11), bob);
        std::vector<Bytes> env;
        for (int j = 0; j < 4; ++j) env.push_back(*tx.compose(content(static_cast<std::uint8_t>(0x70 + j))));
        const auto got = s.ingest("one", env[2]);
        ASSERT_TRUE(got) << store::to_string(got.error());
        EXPECT_EQ(bytes_of(got->content), content(0x72));
        EXPECT_GT(got->id, last["one"]);

        // The generator queued seqs 0 to 3 on "one" (1 dropped, 3
        // delivered): seqs go on from there.
        EXPECT_EQ(s.channel("one")->items().back().seq, 3u);
        const auto q = s.queue("one", content(9));
        ASSERT_TRUE(q);
        EXPECT_EQ(q->seq, 4u);
        ASSERT_TRUE(s.create_channel("four", root, alice, bob));
        EXPECT_EQ(s.generation(), gen + 3);
    }
    EXPECT_EQ(raw_int(f.path, "PRAGMA user_version"), store::schema_version);
    EXPECT_EQ(raw_int(f.path, "SELECT count(*) FROM sqlite_master WHERE type = 'index'"), 0);

    // Opened again: no migration, everything as left.
    Store s = open_ok(f.path);
    EXPECT_EQ(s.channels(), (std::vector<std::string>{"four", "one", "three", "two"}));
    ASSERT_EQ(s.pending("one")->size(), 3u);
    EXPECT_EQ(s.pending("one")->back().first, 4u);
    EXPECT_EQ(bytes_of(s.inbox("one")->back().content), content(0x72));
    quenzel_core::offline::SenderOffline tx(filled<32>(0x11), bob);
    std::vector<Bytes> env;
    for (int j = 0; j < 4; ++j) env.push_back(*tx.compose(content(0x40)));
    EXPECT_TRUE(s.ingest("one", env[3]));  // the other skipped key
    EXPECT_EQ(s.ingest("one", env[2]).error().code(), Code::Rejected);  // used once, above
}

// A migration that cannot finish, or a file that turns out damaged once
// migrated, leaves the schema 1 file byte for byte as it was; it then
// migrates when it can.
TEST(StoreMigrate, FailedMigrationLeavesTheOldFile) {
    struct Case {
        const char* name;
        std::string sql;  // applied to the schema 1 file first
        std::uint32_t max_pages;
        Code want;
    };
    const auto pages = static_cast<std::uint32_t>(std::filesystem::file_size(data_dir + "/store_v1.db") / 4096);
    const std::vector<Case> cases = {
        {"no room for the new table", "", pages + 1, Code::DiskFull},
        {"inbox row deleted", "DELETE FROM rec WHERE kind = 7 AND rowid = (SELECT max(rowid) FROM rec WHERE kind = 7)", 0,
         Code::Damaged},
    };
    for (const auto& c : cases) {
        TempStore f;
        copy_fixture(f);
        if (!c.sql.empty()) {
            ASSERT_EQ(raw_exec(f.path, c.sql), SQLITE_OK) << c.name;
        }
        const Image before = image(f.path);
        store::Options o;
        o.max_page_count = c.max_pages;
        const auto s = Store::open(f.path, key, o);
        ASSERT_FALSE(s) << c.name;
        EXPECT_EQ(s.error(), c.want) << c.name << ": " << store::to_string(s.error());
        EXPECT_EQ(image(f.path), before) << c.name;
        EXPECT_EQ(raw_int(f.path, "PRAGMA user_version"), 1) << c.name;
    }
    TempStore f;
    copy_fixture(f);
    store::Options o;
    o.max_page_count = pages + 1;
    ASSERT_FALSE(Store::open(f.path, key, o));
    std::map<std::string, std::uint64_t> last;
    Store s = open_ok(f.path);
    expect_v1_content(s, last);
}

// A process killed at random moments while it opens (and migrates) the
// schema 1 file: every time, the file opens afterwards with all of its
// content, in either schema.
TEST(StoreMigrate, KilledWhileMigratingLeavesAUsableFile) {
    // How long a whole open takes here: the kills fall within it.
    const auto t0 = std::chrono::steady_clock::now();
    {
        TempStore f;
        copy_fixture(f);
        (void)open_ok(f.path);
    }
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
    std::mt19937 rng(7);
    int migrated = 0, old = 0, other = 0;
    for (int run = 0; run < 40; ++run) {
        TempStore f;
        copy_fixture(f);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const bool ok = static_cast<bool>(Store::open(f.path, key));
            ::_exit(ok ? 0 : 1);
        }
        ::usleep(std::uniform_int_distribution<useconds_t>(0, static_cast<useconds_t>(span.count()))(rng));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) || WEXITSTATUS(status) == 0) << "the child's open failed";
        const auto v = raw_int(f.path, "PRAGMA user_version");
        (v == 1 ? old : v == store::schema_version ? migrated : other) += 1;
        std::map<std::string, std::uint64_t> last;
        Store s = open_ok(f.path);
        expect_v1_content(s, last);
    }
    std::printf("killed while opening: %d in schema 1, %d migrated, %d unread\n", old, migrated, other);
}

}  // namespace
