/*
 * Hand-assembles group records and messages so checks can compare them with the library. Integers
 * are written and read big-endian. Records and message headers share a leading layout: version,
 * group id, sender id, a 4-byte epoch and an 8-byte index. Keys come from HMAC-SHA256 over fixed
 * text labels, and build seals the frame and then signs what it has written.
 */
#include "group_support.hpp"

#include <algorithm>
#include <string_view>

#include "quenzel_core/crypto.hpp"
#include "quenzel_core/identity.hpp"

namespace quenzel_test::group_support {

namespace {

ByteView text(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// resize and copy rather than insert: g++ 12 reports a false overflow for
// insert into a short vector.
void append(Bytes& out, ByteView b) {
    const std::size_t at = out.size();
    out.resize(at + b.size());
    std::copy(b.begin(), b.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
}

void put_be(Bytes& out, std::uint64_t v, int bytes) {
    // bytes must lie in 1..8; with 4 bytes, 0x01020304 is pushed as 01 02 03 04.
    for (int s = 8 * (bytes - 1); s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

std::uint64_t get_be(ByteView b, std::size_t at, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
    return v;
}

template <std::size_t N>
ByteArray<N> take(ByteView b, std::size_t at) {
    ByteArray<N> a{};
    std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(at), N, a.begin());
    return a;
}

}  // namespace

std::array<std::uint8_t, 64> randomness(std::uint8_t seed) {
    std::array<std::uint8_t, 64> r{};
    // Bytes run seed, seed+1, … and wrap modulo 256, so seed 250 gives 250 … 255, 0, 1, …
    for (std::size_t i = 0; i < r.size(); ++i) r[i] = static_cast<std::uint8_t>(seed + i);
    return r;
}

ByteArray<32> id32(std::uint8_t seed) {
    ByteArray<32> a{};
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(seed + i);
    return a;
}

// Offsets follow make_record: version at 0 (not read), ids at 1 and 33, epoch at 65, index at 69,
// ck at 77 and key at 109, 141 bytes in all. There is no length check, so r must hold at least
// that many.
RecordFields read_record(ByteView r) {
    RecordFields f;
    f.group_id = take<32>(r, 1);
    f.sender_id = take<32>(r, 33);
    f.epoch = static_cast<std::uint32_t>(get_be(r, 65, 4));
    f.index = get_be(r, 69, 8);
    f.ck = take<32>(r, 77);
    f.signing_key = take<32>(r, 109);
    return f;
}

Bytes make_record(const RecordFields& f, std::uint8_t version) {
    Bytes r{version};
    append(r, f.group_id);
    append(r, f.sender_id);
    put_be(r, f.epoch, 4);
    put_be(r, f.index, 8);
    append(r, f.ck);
    append(r, f.signing_key);
    return r;
}

ByteArray<32> message_key(const ByteArray<32>& ck, std::uint64_t steps) {
    ByteArray<32> c = ck;
    // Advances the chain steps - 1 times before deriving, so steps 0 and 1 both derive from ck
    // directly, and steps 3 applies two chain steps.
    for (std::uint64_t k = 1; k < steps; ++k) c = quenzel_core::crypto::hmac_sha256(c, {text("quenzel/v1/group/chain")}).expose_copy();
    return quenzel_core::crypto::hmac_sha256(c, {text("quenzel/v1/group/msg")}).expose_copy();
}

Bytes build(const HandMessage& m) {
    using quenzel_core::crypto::hmac_sha256;
    Bytes out{m.version};
    append(out, m.group_id);
    append(out, m.sender_id);
    put_be(out, m.epoch, 4);
    put_be(out, m.index, 8);
    // Copied before the ciphertext is appended, so seal is given only the header bytes along with
    // the frame.
    const Bytes header = out;
    const auto key = hmac_sha256(m.message_key, {text("quenzel/v1/group/enc")});
    const auto n = hmac_sha256(m.message_key, {text("quenzel/v1/group/nonce")});
    ByteArray<12> nonce{};
    std::copy_n(n.bytes().begin(), 12, nonce.begin());
    const Bytes sealed = quenzel_core::crypto::seal(key.bytes(), nonce, header, m.frame);
    append(out, sealed);
    Bytes to_sign;
    // The signature covers the label, then the header and ciphertext, and is appended after them.
    append(to_sign, text("quenzel/v1/group/sig"));
    append(to_sign, out);
    const auto signer = quenzel_core::identity::Identity::from_seed(m.signing_seed);
    const auto sig = signer.sign(to_sign);
    append(out, sig);
    return out;
}

}  // namespace quenzel_test::group_support
