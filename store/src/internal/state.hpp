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
int put_row(Stmts& st, const ChannelId& ch, Kind k, std::uint64_t row, ByteView sealed) noexcept;

}  // namespace internal

struct Store::State {
    internal::Db db;
    internal::Stmts st;
    internal::Keys keys;
    std::map<internal::ChannelId, internal::Chan> chans;
    std::map<internal::ChannelId, internal::Grp> groups;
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
    [[nodiscard]] internal::Chan* find(std::string_view name) {
        const auto it = chans.find(keys.channel_id(name));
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

    // A group's rows, as a channel's: the group head's digest follows.
    void put(Grp& g, Kind k, std::uint64_t row, ByteView plain) {
        const Bytes sealed = internal::seal_record(s_.keys, k, g.id, row, plain);
        write(g.id, k, row, sealed);
        const auto m = s_.keys.mark(k, g.id, row, sealed);
        if (const auto it = g.marks.find(row); it != g.marks.end()) {
            internal::xor_into(g.head.digest, it->second);
            it->second = m;
        } else {
            g.marks.emplace(row, m);
            ++g.head.rows;
        }
        internal::xor_into(g.head.digest, m);
        touch(g);
    }

    void del(Grp& g, Kind k, std::uint64_t row) {
        if (rc_ != SQLITE_DONE) return;
        Use u(s_.st.del_rec);
        u->bind(1, ByteView(g.id));
        u->bind(2, std::int64_t{static_cast<std::uint8_t>(k)});
        u->bind(3, static_cast<std::int64_t>(row));
        note(u->step());
        if (const auto it = g.marks.find(row); it != g.marks.end()) {
            internal::xor_into(g.head.digest, it->second);
            g.marks.erase(it);
            --g.head.rows;
        }
        touch(g);
    }

    void touch(Grp& g) {
        if (std::ranges::find(touched_groups_, &g) == touched_groups_.end()) touched_groups_.push_back(&g);
    }

    [[nodiscard]] Result<void> commit() {
        for (Chan* c : touched_) write_head(*c);
        for (Grp* g : touched_groups_) write_group_head(*g);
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

    void write_group_head(Grp& g) {
        g.head.counter += 1;
        g.head.session = g.session->snapshot();
        const SecretBytes plain = g.head.to_bytes();
        const Bytes sealed = internal::seal_record(s_.keys, Kind::GroupHead, g.id, 0, plain.bytes());
        write(g.id, Kind::GroupHead, 0, sealed);
        const auto m = s_.keys.mark(Kind::GroupHead, g.id, 0, sealed);
        if (g.head_mark) internal::xor_into(s_.root.digest, *g.head_mark);
        else ++s_.root.heads;
        internal::xor_into(s_.root.digest, m);
        g.head_mark = m;
    }

    Store::State& s_;
    internal::TxGuard guard_;
    std::vector<Chan*> touched_;
    std::vector<Grp*> touched_groups_;
    int rc_ = SQLITE_DONE;
};

// Deletes the rows of prekeys the channel no longer holds (consumed by an

// Deletes the rows of prekeys the channel no longer holds (consumed by an
// envelope, pruned, or dropped as expired when loaded).
void sweep_prekeys(Tx& tx, Chan& c);
// Writes a prekey's row (a new row key for a new prekey).
void put_prekey(Tx& tx, Chan& c, const prekey::PrekeyId& id);
// Writes the outbox row of the channel's i-th item.
void put_item(Tx& tx, Chan& c, std::size_t i);

}  // namespace internal

}  // namespace quenzel_core::store
