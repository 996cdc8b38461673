// The channel state as the store holds it in memory, and the transaction
// that writes it: each channel's core channel with the row keys and marks of
// its records, the open connection with its prepared statements, and `Tx`,
// which seals and writes rows and keeps the row digests as it goes.
// Loading (reading and verifying every record) is in state.cpp.
#pragma once

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/group_state.hpp"
#include "internal/record.hpp"
#include "internal/schema.hpp"
#include "internal/sqlite.hpp"
#include "quenzel_core/outbox.hpp"
#include "quenzel_core/store.hpp"

namespace quenzel_core::store {

namespace internal {

// One channel as held in memory: the core channel and, for each of its rows,
// the row key, the rowid and the mark that the head's digest covers.
struct Chan {
    ChannelId id{};
    internal::Head head;  // counter, root, ids, name, row accounting; keys refreshed at each write
    std::optional<outbox::OfflineChannel> ch;
    std::vector<std::uint64_t> outbox_rows;  // parallel to ch->items()
    std::map<prekey::PrekeyId, std::uint64_t> prekey_rows;
    std::set<std::uint64_t> inbox_rows;
    std::map<std::uint64_t, Placed> marks;  // row key -> rowid and mark
    std::optional<Placed> head_at;          // none until the head is first written
};

struct Stmts {
    Stmt get_meta, put_meta, add_rec, set_rec, del_rec, rec_at, heads, rows, count;
    [[nodiscard]] int prepare(sqlite3* db) noexcept {
        const std::pair<Stmt*, const char*> all[] = {
            {&get_meta, internal::sql_get_meta}, {&put_meta, internal::sql_put_meta}, {&add_rec, internal::sql_add_rec},
            {&set_rec, internal::sql_set_rec},   {&del_rec, internal::sql_del_rec},   {&rec_at, internal::sql_rec_at},
            {&heads, internal::sql_heads},       {&rows, internal::sql_rows},         {&count, internal::sql_count}};
        for (auto [s, sql] : all)
            if (const int rc = s->prepare(db, sql); rc != SQLITE_OK) return rc;
        return SQLITE_OK;
    }
};

// Writes one sealed record as a new row; the SQLite result of the step
// (the new row's rowid is then the connection's last insert rowid).
int add_row(Stmts& st, const ChannelId& ch, Kind k, std::uint64_t row, ByteView sealed) noexcept;
// Rewrites the record of the row at `rowid`; the SQLite result of the step.
int set_row(Stmts& st, std::int64_t rowid, ByteView sealed) noexcept;

}  // namespace internal

struct Store::State {
    internal::Db db;
    internal::Stmts st;
    internal::Keys keys;
    std::map<std::string, internal::Chan, std::less<>> chans;  // by name
    std::map<internal::ChannelId, internal::Grp> groups;        // by group id
    internal::RootRecord root;
    std::int64_t root_rowid = 0;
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
    [[nodiscard]] internal::Chan* find(std::string_view name) {
        const auto it = chans.find(name);
        return it == chans.end() ? nullptr : &it->second;
    }
    [[nodiscard]] internal::Grp* find_group(std::string_view name) {
        const auto it = groups.find(internal::group_id_of(keys, name));
        return it == groups.end() ? nullptr : &it->second;
    }
    [[nodiscard]] std::optional<Bytes> get_meta(const char* k, int& rc) {
        internal::Use u(st.get_meta);
        u->bind(1, k);
        rc = u->step();
        if (rc != SQLITE_ROW) return std::nullopt;
        const ByteView v = u->blob(0);
        rc = SQLITE_OK;
        return Bytes(v.begin(), v.end());
    }
};

namespace internal {

// The rows one transaction writes. Each put or delete updates the channel's
// (or group's) row digest in memory as it goes; `commit` writes the heads of
// the touched channels and groups (a group's changed sender rows first) and
// the store record, then commits. Memory changed here is only
// trusted once `commit` returned success (the caller clears `stale`).
class Tx {
public:
    explicit Tx(Store::State& s) : s_(s), guard_(s.db) {}

    [[nodiscard]] int began() const noexcept { return guard_.began(); }

    void put(Chan& c, Kind k, std::uint64_t row, ByteView plain) {
        place(c.id, c.marks, c.head.digest, c.head.rows, k, row, plain);
        touch(c);
    }

    void del(Chan& c, std::uint64_t row) {
        if (drop(c.marks, c.head.digest, c.head.rows, row)) touch(c);
    }

    void touch(Chan& c) {
        if (std::ranges::find(touched_, &c) == touched_.end()) touched_.push_back(&c);
    }

    // A group's rows, as a channel's: the group head's digest follows.
    void put(Grp& g, Kind k, std::uint64_t row, ByteView plain) {
        place(g.id, g.marks, g.head.digest, g.head.rows, k, row, plain);
        touch(g);
    }

    void del(Grp& g, std::uint64_t row) {
        if (drop(g.marks, g.head.digest, g.head.rows, row)) touch(g);
    }

    void touch(Grp& g) {
        if (std::ranges::find(touched_groups_, &g) == touched_groups_.end()) touched_groups_.push_back(&g);
    }

    // The session's part of `sender` changed: the commit rewrites its row
    // (or adds it, or deletes it if the sender is gone) with the head.
    void touch(Grp& g, const group::PartyId& sender) {
        g.changed.insert(sender);
        touch(g);
    }

    [[nodiscard]] Result<void> commit() {
        for (Chan* c : touched_) write_head(*c);
        for (Grp* g : touched_groups_) write_group_head(*g);
        s_.root.counter += 1;
        const Bytes r = internal::seal_record(s_.keys, Kind::Root, internal::store_channel, 0, s_.root.to_bytes());
        set(s_.root_rowid, r);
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
    // statement would then run, and commit, on its own. A row not inserted
    // gets rowid 0: memory is stale after any failure and reloads.
    std::int64_t add(const ChannelId& ch, Kind k, std::uint64_t row, ByteView sealed) {
        if (rc_ != SQLITE_DONE) return 0;
        note(add_row(s_.st, ch, k, row, sealed));
        return rc_ == SQLITE_DONE ? sqlite3_last_insert_rowid(s_.db.get()) : 0;
    }
    // Writes a channel's or a group's row at `row`: a rewrite of the row
    // it has (by rowid) or a new row; its mark replaces the old one in the
    // owner's row digest.
    void place(const ChannelId& id, std::map<std::uint64_t, Placed>& marks, ByteArray<32>& digest,
               std::uint32_t& rows, Kind k, std::uint64_t row, ByteView plain) {
        const Bytes sealed = internal::seal_record(s_.keys, k, id, row, plain);
        const auto m = s_.keys.mark(k, id, row, sealed);
        if (const auto it = marks.find(row); it != marks.end()) {
            set(it->second.rowid, sealed);
            internal::xor_into(digest, it->second.mark);
            it->second.mark = m;
        } else {
            marks.emplace(row, Placed{add(id, k, row, sealed), m});
            ++rows;
        }
        internal::xor_into(digest, m);
    }
    // Deletes the row at `row` (by rowid), if there is one; whether there was.
    bool drop(std::map<std::uint64_t, Placed>& marks, ByteArray<32>& digest, std::uint32_t& rows, std::uint64_t row) {
        const auto it = marks.find(row);
        if (it == marks.end()) return false;
        if (rc_ == SQLITE_DONE) {
            Use u(s_.st.del_rec);
            u->bind(1, it->second.rowid);
            note(u->step());
            // As for a rewrite: exactly the one row, or the file is not what
            // was loaded.
            if (rc_ == SQLITE_DONE && sqlite3_changes(s_.db.get()) != 1) rc_ = SQLITE_CORRUPT;
        }
        internal::xor_into(digest, it->second.mark);
        marks.erase(it);
        --rows;
        return true;
    }
    void set(std::int64_t rowid, ByteView sealed) {
        if (rc_ != SQLITE_DONE) return;
        note(set_row(s_.st, rowid, sealed));
        // The row must have been there: one row changed, or the file is not
        // what was loaded.
        if (rc_ == SQLITE_DONE && sqlite3_changes(s_.db.get()) != 1) rc_ = SQLITE_CORRUPT;
    }
    void write_head(Chan& c) {
        c.head.counter += 1;
        auto tx = c.ch->tx().secret_state();
        c.head.tx_ck = std::move(tx.ck);
        c.head.tx_index = tx.index;
        c.head.receiving_state = c.ch->receiving_state();
        const SecretBytes plain = c.head.to_bytes();
        place_head(c.id, Kind::Head, c.head_at, plain.bytes());
    }

    // Writes the rows of the changed senders, then the head with the own
    // part (and the row key counter, count and digest those rows moved).
    void write_group_head(Grp& g) {
        for (const group::PartyId& sender : g.changed) {
            auto part = g.session->sender_part(sender);
            auto at = g.sender_rows.find(sender);
            if (part) {
                if (at == g.sender_rows.end()) at = g.sender_rows.emplace(sender, g.head.next_row++).first;
                place(g.id, g.marks, g.head.digest, g.head.rows, Kind::GroupSender, at->second, part->bytes());
            } else if (at != g.sender_rows.end()) {
                (void)drop(g.marks, g.head.digest, g.head.rows, at->second);
                g.sender_rows.erase(at);
            }
        }
        g.changed.clear();
        g.head.counter += 1;
        g.head.session = g.session->own_part();
        const SecretBytes plain = g.head.to_bytes();
        place_head(g.id, Kind::GroupHead, g.head_at, plain.bytes());
    }

    // Seals a channel's or group's head and writes it over its row (or as a
    // new row, counted among the store record's heads), keeping the store
    // record's digest in step with the head's mark.
    void place_head(const ChannelId& id, Kind kind, std::optional<Placed>& at, ByteView plain) {
        const Bytes sealed = internal::seal_record(s_.keys, kind, id, 0, plain);
        const auto m = s_.keys.mark(kind, id, 0, sealed);
        if (at) {
            set(at->rowid, sealed);
            internal::xor_into(s_.root.digest, at->mark);
            at->mark = m;
        } else {
            at = Placed{add(id, kind, 0, sealed), m};
            ++s_.root.heads;
        }
        internal::xor_into(s_.root.digest, m);
    }

    Store::State& s_;
    internal::TxGuard guard_;
    std::vector<Chan*> touched_;
    std::vector<Grp*> touched_groups_;
    int rc_ = SQLITE_DONE;
};

// Deletes the rows of prekeys the channel no longer holds (consumed by an
// envelope, pruned, or dropped as expired when loaded).
void sweep_prekeys(Tx& tx, Chan& c);
// Writes a prekey's row (a new row key for a new prekey).
void put_prekey(Tx& tx, Chan& c, const prekey::PrekeyId& id);
// Writes the outbox row of the channel's i-th item.
void put_item(Tx& tx, Chan& c, std::size_t i);

}  // namespace internal

}  // namespace quenzel_core::store
