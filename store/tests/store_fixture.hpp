// Shared helpers of the store tests: temporary store paths, raw access to
// the database file behind the store's back, and file images.
#pragma once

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

}  // namespace store_test
