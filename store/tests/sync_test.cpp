// What reaches stable storage, and when: the syncs of a commit and of a new
// store's creation, seen by wrapping fsync and fdatasync for the whole
// process (SQLite and the store call them through the C library; this
// executable's definitions take their place), with faults injected there.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "quenzel_core/store.hpp"
#include "store_fixture.hpp"

namespace {

// A synced file as the wrapper saw it: its path, or "<dir>" for a directory.
std::vector<std::string> synced;
// When set, a sync of a file this picks fails with EIO (and syncs nothing).
bool (*fail_when)(const std::string& name) = nullptr;

int synced_as(int fd, long call) {
    struct stat sb {};
    std::string name = "?";
    if (::fstat(fd, &sb) == 0 && S_ISDIR(sb.st_mode)) {
        name = "<dir>";
    } else {
        char buf[4096];
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
        if (n > 0) name.assign(buf, static_cast<std::size_t>(n));
    }
    synced.push_back(name);
    if (fail_when != nullptr && fail_when(name)) {
        errno = EIO;
        return -1;
    }
    return static_cast<int>(::syscall(call, fd));
}

}  // namespace

extern "C" int fsync(int fd) { return synced_as(fd, SYS_fsync); }
extern "C" int fdatasync(int fd) { return synced_as(fd, SYS_fdatasync); }

namespace {

using namespace quenzel_core;
using namespace store_test;
using store::Code;

bool ends_with(const std::string& s, std::string_view tail) { return s.ends_with(tail); }

// Every queue syncs the WAL before it returns: with synchronous=FULL a
// commit syncs the WAL; with NORMAL a commit would sync nothing until a
// checkpoint, and a power loss could take back a seq already handed out.
TEST(StoreSync, EveryQueueSyncsTheWalBeforeItReturns) {
    TempStore f;
    Store s = open_ok(f.path);
    ASSERT_TRUE(s.create_channel("a", root, alice, bob));
    for (std::uint8_t i = 0; i < 5; ++i) {
        synced.clear();
        ASSERT_TRUE(s.queue("a", content(i)));
        std::size_t wal_syncs = 0;
        for (const auto& n : synced) wal_syncs += ends_with(n, "-wal") ? 1 : 0;
        EXPECT_GE(wal_syncs, 1u) << "queue " << int{i};
    }
}

// A new store is complete and durable (its file and the directory entry
// synced) before the open reports success; a failure on the way reports Io
// and leaves nothing at the path (no file, no WAL, no temporary).
TEST(StoreSync, CreationThatFailsLeavesNothing) {
    struct Case {
        const char* name;
        bool (*fail)(const std::string&);
    };
    const Case cases[] = {
        {"directory sync fails", [](const std::string& n) { return n == "<dir>"; }},
        {"first WAL sync fails", [](const std::string& n) { return n.ends_with("-wal"); }},
    };
    for (const auto& c : cases) {
        const auto dir = std::filesystem::temp_directory_path() / ("qz_sync_" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directory(dir);
        const std::string path = (dir / "s.db").string();
        synced.clear();
        fail_when = c.fail;
        {
            const auto s = Store::open(path, key);
            fail_when = nullptr;
            EXPECT_FALSE(s) << c.name;
            if (!s) {
                EXPECT_EQ(s.error(), Code::Io) << c.name << ": " << store::to_string(s.error());
            }
        }
        std::vector<std::string> left;
        for (const auto& e : std::filesystem::directory_iterator(dir)) left.push_back(e.path().filename().string());
        EXPECT_TRUE(left.empty()) << c.name << ": " << (left.empty() ? "" : left.front());
        // Without the fault the same path becomes a store.
        {
            auto again = Store::open(path, key);
            ASSERT_TRUE(again) << c.name;
        }
        std::filesystem::remove_all(dir);
    }
}

}  // namespace
