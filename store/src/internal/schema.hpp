// The store's schema, in one place with its version (`schema_version` in
// store.hpp, also written to PRAGMA user_version), and the migration from
// each older version.
//
//   meta(k TEXT, v BLOB)   plain values read before the key is known:
//     'kdf'       0x00 (raw storage key), or
//                 0x01 | opslimit (8) | memlimit (8) | salt (16)  (Argon2id13)
//     'verifier'  sealed record (Verifier, store channel, 0) of key_check
//     'check'     SHA-256(kdf || verifier): tells damage from a wrong key
//   rec(ch BLOB, kind INTEGER, k INTEGER, v BLOB)  every other record,
//     sealed, at (ch, kind, k) = (channel id, kind, row key). A plain rowid
//     table with no second index, so that writing a record is one b-tree
//     insert: the store learns each row's rowid when it loads (every row is
//     read and checked then, and a second row at one (ch, kind, k) is
//     damage) or inserts it, and rewrites and deletes rows by rowid. Rowids
//     are addresses only and are never sealed or trusted: what a row is
//     comes from its columns and its record.
//
// Schema 1 had rec with UNIQUE(ch, kind, k), i.e. a second b-tree written
// with every row; its records are the same, and the migration copies them.
#pragma once

#include <string_view>

namespace quenzel_core::store::internal {

inline constexpr const char* schema_sql =
    "CREATE TABLE meta(k TEXT PRIMARY KEY, v BLOB NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE rec(ch BLOB NOT NULL, kind INTEGER NOT NULL, k INTEGER NOT NULL, v BLOB NOT NULL);";

/// Schema 1 to 2, run inside the opening transaction (with the version
/// written after it): rec rebuilt without its unique index, rows in their
/// order.
inline constexpr const char* migrate_from_1_sql =
    "CREATE TABLE rec_2(ch BLOB NOT NULL, kind INTEGER NOT NULL, k INTEGER NOT NULL, v BLOB NOT NULL);"
    "INSERT INTO rec_2(ch, kind, k, v) SELECT ch, kind, k, v FROM rec ORDER BY rowid;"
    "DROP TABLE rec;"
    "ALTER TABLE rec_2 RENAME TO rec;";

/// The page size of a new file. A record of a kilobyte of content with its
/// row's columns is a little over a third of a 4 KiB page (an outbox row of
/// a 1 KiB content: 1,341 bytes sealed, about 1,390 with its columns), so
/// 4 KiB pages hold two such rows and leave a third of each page empty;
/// 8 KiB pages hold five (or seven inbox rows of 1 KiB), and the same items
/// write about a fifth fewer pages to the WAL and to the file. A migrated
/// file keeps its page size.
inline constexpr const char* page_size_sql = "PRAGMA page_size=8192";

inline constexpr std::string_view key_check = "quenzel store key check";

inline constexpr const char* sql_get_meta = "SELECT v FROM meta WHERE k = ?1";
inline constexpr const char* sql_put_meta = "INSERT OR REPLACE INTO meta(k, v) VALUES(?1, ?2)";
inline constexpr const char* sql_add_rec = "INSERT INTO rec(ch, kind, k, v) VALUES(?1, ?2, ?3, ?4)";
inline constexpr const char* sql_set_rec = "UPDATE rec SET v = ?2 WHERE rowid = ?1";
inline constexpr const char* sql_del_rec = "DELETE FROM rec WHERE rowid = ?1";
inline constexpr const char* sql_rec_at = "SELECT ch, kind, k, v FROM rec WHERE rowid = ?1";
// Loading's two scans: the heads (channel heads, kind 4, and group heads,
// kind 8), then every other row.
inline constexpr const char* sql_heads = "SELECT rowid, ch, kind, k, v FROM rec WHERE kind IN (4, 8)";
inline constexpr const char* sql_rows = "SELECT rowid, ch, kind, k, v FROM rec WHERE kind NOT IN (4, 8)";
inline constexpr const char* sql_count = "SELECT count(*) FROM rec";

}  // namespace quenzel_core::store::internal
