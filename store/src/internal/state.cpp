#include "internal/state.hpp"

#include "quenzel_core/fault.hpp"

namespace quenzel_core::store {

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

int put_row(Stmts& st, const ChannelId& ch, Kind k, std::uint64_t row, ByteView sealed) noexcept {
    Use u(st.put_rec);
    u->bind(1, ByteView(ch));
    u->bind(2, std::int64_t{static_cast<std::uint8_t>(k)});
    u->bind(3, static_cast<std::int64_t>(row));
    u->bind(4, sealed);
    return u->step();
}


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

}  // namespace internal

using internal::Chan;
using internal::ChannelId;
using internal::Kind;
using internal::Use;
using internal::put_be;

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
    auto loaded_groups = internal::load_groups(keys, db, heads_digest, expected_rows);
    if (!loaded_groups) return std::unexpected(loaded_groups.error());
    if (loaded.size() + loaded_groups->size() != new_root->heads || !ct_equal(heads_digest, new_root->digest))
        return std::unexpected(Code::Damaged);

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
    groups = std::move(*loaded_groups);
    root = *new_root;
    id = identity::Identity::from_seed(seed->bytes().first<32>());
    return {};
}

}  // namespace quenzel_core::store
