// One-directional hash-ratchet message chains.
//
// A `SendChain` and a `RecvChain` built from the same 32-byte root and
// 32-byte sender identifier derive the same per-message keys. Every message
// steps the chain key once; a chain key at index i does not yield the keys
// of the messages below i. The receiver accepts messages out of order within
// a window of `max_skip` indices ahead of the next expected one, storing the
// keys it steps over, and refuses replays. Either side can re-seed its chain
// key with a 64-byte mixed secret (`pcs_mix_in`).
//
// Chain message (all integers big-endian):
//   offset 0   1 byte       version, always 0x01
//   offset 1   8 bytes      message index
//   offset 9   n + 16 bytes ChaCha20-Poly1305(plaintext) || tag
// The 9-byte header is also the AEAD's additional data. The shortest chain
// message (empty plaintext) is 25 bytes.
//
// Derivations (HMAC-SHA-256, parts concatenated without separators):
//   initial_chain_key = HMAC(root, "quenzel/v1/async/chain-init" || sender_id)
//   message key       = HMAC(ck,   "quenzel/v1/async/msg")
//   next chain key    = HMAC(ck,   "quenzel/v1/async/chain")
//   AEAD key          = HMAC(mk,   "quenzel/v1/async/enc")
//   AEAD nonce        = HMAC(mk,   "quenzel/v1/async/nonce")[0..12)
//   reseeded ck       = HMAC(ck,   "quenzel/v1/async/pcs-mixin" || bundle_id || ss)
//
// Receiving state (secret; K stored skipped keys, integers big-endian):
//   0    1     version, 1
//   1    32    chain key
//   33   8     next index
//   41   4     K
//   45   40*K  K entries: index (8) | message key (32), indexes strictly
//              ascending and each below the next index
// Nothing follows the last entry. It is the whole receiving end, skipped
// keys included, where `state()` is only (chain key, next index).
//
// State changes only after authentication: `RecvChain::open` works on copies
// and commits only when the message authenticates; every failure leaves the
// chain exactly as it was.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "quenzel_core/bytes.hpp"
#include "quenzel_core/secret.hpp"

namespace quenzel_core::sendchain {

/// Why `RecvChain::open` refused a message. One byte; the textual form is
/// the variant's name.
enum class AsyncError : std::uint8_t {
    Malformed = 0,       ///< shorter than 9 bytes, or version byte not 0x01
    Replay = 1,          ///< index below next_index with no stored key
    TooManySkipped = 2,  ///< index beyond the window (or beyond 2^64 - 2)
    Decrypt = 3,         ///< authentication failed
};

[[nodiscard]] std::string_view to_string(AsyncError e) noexcept;

inline constexpr std::uint8_t chain_version = 0x01;
inline constexpr std::size_t header_len = 9;
inline constexpr std::uint8_t recv_state_version = 1;
/// Length of a receiving state with no skipped keys; each key adds 40.
inline constexpr std::size_t recv_state_fixed_len = 45;
inline constexpr std::size_t recv_state_entry_len = 40;

/// Largest accepted distance between a message index and next_index.
inline constexpr std::uint64_t max_skip = 2000;
/// Highest index a chain ever seals or opens; its successor does not exist.
inline constexpr std::uint64_t last_index = UINT64_MAX - 1;

/// Length of the chain message of a plaintext of `n` bytes: header, ciphertext
/// and the 16-byte tag.
[[nodiscard]] constexpr std::size_t message_size(std::size_t n) noexcept { return header_len + n + 16; }

using Key32 = std::span<const std::uint8_t, 32>;
/// A saved chain position: (chain key, index). The key is a plain copy: the
/// caller that stores it is responsible for it.
using ChainState = std::pair<ByteArray<32>, std::uint64_t>;
/// The same position with the key in wiped storage, for code that keeps or
/// serialises a state without handing a plain key to anyone.
struct SecretChainState {
    SecretArray<32> ck;
    std::uint64_t index = 0;
};

/// HMAC-SHA-256 keyed with `key` over the concatenation of `parts`.
/// Cannot fail (any key length is accepted).
[[nodiscard]] SecretArray<32> hmac32(ByteView key, std::initializer_list<ByteView> parts);

// The derivations below are the ones drawn in the overview; they are pure
// and cannot fail. Chains use them internally; they are public so that the
// key schedule can be checked from outside.

/// The chain key at index 0 for messages sent under `sender_id`.
[[nodiscard]] SecretArray<32> initial_chain_key(Key32 root, Key32 sender_id);

/// One ratchet step: the message key of the current index and the chain key
/// of the next one.
struct Step {
    SecretArray<32> message_key;
    SecretArray<32> next_chain_key;
};
[[nodiscard]] Step step(Key32 ck);

/// The AEAD key and nonce that seal the message of one message key.
struct MsgAead {
    SecretArray<32> key;
    ByteArray<12> nonce;
};
[[nodiscard]] MsgAead msg_aead(Key32 mk);

/// The chain header of `index`: 0x01 || index (u64 big-endian).
[[nodiscard]] ByteArray<9> aad(std::uint64_t index) noexcept;

/// The chain key that replaces `ck` when the mixed secret `ss` of bundle
/// `bundle_id` is mixed in.
[[nodiscard]] SecretArray<32> pcs_reseed_key(Key32 ck, std::span<const std::uint8_t, 64> ss,
                                             std::span<const std::uint8_t, 16> bundle_id);

/// The sending end of one chain. Move-only; its chain key is wiped on
/// release. Cannot be copied: two copies would seal different messages
/// under the same keys.
class SendChain {
public:
    /// A chain at index 0.
    [[nodiscard]] static SendChain from_root(Key32 root, Key32 sender_id);
    /// A chain resumed from a saved `state()`. Resuming from anything but
    /// the latest state seals again at indexes already used, reusing their
    /// keys and nonces.
    [[nodiscard]] static SendChain from_state(ByteArray<32> ck, std::uint64_t index);

    SendChain(SendChain&&) noexcept = default;
    SendChain& operator=(SendChain&&) noexcept = default;

    /// (chain key, index of the next message), for saving; see ChainState.
    [[nodiscard]] ChainState state() const;
    /// The same, with the key copied only into wiped storage.
    [[nodiscard]] SecretChainState secret_state() const { return {ck_.clone(), index_}; }
    /// The index the next `seal_next` uses.
    [[nodiscard]] std::uint64_t next_index() const noexcept { return index_; }
    /// True when the chain can seal no further message (index past
    /// `last_index`); only a chain restored from such a state gets here.
    [[nodiscard]] bool exhausted() const noexcept { return index_ > last_index; }

    /// Replaces the chain key by `pcs_reseed_key(ck, ss, bundle_id)`.
    void pcs_mix_in(std::span<const std::uint8_t, 64> ss, std::span<const std::uint8_t, 16> bundle_id);

    /// Seals `plaintext` at the current index and advances the chain.
    /// Nothing, with the chain unchanged, only when the chain is exhausted;
    /// every chain built by `from_root` can seal 2^64 - 1 messages.
    [[nodiscard]] std::optional<Bytes> seal_next(ByteView plaintext);
    /// The same, writing the chain message into `out`, which must be exactly
    /// `message_size(plaintext.size())` bytes long (Fault otherwise) and must
    /// not overlap `plaintext`. False, with the chain and `out` unchanged,
    /// only when the chain is exhausted.
    [[nodiscard]] bool seal_next_into(ByteView plaintext, std::span<std::uint8_t> out);

private:
    SendChain(SecretArray<32> ck, std::uint64_t index) noexcept : ck_(std::move(ck)), index_(index) {}
    SecretArray<32> ck_;
    std::uint64_t index_;
};

/// The receiving end of one chain: the chain key of the next expected
/// index plus the message keys of indexes stepped over and not yet opened.
/// Move-only, wiped on release; copies only through `clone()`.
class RecvChain {
public:
    /// A chain expecting index 0, with no stored keys.
    [[nodiscard]] static RecvChain from_root(Key32 root, Key32 sender_id);
    /// A chain at `next_index` with no stored skipped keys.
    [[nodiscard]] static RecvChain from_state(ByteArray<32> ck, std::uint64_t next_index);

    RecvChain(RecvChain&&) noexcept = default;
    RecvChain& operator=(RecvChain&&) noexcept = default;
    /// Deep, independent copy: own chain key and own copy of every stored key.
    [[nodiscard]] RecvChain clone() const;

    /// (chain key, next_index). Stored skipped keys are not part of it.
    [[nodiscard]] ChainState state() const;
    /// The same, with the key copied only into wiped storage.
    [[nodiscard]] SecretChainState secret_state() const { return {ck_.clone(), next_index_}; }
    [[nodiscard]] std::uint64_t next_index() const noexcept { return next_index_; }
    /// Number of stored skipped message keys. Unbounded overall: each
    /// message that opens can add up to `max_skip`.
    [[nodiscard]] std::size_t skipped_count() const noexcept { return skipped_.size(); }

    /// The whole receiving state (format above), stored keys included, in a
    /// holder wiped on release.
    [[nodiscard]] SecretBytes export_state() const;
    /// The chain of an `export_state()` output. Nothing unless the input is
    /// exactly one well-formed receiving state: version 1, K matching the
    /// length, indexes strictly ascending and below the next index.
    [[nodiscard]] static std::optional<RecvChain> import_state(ByteView state);

    /// Replaces the chain key; next_index and stored keys stay as they are.
    void pcs_mix_in(std::span<const std::uint8_t, 64> ss, std::span<const std::uint8_t, 16> bundle_id);

    struct Parsed {
        std::uint64_t index;
        ByteView body;  ///< view into the message
    };
    /// Splits a chain message into (index, body), or `Malformed`.
    [[nodiscard]] static std::expected<Parsed, AsyncError> parse(ByteView message) noexcept;

    /// Opens a chain message. Checks, in order: form (`Malformed`); an index
    /// below next_index needs a stored key (`Replay`), which stays stored if
    /// the message does not authenticate; an index more than `max_skip`
    /// ahead, or beyond `last_index`, is `TooManySkipped`; then the message
    /// key is derived on a copy and the message opened (`Decrypt`). Only a
    /// message that authenticates changes the chain: the keys stepped over
    /// are stored, the chain key and next_index move past the message.
    [[nodiscard]] std::expected<Bytes, AsyncError> open(ByteView message);
    /// The same checks and changes as `open`, decrypting in place: on success
    /// the plaintext is the returned view into `message` (its bytes after the
    /// 9-byte header). A refusal before the decryption leaves `message` as it
    /// was; a failed decryption leaves no plaintext in it.
    [[nodiscard]] std::expected<std::span<std::uint8_t>, AsyncError> open_in_place(std::span<std::uint8_t> message);

private:
    RecvChain(SecretArray<32> ck, std::uint64_t next_index) noexcept : ck_(std::move(ck)), next_index_(next_index) {}
    // Finds the message key of index `i` as `open` describes and passes it to
    // `try_open`; commits the chain's changes only when that returns true.
    template <class TryOpen>
    [[nodiscard]] std::optional<AsyncError> open_at(std::uint64_t i, TryOpen&& try_open);
    SecretArray<32> ck_;
    std::uint64_t next_index_;
    std::map<std::uint64_t, SecretArray<32>> skipped_;
};

}  // namespace quenzel_core::sendchain
