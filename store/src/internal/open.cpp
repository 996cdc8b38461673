// Opening and creating a store file: the connection and its settings, the
// storage key (raw, or derived from a passphrase by Argon2id under the costs
// kept in the file), the checks before anything is trusted, and the making
// of a new file under a temporary name.
#include <sodium.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <unistd.h>

#include <algorithm>

#include "internal/state.hpp"
#include "internal/wal.hpp"
#include "quenzel_core/crypto.hpp"
#include "quenzel_core/fault.hpp"
#include "quenzel_core/store.hpp"

namespace quenzel_core::store {

using internal::Kind;
using internal::add_row;
using internal::Stmt;
using internal::Use;

namespace {

ByteView text(std::string_view s) noexcept { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

constexpr std::uint8_t kdf_raw = 0;
constexpr std::uint8_t kdf_argon2id = 1;
constexpr std::size_t kdf_salt_len = crypto_pwhash_SALTBYTES;
static_assert(kdf_salt_len == 16);

struct KeySource {
    // A raw key, or a passphrase with the costs for a new file.
    std::optional<SecretArray<32>> raw;
    std::string_view passphrase;
    Argon2Params cost;
};

Result<SecretArray<32>> derive(const KeySource& src, ByteView kdf) {
    if (src.raw) return src.raw->clone();
    if (kdf.size() != 1 + 8 + 8 + kdf_salt_len || kdf[0] != kdf_argon2id) return std::unexpected(Code::WrongKey);
    outbox::Cursor c(kdf.subspan(1));
    const auto ops = c.u64();
    const auto mem = c.u64();
    const auto salt = c.take(kdf_salt_len);
    if (!ops || !mem || !salt) return std::unexpected(Code::Damaged);
    if (*ops < crypto_pwhash_OPSLIMIT_MIN || *ops > crypto_pwhash_OPSLIMIT_MAX || *mem < crypto_pwhash_MEMLIMIT_MIN ||
        *mem > crypto_pwhash_MEMLIMIT_MAX)
        return std::unexpected(Code::Damaged);
    SecretArray<32> k;
    if (crypto_pwhash(k.mutable_bytes().data(), 32, src.passphrase.data(), src.passphrase.size(), salt->data(), *ops,
                      static_cast<std::size_t>(*mem), crypto_pwhash_ALG_ARGON2ID13) != 0)
        return std::unexpected(Code::Io);  // out of memory for the stored cost
    return k;
}

Bytes kdf_record(const KeySource& src) {
    if (src.raw) return Bytes{kdf_raw};
    Bytes b{kdf_argon2id};
    for (std::uint64_t v : {src.cost.opslimit, src.cost.memlimit})
        for (int i = 7; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    const auto salt = crypto::random_array<kdf_salt_len>();
    b.insert(b.end(), salt.begin(), salt.end());
    return b;
}

Result<Store::State*> prepare_connection(std::unique_ptr<Store::State>& s, const std::string& path, bool create,
                                         const Options& o) {
    sqlite3* raw = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    s->db = internal::Db(raw);
    if (rc != SQLITE_OK) return std::unexpected(internal::code_of(rc));
    sqlite3_extended_result_codes(raw, 1);
    // A refused open must write nothing: no checkpoint when it closes.
    sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_busy_timeout(raw, o.busy_timeout_ms);
    // Before anything touches the file: an exclusive lock held for the
    // connection's life, and no shared-memory index beside the WAL.
    if (const int r = s->db.exec("PRAGMA locking_mode=EXCLUSIVE"); r != SQLITE_OK) return std::unexpected(internal::code_of(r));
    return s.get();
}

int pragma_int(internal::Db& db, const char* sql, std::int64_t& out) {
    Stmt st;
    if (const int rc = st.prepare(db.get(), sql); rc != SQLITE_OK) return rc;
    const int rc = st.step();
    if (rc != SQLITE_ROW) return rc;
    out = st.int64(0);
    return SQLITE_OK;
}

Result<void> set_page_limit(internal::Db& db, std::uint32_t pages) {
    if (pages == 0) return {};
    std::int64_t got = 0;
    const std::string sql = "PRAGMA max_page_count=" + std::to_string(pages);
    if (const int rc = pragma_int(db, sql.c_str(), got); rc != SQLITE_OK) return std::unexpected(internal::code_of(rc));
    return {};
}

// Writes a complete new store at `path` (which must not exist) and closes it.
Result<void> create_store(const std::string& path, const KeySource& src, const Options& o) {
    auto s = std::make_unique<Store::State>();
    if (auto r = prepare_connection(s, path, true, o); !r) return std::unexpected(r.error());
    internal::Db& db = s->db;
    sqlite3_db_config(db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
    // Set before anything is written; fixed for the file's life.
    if (int rc = db.exec(internal::page_size_sql); rc != SQLITE_OK) return std::unexpected(internal::code_of(rc));
    if (int rc = db.exec("PRAGMA journal_mode=WAL"); rc != SQLITE_OK) return std::unexpected(internal::code_of(rc));
    if (int rc = db.exec("PRAGMA synchronous=FULL"); rc != SQLITE_OK) return std::unexpected(internal::code_of(rc));
    const std::string pragmas = "PRAGMA application_id=" + std::to_string(application_id) +
                                ";PRAGMA user_version=" + std::to_string(schema_version) + ";";
    internal::TxGuard g(db);
    if (g.began() != SQLITE_OK) return std::unexpected(internal::code_of(g.began()));
    if (int rc = db.exec((pragmas + internal::schema_sql).c_str()); rc != SQLITE_OK)
        return std::unexpected(internal::code_of(rc));
    if (int rc = s->st.prepare(db.get()); rc != SQLITE_OK) return std::unexpected(internal::code_of(rc));
    const Bytes kdf = kdf_record(src);
    auto key = derive(src, kdf);
    if (!key) return std::unexpected(key.error());
    s->keys = internal::Keys::derive(key->bytes());
    const Bytes verifier =
        internal::seal_record(s->keys, Kind::Verifier, internal::store_channel, 0, text(internal::key_check));
    const auto check = crypto::sha256({kdf, verifier});
    for (auto [k, v] : {std::pair<const char*, ByteView>{"kdf", kdf}, {"verifier", verifier}, {"check", check}}) {
        Use u(s->st.put_meta);
        u->bind(1, k);
        u->bind(2, v);
        if (int rc = u->step(); rc != SQLITE_DONE) return std::unexpected(internal::code_of(rc));
    }
    // The identity is made with the store and never changes.
    auto seed = crypto::random_array<32>();
    SecretArray<32> seed_held(seed);
    wipe(seed);
    Bytes sealed = internal::seal_record(s->keys, Kind::Identity, internal::store_channel, 0, seed_held.bytes());
    if (int rc = add_row(s->st, internal::store_channel, Kind::Identity, 0, sealed); rc != SQLITE_DONE)
        return std::unexpected(internal::code_of(rc));
    s->identity_mark = s->keys.mark(Kind::Identity, internal::store_channel, 0, sealed);
    s->root.digest = s->identity_mark;
    const Bytes r = internal::seal_record(s->keys, Kind::Root, internal::store_channel, 0, s->root.to_bytes());
    if (int rc = add_row(s->st, internal::store_channel, Kind::Root, 0, r); rc != SQLITE_DONE)
        return std::unexpected(internal::code_of(rc));
    if (int rc = g.commit(); rc != SQLITE_OK) return std::unexpected(internal::code_of(rc));
    return {};
}

// A new store is made under a temporary name and linked into place only
// when complete, so that a crash while creating never leaves a file that is
// not a store at `path`; of two processes creating one store, the first
// link wins and the other opens what it made.
Result<void> create_atomically(const std::string& path, const KeySource& src, const Options& o) {
    const auto nonce = crypto::random_array<8>();
    std::string tmp = path + ".new-";
    for (auto x : nonce) tmp += "0123456789abcdef"[x & 15];
    const auto remove_tmp = [&tmp] {
        for (const char* sfx : {"", "-wal", "-shm"}) ::unlink((tmp + sfx).c_str());
    };
    // The directory is opened first: when it cannot be synced, no store
    // is linked into it.
    const auto slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (dfd < 0) return std::unexpected(Code::Io);
    auto made = create_store(tmp, src, o);
    bool linked = false;
    if (made) {
        const int fd = ::open(tmp.c_str(), O_RDONLY);
        const bool synced = fd >= 0 && ::fsync(fd) == 0;
        if (fd >= 0) ::close(fd);
        if (synced) linked = ::link(tmp.c_str(), path.c_str()) == 0;
        if (!synced || (!linked && errno != EEXIST)) made = std::unexpected(Code::Io);
    }
    remove_tmp();
    // The link (and the temporary's removal) is durable only once the
    // directory is synced; if that fails, the store is taken away again and
    // the open fails, rather than reporting a store a power loss could undo.
    // (A store another process linked first is that process's to sync.)
    if (made && linked && ::fsync(dfd) != 0) {
        ::unlink(path.c_str());
        made = std::unexpected(Code::Io);
    }
    ::close(dfd);
    return made;
}

// The WAL file as the connection has it open, or null. In exclusive locking
// mode a connection opens the WAL only once it holds the exclusive lock on
// the database file, and keeps that lock while the WAL is open: so a WAL
// here also tells that no other connection can be using it.
sqlite3_file* open_wal(const internal::Db& db) noexcept {
    if (db.get() == nullptr) return nullptr;
    sqlite3_file* f = nullptr;
    if (sqlite3_file_control(db.get(), "main", SQLITE_FCNTL_JOURNAL_POINTER, &f) != SQLITE_OK) return nullptr;
    return f != nullptr && f->pMethods != nullptr ? f : nullptr;
}

bool holds_wal(const internal::Db& db) noexcept { return open_wal(db) != nullptr; }

// Refuses a WAL whose bytes show commits that recovery dropped. Run once
// this connection holds the lock (nobody else writes the WAL) and before it
// writes anything (the frames past the recovered end are as they were
// found: the next commit would overwrite them). Reads the very file the
// connection recovered from, through its own handle.
Result<void> check_wal(internal::Db& db) {
    sqlite3_file* f = open_wal(db);
    if (f == nullptr) return {};
    std::int64_t page_size = 0;
    if (int rc = pragma_int(db, "PRAGMA page_size", page_size); rc != SQLITE_OK)
        return std::unexpected(internal::code_of(rc));
    sqlite3_int64 size = 0;
    if (f->pMethods->xFileSize(f, &size) != SQLITE_OK || size < 0) return std::unexpected(Code::Io);
    Bytes wal(static_cast<std::size_t>(size));
    constexpr std::size_t chunk = 1 << 20;
    for (std::size_t at = 0; at < wal.size(); at += chunk) {
        const int n = static_cast<int>(std::min(chunk, wal.size() - at));
        if (f->pMethods->xRead(f, wal.data() + at, n, static_cast<sqlite3_int64>(at)) != SQLITE_OK)
            return std::unexpected(Code::Io);
    }
    if (internal::wal_drops_commits(wal, static_cast<std::uint32_t>(page_size))) return std::unexpected(Code::Damaged);
    return {};
}

// Brings a file of schema `from` (older than this one) to this schema, inside
// the caller's transaction. The records are the same in every schema so
// far; only the tables change.
Result<void> migrate(internal::Db& db, std::int64_t from) {
    if (from == 1) {
        if (int rc = db.exec(internal::migrate_from_1_sql); rc != SQLITE_OK) return std::unexpected(internal::code_of(rc));
        from = 2;
    }
    if (from != static_cast<std::int64_t>(schema_version)) return std::unexpected(Code::Damaged);
    const std::string v = "PRAGMA user_version=" + std::to_string(schema_version);
    if (int rc = db.exec(v.c_str()); rc != SQLITE_OK) return std::unexpected(internal::code_of(rc));
    return {};
}

// Opens the existing store at `path` on the connection in `s`, which the
// caller keeps after a refusal (with the lock, if it was taken).
Result<void> open_existing(std::unique_ptr<Store::State>& s, const std::string& path, const KeySource& src,
                           const Options& o) {
    if (auto r = prepare_connection(s, path, false, o); !r) return std::unexpected(r.error());
    internal::Db& db = s->db;

    // An existing file: everything below reads until the key has been
    // checked and the records verified.
    std::int64_t app = 0, version = 0;
    if (int rc = pragma_int(db, "PRAGMA application_id", app); rc != SQLITE_OK) return std::unexpected(internal::code_of(rc));
    if (app != application_id) return std::unexpected(Code::NotAStore);
    if (int rc = pragma_int(db, "PRAGMA user_version", version); rc != SQLITE_OK) return std::unexpected(internal::code_of(rc));
    if (version > static_cast<std::int64_t>(schema_version)) return std::unexpected(Code::NewerSchema);
    if (version < 1) return std::unexpected(Code::Damaged);
    if (auto r = check_wal(db); !r) return std::unexpected(r.error());

    // meta is the same in every schema: the key is checked before the
    // statements on rec are made (after a migration, when there is one).
    if (int r = s->st.get_meta.prepare(db.get(), internal::sql_get_meta); r != SQLITE_OK)
        return std::unexpected(internal::code_of(r));
    int rc = SQLITE_OK;
    const auto kdf = s->get_meta("kdf", rc);
    const auto verifier = s->get_meta("verifier", rc);
    const auto check = s->get_meta("check", rc);
    if (rc != SQLITE_OK && rc != SQLITE_DONE) return std::unexpected(internal::code_of(rc));
    if (!kdf || !verifier || !check || !ct_equal(crypto::sha256({*kdf, *verifier}), *check))
        return std::unexpected(Code::Damaged);
    auto key = derive(src, *kdf);
    if (!key) return std::unexpected(key.error());
    s->keys = internal::Keys::derive(key->bytes());
    const auto plain = internal::open_record(s->keys, Kind::Verifier, internal::store_channel, 0, *verifier);
    if (!plain || !std::ranges::equal(plain->bytes(), text(internal::key_check))) return std::unexpected(Code::WrongKey);

    {
        Stmt qc;
        if (int r = qc.prepare(db.get(), "PRAGMA quick_check"); r != SQLITE_OK) return std::unexpected(internal::code_of(r));
        const int r = qc.step();
        if (r != SQLITE_ROW) return std::unexpected(internal::code_of(r));
        if (qc.text(0) != "ok") return std::unexpected(Code::Damaged);
    }
    if (int r = db.exec("PRAGMA synchronous=FULL"); r != SQLITE_OK) return std::unexpected(internal::code_of(r));
    if (auto r = set_page_limit(db, o.max_page_count); !r) return std::unexpected(r.error());
    // Claims the write lock now, so that a second opener waits here rather
    // than at its first write (no page is written by an empty transaction).
    // An older schema is migrated inside this transaction, and the file is
    // loaded and checked in the new form before it commits: a refusal, or a
    // crash on the way, leaves the file as it was, in its old schema.
    internal::TxGuard g(db);
    if (g.began() != SQLITE_OK) return std::unexpected(internal::code_of(g.began()));
    if (version < static_cast<std::int64_t>(schema_version)) {
        if (auto r = migrate(db, version); !r) return std::unexpected(r.error());
    }
    if (int r = s->st.prepare(db.get()); r != SQLITE_OK) return std::unexpected(internal::code_of(r));
    if (auto r = s->load(); !r) return std::unexpected(r.error());
    if (s->root.counter < o.min_generation) return std::unexpected(Code::RolledBack);
    if (int r = g.commit(); r != SQLITE_OK) return std::unexpected(internal::code_of(r));
    sqlite3_db_config(db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
    return {};
}

}  // namespace

Store::Store(std::unique_ptr<State> s) noexcept : s_(std::move(s)) {}
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;
Store::~Store() = default;

namespace {

// Reading a WAL-mode file creates an empty WAL beside it. A refused open
// takes away the WAL only when it was absent as the open began, is empty,
// and this connection has it open, i.e. still holds the exclusive lock, and
// removes it before the connection (and the lock) is released. An opener
// refused as Busy never held the lock: the WAL beside the file belongs to
// the connection that holds it (which may not have written yet), and
// removing it would send that connection's commits to an unlinked file.
Result<Store> open_leaving_no_trace(const std::string& path, const KeySource& src, const Options& o,
                                    Store (*make)(std::unique_ptr<Store::State>)) {
    struct stat sb {};
    if (::stat(path.c_str(), &sb) != 0) {
        if (errno != ENOENT) return std::unexpected(Code::Io);
        if (auto r = create_atomically(path, src, o); !r) return std::unexpected(r.error());
    }
    const std::string wal = path + "-wal";
    const bool had_wal = ::stat(wal.c_str(), &sb) == 0;
    auto s = std::make_unique<Store::State>();
    auto r = open_existing(s, path, src, o);
    if (r) return make(std::move(s));
    if (!had_wal && holds_wal(s->db) && ::stat(wal.c_str(), &sb) == 0 && sb.st_size == 0) ::unlink(wal.c_str());
    return std::unexpected(r.error());  // the connection closes here, and with it the lock
}

}  // namespace

Result<Store> Store::open(const std::string& path, StorageKey key, const Options& options) {
    return open_leaving_no_trace(path, KeySource{SecretArray<32>(key), {}, {}}, options,
                                 [](std::unique_ptr<State> s) { return Store(std::move(s)); });
}

Result<Store> Store::open(const std::string& path, std::string_view passphrase, const Argon2Params& cost,
                          const Options& options) {
    if (sodium_init() < 0) throw Fault("libsodium initialisation failed");
    if (cost.opslimit < crypto_pwhash_OPSLIMIT_MIN || cost.opslimit > crypto_pwhash_OPSLIMIT_MAX ||
        cost.memlimit < crypto_pwhash_MEMLIMIT_MIN || cost.memlimit > crypto_pwhash_MEMLIMIT_MAX)
        return std::unexpected(Code::BadInput);
    return open_leaving_no_trace(path, KeySource{std::nullopt, passphrase, cost}, options,
                                 [](std::unique_ptr<State> s) { return Store(std::move(s)); });
}

}  // namespace quenzel_core::store
