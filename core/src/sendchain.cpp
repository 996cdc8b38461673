/*
 * Symmetric hash chains for one sender's messages. A SendChain and a RecvChain started from the
 * same root and sender id derive the same chain keys. Each step yields a message key, which
 * becomes an AEAD key and nonce, and the next chain key. A sealed message is the aad(index) header
 * (version byte and big-endian index), which is also the associated data, followed by the sealed
 * body. RecvChain::open parses the header and reaches the index in open_at, keeping keys for
 * skipped indices so late messages still open once. pcs_mix_in reseeds either side, and the state
 * functions save and restore a chain.
 */
#include "quenzel_core/sendchain.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "internal/chain_step.hpp"
#include "internal/endian.hpp"
#include "quenzel_core/crypto.hpp"
#include "quenzel_core/fault.hpp"

namespace quenzel_core::sendchain {

namespace {

// Views the string's characters, without a terminator, as HMAC and chain-step input.
ByteView label(std::string_view s) noexcept { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

constexpr std::string_view label_chain_init = "quenzel/v1/async/chain-init";
constexpr std::string_view label_msg = "quenzel/v1/async/msg";
constexpr std::string_view label_chain = "quenzel/v1/async/chain";
constexpr std::string_view label_enc = "quenzel/v1/async/enc";
constexpr std::string_view label_nonce = "quenzel/v1/async/nonce";
constexpr std::string_view label_pcs = "quenzel/v1/async/pcs-mixin";
constexpr internal::ChainLabels labels{label_msg, label_chain, label_enc, label_nonce};
// This makes an empty plaintext produce a message of just header and tag.
static_assert(message_size(0) == header_len + crypto::tag_len);
static_assert(label_chain_init.size() == 27 && label_msg.size() == 20 && label_chain.size() == 22 &&
              label_enc.size() == 20 && label_nonce.size() == 22 && label_pcs.size() == 26);

// Opens `body` sealed under message key `mk` at `index`.
std::optional<Bytes> open_with(Key32 mk, std::uint64_t index, ByteView body) {
    const MsgAead a = msg_aead(mk);
    // The index enters the AEAD as associated data, so a body moved under another index's header
    // fails to open.
    const auto header = aad(index);
    return crypto::open(a.key.bytes(), a.nonce, header, body);
}

// The same, in place: the plaintext replaces the first body.size() - 16 bytes.
bool open_with_in_place(Key32 mk, std::uint64_t index, std::span<std::uint8_t> body) {
    // Shorter bodies are refused here, because body.size() - tag_len would otherwise wrap.
    if (body.size() < crypto::tag_len) return false;
    const MsgAead a = msg_aead(mk);
    const auto header = aad(index);
    return crypto::open_into(a.key.bytes(), a.nonce, header, body, body.first(body.size() - crypto::tag_len));
}

}  // namespace

std::string_view to_string(AsyncError e) noexcept {
    switch (e) {
        case AsyncError::Malformed: return "Malformed";
        case AsyncError::Replay: return "Replay";
        case AsyncError::TooManySkipped: return "TooManySkipped";
        case AsyncError::Decrypt: return "Decrypt";
    }
    // This line is reached only for a value outside the four enumerators.
    return "Unknown";
}

SecretArray<32> hmac32(ByteView key, std::initializer_list<ByteView> parts) { return crypto::hmac_sha256(key, parts); }

// HMAC keyed with the root over the label and sender id, so one shared root gives each sender its
// own chain.
SecretArray<32> initial_chain_key(Key32 root, Key32 sender_id) {
    return hmac32(root, {label(label_chain_init), sender_id});
}

Step step(Key32 ck) { return internal::chain_step(ck, labels); }

MsgAead msg_aead(Key32 mk) { return internal::chain_msg_aead(mk, labels); }

// Byte 0 is chain_version and bytes 1 to 8 are the big-endian index. For example, index 258 ends
// the header with 01 02.
ByteArray<9> aad(std::uint64_t index) noexcept {
    ByteArray<9> h{};
    h[0] = chain_version;
    internal::store_be<std::uint64_t>(std::span<std::uint8_t, 8>(h.data() + 1, 8), index);
    return h;
}

// Keyed by the current chain key, so the new key depends on both the old chain and the mixed-in
// secret. Sender and receiver must mix the same ss and bundle_id at the same point in their
// chains.
SecretArray<32> pcs_reseed_key(Key32 ck, std::span<const std::uint8_t, 64> ss, std::span<const std::uint8_t, 16> bundle_id) {
    return hmac32(ck, {label(label_pcs), bundle_id, ss});
}

// ---- SendChain ----

SendChain SendChain::from_root(Key32 root, Key32 sender_id) { return SendChain(initial_chain_key(root, sender_id), 0); }

SendChain SendChain::from_state(ByteArray<32> ck, std::uint64_t index) {
    SendChain c(SecretArray<32>(ck), index);
    // The by-value copy of the key is wiped once the chain holds its own.
    wipe(ck);
    return c;
}

ChainState SendChain::state() const { return {ck_.expose_copy(), index_}; }

void SendChain::pcs_mix_in(std::span<const std::uint8_t, 64> ss, std::span<const std::uint8_t, 16> bundle_id) {
    ck_ = pcs_reseed_key(ck_.bytes(), ss, bundle_id);
}

std::optional<Bytes> SendChain::seal_next(ByteView plaintext) {
    if (exhausted()) return std::nullopt;
    Bytes msg(message_size(plaintext.size()));
    if (!seal_next_into(plaintext, msg)) return std::nullopt;
    return msg;
}

bool SendChain::seal_next_into(ByteView plaintext, std::span<std::uint8_t> out) {
    if (exhausted()) return false;
    // A wrong out size throws before the chain steps, so the key and index stay unchanged.
    if (out.size() != message_size(plaintext.size())) throw Fault(fault_text::aead_seal);
    Step s = step(ck_.bytes());
    const MsgAead a = msg_aead(s.message_key.bytes());
    // Example: with index_ at 5, the header carries 5, and afterwards the chain holds the next
    // chain key and index 6.
    const std::uint64_t i = index_;
    const auto header = aad(i);
    std::copy(header.begin(), header.end(), out.begin());
    crypto::seal_into(a.key.bytes(), a.nonce, header, plaintext, out.subspan(header_len));
    ck_ = std::move(s.next_chain_key);  // the old key is wiped by the move-assignment
    index_ = i + 1;
    return true;
}

// ---- RecvChain ----

RecvChain RecvChain::from_root(Key32 root, Key32 sender_id) { return RecvChain(initial_chain_key(root, sender_id), 0); }

RecvChain RecvChain::from_state(ByteArray<32> ck, std::uint64_t next_index) {
    RecvChain c(SecretArray<32>(ck), next_index);
    wipe(ck);
    return c;
}

RecvChain RecvChain::clone() const {
    RecvChain c(ck_.clone(), next_index_);
    // Entries come out of skipped_ in its order and are inserted at the end, a hint that matches
    // that order.
    for (const auto& [i, k] : skipped_) c.skipped_.emplace_hint(c.skipped_.end(), i, k.clone());
    return c;
}

ChainState RecvChain::state() const { return {ck_.expose_copy(), next_index_}; }

// Layout: version byte, chain key at 1, next index at 33, entry count at 41, then each skipped key
// as an 8-byte index and a 32-byte key.
SecretBytes RecvChain::export_state() const {
    SecretBytes out;
    out.reserve(recv_state_fixed_len + skipped_.size() * recv_state_entry_len);
    out.push_back(recv_state_version);
    out.append(ck_.bytes());
    out.append(internal::be_bytes<std::uint64_t>(next_index_));
    out.append(internal::be_bytes<std::uint32_t>(static_cast<std::uint32_t>(skipped_.size())));
    for (const auto& [i, k] : skipped_) {
        out.append(internal::be_bytes<std::uint64_t>(i));
        out.append(k.bytes());
    }
    return out;
}

std::optional<RecvChain> RecvChain::import_state(ByteView state) {
    if (state.size() < recv_state_fixed_len || state[0] != recv_state_version) return std::nullopt;
    const auto next = internal::load_be<std::uint64_t>(state.subspan<33, 8>());
    const auto count = internal::load_be<std::uint32_t>(state.subspan<41, 4>());
    // Exact length, compared without multiplying an untrusted count.
    const std::size_t rest = state.size() - recv_state_fixed_len;
    // A count that claims more entries than the bytes supply fails here, before any key is read.
    if (rest % recv_state_entry_len != 0 || rest / recv_state_entry_len != count) return std::nullopt;
    RecvChain c(SecretArray<32>(state.subspan<1, 32>()), next);
    std::optional<std::uint64_t> prev;
    for (std::size_t o = recv_state_fixed_len; o < state.size(); o += recv_state_entry_len) {
        const auto i = internal::load_be<std::uint64_t>(state.subspan(o, 8).first<8>());
        // Stored indices must lie below next and rise strictly, which refuses duplicates and
        // out-of-order entries.
        if (i >= next || (prev && i <= *prev)) return std::nullopt;
        c.skipped_.emplace_hint(c.skipped_.end(), i, SecretArray<32>(state.subspan(o + 8, 32).first<32>()));
        prev = i;
    }
    return c;
}

void RecvChain::pcs_mix_in(std::span<const std::uint8_t, 64> ss, std::span<const std::uint8_t, 16> bundle_id) {
    ck_ = pcs_reseed_key(ck_.bytes(), ss, bundle_id);
}

std::expected<RecvChain::Parsed, AsyncError> RecvChain::parse(ByteView message) noexcept {
    // Only the version and length are checked here. The body may be empty and is authenticated
    // later.
    if (message.size() < header_len || message[0] != chain_version) return std::unexpected(AsyncError::Malformed);
    const auto index = internal::load_be<std::uint64_t>(message.subspan<1, 8>());
    return Parsed{index, message.subspan(header_len)};
}

template <class TryOpen>
std::optional<AsyncError> RecvChain::open_at(std::uint64_t i, TryOpen&& try_open) {
    // A past index can open only with a stored key. A missing key means the message was already
    // opened or was never skipped, so it is reported as Replay.
    if (i < next_index_) {
        const auto it = skipped_.find(i);
        if (it == skipped_.end()) return AsyncError::Replay;
        if (!try_open(it->second.bytes())) return AsyncError::Decrypt;  // the stored key stays
        // The key is erased only after success, so a forged copy cannot use up the key of a
        // genuine late message.
        skipped_.erase(it);
        return std::nullopt;
    }

    const std::uint64_t gap = i - next_index_;
    // Example: next_index_ 3 and i 7 give gap 4. Steps for 3 to 6 go to pending, and step 7's key
    // tries the message. On success those four keys are stored, ck_ becomes the key after step 7,
    // and next_index_ becomes 8.
    if (gap > max_skip || i > last_index) return AsyncError::TooManySkipped;

    // Derive on copies; nothing below touches the chain until the message
    // has authenticated.
    SecretArray<32> w = ck_.clone();
    std::vector<std::pair<std::uint64_t, SecretArray<32>>> pending;
    // The gap check above bounds this reservation by max_skip.
    pending.reserve(static_cast<std::size_t>(gap));
    for (std::uint64_t j = next_index_;; ++j) {
        Step s = step(w.bytes());
        w = std::move(s.next_chain_key);
        if (j == i) {
            if (!try_open(s.message_key.bytes())) return AsyncError::Decrypt;
            // Every pending index is at or above the old next_index_, so above every stored index,
            // and each goes in at the end.
            for (auto& [idx, mk] : pending) skipped_.emplace_hint(skipped_.end(), idx, std::move(mk));
            ck_ = std::move(w);
            next_index_ = i + 1;
            return std::nullopt;
        }
        pending.emplace_back(j, std::move(s.message_key));
    }
}

std::expected<Bytes, AsyncError> RecvChain::open(ByteView message) {
    const auto parsed = parse(message);
    if (!parsed) return std::unexpected(parsed.error());
    std::optional<Bytes> plain;
    // The lambda keeps the plaintext and reports success only when open_with produced one.
    const auto refused = open_at(parsed->index, [&](Key32 mk) {
        plain = open_with(mk, parsed->index, parsed->body);
        return plain.has_value();
    });
    if (refused) return std::unexpected(*refused);
    // open_at returns no refusal only after try_open succeeded, so plain holds a value here.
    return std::move(*plain);
}

// The plaintext overwrites the start of the body in the caller's buffer, and the returned span
// points into that buffer.
std::expected<std::span<std::uint8_t>, AsyncError> RecvChain::open_in_place(std::span<std::uint8_t> message) {
    const auto parsed = parse(message);
    if (!parsed) return std::unexpected(parsed.error());
    const std::span<std::uint8_t> body = message.subspan(header_len);
    const auto refused =
        open_at(parsed->index, [&](Key32 mk) { return open_with_in_place(mk, parsed->index, body); });
    if (refused) return std::unexpected(*refused);
    // A successful open means the body held at least a tag, so this size cannot wrap.
    return body.first(body.size() - crypto::tag_len);
}

}  // namespace quenzel_core::sendchain
