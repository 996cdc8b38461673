// The store's schema, in one place with its version (`schema_version` in
// store.hpp, also written to PRAGMA user_version).
//
//   meta(k TEXT, v BLOB)   plain values read before the key is known:
//     'kdf'       0x00 (raw storage key), or
//                 0x01 | opslimit (8) | memlimit (8) | salt (16)  (Argon2id13)
//     'verifier'  sealed record (Verifier, store channel, 0) of key_check
//     'check'     SHA-256(kdf || verifier): tells damage from a wrong key
//   rec(ch BLOB, kind INTEGER, k INTEGER, v BLOB)  every other record,
//     sealed; unique key (ch, kind, k) = (channel id, kind, row key). A rowid
//     table: records of a kilobyte and more sit badly in a WITHOUT ROWID
//     b-tree, whose rows should be a small fraction of a page.
#pragma once

#include <string_view>

namespace quenzel_core::store::internal {

inline constexpr const char* schema_sql =
    "CREATE TABLE meta(k TEXT PRIMARY KEY, v BLOB NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE rec(ch BLOB NOT NULL, kind INTEGER NOT NULL, k INTEGER NOT NULL, v BLOB NOT NULL,"
    " UNIQUE(ch, kind, k));";

inline constexpr std::string_view key_check = "quenzel store key check";

inline constexpr const char* sql_get_meta = "SELECT v FROM meta WHERE k = ?1";
inline constexpr const char* sql_put_meta = "INSERT OR REPLACE INTO meta(k, v) VALUES(?1, ?2)";
inline constexpr const char* sql_get_rec = "SELECT v FROM rec WHERE ch = ?1 AND kind = ?2 AND k = ?3";
inline constexpr const char* sql_put_rec = "INSERT OR REPLACE INTO rec(ch, kind, k, v) VALUES(?1, ?2, ?3, ?4)";
inline constexpr const char* sql_del_rec = "DELETE FROM rec WHERE ch = ?1 AND kind = ?2 AND k = ?3";
inline constexpr const char* sql_heads = "SELECT ch, k, v FROM rec WHERE kind = 4";
inline constexpr const char* sql_rows = "SELECT kind, k, v FROM rec WHERE ch = ?1 AND kind <> 4 ORDER BY k";
inline constexpr const char* sql_kind_rows = "SELECT k, v FROM rec WHERE ch = ?1 AND kind = ?2 ORDER BY k";
inline constexpr const char* sql_count = "SELECT count(*) FROM rec";

}  // namespace quenzel_core::store::internal
