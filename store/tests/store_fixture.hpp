// Shared helpers of the store tests: temporary store paths, raw access to
// the database file behind the store's back, and file images.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "quenzel_core/bytes.hpp"
#include "quenzel_core/store.hpp"

namespace store_test {

using quenzel_core::ByteArray;
using quenzel_core::Bytes;

template <std::size_t N>
constexpr ByteArray<N> filled(std::uint8_t v) {
    ByteArray<N> a{};
    a.fill(v);
    return a;
}
inline constexpr ByteArray<32> key = filled<32>(0x4B);
inline constexpr ByteArray<32> root = filled<32>(0x11);
inline constexpr ByteArray<32> alice = filled<32>(0xA1);
inline constexpr ByteArray<32> bob = filled<32>(0xB2);

/// A fresh path in the temporary directory; the file and its WAL are
/// removed before and after.
struct TempStore {
    std::string path;
    explicit TempStore(const std::string& tag = "t") {
        static int n = 0;
        path = (std::filesystem::temp_directory_path() /
                ("qz_store_" + tag + "_" + std::to_string(::getpid()) + "_" + std::to_string(n++) + ".db"))
                   .string();
        remove();
    }
    TempStore(const TempStore&) = delete;
    TempStore& operator=(const TempStore&) = delete;
    ~TempStore() { remove(); }
    void remove() const {
        for (const char* sfx : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(path + sfx);
    }
};

inline Bytes read_file(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    if (!f) return {};
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string& p, const Bytes& b) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

/// The main file and the WAL, as they are on disk.
struct Image {
    Bytes db, wal;
    bool has_wal = false;
    bool operator==(const Image&) const = default;
};
inline Image image(const std::string& p) {
    return Image{read_file(p), read_file(p + "-wal"), std::filesystem::exists(p + "-wal")};
}

/// Runs SQL on the file with a plain connection; the SQLite result code.
inline int raw_exec(const std::string& p, const std::string& sql) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(p.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close_v2(db);
    return rc;
}

/// First column of the first row of a query, as an integer.
inline std::int64_t raw_int(const std::string& p, const std::string& sql) {
    sqlite3* db = nullptr;
    std::int64_t v = -1;
    if (sqlite3_open_v2(p.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            v = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
    }
    sqlite3_close_v2(db);
    return v;
}

using quenzel_core::ByteView;
using quenzel_core::SecretBytes;
using quenzel_core::store::Store;

inline Bytes bytes_of(const SecretBytes& s) { return Bytes(s.bytes().begin(), s.bytes().end()); }
inline Bytes content(std::uint8_t tag, std::size_t n = 32) { return Bytes(n, tag); }

inline Store open_ok(const std::string& path, const quenzel_core::store::Options& o = {}) {
    auto s = Store::open(path, key, o);
    if (!s) ADD_FAILURE() << "open: " << quenzel_core::store::to_string(s.error());
    return std::move(*s);
}

// A store with both ends of one conversation ("a" sends as alice, "b"
// receives as bob): two envelopes queued on "a", one delivered; "b" holds
// a published prekey and one received content not yet acknowledged.
inline void populate(const std::string& path) {
    Store s = open_ok(path);
    ASSERT_TRUE(s.create_channel("a", root, alice, bob));
    ASSERT_TRUE(s.create_channel("b", root, bob, alice));
    const auto q0 = s.queue("a", content(1));
    const auto q1 = s.queue("a", content(2));
    ASSERT_TRUE(q0 && q1);
    ASSERT_TRUE(s.mark_delivered("a", q0->seq));
    ASSERT_TRUE(s.publish_prekey("b", 5000));
    ASSERT_TRUE(s.ingest("b", q0->envelope));
}

// What a store opened on `populate`'s file must show, exactly.
inline void expect_populated(Store& s) {
    EXPECT_EQ(s.channels(), (std::vector<std::string>{"a", "b"}));
    const auto inbox = s.inbox("b");
    ASSERT_TRUE(inbox);
    ASSERT_EQ(inbox->size(), 1u);
    EXPECT_EQ(bytes_of((*inbox)[0].content), content(1));
    ASSERT_EQ(s.pending("a")->size(), 1u);
    EXPECT_EQ(s.pending("a")->front().first, 1u);
    EXPECT_EQ(s.channel("a")->items().size(), 2u);
    EXPECT_EQ(s.channel("b")->rx().prekey_count(), 1u);
}

}  // namespace store_test
