// Groups as the store holds them: each group's session with the row keys
// and marks of its records, the plaintext form of its head, and the loading
// of every group's rows.
//
// A group's rows sit in `rec` under the group's id, HMAC(group name key,
// name) with the group name key = HMAC(name key, "quenzel/store/v1/group"),
// so that group ids and channel ids never meet:
//   GroupHead   (row key 0)  the head below; its mark is covered by the store
//                            record's head digest, as a channel head's is
//   GroupInbox  (row key n)  sender id (32) | epoch (4) | index (8) | content
//   GroupHeld   (row key n)  a group message held for a later record
//   GroupSender (row key n)  one other sender's part of the session, as
//                            `GroupSession::sender_part` gives it (its first
//                            32 bytes are the sender id); one row per sender
//                            the session holds receiving states of
//
// Group head plaintext:
//   0    1   format, 1
//   1    8   counter: commits that changed the group
//   9    8   next row key
//   17   4   row count
//   21   32  row digest (XOR of the marks of the group's other rows)
//   53   2   N, name length (1..255)     55   N   name
//   55+N 141 the session's own part (`GroupSession::own_part`)
//
// The session is the own part, the number of sender rows (4 bytes) and the
// sender rows' parts in ascending sender id order: `GroupSession::restore`
// of that checks it whole when the group is loaded. A commit writes the head
// and the rows of the senders it changed (a row whose sender is gone is
// deleted), never the whole session.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "internal/record.hpp"
#include "internal/sqlite.hpp"
#include "quenzel_core/group.hpp"
#include "quenzel_core/store.hpp"

namespace quenzel_core::store::internal {

inline constexpr std::size_t group_head_fixed_len = 55;

struct GroupHead {
    std::uint64_t counter = 0;
    std::uint64_t next_row = 1;
    std::uint32_t rows = 0;
    ByteArray<32> digest{};
    std::string name;
    SecretBytes session;

    [[nodiscard]] SecretBytes to_bytes() const;
    /// Format 1, a name of 1..255 bytes and an own part of its length
    /// (which is checked where the session is restored).
    [[nodiscard]] static std::optional<GroupHead> parse(ByteView b);
};

// What orders and limits a held message: its sender, epoch and index, read
// from the message's header. The message itself stays in its row (up to
// 1,000 of up to 64 KiB per group) and is read back when it is retried.
struct HeldMeta {
    group::PartyId sender_id{};
    std::uint32_t epoch = 0;
    std::uint64_t index = 0;
};

// One group as held in memory.
struct Grp {
    ChannelId id{};
    GroupHead head;  // the session form is refreshed at each write
    std::optional<group::GroupSession> session;
    std::set<std::uint64_t> inbox_rows;
    std::map<std::uint64_t, HeldMeta> held;        // row key (arrival order) -> what orders it
    std::map<std::uint64_t, Placed> marks;  // row key -> rowid and mark
    std::optional<Placed> head_at;          // none until the head is first written
    std::map<group::PartyId, std::uint64_t> sender_rows;  // sender id -> row key of its part
    std::set<group::PartyId> changed;  // senders whose rows the next commit writes
    std::map<group::PartyId, SecretBytes> parts;  // while loading only: the sender rows' parts
};

/// The group id of `name` under the store's name key.
[[nodiscard]] ChannelId group_id_of(const Keys& keys, std::string_view name);

/// Opens and checks the group head `v` of group `id`, found at `rowid`: the
/// group with no rows and no session yet (`restore_group` makes it once the
/// rows are in). Loading (in state.cpp) folds the head's mark into the
/// store record's head digest.
[[nodiscard]] Result<Grp> load_group_head(const Keys& keys, const ChannelId& id, std::int64_t rowid, ByteView v);

/// Opens and checks one of a group's other rows (`kind`, row key `row`,
/// record `v`, at `rowid`) and places it in `g`: Damaged for a kind that is
/// not a group row, a row key the head never gave out, a second row at one
/// row key, a record that does not open to its form, and for a sender row
/// a second row of one sender or a row of the own id. Loading checks the
/// group's row count and digest once every row is placed.
[[nodiscard]] Result<void> load_group_row(const Keys& keys, Grp& g, std::int64_t kind, std::uint64_t row,
                                          std::int64_t rowid, ByteView v);

/// Joins the head's own part and the sender rows' parts into the snapshot
/// form and restores the session from it (Damaged if the core refuses it).
[[nodiscard]] Result<void> restore_group(Grp& g);

/// Whether `p` is exactly one sender's part: sender id (32), E (1), and E
/// receiving states of 80 bytes plus 40 per stored key, nothing after. The
/// session checks the values when it is restored; this keeps each row to
/// its own sender, so that no row's bytes are read as part of another's.
[[nodiscard]] bool whole_sender_part(ByteView p) noexcept;

/// Reads a held message's header; none for a message too short to carry one.
[[nodiscard]] std::optional<HeldMeta> held_meta(ByteView message);

}  // namespace quenzel_core::store::internal
