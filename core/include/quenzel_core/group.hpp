// Group messaging: one message encrypted once for every member.
//
// A group is named by a 32-byte group id that the application chooses; its
// members by their 32-byte party identifiers (the ones the two-party
// channels use). Who is a member, and who may add whom, is the
// application's decision. The library gives each member a `GroupSession`:
//   - its own sender key: epoch (u32), chain key ck, index (u64, the index
//     of the next message) and an Ed25519 signing key that exists only for
//     this sender key;
//   - for every (sender, epoch) whose distribution record it was given, a
//     receiving state: chain key, next index, stored message keys of
//     indexes stepped over, and the sender key's signing public key.
// A member hands its sender key to each other member as a distribution
// record, sent as the content of an envelope of the two-party channel
// between them. Messages are sealed with the sender key's chain and signed
// with its signing key, so a member that holds the record can read but not
// forge them.
//
// Distribution record (141 bytes, integers big-endian):
//   0    1   version, 0x01
//   1    32  group_id
//   33   32  sender_id
//   65   4   epoch
//   69   8   index: the index of the next message under this sender key
//   77   32  ck: the chain key at that index
//   109  32  signing public key of this sender key
// The record carries a chain key: it is secret and is held in wiped storage.
//
// Group message (157 + F bytes, F = the padded frame, a multiple of 256
// from 256 to 65,280, so 413 to 65,437 bytes):
//   0       1       version, 0x01
//   1       32      group_id
//   33      32      sender_id
//   65      4       epoch
//   69      8       index (never 2^64 - 1)
//   77      F + 16  ChaCha20-Poly1305(pad(content)) || tag; the associated
//                   data is the header, bytes 0 to 76
//   93 + F  64      Ed25519 signature by the sender key's signing key over
//                   "quenzel/v1/group/sig" || bytes 0 to 92 + F
// Content is at most 65,276 bytes (pad's 4-byte length field plus content
// fills at most 65,280 bytes).
//
// Derivations (HMAC-SHA-256; the chain step of the two-party chains with
// these labels in place of theirs):
//   message key    = HMAC(ck, "quenzel/v1/group/msg")
//   next chain key = HMAC(ck, "quenzel/v1/group/chain")
//   AEAD key       = HMAC(mk, "quenzel/v1/group/enc")
//   AEAD nonce     = HMAC(mk, "quenzel/v1/group/nonce")[0..12)
// The chain key at index r gives the message key of index r by one step;
// the message at index i >= r is sealed under the key of the (i - r + 1)-th
// step from it.
//
// Snapshot (`snapshot` / `restore`; secret, integers big-endian):
//   0    1   version, 0x01
//   1    32  group_id
//   33   32  self_id
//   65   4   own epoch
//   69   8   own index (2^64 - 1 allowed: a sender key that must rotate)
//   77   32  own ck
//   109  32  own signing key seed (RFC 8032 private key)
//   141  4   N, senders with receiving states, at most 1,000
//   then N senders, sender ids strictly ascending, none equal to self_id:
//     32  sender_id
//     1   E, epochs held for this sender, 1 or 2
//     then E receiving states, epochs strictly ascending:
//       4   epoch
//       8   next_index
//       32  ck
//       32  signing public key (strictly decodable, see `add`)
//       4   K, stored message keys, at most 2,000
//       then K entries, indexes strictly ascending and below next_index:
//         8   index
//         32  message key
// Nothing follows the last sender. The form is canonical: the snapshot of a
// restored session is its input, byte for byte.
//
// State changes only after authentication: `decrypt` verifies the
// signature, derives and opens on copies and unpads before it commits
// anything; every refusal of `add`, `decrypt`, `encrypt`, `distribution`,
// `rotate` and `remove` leaves the session byte-for-byte as it was.
//
// Persisting: `encrypt` advances the sender key before it returns the
// message. A persisted session must be written before the message leaves,
// and a session must never be restored from a snapshot older than its last
// `encrypt`: two messages at one index would share a key and nonce.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quenzel_core/bytes.hpp"
#include "quenzel_core/identity.hpp"
#include "quenzel_core/secret.hpp"
#include "quenzel_core/sendchain.hpp"

namespace quenzel_core::group {

using sendchain::AsyncError;
using Id32 = std::span<const std::uint8_t, 32>;
using PartyId = ByteArray<32>;

inline constexpr std::uint8_t version = 0x01;
inline constexpr std::size_t record_len = 141;
inline constexpr std::size_t header_len = 77;
inline constexpr std::size_t signature_len = 64;
/// Header, tag and signature around the padded frame.
inline constexpr std::size_t message_overhead = header_len + 16 + signature_len;
inline constexpr std::size_t max_frame = 65280;
inline constexpr std::size_t min_message = message_overhead + 256;
inline constexpr std::size_t max_message = message_overhead + max_frame;
/// Longest content: the frame's 4-byte length field plus the content.
inline constexpr std::size_t max_content = max_frame - 4;
/// Widest gap between a message's index and a receiving state's next index.
inline constexpr std::uint64_t max_skip = 2000;
/// Most stored message keys per receiving state; the lowest go first.
inline constexpr std::size_t max_stored_keys = 2000;
/// Most other senders with receiving states (a group of 1,001 members).
inline constexpr std::size_t max_senders = 1000;
/// Most epochs held per sender.
inline constexpr std::size_t max_epochs = 2;
/// Bytes of randomness a sender key is made from: 32 for ck, then 32 for
/// the signing key's seed.
inline constexpr std::size_t sender_key_randomness = 64;
inline constexpr std::uint8_t snapshot_version = 0x01;

static_assert(record_len == 1 + 32 + 32 + 4 + 8 + 32 + 32);
static_assert(header_len == 1 + 32 + 32 + 4 + 8);
static_assert(min_message == 413 && max_message == 65437 && max_content == 65276);
static_assert(max_frame % 256 == 0);

/// Size of the message `encrypt` makes for content of `n` <= max_content bytes.
[[nodiscard]] constexpr std::size_t message_size(std::size_t n) noexcept {
    return message_overhead + (4 + n + 255) / 256 * 256;
}

/// A distribution record: secret (it carries a chain key).
using Record = SecretArray<record_len>;

/// Why a group operation refused.
class GroupError {
public:
    enum class Kind : std::uint8_t {
        Malformed,
        WrongGroup,
        WrongSender,
        UnknownSender,
        UnknownEpoch,
        BadSignature,
        Chain,
        TooLarge,
        Conflict,
        StaleEpoch,
        TooManyMembers,
        Exhausted,
    };

    /// A length, version, index or key the format does not admit; a frame
    /// that does not unpad; a snapshot that breaks an invariant.
    [[nodiscard]] static constexpr GroupError Malformed() noexcept { return GroupError(Kind::Malformed); }
    /// Another group's id.
    [[nodiscard]] static constexpr GroupError WrongGroup() noexcept { return GroupError(Kind::WrongGroup); }
    /// A record from another party than the channel it came on, or the
    /// session's own id.
    [[nodiscard]] static constexpr GroupError WrongSender() noexcept { return GroupError(Kind::WrongSender); }
    /// No receiving state for the message's sender.
    [[nodiscard]] static constexpr GroupError UnknownSender() noexcept { return GroupError(Kind::UnknownSender); }
    /// A receiving state for the sender, but none for the message's epoch.
    [[nodiscard]] static constexpr GroupError UnknownEpoch() noexcept { return GroupError(Kind::UnknownEpoch); }
    /// The signature does not verify under the sender key's signing key.
    [[nodiscard]] static constexpr GroupError BadSignature() noexcept { return GroupError(Kind::BadSignature); }
    /// The chain refused: Replay, TooManySkipped or Decrypt.
    [[nodiscard]] static constexpr GroupError Chain(AsyncError e) noexcept { return GroupError(Kind::Chain, e); }
    /// Content longer than `max_content`.
    [[nodiscard]] static constexpr GroupError TooLarge() noexcept { return GroupError(Kind::TooLarge); }
    /// A record for a held (sender, epoch) with another signing key.
    [[nodiscard]] static constexpr GroupError Conflict() noexcept { return GroupError(Kind::Conflict); }
    /// Two higher epochs of the sender are held already.
    [[nodiscard]] static constexpr GroupError StaleEpoch() noexcept { return GroupError(Kind::StaleEpoch); }
    /// A new sender beyond `max_senders`.
    [[nodiscard]] static constexpr GroupError TooManyMembers() noexcept { return GroupError(Kind::TooManyMembers); }
    /// The sender key's index (or epoch, to rotate) has no successor.
    [[nodiscard]] static constexpr GroupError Exhausted() noexcept { return GroupError(Kind::Exhausted); }

    [[nodiscard]] constexpr Kind kind() const noexcept { return kind_; }
    /// The chain's error; meaningful only for Kind::Chain.
    [[nodiscard]] constexpr AsyncError chain_error() const noexcept { return chain_; }
    friend constexpr bool operator==(const GroupError&, const GroupError&) = default;

private:
    constexpr explicit GroupError(Kind k, AsyncError e = AsyncError::Malformed) noexcept : kind_(k), chain_(e) {}
    Kind kind_;
    AsyncError chain_;
};

/// The variant's name ("Malformed", "WrongGroup", ...), and for the chain
/// "Chain(Replay)", "Chain(TooManySkipped)" or "Chain(Decrypt)".
[[nodiscard]] std::string to_string(const GroupError& e);

/// What `add` did with an acceptable record.
enum class AddOutcome : std::uint8_t {
    Added,      ///< a new receiving state
    Unchanged,  ///< the (sender, epoch) was held with the same signing key
};

[[nodiscard]] std::string_view to_string(AddOutcome a) noexcept;

/// A message that `decrypt` opened.
struct Decrypted {
    PartyId sender_id{};
    std::uint32_t epoch = 0;
    std::uint64_t index = 0;
    Bytes content;
};

namespace internal {
struct Access;
}

/// One member's view of one group. Move-only; every key it holds (own chain
/// key and signing key, receiving chain keys, stored message keys) is wiped
/// on release.
class GroupSession {
public:
    /// A session with a fresh sender key at `first_epoch`, index 0, and no
    /// receiving states. Draws 64 bytes from the kernel's random source
    /// (Fault "OS CSPRNG: ..." only if it fails). A member that lost its
    /// session and joins again passes an epoch above any it used before, so
    /// that members still holding its old keys take the new ones.
    [[nodiscard]] static GroupSession create(Id32 group_id, Id32 self_id, std::uint32_t first_epoch = 0);

    GroupSession(GroupSession&&) noexcept = default;
    GroupSession& operator=(GroupSession&&) noexcept = default;

    [[nodiscard]] const PartyId& group_id() const noexcept { return group_id_; }
    [[nodiscard]] const PartyId& self_id() const noexcept { return self_id_; }
    /// Epoch of the own sender key.
    [[nodiscard]] std::uint32_t epoch() const noexcept { return epoch_; }
    /// Index the next `encrypt` uses.
    [[nodiscard]] std::uint64_t next_index() const noexcept { return index_; }
    /// Signing public key of the own sender key.
    [[nodiscard]] const identity::PublicKey& signing_key() const noexcept { return signer_.public_key(); }
    /// Number of other senders with receiving states.
    [[nodiscard]] std::size_t sender_count() const noexcept { return senders_.size(); }
    /// Epochs held for `sender_id`, ascending (at most two; none when
    /// unknown).
    [[nodiscard]] std::vector<std::uint32_t> epochs_of(Id32 sender_id) const;
    /// Stored message keys of (sender_id, epoch); 0 when not held.
    [[nodiscard]] std::size_t stored_keys(Id32 sender_id, std::uint32_t epoch) const;

    /// The record of the own sender key at its current chain key and index.
    /// Changes nothing. `Exhausted` when the index is 2^64 - 1 (such a
    /// sender key must rotate first).
    [[nodiscard]] std::expected<Record, GroupError> distribution() const;

    /// Takes a record that arrived on the two-party channel with `from_id`.
    /// Checks, in order, with nothing changed on any refusal:
    ///   1. not 141 bytes, version not 0x01, index 2^64 - 1, or a signing
    ///      key that fails strict decoding (y >= p, not a point, small
    ///      order): `Malformed`;
    ///   2. group_id not the session's: `WrongGroup`;
    ///   3. sender_id not `from_id`, or the session's own id: `WrongSender`;
    ///   4. (sender_id, epoch) held: with the same signing key `Unchanged`
    ///      (nothing changes, not even the chain position); with another
    ///      `Conflict`;
    ///   5. two epochs of the sender held, both above the record's:
    ///      `StaleEpoch`;
    ///   6. 1,000 other senders held and this one is new: `TooManyMembers`;
    ///   7. `Added`: a receiving state at the record's index with no stored
    ///      keys. A sender that now has three epochs loses (wiped) its
    ///      lowest.
    /// Membership stays the application's: after `remove(x)` a later record
    /// from x is accepted again.
    [[nodiscard]] std::expected<AddOutcome, GroupError> add(ByteView record, Id32 from_id);

    /// Encrypts `content` for everyone holding the own record: one chain
    /// step, seal, sign, and the sender key advances (before the message is
    /// returned). `TooLarge` for content over `max_content`, then
    /// `Exhausted` at index 2^64 - 1; both change nothing.
    [[nodiscard]] std::expected<Bytes, GroupError> encrypt(ByteView content);

    /// Opens a group message. Checks, in order, with nothing changed on any
    /// refusal:
    ///   1. a length outside 413..65,437 or not 157 + a multiple of 256,
    ///      version not 0x01, or index 2^64 - 1: `Malformed`;
    ///   2. group_id not the session's: `WrongGroup`;
    ///   3. no receiving state for the sender (the own id included):
    ///      `UnknownSender`; none for (sender, epoch): `UnknownEpoch`;
    ///   4. strict Ed25519 verification under that state's signing key:
    ///      `BadSignature` (before any chain work);
    ///   5. the chain on copies: an index below next_index without a stored
    ///      key `Chain(Replay)`; more than 2,000 ahead `Chain(TooManySkipped)`;
    ///      the AEAD refuses `Chain(Decrypt)` (a stored key stays stored);
    ///   6. the opened frame does not unpad: `Malformed`;
    ///   7. commit: keys stepped over are stored, the chain moves past the
    ///      message, or the used stored key is removed. When more than 2,000
    ///      keys would be stored, the lowest indexes are dropped (wiped).
    /// `UnknownSender` and `UnknownEpoch` may mean the message overtook its
    /// record: keep it and try again after the next `add` from that sender.
    [[nodiscard]] std::expected<Decrypted, GroupError> decrypt(ByteView message);

    /// A fresh sender key at epoch + 1, index 0 (the old one is wiped), and
    /// its record, which the application sends to every remaining member.
    /// `Exhausted` at epoch 2^32 - 1, with nothing drawn and nothing changed.
    [[nodiscard]] std::expected<Record, GroupError> rotate();

    /// Drops (and wipes) every receiving state of `member_id` (having none is
    /// fine), then rotates; gives the new record. `WrongSender` for the own
    /// id, then `Exhausted` at epoch 2^32 - 1, both with nothing changed.
    /// The other members must remove the member too, or it keeps reading
    /// their messages; telling them is the application's part.
    [[nodiscard]] std::expected<Record, GroupError> remove(Id32 member_id);

    /// Length of the own part: the snapshot's bytes before N.
    static constexpr std::size_t own_part_len = 1 + 32 + 32 + 4 + 8 + 32 + 32;

    /// The whole session in the snapshot form above, in wiped storage.
    [[nodiscard]] SecretBytes snapshot() const;
    /// The snapshot's first `own_part_len` bytes (version, group_id,
    /// self_id, own epoch, index, ck and signing key seed), in wiped storage.
    [[nodiscard]] SecretBytes own_part() const;
    /// The snapshot's segment of `sender_id` (sender_id, E and its receiving
    /// states with their stored keys), byte for byte, in wiped storage; none
    /// when the session holds no receiving state of that sender. The
    /// snapshot is the own part, N (4 bytes) and the N senders' parts in
    /// ascending id order: whoever keeps the parts apart rebuilds the
    /// session by joining them that way and calling `restore`.
    [[nodiscard]] std::optional<SecretBytes> sender_part(Id32 sender_id) const;
    /// The other senders with receiving states, ascending.
    [[nodiscard]] std::vector<PartyId> sender_ids() const;
    /// The session of a snapshot. `Malformed` for any other input: wrong
    /// version or lengths, trailing bytes, a receiving state for the own id,
    /// a sender with no epoch or more than two, sender ids or epochs not
    /// strictly ascending (so no (sender, epoch) twice), more than 1,000
    /// senders, more than 2,000 stored keys in one state, stored indexes not
    /// strictly ascending or not below next_index, a signing public key that
    /// fails strict decoding.
    [[nodiscard]] static std::expected<GroupSession, GroupError> restore(ByteView snapshot);

private:
    friend struct internal::Access;

    struct Receiving {
        SecretArray<32> ck;
        std::uint64_t next_index = 0;
        std::map<std::uint64_t, SecretArray<32>> stored;
        identity::PublicKey signing_key{};
    };

    GroupSession(Id32 group_id, Id32 self_id, std::uint32_t epoch, std::span<const std::uint8_t, sender_key_randomness> r);
    void set_sender_key(std::uint32_t epoch, std::span<const std::uint8_t, sender_key_randomness> r);
    void append_own(SecretBytes& out) const;
    static std::size_t sender_size(const std::map<std::uint32_t, Receiving>& epochs) noexcept;
    static void append_sender(SecretBytes& out, const PartyId& id, const std::map<std::uint32_t, Receiving>& epochs);

    PartyId group_id_{};
    PartyId self_id_{};
    std::uint32_t epoch_ = 0;
    std::uint64_t index_ = 0;
    SecretArray<32> ck_;
    SecretArray<32> seed_;        // signing key seed, kept for the snapshot
    identity::Identity signer_;   // the same key, expanded once
    std::map<PartyId, std::map<std::uint32_t, Receiving>> senders_;
};

}  // namespace quenzel_core::group
