#include "quenzel_core/store.hpp"

#include <sodium.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "internal/record.hpp"
#include "internal/schema.hpp"
#include "internal/sqlite.hpp"
#include "quenzel_core/crypto.hpp"
#include "quenzel_core/fault.hpp"

namespace quenzel_core::store {

using internal::ChannelId;
using internal::Kind;
using internal::Stmt;
using internal::Use;

namespace {

ByteView text(std::string_view s) noexcept { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

std::string_view code_name(Code c) noexcept {
    switch (c) {
        case Code::NotAStore: return "NotAStore";
        case Code::NewerSchema: return "NewerSchema";
        case Code::WrongKey: return "WrongKey";
        case Code::Damaged: return "Damaged";
        case Code::Busy: return "Busy";
        case Code::DiskFull: return "DiskFull";
        case Code::Io: return "Io";
        case Code::NoChannel: return "NoChannel";
        case Code::ChannelExists: return "ChannelExists";
        case Code::BadInput: return "BadInput";
        case Code::Refused: return "Refused";
        case Code::Rejected: return "Rejected";
        case Code::NotFound: return "NotFound";
    }
    return "Unknown";
}

constexpr std::uint8_t kdf_raw = 0;
constexpr std::uint8_t kdf_argon2id = 1;
constexpr std::size_t kdf_salt_len = crypto_pwhash_SALTBYTES;
static_assert(kdf_salt_len == 16);

}  // namespace

std::string to_string(const Error& e) {
    std::string s(code_name(e.code()));
    if (e.refusal()) {
        s.push_back('(');
        s.append(offline::to_string(*e.refusal()));
        s.push_back(')');
    }
    return s;
}

namespace internal {

Code code_of(int rc) noexcept {
    switch (rc & 0xFF) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED: return Code::Busy;
        case SQLITE_FULL: return Code::DiskFull;
        case SQLITE_CORRUPT: return Code::Damaged;
        case SQLITE_NOTADB: return Code::NotAStore;
        default: return Code::Io;
    }
}

}  // namespace internal

namespace {

// One channel as held in memory: the core channel and, for each of its rows,
// the row key and the mark that the head's digest covers.
struct Chan {
    ChannelId id{};
    internal::Head head;  // counter, root, ids, name, row accounting; keys refreshed at each write
    std::optional<outbox::OfflineChannel> ch;
    std::vector<std::uint64_t> outbox_rows;  // parallel to ch->items()
    std::map<prekey::PrekeyId, std::uint64_t> prekey_rows;
    std::set<std::uint64_t> inbox_rows;
    std::map<std::uint64_t, ByteArray<32>> marks;  // row key -> mark
    std::optional<ByteArray<32>> head_mark;         // none until the head is first written
};

struct Stmts {
    Stmt get_meta, put_meta, get_rec, put_rec, del_rec, heads, rows, kind_rows, count;
    [[nodiscard]] int prepare(sqlite3* db) noexcept {
        const std::pair<Stmt*, const char*> all[] = {
            {&get_meta, internal::sql_get_meta}, {&put_meta, internal::sql_put_meta}, {&get_rec, internal::sql_get_rec},
            {&put_rec, internal::sql_put_rec},   {&del_rec, internal::sql_del_rec},   {&heads, internal::sql_heads},
            {&rows, internal::sql_rows},         {&kind_rows, internal::sql_kind_rows}, {&count, internal::sql_count}};
        for (auto [s, sql] : all)
            if (const int rc = s->prepare(db, sql); rc != SQLITE_OK) return rc;
        return SQLITE_OK;
    }
};

// Writes one sealed record; the SQLite result of the step.
int put_row(Stmts& st, const ChannelId& ch, Kind k, std::uint64_t row, ByteView sealed) noexcept {
    Use u(st.put_rec);
    u->bind(1, ByteView(ch));
    u->bind(2, std::int64_t{static_cast<std::uint8_t>(k)});
    u->bind(3, static_cast<std::int64_t>(row));
    u->bind(4, sealed);
    return u->step();
}

}  // namespace

struct Store::State {
    internal::Db db;
    Stmts st;
    internal::Keys keys;
    std::map<ChannelId, Chan> chans;
    internal::RootRecord root;
    ByteArray<32> identity_mark{};
    std::optional<identity::Identity> id;
    // Set while a write is in progress and left set when it fails: memory may
    // then be ahead of the file, and the next operation reloads first.
    bool stale = false;

    [[nodiscard]] Result<void> load();
    [[nodiscard]] Result<void> refresh() {
        if (!stale) return {};
        auto r = load();
        if (r) stale = false;
        return r;
    }
    [[nodiscard]] Chan* find(std::string_view name) {
        const auto it = chans.find(keys.channel_id(name));
        return it == chans.end() ? nullptr : &it->second;
    }
    [[nodiscard]] std::optional<Bytes> get_meta(const char* k, int& rc) {
        Use u(st.get_meta);
        u->bind(1, k);
        rc = u->step();
        if (rc != SQLITE_ROW) return std::nullopt;
        const ByteView v = u->blob(0);
        rc = SQLITE_OK;
        return Bytes(v.begin(), v.end());
    }
};

namespace {

// The rows one transaction writes. Each put or delete updates the channel's
// row digest in memory as it goes; `commit` writes the heads of the touched
// channels and the store record, then commits. Memory changed here is only
// trusted once `commit` returned success (the caller clears `stale`).
class Tx {
public:
    explicit Tx(Store::State& s) : s_(s), guard_(s.db) {}

    [[nodiscard]] int began() const noexcept { return guard_.began(); }

    void put(Chan& c, Kind k, std::uint64_t row, ByteView plain) {
        const Bytes sealed = internal::seal_record(s_.keys, k, c.id, row, plain);
        write(c.id, k, row, sealed);
        const auto m = s_.keys.mark(k, c.id, row, sealed);
        if (const auto it = c.marks.find(row); it != c.marks.end()) {
            internal::xor_into(c.head.digest, it->second);
            it->second = m;
        } else {
            c.marks.emplace(row, m);
            ++c.head.rows;
        }
        internal::xor_into(c.head.digest, m);
        touch(c);
    }

    void del(Chan& c, Kind k, std::uint64_t row) {
        if (rc_ != SQLITE_DONE) return;
        Use u(s_.st.del_rec);
        u->bind(1, ByteView(c.id));
        u->bind(2, std::int64_t{static_cast<std::uint8_t>(k)});
        u->bind(3, static_cast<std::int64_t>(row));
        note(u->step());
        if (const auto it = c.marks.find(row); it != c.marks.end()) {
            internal::xor_into(c.head.digest, it->second);
            c.marks.erase(it);
            --c.head.rows;
        }
        touch(c);
    }

    void touch(Chan& c) {
        if (std::ranges::find(touched_, &c) == touched_.end()) touched_.push_back(&c);
    }

    [[nodiscard]] Result<void> commit() {
        for (Chan* c : touched_) write_head(*c);
        s_.root.counter += 1;
        const Bytes r = internal::seal_record(s_.keys, Kind::Root, internal::store_channel, 0, s_.root.to_bytes());
        write(internal::store_channel, Kind::Root, 0, r);
        if (rc_ != SQLITE_DONE) return std::unexpected(internal::code_of(rc_));
        if (sqlite3_get_autocommit(s_.db.get()) != 0) return std::unexpected(Code::Io);  // the transaction is gone
        if (const int rc = guard_.commit(); rc != SQLITE_OK) return std::unexpected(internal::code_of(rc));
        return {};
    }

private:
    void note(int rc) noexcept {
        if (rc_ == SQLITE_DONE && rc != SQLITE_DONE) rc_ = rc;
    }
    // After a failed step nothing more is written: SQLite may have rolled
    // the whole transaction back (as it does on SQLITE_FULL), and a further
    // statement would then run, and commit, on its own.
    void write(const ChannelId& ch, Kind k, std::uint64_t row, ByteView sealed) {
        if (rc_ != SQLITE_DONE) return;
        note(put_row(s_.st, ch, k, row, sealed));
    }
    void write_head(Chan& c) {
        c.head.counter += 1;
        auto tx = c.ch->tx().secret_state();
        c.head.tx_ck = std::move(tx.ck);
        c.head.tx_index = tx.index;
        c.head.receiving_state = c.ch->receiving_state();
        const SecretBytes plain = c.head.to_bytes();
        const Bytes sealed = internal::seal_record(s_.keys, Kind::Head, c.id, 0, plain.bytes());
        write(c.id, Kind::Head, 0, sealed);
        const auto m = s_.keys.mark(Kind::Head, c.id, 0, sealed);
        if (c.head_mark) internal::xor_into(s_.root.digest, *c.head_mark);
        else ++s_.root.heads;
        internal::xor_into(s_.root.digest, m);
        c.head_mark = m;
    }

    Store::State& s_;
    internal::TxGuard guard_;
    std::vector<Chan*> touched_;
    int rc_ = SQLITE_DONE;
};

// Deletes the rows of prekeys the channel no longer holds (consumed by an
// envelope, pruned, or dropped as expired when loaded).
void sweep_prekeys(Tx& tx, Chan& c) {
    for (auto it = c.prekey_rows.begin(); it != c.prekey_rows.end();) {
        if (c.ch->rx().has_prekey(it->first)) {
            ++it;
            continue;
        }
        tx.del(c, Kind::Prekey, it->second);
        it = c.prekey_rows.erase(it);
    }
}

void put_prekey(Tx& tx, Chan& c, const prekey::PrekeyId& id) {
    const auto form = c.ch->rx().export_prekey(id);
    if (!form) return;
    auto [it, fresh] = c.prekey_rows.try_emplace(id, 0);
    if (fresh) it->second = c.head.next_row++;
    tx.put(c, Kind::Prekey, it->second, form->bytes());
}

void put_item(Tx& tx, Chan& c, std::size_t i) {
    const outbox::OutboxItem& item = c.ch->items()[i];
    const internal::OutboxRow row{item.seq, item.delivered, item.blob};
    tx.put(c, Kind::Outbox, c.outbox_rows[i], row.to_bytes().bytes());
}

template <class T>
void put_be(SecretBytes& out, T v) {
    ByteArray<sizeof(T)> a{};
    for (std::size_t i = 0; i < sizeof(T); ++i) a[i] = static_cast<std::uint8_t>(v >> (8 * (sizeof(T) - 1 - i)));
    out.append(a);
}

}  // namespace

// Reads and verifies every record; on success replaces the in-memory state.
Result<void> Store::State::load() {
    const auto read_one = [&](Kind k, const ChannelId& ch) -> Result<SecretBytes> {
        Use u(st.get_rec);
        u->bind(1, ByteView(ch));
        u->bind(2, std::int64_t{static_cast<std::uint8_t>(k)});
        u->bind(3, std::int64_t{0});
        const int rc = u->step();
        if (rc == SQLITE_DONE) return std::unexpected(Code::Damaged);
        if (rc != SQLITE_ROW) return std::unexpected(internal::code_of(rc));
        const ByteView v = u->blob(0);
        auto plain = internal::open_record(keys, k, ch, 0, v);
        if (!plain) return std::unexpected(Code::Damaged);
        if (k == Kind::Identity) identity_mark = keys.mark(k, ch, 0, v);
        return std::move(*plain);
    };
    const auto root_plain = read_one(Kind::Root, internal::store_channel);
    if (!root_plain) return std::unexpected(root_plain.error());
    const auto new_root = internal::RootRecord::parse(root_plain->bytes());
    const auto seed = read_one(Kind::Identity, internal::store_channel);
    if (!seed) return std::unexpected(seed.error());
    if (!new_root || seed->size() != 32) return std::unexpected(Code::Damaged);
    ByteArray<32> heads_digest = identity_mark;
    std::int64_t expected_rows = 2;  // root, identity

    std::map<ChannelId, Chan> loaded;
    {
        Use u(st.heads);
        int rc;
        while ((rc = u->step()) == SQLITE_ROW) {
            const ByteView chv = u->blob(0);
            if (chv.size() != 32 || u->int64(1) != 0) return std::unexpected(Code::Damaged);
            Chan c;
            std::copy(chv.begin(), chv.end(), c.id.begin());
            const ByteView v = u->blob(2);
            const auto plain = internal::open_record(keys, Kind::Head, c.id, 0, v);
            if (!plain) return std::unexpected(Code::Damaged);
            auto head = internal::Head::parse(plain->bytes());
            if (!head || keys.channel_id(head->name) != c.id) return std::unexpected(Code::Damaged);
            c.head = std::move(*head);
            c.head_mark = keys.mark(Kind::Head, c.id, 0, v);
            internal::xor_into(heads_digest, *c.head_mark);
            expected_rows += 1 + static_cast<std::int64_t>(c.head.rows);
            loaded.emplace(c.id, std::move(c));
        }
        if (rc != SQLITE_DONE) return std::unexpected(internal::code_of(rc));
    }
    if (loaded.size() != new_root->heads || !ct_equal(heads_digest, new_root->digest)) return std::unexpected(Code::Damaged);

    for (auto& [cid, c] : loaded) {
        std::vector<SecretBytes> prekeys;
        std::vector<internal::OutboxRow> items;
        ByteArray<32> digest{};
        std::uint32_t rows = 0;
        {
            Use u(st.rows);
            u->bind(1, ByteView(c.id));
            int rc;
            while ((rc = u->step()) == SQLITE_ROW) {
                const auto kind = u->int64(0);
                const auto row = static_cast<std::uint64_t>(u->int64(1));
                const ByteView v = u->blob(2);
                if (kind < static_cast<int>(Kind::Outbox) || kind > static_cast<int>(Kind::Inbox) || row == 0 ||
                    row >= c.head.next_row)
                    return std::unexpected(Code::Damaged);
                const Kind k = static_cast<Kind>(kind);
                auto plain = internal::open_record(keys, k, c.id, row, v);
                if (!plain || c.marks.contains(row)) return std::unexpected(Code::Damaged);
                const auto m = keys.mark(k, c.id, row, v);
                internal::xor_into(digest, m);
                c.marks.emplace(row, m);
                ++rows;
                if (k == Kind::Outbox) {
                    auto item = internal::OutboxRow::parse(plain->bytes());
                    if (!item) return std::unexpected(Code::Damaged);
                    items.push_back(std::move(*item));
                    c.outbox_rows.push_back(row);
                } else if (k == Kind::Prekey) {
                    if (plain->size() != prekey::private_len) return std::unexpected(Code::Damaged);
                    prekey::PrekeyId pid{};
                    std::copy_n(plain->bytes().begin(), pid.size(), pid.begin());
                    if (!c.prekey_rows.emplace(pid, row).second) return std::unexpected(Code::Damaged);
                    prekeys.push_back(std::move(*plain));
                } else {
                    c.inbox_rows.insert(row);
                }
            }
            if (rc != SQLITE_DONE) return std::unexpected(internal::code_of(rc));
        }
        if (rows != c.head.rows || !ct_equal(digest, c.head.digest)) return std::unexpected(Code::Damaged);

        // The channel is rebuilt through the snapshot form and the receiving
        // state, so that the core checks every limit and form once more.
        auto rx = sendchain::RecvChain::import_state(c.head.receiving_state.bytes());
        if (!rx || prekeys.size() > outbox::max_prekeys || items.size() > outbox::max_items)
            return std::unexpected(Code::Damaged);
        const auto rx_state = rx->secret_state();
        SecretBytes snap;
        snap.push_back(outbox::snapshot_version);
        snap.append(c.head.tx_ck.bytes());
        put_be<std::uint64_t>(snap, c.head.tx_index);
        snap.append(rx_state.ck.bytes());
        put_be<std::uint64_t>(snap, rx_state.index);
        put_be<std::uint32_t>(snap, static_cast<std::uint32_t>(prekeys.size()));
        for (const SecretBytes& p : prekeys) snap.append(p.bytes());
        put_be<std::uint32_t>(snap, static_cast<std::uint32_t>(items.size()));
        for (const internal::OutboxRow& i : items) {
            put_be<std::uint64_t>(snap, i.seq);
            snap.push_back(i.delivered ? 1 : 0);
            put_be<std::uint32_t>(snap, static_cast<std::uint32_t>(i.envelope.size()));
            snap.append(i.envelope);
        }
        // `now` = 0: nothing expires at load; pruning is the caller's call.
        c.ch = outbox::OfflineChannel::restore(c.head.root.bytes(), c.head.local_id, c.head.peer_id, 0, snap.bytes(),
                                               c.head.receiving_state.bytes());
        if (!c.ch) return std::unexpected(Code::Damaged);
    }

    {
        Use u(st.count);
        const int rc = u->step();
        if (rc != SQLITE_ROW) return std::unexpected(internal::code_of(rc));
        if (u->int64(0) != expected_rows) return std::unexpected(Code::Damaged);
    }

    chans = std::move(loaded);
    root = *new_root;
    id = identity::Identity::from_seed(seed->bytes().first<32>());
    return {};
}

// ---- open ----

namespace {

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
    if (int rc = put_row(s->st, internal::store_channel, Kind::Identity, 0, sealed); rc != SQLITE_DONE)
        return std::unexpected(internal::code_of(rc));
    s->identity_mark = s->keys.mark(Kind::Identity, internal::store_channel, 0, sealed);
    s->root.digest = s->identity_mark;
    const Bytes r = internal::seal_record(s->keys, Kind::Root, internal::store_channel, 0, s->root.to_bytes());
    if (int rc = put_row(s->st, internal::store_channel, Kind::Root, 0, r); rc != SQLITE_DONE)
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
    auto made = create_store(tmp, src, o);
    if (made) {
        const int fd = ::open(tmp.c_str(), O_RDONLY);
        const bool synced = fd >= 0 && ::fsync(fd) == 0;
        if (fd >= 0) ::close(fd);
        if (!synced || (::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST)) made = std::unexpected(Code::Io);
    }
    remove_tmp();
    if (!made) return made;
    const auto slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY); dfd >= 0) {
        const bool ok = ::fsync(dfd) == 0;
        ::close(dfd);
        if (!ok) return std::unexpected(Code::Io);
    }
    return {};
}

}  // namespace

static Result<Store> open_store(const std::string& path, const KeySource& src, const Options& o,
                                Store (*make)(std::unique_ptr<Store::State>)) {
    struct stat sb {};
    if (::stat(path.c_str(), &sb) != 0) {
        if (errno != ENOENT) return std::unexpected(Code::Io);
        if (auto r = create_atomically(path, src, o); !r) return std::unexpected(r.error());
    }
    auto s = std::make_unique<Store::State>();
    if (auto r = prepare_connection(s, path, false, o); !r) return std::unexpected(r.error());
    internal::Db& db = s->db;

    // An existing file: everything below reads until the key has been
    // checked and the records verified.
    std::int64_t app = 0, version = 0;
    if (int rc = pragma_int(db, "PRAGMA application_id", app); rc != SQLITE_OK) return std::unexpected(internal::code_of(rc));
    if (app != application_id) return std::unexpected(Code::NotAStore);
    if (int rc = pragma_int(db, "PRAGMA user_version", version); rc != SQLITE_OK) return std::unexpected(internal::code_of(rc));
    if (version > static_cast<std::int64_t>(schema_version)) return std::unexpected(Code::NewerSchema);
    if (version != static_cast<std::int64_t>(schema_version)) return std::unexpected(Code::Damaged);
    if (int rc = s->st.prepare(db.get()); rc != SQLITE_OK) return std::unexpected(internal::code_of(rc));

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
    if (auto r = s->load(); !r) return std::unexpected(r.error());
    if (int r = db.exec("PRAGMA synchronous=FULL"); r != SQLITE_OK) return std::unexpected(internal::code_of(r));
    if (auto r = set_page_limit(db, o.max_page_count); !r) return std::unexpected(r.error());
    // Claims the write lock now, so that a second opener waits here rather
    // than at its first write (no page is written by an empty transaction).
    internal::TxGuard g(db);
    if (g.began() != SQLITE_OK) return std::unexpected(internal::code_of(g.began()));
    if (int r = g.commit(); r != SQLITE_OK) return std::unexpected(internal::code_of(r));
    sqlite3_db_config(db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
    return make(std::move(s));
}

Store::Store(std::unique_ptr<State> s) noexcept : s_(std::move(s)) {}
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;
Store::~Store() = default;

namespace {

// Reading a WAL-mode file creates an empty WAL beside it; a refused open
// takes away the empty one it made, so that it leaves the directory as it
// found it. (A WAL that existed before is never touched: the connection
// does not checkpoint on a refused close.)
Result<Store> open_leaving_no_trace(const std::string& path, const KeySource& src, const Options& o,
                                    Store (*make)(std::unique_ptr<Store::State>)) {
    const std::string wal = path + "-wal";
    struct stat sb {};
    const bool had_wal = ::stat(wal.c_str(), &sb) == 0;
    auto r = open_store(path, src, o, make);
    if (!r && !had_wal && ::stat(wal.c_str(), &sb) == 0 && sb.st_size == 0) ::unlink(wal.c_str());
    return r;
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

// ---- reads ----

std::vector<std::string> Store::channels() const {
    std::vector<std::string> out;
    for (const auto& [id, c] : s_->chans) out.push_back(c.head.name);
    std::ranges::sort(out);
    return out;
}

const outbox::OfflineChannel* Store::channel(std::string_view name) const {
    if (!s_->refresh()) return nullptr;
    const Chan* c = s_->find(name);
    return c ? &*c->ch : nullptr;
}

const identity::PublicKey& Store::identity_public_key() const noexcept { return s_->id->public_key(); }

Result<SecretBytes> Store::export_channel(std::string_view name) const {
    if (auto r = s_->refresh(); !r) return std::unexpected(r.error());
    const Chan* c = s_->find(name);
    if (!c) return std::unexpected(Code::NoChannel);
    return c->ch->snapshot();
}

Result<SecretBytes> Store::export_receiving_state(std::string_view name) const {
    if (auto r = s_->refresh(); !r) return std::unexpected(r.error());
    const Chan* c = s_->find(name);
    if (!c) return std::unexpected(Code::NoChannel);
    return c->ch->receiving_state();
}

Result<std::vector<std::pair<std::uint64_t, Bytes>>> Store::pending(std::string_view name) const {
    if (auto r = s_->refresh(); !r) return std::unexpected(r.error());
    const Chan* c = s_->find(name);
    if (!c) return std::unexpected(Code::NoChannel);
    std::vector<std::pair<std::uint64_t, Bytes>> out;
    for (auto [seq, blob] : c->ch->pending()) out.emplace_back(seq, Bytes(blob.begin(), blob.end()));
    return out;
}

Result<std::vector<InboxItem>> Store::inbox(std::string_view name) const {
    if (auto r = s_->refresh(); !r) return std::unexpected(r.error());
    const Chan* c = s_->find(name);
    if (!c) return std::unexpected(Code::NoChannel);
    std::vector<InboxItem> out;
    Use u(s_->st.kind_rows);
    u->bind(1, ByteView(c->id));
    u->bind(2, std::int64_t{static_cast<std::uint8_t>(Kind::Inbox)});
    int rc;
    while ((rc = u->step()) == SQLITE_ROW) {
        const auto row = static_cast<std::uint64_t>(u->int64(0));
        const ByteView v = u->blob(1);
        // The row must still be the one the head's digest covers.
        const auto m = c->marks.find(row);
        if (m == c->marks.end() || !ct_equal(m->second, s_->keys.mark(Kind::Inbox, c->id, row, v)))
            return std::unexpected(Code::Damaged);
        auto plain = internal::open_record(s_->keys, Kind::Inbox, c->id, row, v);
        if (!plain) return std::unexpected(Code::Damaged);
        out.push_back(InboxItem{row, std::move(*plain)});
    }
    if (rc != SQLITE_DONE) return std::unexpected(internal::code_of(rc));
    if (out.size() != c->inbox_rows.size()) return std::unexpected(Code::Damaged);
    return out;
}

// ---- writes ----

namespace {

// Runs `body(tx)` as one transaction. `body` gives the operation's result
// or error; a refusal (any error but DiskFull and Io) comes before any row
// was written and needs no reload (the core changes nothing when it
// refuses); any other failure leaves the state stale and reloads it once the
// guard has rolled back.
template <class T, class Body>
Result<T> transact(Store::State& s, Body&& body) {
    if (auto r = s.refresh(); !r) return std::unexpected(r.error());
    std::optional<Result<T>> out;
    {
        Tx tx(s);
        if (tx.began() != SQLITE_OK) return std::unexpected(internal::code_of(tx.began()));
        s.stale = true;
        out.emplace(body(tx));
        if (!*out && out->error().code() != Code::DiskFull && out->error().code() != Code::Io) {
            s.stale = false;  // a refusal: nothing changed in memory, the guard rolls back
            return std::move(*out);
        }
        if (*out) {
            if (auto r = tx.commit(); !r) out.emplace(std::unexpected(r.error()));
        }
    }  // the guard has rolled back here unless the commit succeeded
    if (!*out) {
        (void)s.refresh();  // back to the file's state
        return std::move(*out);
    }
    s.stale = false;
    return std::move(*out);
}

// `transact` on the named channel: `body(tx, chan)`.
template <class T, class Body>
Result<T> write_op(Store::State& s, std::string_view name, Body&& body) {
    if (auto r = s.refresh(); !r) return std::unexpected(r.error());
    Chan* c = s.find(name);
    if (!c) return std::unexpected(Code::NoChannel);
    return transact<T>(s, [&](Tx& tx) { return body(tx, *c); });
}

Result<InboxItem> ingest_one(Tx& tx, Chan& c, ByteView envelope) {
    auto plain = c.ch->ingest(envelope);
    if (!plain) return std::unexpected(Error::rejected(plain.error()));
    InboxItem item{c.head.next_row++, SecretBytes(*plain)};
    wipe(*plain);
    tx.put(c, Kind::Inbox, item.id, item.content.bytes());
    c.inbox_rows.insert(item.id);
    sweep_prekeys(tx, c);
    return item;
}

Result<Queued> queue_one(Tx& tx, Chan& c, ByteView content, const prekey::PrekeyBundle* bundle) {
    const auto seq = bundle ? c.ch->queue(content, *bundle) : c.ch->queue(content);
    if (!seq) return std::unexpected(Code::Refused);
    c.outbox_rows.push_back(c.head.next_row++);
    put_item(tx, c, c.ch->items().size() - 1);
    return Queued{*seq, c.ch->items().back().blob};
}

Result<void> mark_one(Tx& tx, Chan& c, std::uint64_t seq) {
    const auto& items = c.ch->items();
    const auto it = std::ranges::find_if(items, [seq](const auto& i) { return !i.delivered && i.seq == seq; });
    if (it == items.end() || !c.ch->mark_delivered(seq)) return std::unexpected(Code::NotFound);
    put_item(tx, c, static_cast<std::size_t>(it - items.begin()));
    return {};
}

std::size_t drop_all(Tx& tx, Chan& c) {
    const auto& items = c.ch->items();
    std::vector<std::uint64_t> keep;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].delivered) tx.del(c, Kind::Outbox, c.outbox_rows[i]);
        else keep.push_back(c.outbox_rows[i]);
    }
    c.outbox_rows = std::move(keep);
    tx.touch(c);
    return c.ch->drop_delivered();
}

Result<void> ack_one(Tx& tx, Chan& c, std::uint64_t id) {
    if (!c.inbox_rows.contains(id)) return std::unexpected(Code::NotFound);
    tx.del(c, Kind::Inbox, id);
    c.inbox_rows.erase(id);
    return {};
}

Result<Outcome> apply_one(Store::State& s, Tx& tx, const Op& op) {
    Chan* c = s.find(op.channel);
    if (!c) return std::unexpected(Code::NoChannel);
    Outcome out;
    switch (op.kind) {
        case Op::Kind::Queue: {
            auto q = queue_one(tx, *c, op.bytes, nullptr);
            if (!q) return std::unexpected(q.error());
            out.queued = std::move(*q);
            return out;
        }
        case Op::Kind::Ingest: {
            auto r = ingest_one(tx, *c, op.bytes);
            if (!r) return std::unexpected(r.error());
            out.received = std::move(*r);
            return out;
        }
        case Op::Kind::MarkDelivered:
            if (auto r = mark_one(tx, *c, op.number); !r) return std::unexpected(r.error());
            return out;
        case Op::Kind::DropDelivered: out.dropped = drop_all(tx, *c); return out;
        case Op::Kind::Ack:
            if (auto r = ack_one(tx, *c, op.number); !r) return std::unexpected(r.error());
            return out;
    }
    return std::unexpected(Code::BadInput);
}

bool valid_name(std::string_view name) noexcept { return !name.empty() && name.size() <= max_name_len; }

}  // namespace

Result<void> Store::create_channel(std::string_view name, Id32 root, Id32 local_id, Id32 peer_id) {
    if (!valid_name(name)) return std::unexpected(Code::BadInput);
    auto snap = outbox::OfflineChannel(root, local_id, peer_id).snapshot();
    return import_channel(name, root, local_id, peer_id, 0, snap.bytes());
}

Result<void> Store::import_channel(std::string_view name, Id32 root, Id32 local_id, Id32 peer_id, std::uint64_t now,
                                   ByteView snapshot) {
    if (!valid_name(name)) return std::unexpected(Code::BadInput);
    if (auto r = s_->refresh(); !r) return std::unexpected(r.error());
    if (s_->find(name)) return std::unexpected(Code::ChannelExists);
    auto ch = outbox::OfflineChannel::restore(root, local_id, peer_id, now, snapshot);
    if (!ch) return std::unexpected(Code::BadInput);

    Result<void> out;
    {
        Tx tx(*s_);
        if (tx.began() != SQLITE_OK) return std::unexpected(internal::code_of(tx.began()));
        s_->stale = true;
        Chan fresh;
        fresh.id = s_->keys.channel_id(name);
        fresh.head.root = SecretArray<32>(root);
        std::ranges::copy(local_id, fresh.head.local_id.begin());
        std::ranges::copy(peer_id, fresh.head.peer_id.begin());
        fresh.head.name = std::string(name);
        fresh.ch = std::move(*ch);
        Chan& c = s_->chans.emplace(fresh.id, std::move(fresh)).first->second;
        for (std::size_t i = 0; i < c.ch->items().size(); ++i) {
            c.outbox_rows.push_back(c.head.next_row++);
            put_item(tx, c, i);
        }
        for (const auto& pid : c.ch->rx().prekey_ids()) put_prekey(tx, c, pid);
        tx.touch(c);
        out = tx.commit();
    }
    if (!out) {
        (void)s_->refresh();  // rolled back: drop the channel from memory too
        return out;
    }
    s_->stale = false;
    return {};
}

Result<Queued> Store::queue(std::string_view name, ByteView content) {
    return write_op<Queued>(*s_, name, [&](Tx& tx, Chan& c) { return queue_one(tx, c, content, nullptr); });
}

Result<Queued> Store::queue(std::string_view name, ByteView content, const prekey::PrekeyBundle& bundle) {
    return write_op<Queued>(*s_, name, [&](Tx& tx, Chan& c) { return queue_one(tx, c, content, &bundle); });
}

Result<std::vector<Result<Queued>>> Store::queue_batch(std::string_view name, std::span<const ByteView> contents) {
    return write_op<std::vector<Result<Queued>>>(*s_, name, [&](Tx& tx, Chan& c) {
        std::vector<Result<Queued>> out;
        out.reserve(contents.size());
        for (ByteView b : contents) out.push_back(queue_one(tx, c, b, nullptr));
        return Result<std::vector<Result<Queued>>>(std::move(out));
    });
}

Result<void> Store::mark_delivered(std::string_view name, std::uint64_t seq) {
    return write_op<void>(*s_, name, [&](Tx& tx, Chan& c) { return mark_one(tx, c, seq); });
}

Result<std::size_t> Store::drop_delivered(std::string_view name) {
    return write_op<std::size_t>(*s_, name, [&](Tx& tx, Chan& c) { return Result<std::size_t>(drop_all(tx, c)); });
}

Result<InboxItem> Store::ingest(std::string_view name, ByteView envelope) {
    return write_op<InboxItem>(*s_, name, [&](Tx& tx, Chan& c) { return ingest_one(tx, c, envelope); });
}

Result<std::vector<Result<InboxItem>>> Store::ingest_batch(std::string_view name, std::span<const ByteView> envelopes) {
    return write_op<std::vector<Result<InboxItem>>>(*s_, name, [&](Tx& tx, Chan& c) {
        std::vector<Result<InboxItem>> out;
        out.reserve(envelopes.size());
        for (ByteView e : envelopes) out.push_back(ingest_one(tx, c, e));
        tx.touch(c);
        return Result<std::vector<Result<InboxItem>>>(std::move(out));
    });
}

Result<void> Store::ack(std::string_view name, std::uint64_t id) {
    return write_op<void>(*s_, name, [&](Tx& tx, Chan& c) { return ack_one(tx, c, id); });
}

Result<std::vector<Result<Outcome>>> Store::apply(std::span<const Op> ops) {
    return transact<std::vector<Result<Outcome>>>(*s_, [&](Tx& tx) {
        std::vector<Result<Outcome>> out;
        out.reserve(ops.size());
        for (const Op& op : ops) out.push_back(apply_one(*s_, tx, op));
        return Result<std::vector<Result<Outcome>>>(std::move(out));
    });
}

Result<prekey::PrekeyBundle> Store::publish_prekey(std::string_view name, std::uint64_t expiry) {
    return write_op<prekey::PrekeyBundle>(*s_, name, [&](Tx& tx, Chan& c) -> Result<prekey::PrekeyBundle> {
        auto bundle = c.ch->publish_prekey(*s_->id, expiry);
        if (!bundle) return std::unexpected(Code::Refused);
        put_prekey(tx, c, bundle->id);
        return std::move(*bundle);
    });
}

Result<std::size_t> Store::prune_prekeys(std::string_view name, std::uint64_t now) {
    return write_op<std::size_t>(*s_, name, [&](Tx& tx, Chan& c) -> Result<std::size_t> {
        const std::size_t before = c.ch->rx().prekey_count();
        c.ch->prune_prekeys(now);
        sweep_prekeys(tx, c);
        tx.touch(c);
        return before - c.ch->rx().prekey_count();
    });
}

}  // namespace quenzel_core::store
