// A durable, encrypted store of offline channels (and of group sessions,
// see "groups" below) in one SQLite database file.
//
// The store is the source of truth: every operation that changes a channel
// runs as one SQLite transaction and commits before its result is returned.
// An envelope handed out by `queue` has its advanced sending chain and its
// outbox item on disk already, so no crash, kill or power loss can make a
// later `queue` reuse its sequence number (and with it a message key and
// nonce). Content handed out by `ingest` sits in the channel's inbox, beside
// the advanced receiving chain, its skipped keys and the consumed prekey,
// until `ack` removes it: delivery to the application is exactly once across
// crashes, and envelopes in flight at a crash still open afterwards.
// `queue_batch`, `ingest_batch` and `apply` put many operations in one
// transaction (one sync for the lot).
//
// Durability: the database runs in WAL mode with `synchronous=FULL`, so the
// WAL is synced at every commit and a commit is on stable storage before the
// call returns. (`synchronous=NORMAL` in WAL mode syncs only at checkpoints;
// a power loss could then drop the last commits, and with them sequence
// numbers already handed out.)
//
// Locking: the connection runs with `locking_mode=EXCLUSIVE` and takes the
// write lock when it opens; a second opener (in this or another process)
// waits up to `Options::busy_timeout_ms` and then gets `Code::Busy`. The
// lock is the operating system's and ends with the process.
//
// At rest: every record (chain keys, skipped keys, private prekeys, the
// identity's seed, outbox items, received contents, channel names and peer
// identifiers) is sealed with ChaCha20-Poly1305 under a key derived from the
// 32-byte storage key, and bound (associated data) to its kind, its channel,
// its row key and the schema version; each channel's head record holds a
// keyed digest over the channel's other rows, and a store record a keyed
// digest over every head, so a swapped, moved, deleted, added or rolled back
// row is found when the store opens. Channels are found by a keyed hash of
// their name. The formats are in docs/formats.md (section "Store").
//
// The WAL's bytes are checked before anything is trusted: a break in its
// checksum chain followed by a further complete transaction is damage, not a
// torn tail (see internal/wal.hpp). The whole file, or its WAL, replaced by
// an older consistent copy cannot be seen in the file: the store's
// generation, kept by the application outside the file and passed as
// `Options::min_generation`, finds it (RolledBack). Visible to whoever holds
// the file: the number of channels, the number and sizes of each channel's
// outbox items, prekeys and inbox contents, and when the file was written.
//
// Errors are values; only `Fault` (a primitive failing against its contract)
// and `std::bad_alloc` are thrown. Operations change the in-memory channel
// in place (a sending chain cannot be copied, by design) and write the rows
// that changed; after a failed or interrupted write the store reloads its
// state from the file, which the transaction left as it was, before the next
// operation, so memory never runs ahead of the disk. The store logs nothing and reads no clock.
// One thread at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quenzel_core/bytes.hpp"
#include "quenzel_core/group.hpp"
#include "quenzel_core/identity.hpp"
#include "quenzel_core/offline.hpp"
#include "quenzel_core/outbox.hpp"
#include "quenzel_core/prekey.hpp"
#include "quenzel_core/secret.hpp"

namespace quenzel_core::store {

using Id32 = std::span<const std::uint8_t, 32>;
using StorageKey = std::span<const std::uint8_t, 32>;

/// Schema version written to `PRAGMA user_version`. A file of an older
/// schema is migrated when it is opened; a newer one is refused.
inline constexpr std::uint32_t schema_version = 2;
/// `PRAGMA application_id` of a store file ("QZST").
inline constexpr std::int32_t application_id = 0x515A5354;
/// Longest channel name, in bytes.
inline constexpr std::size_t max_name_len = 255;

enum class Code : std::uint8_t {
    NotAStore,      ///< not an SQLite file, or one without this store's id
    NewerSchema,    ///< written by a newer version of the store
    WrongKey,       ///< the key (or passphrase) does not open this store
    Damaged,        ///< structure or a record fails its checks
    Busy,           ///< another connection holds the store
    DiskFull,       ///< the write did not fit (disk or `max_page_count`)
    Io,             ///< any other failure reported by SQLite or the system
    NoChannel,      ///< no channel of that name
    ChannelExists,  ///< a channel of that name exists already
    BadInput,       ///< a name that is empty or too long, or a snapshot that does not restore
    Refused,        ///< the channel refused to queue or publish (limits, bundle form)
    Rejected,       ///< the envelope was refused; see `refusal`
    NotFound,       ///< no pending item with that seq, or no inbox item with that id
    RolledBack,     ///< the file is older than `Options::min_generation`
    NoGroup,        ///< no group of that name
    GroupExists,    ///< a group of that name exists already
    GroupRejected,  ///< the group session refused; see `group_refusal`
};

/// A store error: a code, and the channel's refusal for `Code::Rejected`.
class Error {
public:
    constexpr Error(Code c) noexcept : code_(c) {}  // NOLINT: implicit, as a value
    [[nodiscard]] static constexpr Error rejected(offline::OfflineError e) noexcept { return Error(Code::Rejected, e); }
    [[nodiscard]] static constexpr Error group_rejected(group::GroupError e) noexcept { return Error(e); }
    [[nodiscard]] constexpr Code code() const noexcept { return code_; }
    /// The envelope's refusal; present exactly for `Code::Rejected`.
    [[nodiscard]] constexpr std::optional<offline::OfflineError> refusal() const noexcept { return refusal_; }
    /// The group session's refusal; present exactly for `Code::GroupRejected`.
    [[nodiscard]] constexpr std::optional<group::GroupError> group_refusal() const noexcept { return group_refusal_; }
    friend constexpr bool operator==(const Error&, const Error&) = default;

private:
    constexpr Error(Code c, offline::OfflineError e) noexcept : code_(c), refusal_(e) {}
    constexpr explicit Error(group::GroupError e) noexcept : code_(Code::GroupRejected), group_refusal_(e) {}
    Code code_;
    std::optional<offline::OfflineError> refusal_;
    std::optional<group::GroupError> group_refusal_;
};

/// The code's name, with the refusal for Rejected and GroupRejected:
/// "Rejected(Chain(Replay))", "GroupRejected(UnknownEpoch)".
[[nodiscard]] std::string to_string(const Error& e);

template <class T>
using Result = std::expected<T, Error>;

/// Argon2id cost for a new passphrase store (libsodium `crypto_pwhash`).
/// Stored in the file; an existing store uses its own.
struct Argon2Params {
    std::uint64_t opslimit = 3;
    std::uint64_t memlimit = 64ull << 20;
};

struct Options {
    /// Longest wait for a lock held by another connection.
    int busy_timeout_ms = 2000;
    /// Upper bound on the file's pages (0: none); a write past it fails
    /// with DiskFull and changes nothing.
    std::uint32_t max_page_count = 0;
    /// The lowest generation the file may have (0: any): the application
    /// keeps the last `Store::generation()` it saw outside the file (beside
    /// the storage key, e.g. in the platform's key store) and passes it
    /// here; a file that is older, such as an older copy put in its place,
    /// gives RolledBack.
    std::uint64_t min_generation = 0;
};

/// An envelope `queue` composed: durable and pending when returned.
struct Queued {
    std::uint64_t seq = 0;
    Bytes envelope;
};

/// One operation of `Store::apply`.
struct Op {
    enum class Kind : std::uint8_t { Queue, Ingest, MarkDelivered, DropDelivered, Ack };
    Kind kind = Kind::Queue;
    std::string_view channel;
    ByteView bytes{};          ///< the content (Queue) or the envelope (Ingest)
    std::uint64_t number = 0;  ///< the seq (MarkDelivered) or the inbox id (Ack)
};

/// One received content, kept in the inbox until acknowledged.
struct InboxItem {
    std::uint64_t id = 0;  ///< the inbox id that `ack` takes
    SecretBytes content;
};

/// What one operation of `Store::apply` gave: the queued envelope (Queue),
/// the received item (Ingest), or the number of items dropped.
struct Outcome {
    std::optional<Queued> queued;
    std::optional<InboxItem> received;
    std::size_t dropped = 0;
};

/// One group message opened by the store, kept in the group's inbox until
/// acknowledged.
struct GroupInboxItem {
    std::uint64_t id = 0;  ///< the inbox id that `group_ack` takes
    group::PartyId sender_id{};
    std::uint32_t epoch = 0;
    std::uint64_t index = 0;
    SecretBytes content;
};

/// What `group_decrypt` did with a message it did not refuse.
struct GroupReceived {
    /// The opened message, in the inbox; none when the message was held.
    std::optional<GroupInboxItem> item;
    /// Set when the message was held (sealed at rest) because the session
    /// refused it with `UnknownSender` or `UnknownEpoch`: it may have
    /// overtaken its sender's record and is tried again after every
    /// `add_group_record` that adds a receiving state for its sender. The
    /// refusal it was held for.
    std::optional<group::GroupError> held;
};

/// What `add_group_record` did.
struct GroupAdded {
    group::AddOutcome outcome = group::AddOutcome::Unchanged;
    /// Held messages that opened after the record was added (now in the
    /// inbox, in ascending (epoch, index) order).
    std::size_t released = 0;
};

/// A new own sender key (`rotate_group`, `remove_member`): its record and,
/// when channels were named, the envelopes that carry it, in their order.
struct GroupKeyChange {
    group::Record record;
    std::vector<Queued> queued;
};

/// Held messages: at most this many per sender id, and per group; the
/// oldest go first.
inline constexpr std::size_t max_held_per_sender = 100;
inline constexpr std::size_t max_held_per_group = 1000;

/// One store file, open for writing by this object alone. Move-only; a
/// moved-from store may only be destroyed or assigned to.
class Store {
public:
    /// Opens the store at `path` with a 32-byte storage key, creating it
    /// when no file exists there. Refusals, each written nothing:
    /// NotAStore, NewerSchema, WrongKey, Damaged, Busy, Io, RolledBack, and
    /// DiskFull when a file of an older schema, which is migrated as it
    /// opens, has no room for the migration's copy of its records.
    [[nodiscard]] static Result<Store> open(const std::string& path, StorageKey key, const Options& options = {});
    /// As `open`, with the storage key derived from `passphrase` by Argon2id
    /// under the salt and costs kept in the file (a new file gets a random
    /// salt and `cost`). A store made with a raw key gives WrongKey here;
    /// a cost outside libsodium's limits gives BadInput.
    [[nodiscard]] static Result<Store> open(const std::string& path, std::string_view passphrase, const Argon2Params& cost,
                                            const Options& options = {});

    Store(Store&&) noexcept;
    Store& operator=(Store&&) noexcept;
    ~Store();

    /// Channel names, ascending.
    [[nodiscard]] std::vector<std::string> channels() const;
    /// The channel, read only (for its outbox, prekey count, indexes);
    /// null when there is none. Valid until the next call that writes (a
    /// failed write reloads every channel from the file).
    [[nodiscard]] const outbox::OfflineChannel* channel(std::string_view name) const;

    /// A new channel as `OfflineChannel(root, local_id, peer_id)`.
    [[nodiscard]] Result<void> create_channel(std::string_view name, Id32 root, Id32 local_id, Id32 peer_id);
    /// A new channel from the snapshot form (`OfflineChannel::restore` with
    /// `now`); BadInput when it does not restore.
    [[nodiscard]] Result<void> import_channel(std::string_view name, Id32 root, Id32 local_id, Id32 peer_id,
                                              std::uint64_t now, ByteView snapshot);
    /// The channel in the snapshot form. The receiving chain's skipped keys
    /// are not in that form; `export_receiving_state` gives them.
    [[nodiscard]] Result<SecretBytes> export_channel(std::string_view name) const;
    [[nodiscard]] Result<SecretBytes> export_receiving_state(std::string_view name) const;

    /// Composes, stores and hands out an envelope. Refused when the channel
    /// refuses (outbox full, content too long, bundle's key not 1184 bytes).
    [[nodiscard]] Result<Queued> queue(std::string_view name, ByteView content);
    [[nodiscard]] Result<Queued> queue(std::string_view name, ByteView content, const prekey::PrekeyBundle& bundle);
    /// Many contents in one transaction; the results in order (one refused
    /// content does not stop the others). The outer error is the commit's.
    [[nodiscard]] Result<std::vector<Result<Queued>>> queue_batch(std::string_view name, std::span<const ByteView> contents);

    /// (seq, envelope) of every pending item, in outbox order.
    [[nodiscard]] Result<std::vector<std::pair<std::uint64_t, Bytes>>> pending(std::string_view name) const;
    /// NotFound when no pending item has `seq`.
    [[nodiscard]] Result<void> mark_delivered(std::string_view name, std::uint64_t seq);
    /// How many delivered items were removed.
    [[nodiscard]] Result<std::size_t> drop_delivered(std::string_view name);

    /// Ingests an envelope: the receiving state, the consumed prekey and the
    /// content (as a new inbox item) commit together. A refused envelope
    /// (Rejected, with the channel's refusal) writes nothing.
    [[nodiscard]] Result<InboxItem> ingest(std::string_view name, ByteView envelope);
    /// Many envelopes (a mailbox fetch) in one transaction; results in order.
    [[nodiscard]] Result<std::vector<Result<InboxItem>>> ingest_batch(std::string_view name,
                                                                      std::span<const ByteView> envelopes);
    /// Every content not yet acknowledged, oldest first.
    [[nodiscard]] Result<std::vector<InboxItem>> inbox(std::string_view name) const;
    /// Removes an inbox item; NotFound when there is none with `id`.
    [[nodiscard]] Result<void> ack(std::string_view name, std::uint64_t id);

    /// Operations on any channels in one transaction (a mailbox fetch for
    /// several channels, with the acknowledgements and delivered marks that
    /// go with it). Each operation's own refusal (NoChannel, Refused,
    /// Rejected, NotFound) is its result and writes nothing; the others
    /// commit together, in order. The outer error is the commit's.
    [[nodiscard]] Result<std::vector<Result<Outcome>>> apply(std::span<const Op> ops);

    /// A prekey signed by the store's identity, its private half stored;
    /// Refused when the channel holds `outbox::max_prekeys` already.
    [[nodiscard]] Result<prekey::PrekeyBundle> publish_prekey(std::string_view name, std::uint64_t expiry);
    /// Removes prekeys expired at `now`; gives how many.
    [[nodiscard]] Result<std::size_t> prune_prekeys(std::string_view name, std::uint64_t now);
    /// The public key of the store's identity (made with the store, sealed).
    [[nodiscard]] const identity::PublicKey& identity_public_key() const noexcept;
    // ---- groups ----
    //
    // A group is named by the application with a string (1..255 bytes, a
    // namespace apart from the channels') and holds one `GroupSession`,
    // sealed at rest and bound to the store like a channel. Every operation
    // that changes it commits before its result is returned: `group_encrypt`
    // hands out a message only once the advanced sender key is on disk, so
    // no crash can make a later message reuse its index. Session refusals
    // are `GroupRejected` with the session's `GroupError` and write nothing.

    /// Group names, ascending.
    [[nodiscard]] std::vector<std::string> groups() const;
    /// The group's session, read only; null when there is none. Valid until
    /// the next call that writes.
    [[nodiscard]] const group::GroupSession* group_session(std::string_view name) const;
    /// A new group holding `GroupSession::create(group_id, self_id,
    /// first_epoch)`. BadInput for an empty or too long name, GroupExists.
    [[nodiscard]] Result<void> create_group(std::string_view name, Id32 group_id, Id32 self_id,
                                            std::uint32_t first_epoch = 0);
    /// A group message of `content`, durable before it is returned.
    [[nodiscard]] Result<Bytes> group_encrypt(std::string_view name, ByteView content);
    /// Opens a group message: the receiving state and the content (a new
    /// inbox item) commit together. A message refused with `UnknownSender`
    /// or `UnknownEpoch` whose sender is not the group's own id is held
    /// instead (see `GroupReceived::held`; at most `max_held_per_sender` per
    /// sender id and `max_held_per_group`, the oldest dropped first). Every
    /// other refusal is GroupRejected and keeps nothing.
    [[nodiscard]] Result<GroupReceived> group_decrypt(std::string_view name, ByteView message);
    /// Takes a distribution record that arrived on the two-party channel
    /// `channel` (whose peer id is the record's `from_id`): NoGroup,
    /// NoChannel, then the session's checks (GroupRejected). When it gives
    /// `Added`, the sender's held messages are tried again in the same
    /// transaction, in ascending (epoch, index) order: those that open go
    /// to the inbox, `UnknownEpoch` stays held, any other refusal drops it.
    [[nodiscard]] Result<GroupAdded> add_group_record(std::string_view name, std::string_view channel, ByteView record);
    /// Queues the group's current distribution record into each named
    /// channel, all in one transaction: every channel gets it, or (on any
    /// refusal: NoGroup, NoChannel, Refused, GroupRejected(Exhausted))
    /// nothing is written. The envelopes in the channels' order.
    [[nodiscard]] Result<std::vector<Queued>> distribute(std::string_view name, std::span<const std::string_view> channels);
    /// `GroupSession::rotate`, and the new record queued into each named
    /// channel (none: the caller distributes next), in one transaction.
    [[nodiscard]] Result<GroupKeyChange> rotate_group(std::string_view name, std::span<const std::string_view> channels = {});
    /// `GroupSession::remove(member_id)`, and the new record queued into
    /// each named channel, in one transaction.
    [[nodiscard]] Result<GroupKeyChange> remove_member(std::string_view name, Id32 member_id,
                                                       std::span<const std::string_view> channels = {});
    /// Every opened group message not yet acknowledged, oldest first.
    [[nodiscard]] Result<std::vector<GroupInboxItem>> group_inbox(std::string_view name) const;
    /// Removes a group inbox item; NotFound when there is none with `id`.
    [[nodiscard]] Result<void> group_ack(std::string_view name, std::uint64_t id);
    /// How many messages the group holds for a later record.
    [[nodiscard]] Result<std::size_t> group_held(std::string_view name) const;

    /// The store's generation: the number of commits the file has seen
    /// (kept in the sealed store record, one more with every commit, never
    /// less). Read it after each operation that wrote and keep it outside
    /// the file for `Options::min_generation`.
    [[nodiscard]] std::uint64_t generation() const noexcept;

    struct State;

private:
    explicit Store(std::unique_ptr<State> s) noexcept;
    std::unique_ptr<State> s_;
};

}  // namespace quenzel_core::store
