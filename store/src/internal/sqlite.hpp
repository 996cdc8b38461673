// A thin RAII layer over the SQLite C interface: a connection, prepared
// statements made once and reset after each use, and a transaction scope
// guard that rolls back unless committed.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "quenzel_core/bytes.hpp"
#include "quenzel_core/store.hpp"

namespace quenzel_core::store::internal {

/// The store code of an SQLite result code (primary code only).
[[nodiscard]] Code code_of(int rc) noexcept;

class Db {
public:
    Db() = default;
    explicit Db(sqlite3* db) noexcept : db_(db) {}
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;
    Db(Db&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
    Db& operator=(Db&& o) noexcept {
        if (this != &o) {
            close();
            db_ = std::exchange(o.db_, nullptr);
        }
        return *this;
    }
    ~Db() { close(); }

    [[nodiscard]] sqlite3* get() const noexcept { return db_; }
    /// Runs SQL without results; the SQLite result code.
    [[nodiscard]] int exec(const char* sql) noexcept { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }

private:
    void close() noexcept {
        if (db_ != nullptr) sqlite3_close_v2(db_);
        db_ = nullptr;
    }
    sqlite3* db_ = nullptr;
};

/// One prepared statement. `reset` clears bindings and makes it reusable;
/// every user resets it when done (the Use guard below does).
class Stmt {
public:
    Stmt() = default;
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    Stmt(Stmt&& o) noexcept : st_(std::exchange(o.st_, nullptr)) {}
    Stmt& operator=(Stmt&& o) noexcept {
        if (this != &o) {
            sqlite3_finalize(st_);
            st_ = std::exchange(o.st_, nullptr);
        }
        return *this;
    }
    ~Stmt() { sqlite3_finalize(st_); }

    [[nodiscard]] int prepare(sqlite3* db, const char* sql) noexcept {
        sqlite3_finalize(st_);
        st_ = nullptr;
        return sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st_, nullptr);
    }
    void bind(int i, ByteView b) noexcept {
        sqlite3_bind_blob64(st_, i, b.data(), b.size(), SQLITE_STATIC);
    }
    void bind(int i, std::int64_t v) noexcept { sqlite3_bind_int64(st_, i, v); }
    void bind(int i, const char* s) noexcept { sqlite3_bind_text(st_, i, s, -1, SQLITE_STATIC); }
    /// SQLITE_ROW, SQLITE_DONE or an error code.
    [[nodiscard]] int step() noexcept { return sqlite3_step(st_); }
    [[nodiscard]] std::int64_t int64(int col) const noexcept { return sqlite3_column_int64(st_, col); }
    /// A view of a blob column, valid until the next step or reset.
    [[nodiscard]] ByteView blob(int col) const noexcept {
        const void* p = sqlite3_column_blob(st_, col);
        const int n = sqlite3_column_bytes(st_, col);
        if (p == nullptr || n <= 0) return {};
        return {static_cast<const std::uint8_t*>(p), static_cast<std::size_t>(n)};
    }
    [[nodiscard]] std::string text(int col) const {
        const auto* p = sqlite3_column_text(st_, col);
        return p ? std::string(reinterpret_cast<const char*>(p)) : std::string();
    }
    void reset() noexcept {
        sqlite3_reset(st_);
        sqlite3_clear_bindings(st_);
    }

private:
    sqlite3_stmt* st_ = nullptr;
};

/// Resets a statement when the scope ends, so that no statement keeps a
/// read open or a binding to a buffer that is gone.
class Use {
public:
    explicit Use(Stmt& s) noexcept : s_(s) {}
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    ~Use() { s_.reset(); }
    Stmt* operator->() noexcept { return &s_; }

private:
    Stmt& s_;
};

/// `BEGIN IMMEDIATE` on construction; `ROLLBACK` on destruction unless
/// `commit` succeeded. A failed COMMIT also rolls back, so that the
/// connection is never left inside a transaction.
class TxGuard {
public:
    explicit TxGuard(Db& db) noexcept : db_(db), rc_(db.exec("BEGIN IMMEDIATE")) {}
    TxGuard(const TxGuard&) = delete;
    TxGuard& operator=(const TxGuard&) = delete;
    ~TxGuard() {
        if (rc_ == SQLITE_OK && !done_) (void)db_.exec("ROLLBACK");
    }
    /// SQLITE_OK when BEGIN succeeded.
    [[nodiscard]] int began() const noexcept { return rc_; }
    [[nodiscard]] int commit() noexcept {
        const int rc = db_.exec("COMMIT");
        if (rc == SQLITE_OK) done_ = true;
        return rc;
    }

private:
    Db& db_;
    int rc_;
    bool done_ = false;
};

}  // namespace quenzel_core::store::internal
