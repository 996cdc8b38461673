/*
 * Holds one member's state for sender-key group messaging: its own sending chain (epoch_, index_,
 * ck_, and a signer derived from seed_) and, for every other sender, up to max_epochs receiving
 * states keyed by epoch. distribution publishes the own chain key, index and signing key as a
 * record that peers pass to add. encrypt seals under chain_step keys, signs, then advances.
 * decrypt verifies and derives keys on copies, and commits them only after the frame unpads.
 * rotate and remove move to a new epoch through the Access twins, and snapshot/restore carry all
 * state in one big-endian layout.
 */
#include "quenzel_core/group.hpp"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/chain_step.hpp"
#include "internal/ed25519_point.hpp"
#include "internal/endian.hpp"
#include "internal/group_twins.hpp"
#include "quenzel_core/crypto.hpp"
#include "quenzel_core/pad.hpp"

namespace quenzel_core::group {

namespace {

// The msg, chain, enc and nonce labels go into ChainLabels for chain_step and chain_msg_aead.
// label_sig is prepended to the bytes that get signed but is never sent.
constexpr std::string_view label_msg = "quenzel/v1/group/msg";
constexpr std::string_view label_chain = "quenzel/v1/group/chain";
constexpr std::string_view label_enc = "quenzel/v1/group/enc";
constexpr std::string_view label_nonce = "quenzel/v1/group/nonce";
constexpr std::string_view label_sig = "quenzel/v1/group/sig";
// Changing a label's text to a different length fails the build.
static_assert(label_msg.size() == 20 && label_chain.size() == 22 && label_enc.size() == 20 &&
              label_nonce.size() == 22 && label_sig.size() == 20);
constexpr quenzel_core::internal::ChainLabels labels{label_msg, label_chain, label_enc, label_nonce};

// A session whose index_ reaches this value can neither send nor issue a record. add and decrypt
// reject any record or message that carries it as Malformed.
constexpr std::uint64_t no_index = UINT64_MAX;  // no message carries it
// The sealed frame and its tag begin right after the header.
constexpr std::size_t sealed_at = header_len;

// Offsets shared by the record and the message header.
constexpr std::size_t at_group = 1, at_sender = 33, at_epoch = 65, at_index = 69, at_ck = 77, at_key = 109;

// Snapshot sizes.
constexpr std::size_t snap_fixed = GroupSession::own_part_len + 4;
// One sender entry starts with its 32-byte id and a 1-byte epoch count.
constexpr std::size_t snap_sender_fixed = 33;
// Each epoch holds: epoch (4), next index (8), chain key (32), signing key (32), stored-key count
// (4). This matches append_sender.
constexpr std::size_t snap_state_fixed = 4 + 8 + 32 + 32 + 4;
// Each stored skipped key is an 8-byte index followed by the 32-byte key.
constexpr std::size_t snap_entry = 8 + 32;

ByteView text(std::string_view s) noexcept { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

template <std::size_t N>
ByteArray<N> array_at(ByteView b, std::size_t at) {
    ByteArray<N> a{};
    std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(at), N, a.begin());
    return a;
}

template <class T>
T load_at(ByteView b, std::size_t at) {
    return quenzel_core::internal::load_be<T>(b.subspan(at).first<sizeof(T)>());
}

template <std::size_t N>
bool equal_at(ByteView b, std::size_t at, std::span<const std::uint8_t, N> v) {
    return std::equal(v.begin(), v.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
}

// Length admitted for a message: 157 + F, F a multiple of 256 in [256, 65280].
bool admitted_length(std::size_t n) noexcept {
    return n >= min_message && n <= max_message && (n - message_overhead) % pad::block == 0;
}

// Reads a snapshot front to back; every read past the end marks it bad.
class Reader {
public:
    explicit Reader(ByteView b) noexcept : b_(b) {}
    bool take(std::size_t n, ByteView& out) noexcept {
        // Subtracting avoids the overflow that at_ + n could cause. After one failed read, every
        // later read also fails.
        if (!ok_ || b_.size() - at_ < n) return ok_ = false;
        out = b_.subspan(at_, n);
        at_ += n;
        return true;
    }
    template <class T>
    T be() noexcept {
        ByteView v;
        // A failed read yields 0, so a caller must check ok() before relying on the value.
        if (!take(sizeof(T), v)) return 0;
        return quenzel_core::internal::load_be<T>(v.first<sizeof(T)>());
    }
    template <std::size_t N>
    std::span<const std::uint8_t, N> fixed() noexcept {
        // On failure a static zero array is returned so the span stays valid; the caller still has
        // to check ok().
        static constexpr std::array<std::uint8_t, N> zeros{};
        ByteView v;
        if (!take(N, v)) return zeros;
        return v.first<N>();
    }
    [[nodiscard]] bool ok() const noexcept { return ok_; }
    // Succeeds only when every byte was consumed, so trailing bytes make a snapshot bad.
    [[nodiscard]] bool done() const noexcept { return ok_ && at_ == b_.size(); }
    void fail() noexcept { ok_ = false; }

private:
    ByteView b_;
    std::size_t at_ = 0;
    bool ok_ = true;
};

}  // namespace

std::string to_string(const GroupError& e) {
    using K = GroupError::Kind;
    switch (e.kind()) {
        case K::Malformed: return "Malformed";
        case K::WrongGroup: return "WrongGroup";
        case K::WrongSender: return "WrongSender";
        case K::UnknownSender: return "UnknownSender";
        case K::UnknownEpoch: return "UnknownEpoch";
        case K::BadSignature: return "BadSignature";
        case K::Chain: return "Chain(" + std::string(sendchain::to_string(e.chain_error())) + ")";
        case K::TooLarge: return "TooLarge";
        case K::Conflict: return "Conflict";
        case K::StaleEpoch: return "StaleEpoch";
        case K::TooManyMembers: return "TooManyMembers";
        case K::Exhausted: return "Exhausted";
    }
    // Reached only for a value outside the listed kinds.
    return "Unknown";
}

std::string_view to_string(AddOutcome a) noexcept { return a == AddOutcome::Added ? "Added" : "Unchanged"; }

// ---- construction and the own sender key ----

GroupSession::GroupSession(Id32 group_id, Id32 self_id, std::uint32_t epoch,
                           std::span<const std::uint8_t, sender_key_randomness> r)
    : epoch_(epoch), ck_(r.first<32>()), seed_(r.last<32>()), signer_(identity::Identity::from_seed(r.last<32>())) {
    // ck_ takes the first 32 bytes of r; seed_ and the signing identity both come from the last
    // 32.
    std::copy(group_id.begin(), group_id.end(), group_id_.begin());
    std::copy(self_id.begin(), self_id.end(), self_id_.begin());
}

void GroupSession::set_sender_key(std::uint32_t epoch, std::span<const std::uint8_t, sender_key_randomness> r) {
    // The new signer is built before any member changes, so a throw here leaves the old key in
    // place. index_ restarts at 0 for the new epoch.
    identity::Identity signer = identity::Identity::from_seed(r.last<32>());
    epoch_ = epoch;
    index_ = 0;
    ck_ = SecretArray<32>(r.first<32>());
    seed_ = SecretArray<32>(r.last<32>());
    signer_ = std::move(signer);
}

GroupSession GroupSession::create(Id32 group_id, Id32 self_id, std::uint32_t first_epoch) {
    SecretArray<sender_key_randomness> r;
    crypto::fill_random(r.mutable_bytes());
    // The drawn bytes go through the same create_with path that takes randomness directly.
    return internal::Access::create_with(group_id, self_id, first_epoch, r.bytes());
}

std::vector<std::uint32_t> GroupSession::epochs_of(Id32 sender_id) const {
    std::vector<std::uint32_t> out;
    PartyId id{};
    std::copy(sender_id.begin(), sender_id.end(), id.begin());
    if (const auto it = senders_.find(id); it != senders_.end())
        for (const auto& [e, st] : it->second) out.push_back(e);
    return out;
}

std::size_t GroupSession::stored_keys(Id32 sender_id, std::uint32_t epoch) const {
    PartyId id{};
    std::copy(sender_id.begin(), sender_id.end(), id.begin());
    const auto it = senders_.find(id);
    if (it == senders_.end()) return 0;
    const auto st = it->second.find(epoch);
    // Counts skipped message keys kept for out-of-order messages. The result is 0 for an unknown
    // sender or epoch.
    return st == it->second.end() ? 0 : st->second.stored.size();
}

std::expected<Record, GroupError> GroupSession::distribution() const {
    // add would reject a record carrying no_index, so none is issued.
    if (index_ == no_index) return std::unexpected(GroupError::Exhausted());
    Record rec;
    const auto out = rec.mutable_bytes();
    // The record carries the current ck_ and index_, so a receiver can open only messages from
    // index_ onward, not earlier ones.
    out[0] = version;
    std::copy(group_id_.begin(), group_id_.end(), out.begin() + at_group);
    std::copy(self_id_.begin(), self_id_.end(), out.begin() + at_sender);
    quenzel_core::internal::store_be<std::uint32_t>(out.subspan<at_epoch, 4>(), epoch_);
    quenzel_core::internal::store_be<std::uint64_t>(out.subspan<at_index, 8>(), index_);
    std::copy(ck_.bytes().begin(), ck_.bytes().end(), out.begin() + at_ck);
    const auto& pk = signer_.public_key();
    std::copy(pk.begin(), pk.end(), out.begin() + at_key);
    return rec;
}

// ---- add ----

std::expected<AddOutcome, GroupError> GroupSession::add(ByteView record, Id32 from_id) {
    // 1. form
    if (record.size() != record_len || record[0] != version || load_at<std::uint64_t>(record, at_index) == no_index ||
        !quenzel_core::internal::strict_ed25519_public_key(record.subspan<at_key, 32>()))
        return std::unexpected(GroupError::Malformed());
    // 2. group
    if (!equal_at<32>(record, at_group, group_id_)) return std::unexpected(GroupError::WrongGroup());
    // 3. who hands it over
    const PartyId sender = array_at<32>(record, at_sender);
    // The record's sender must be the party handing it over, and a record naming ourselves is
    // refused, so our own key never enters senders_.
    if (!std::equal(from_id.begin(), from_id.end(), sender.begin()) || sender == self_id_)
        return std::unexpected(GroupError::WrongSender());
    const auto epoch = load_at<std::uint32_t>(record, at_epoch);
    const identity::PublicKey key = array_at<32>(record, at_key);

    const auto held = senders_.find(sender);
    if (held != senders_.end()) {
        auto& epochs = held->second;
        // 4. the same sender key again, or a clash
        if (const auto st = epochs.find(epoch); st != epochs.end()) {
            // Receiving the same key for a held epoch keeps the existing state and its progress
            // instead of resetting the chain. A different signing key is a Conflict.
            if (st->second.signing_key == key) return AddOutcome::Unchanged;
            return std::unexpected(GroupError::Conflict());
        }
        // 5. older than both held epochs
        if (epochs.size() >= max_epochs && std::all_of(epochs.begin(), epochs.end(), [&](const auto& e) { return e.first > epoch; }))
            return std::unexpected(GroupError::StaleEpoch());
    } else if (senders_.size() >= max_senders) {
        // 6. room for one more sender
        return std::unexpected(GroupError::TooManyMembers());
    }

    // 7. accept
    Receiving st;
    // Reception starts at the record's chain key and index; messages below that index cannot be
    // opened.
    st.ck = SecretArray<32>(record.subspan<at_ck, 32>());
    st.next_index = load_at<std::uint64_t>(record, at_index);
    st.signing_key = key;
    // operator[] creates the epoch map for a new sender, and the cap was already checked above. A
    // full set of epochs is then trimmed from the lowest.
    auto& epochs = senders_[sender];
    epochs.emplace(epoch, std::move(st));
    while (epochs.size() > max_epochs) epochs.erase(epochs.begin());  // the lowest; its keys are wiped on release
    return AddOutcome::Added;
}

// ---- encrypt ----

std::expected<Bytes, GroupError> GroupSession::encrypt(ByteView content) {
    // The bound is checked before padding. pad_into below therefore cannot fail on size.
    if (content.size() > max_content) return std::unexpected(GroupError::TooLarge());
    if (index_ == no_index) return std::unexpected(GroupError::Exhausted());

    const std::size_t frame = pad::padded_size(content.size());
    const std::size_t prefix = label_sig.size();
    // label || header || frame + tag || signature, built in one buffer; the
    // label is cut off at the end.
    Bytes buf;
    buf.reserve(prefix + message_size(content.size()));
    quenzel_core::internal::append(buf, text(label_sig));
    buf.push_back(version);
    quenzel_core::internal::append(buf, group_id_);
    quenzel_core::internal::append(buf, self_id_);
    quenzel_core::internal::append_be<std::uint32_t>(buf, epoch_);
    quenzel_core::internal::append_be<std::uint64_t>(buf, index_);
    if (!pad::pad_into(content, buf)) return std::unexpected(GroupError::TooLarge());  // unreachable: bounded above
    // Zeroed space for the tag, so the sealed span is exactly frame + tag, as seal_into requires.
    buf.resize(buf.size() + crypto::tag_len);

    // ck_ and index_ stay unchanged until sealing and signing are done, so a throw on the way
    // leaves the chain where it was.
    sendchain::Step s = quenzel_core::internal::chain_step(ck_.bytes(), labels);
    const sendchain::MsgAead a = quenzel_core::internal::chain_msg_aead(s.message_key.bytes(), labels);
    const std::span<std::uint8_t> whole(buf);
    const ByteView header = whole.subspan(prefix, header_len);
    const std::span<std::uint8_t> sealed = whole.subspan(prefix + sealed_at, frame + crypto::tag_len);
    // Seals in place: the padded frame is overwritten by ciphertext, and the tag fills the
    // reserved bytes. The header is the associated data.
    crypto::seal_into(a.key.bytes(), a.nonce, header, sealed.first(frame), sealed);

    // The signature covers label || header || ciphertext || tag. The label is not transmitted, so
    // decrypt prepends it again before verifying.
    const identity::Signature sig = signer_.sign(whole);
    quenzel_core::internal::append(buf, sig);
    ck_ = std::move(s.next_chain_key);  // the old key is wiped by the move-assignment
    ++index_;
    // Drops the label; the result is header || ciphertext || tag || signature.
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(prefix));
    return buf;
}

// ---- decrypt ----

std::expected<Decrypted, GroupError> GroupSession::decrypt(ByteView message) {
    // 1. form
    if (!admitted_length(message.size()) || message[0] != version) return std::unexpected(GroupError::Malformed());
    const auto index = load_at<std::uint64_t>(message, at_index);
    if (index == no_index) return std::unexpected(GroupError::Malformed());
    // 2. group
    if (!equal_at<32>(message, at_group, group_id_)) return std::unexpected(GroupError::WrongGroup());
    // 3. sender and epoch
    const PartyId sender = array_at<32>(message, at_sender);
    const auto epoch = load_at<std::uint32_t>(message, at_epoch);
    const auto held = senders_.find(sender);
    if (held == senders_.end()) return std::unexpected(GroupError::UnknownSender());
    const auto found = held->second.find(epoch);
    if (found == held->second.end()) return std::unexpected(GroupError::UnknownEpoch());
    Receiving& st = found->second;

    // 4. signature over label || everything before it
    const std::size_t signed_len = message.size() - signature_len;
    const std::size_t prefix = label_sig.size();
    // work holds label || signed bytes. It also serves as the writable buffer for opening in
    // place, so message itself is never modified.
    Bytes work;
    work.reserve(prefix + signed_len);
    quenzel_core::internal::append(work, text(label_sig));
    quenzel_core::internal::append(work, message.first(signed_len));
    if (!identity::verify(st.signing_key, work, message.last<signature_len>()))
        return std::unexpected(GroupError::BadSignature());

    // 5. the chain, on copies
    const ByteView header = message.first(header_len);
    // sealed starts after the label and header inside work, and frame is sealed minus its tag.
    // open_into writes plaintext over the ciphertext there.
    const std::span<std::uint8_t> sealed = std::span<std::uint8_t>(work).subspan(prefix + sealed_at);
    const std::span<std::uint8_t> frame = sealed.first(sealed.size() - crypto::tag_len);
    const auto open = [&](sendchain::Key32 mk) {
        const sendchain::MsgAead a = quenzel_core::internal::chain_msg_aead(mk, labels);
        return crypto::open_into(a.key.bytes(), a.nonce, header, sealed, frame);
    };

    // used points at a stored skipped key; pending and next_ck hold advanced chain state. None of
    // it touches st before step 7, so any failure leaves the receiving state unchanged.
    std::map<std::uint64_t, SecretArray<32>>::iterator used = st.stored.end();
    SecretArray<32> next_ck;
    std::vector<std::pair<std::uint64_t, SecretArray<32>>> pending;
    // An index below next_index can only be opened by a stored skipped key. If that key is
    // missing, it was already used or evicted, and the result is Replay.
    if (index < st.next_index) {
        used = st.stored.find(index);
        if (used == st.stored.end()) return std::unexpected(GroupError::Chain(AsyncError::Replay));
        if (!open(used->second.bytes())) return std::unexpected(GroupError::Chain(AsyncError::Decrypt));
    } else {
        // Example: next_index 5, index 8 gives gap 3. The loop keeps keys for 5, 6 and 7 in
        // pending and opens the message with the key for 8.
        const std::uint64_t gap = index - st.next_index;
        if (gap > max_skip) return std::unexpected(GroupError::Chain(AsyncError::TooManySkipped));
        pending.reserve(static_cast<std::size_t>(gap));
        SecretArray<32> w = st.ck.clone();
        for (std::uint64_t j = st.next_index;; ++j) {
            sendchain::Step s = quenzel_core::internal::chain_step(w.bytes(), labels);
            w = std::move(s.next_chain_key);
            if (j == index) {
                if (!open(s.message_key.bytes())) return std::unexpected(GroupError::Chain(AsyncError::Decrypt));
                break;
            }
            pending.emplace_back(j, std::move(s.message_key));
        }
        next_ck = std::move(w);
    }

    // 6. the frame
    const auto content = pad::unpad(frame);
    // The signature has already passed at this point, so a bad frame comes from the sender itself
    // and is reported as Malformed.
    if (!content) return std::unexpected(GroupError::Malformed());
    Decrypted out{sender, epoch, index, Bytes(content->begin(), content->end())};

    // 7. commit
    if (used != st.stored.end()) {
        // A skipped key opens its message only once.
        st.stored.erase(used);
    } else {
        // Every pending index is at or above the old next_index, and every stored index is below
        // it. Hinting at the end therefore keeps the map ordered.
        for (auto& [j, mk] : pending) st.stored.emplace_hint(st.stored.end(), j, std::move(mk));
        st.ck = std::move(next_ck);
        // Eviction afterwards drops the lowest indices first until at most max_stored_keys remain.
        st.next_index = index + 1;
        while (st.stored.size() > max_stored_keys) st.stored.erase(st.stored.begin());
    }
    return out;
}

// ---- rotate and remove ----

std::expected<Record, GroupError> GroupSession::rotate() {
    // The epoch cannot be incremented past UINT32_MAX.
    if (epoch_ == UINT32_MAX) return std::unexpected(GroupError::Exhausted());
    SecretArray<sender_key_randomness> r;
    crypto::fill_random(r.mutable_bytes());
    return internal::Access::rotate_with(*this, r.bytes());
}

std::expected<Record, GroupError> GroupSession::remove(Id32 member_id) {
    // Both checks run before randomness is drawn; remove_with repeats them for callers that pass
    // randomness directly.
    if (std::equal(member_id.begin(), member_id.end(), self_id_.begin())) return std::unexpected(GroupError::WrongSender());
    if (epoch_ == UINT32_MAX) return std::unexpected(GroupError::Exhausted());
    SecretArray<sender_key_randomness> r;
    crypto::fill_random(r.mutable_bytes());
    return internal::Access::remove_with(*this, member_id, r.bytes());
}

// ---- snapshot and restore ----

std::size_t GroupSession::sender_size(const std::map<std::uint32_t, Receiving>& epochs) noexcept {
    std::size_t size = snap_sender_fixed;
    // Must agree with the bytes append_sender writes.
    for (const auto& [e, st] : epochs) size += snap_state_fixed + st.stored.size() * snap_entry;
    return size;
}

void GroupSession::append_sender(SecretBytes& out, const PartyId& id, const std::map<std::uint32_t, Receiving>& epochs) {
    out.append(id);
    // The epoch count fits in one byte; restore rejects zero and anything above max_epochs.
    out.push_back(static_cast<std::uint8_t>(epochs.size()));
    for (const auto& [e, st] : epochs) {
        out.append(quenzel_core::internal::be_bytes<std::uint32_t>(e));
        out.append(quenzel_core::internal::be_bytes<std::uint64_t>(st.next_index));
        out.append(st.ck.bytes());
        out.append(st.signing_key);
        out.append(quenzel_core::internal::be_bytes<std::uint32_t>(static_cast<std::uint32_t>(st.stored.size())));
        for (const auto& [i, k] : st.stored) {
            out.append(quenzel_core::internal::be_bytes<std::uint64_t>(i));
            out.append(k.bytes());
        }
    }
}

// Writes no signing key: restore derives the signer again from seed_.
void GroupSession::append_own(SecretBytes& out) const {
    out.push_back(snapshot_version);
    out.append(group_id_);
    out.append(self_id_);
    out.append(quenzel_core::internal::be_bytes<std::uint32_t>(epoch_));
    out.append(quenzel_core::internal::be_bytes<std::uint64_t>(index_));
    out.append(ck_.bytes());
    out.append(seed_.bytes());
}

SecretBytes GroupSession::own_part() const {
    SecretBytes out;
    out.reserve(own_part_len);
    append_own(out);
    return out;
}

// Encodes one sender's entry in the same form snapshot uses, or returns nullopt for an unknown
// sender.
std::optional<SecretBytes> GroupSession::sender_part(Id32 sender_id) const {
    PartyId id{};
    std::copy(sender_id.begin(), sender_id.end(), id.begin());
    const auto it = senders_.find(id);
    if (it == senders_.end()) return std::nullopt;
    SecretBytes out;
    out.reserve(sender_size(it->second));
    append_sender(out, it->first, it->second);
    return out;
}

std::vector<PartyId> GroupSession::sender_ids() const {
    std::vector<PartyId> out;
    out.reserve(senders_.size());
    for (const auto& [id, epochs] : senders_) out.push_back(id);
    return out;
}

// Layout: the own part, a 4-byte sender count, then sender entries in ascending id order, which
// restore requires.
SecretBytes GroupSession::snapshot() const {
    std::size_t size = snap_fixed;
    for (const auto& [id, epochs] : senders_) size += sender_size(epochs);
    SecretBytes out;
    out.reserve(size);
    append_own(out);
    out.append(quenzel_core::internal::be_bytes<std::uint32_t>(static_cast<std::uint32_t>(senders_.size())));
    for (const auto& [id, epochs] : senders_) append_sender(out, id, epochs);
    return out;
}

std::expected<GroupSession, GroupError> GroupSession::restore(ByteView snapshot) {
    const auto bad = std::unexpected(GroupError::Malformed());
    Reader r(snapshot);
    if (r.be<std::uint8_t>() != snapshot_version || !r.ok()) return bad;
    // On a short input these read as zeros, but the take below then fails, so they are never used.
    const auto group_id = r.fixed<32>();
    const auto self_id = r.fixed<32>();
    const auto epoch = r.be<std::uint32_t>();
    const auto index = r.be<std::uint64_t>();
    ByteView own;
    if (!r.take(64, own)) return bad;  // ck || seed, in the order a sender key is drawn
    // ck_ and seed_ come back from the stored bytes and the signer is re-derived; index_ is set
    // separately.
    GroupSession s(group_id, self_id, epoch, own.first<sender_key_randomness>());
    s.index_ = index;

    const auto n = r.be<std::uint32_t>();
    if (!r.ok() || n > max_senders) return bad;
    for (std::uint32_t k = 0; k < n; ++k) {
        const PartyId sender = array_at<32>(r.fixed<32>(), 0);
        const auto count = r.be<std::uint8_t>();
        // Entries naming ourselves, with no epochs, or with more than max_epochs are rejected.
        if (!r.ok() || sender == s.self_id_ || count == 0 || count > max_epochs) return bad;
        // Sender ids must be strictly ascending, which rejects duplicates. The check runs before
        // operator[] inserts the id.
        if (!s.senders_.empty() && !(s.senders_.rbegin()->first < sender)) return bad;
        auto& epochs = s.senders_[sender];
        for (std::uint8_t c = 0; c < count; ++c) {
            const auto e = r.be<std::uint32_t>();
            Receiving st;
            st.next_index = r.be<std::uint64_t>();
            st.ck = SecretArray<32>(r.fixed<32>());
            st.signing_key = array_at<32>(r.fixed<32>(), 0);
            const auto stored = r.be<std::uint32_t>();
            if (!r.ok() || stored > max_stored_keys) return bad;
            // Epochs within a sender must be strictly ascending.
            if (!epochs.empty() && epochs.rbegin()->first >= e) return bad;
            if (!quenzel_core::internal::strict_ed25519_public_key(st.signing_key)) return bad;
            for (std::uint32_t j = 0; j < stored; ++j) {
                const auto i = r.be<std::uint64_t>();
                SecretArray<32> mk(r.fixed<32>());
                // Stored indices must lie below next_index and be strictly ascending, which is the
                // same order decrypt maintains.
                if (!r.ok() || i >= st.next_index) return bad;
                if (!st.stored.empty() && st.stored.rbegin()->first >= i) return bad;
                st.stored.emplace_hint(st.stored.end(), i, std::move(mk));
            }
            epochs.emplace(e, std::move(st));
        }
    }
    // Trailing bytes after the last sender make the snapshot bad.
    if (!r.done()) return bad;
    return s;
}

// ---- the deterministic twins ----

namespace internal {

GroupSession Access::create_with(Id32 group_id, Id32 self_id, std::uint32_t first_epoch, Randomness r) {
    return GroupSession(group_id, self_id, first_epoch, r);
}

std::expected<Record, GroupError> Access::rotate_with(GroupSession& s, Randomness r) {
    if (s.epoch_ == UINT32_MAX) return std::unexpected(GroupError::Exhausted());
    // Moves to the next epoch with a fresh chain key and signer, index 0. The previous own key is
    // replaced.
    s.set_sender_key(s.epoch_ + 1, r);
    return s.distribution();  // index 0: never Exhausted
}

std::expected<Record, GroupError> Access::remove_with(GroupSession& s, Id32 member_id, Randomness r) {
    PartyId id{};
    std::copy(member_id.begin(), member_id.end(), id.begin());
    if (id == s.self_id_) return std::unexpected(GroupError::WrongSender());
    if (s.epoch_ == UINT32_MAX) return std::unexpected(GroupError::Exhausted());
    // The member's receiving states go before the rotation, so its later messages fail with
    // UnknownSender.
    s.senders_.erase(id);  // its receiving states' keys are wiped on release
    return rotate_with(s, r);
}

}  // namespace internal

}  // namespace quenzel_core::group
