/*
 * Derives a safety number and a scannable code from each party's key and id. final_hash chains
 * SHA-256 over that pair a fixed number of times. The readable number takes 30 digits from each
 * party's hash and puts the smaller digit string first, so both sides get the same 60 digits. The
 * scannable code is a version byte, then the local half, then the remote half. compare_scanned
 * accepts a peer's code only if its halves match ours crossed over.
 */
#include "quenzel_core/fingerprint.hpp"

#include <algorithm>

#include "internal/ct.hpp"
#include "quenzel_core/crypto.hpp"

namespace quenzel_core::fingerprint {

namespace {

constexpr std::size_t half_bytes = 30;
constexpr std::size_t half_digits = 30;
constexpr std::array<std::uint8_t, 2> prefix{0x00, 0x01};

// h_5000 of one party.
ByteArray<32> final_hash(Key32 key, Key32 id) {
    ByteArray<32> h = crypto::sha256({prefix, key, id});
    for (unsigned k = 0; k < iterations; ++k) h = crypto::sha256({h, key});
    return h;
}

// Six 5-digit groups from the first 30 bytes.
std::array<char, half_digits> digits_of(const ByteArray<32>& h) {
    std::array<char, half_digits> out{};
    for (std::size_t piece = 0; piece < 6; ++piece) {
        std::uint64_t v = 0;
        // Five bytes read big-endian fit in 40 bits; six pieces use bytes 0 to 29, so the hash's
        // last two bytes are never read. For example, bytes 00 00 00 01 00 give 256, which becomes
        // "00256".
        for (std::size_t b = 0; b < 5; ++b) v = (v << 8) | h[piece * 5 + b];
        v %= 100000;
        // d runs from 4 down to 0 and fills the group from its right end, so leading zeros are
        // kept.
        for (std::size_t d = 5; d-- > 0;) {
            out[piece * 5 + d] = static_cast<char>('0' + v % 10);
            v /= 10;
        }
    }
    return out;
}

}  // namespace

std::string SafetyNumber::display() const {
    std::string out;
    out.reserve(display_len);
    for (std::size_t g = 0; g < digits_len / 5; ++g) {
        if (g) out.push_back(' ');
        out.append(d_.data() + g * 5, 5);
    }
    return out;
}

SafetyNumber safety_number(Key32 local_key, Key32 local_id, Key32 remote_key, Key32 remote_id) {
    const auto a = digits_of(final_hash(local_key, local_id));
    const auto b = digits_of(final_hash(remote_key, remote_id));
    // Both parties sort the two halves the same way, so each side shows an identical number. When
    // the halves are equal, either order gives the same digits.
    const bool a_first = std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end()) || a == b;
    SafetyNumber n;
    const auto& first = a_first ? a : b;
    const auto& second = a_first ? b : a;
    std::copy(first.begin(), first.end(), n.d_.begin());
    std::copy(second.begin(), second.end(), n.d_.begin() + half_digits);
    return n;
}

ByteArray<scannable_len> scannable(Key32 local_key, Key32 local_id, Key32 remote_key, Key32 remote_id) {
    const auto a = final_hash(local_key, local_id);
    const auto b = final_hash(remote_key, remote_id);
    ByteArray<scannable_len> out{};
    out[0] = scannable_version;
    // Our half sits at byte 1 and the peer's at byte 1 + half_bytes. The peer's code therefore
    // holds the same halves in swapped places.
    std::copy_n(a.begin(), half_bytes, out.begin() + 1);
    std::copy_n(b.begin(), half_bytes, out.begin() + 1 + half_bytes);
    return out;
}

bool compare_scanned(ByteView own, ByteView scanned) noexcept {
    // Lengths and version bytes are public; only the halves are compared in
    // constant time.
    if (own.size() != scannable_len || scanned.size() != scannable_len) return false;
    if (own[0] != scannable_version || scanned[0] != scannable_version) return false;
    const auto their_local = scanned.subspan(1, half_bytes), their_remote = scanned.subspan(1 + half_bytes, half_bytes);
    const auto our_local = own.subspan(1, half_bytes), our_remote = own.subspan(1 + half_bytes, half_bytes);
    // differ is zero only when neither crossed pair reports a difference.
    const std::uint8_t differ =
        static_cast<std::uint8_t>(internal::ct::neq_mask(their_local, our_remote) | internal::ct::neq_mask(their_remote, our_local));
    return internal::ct::value_barrier(differ) == 0;
}

}  // namespace quenzel_core::fingerprint
