// Fixed parties of the group fuzz targets and their seeds: one group, a
// receiving member (bob) that holds alice's sender keys of epochs 0 and 1
// from index 0, and the keys a target needs to build messages alice would
// send. Nothing here draws randomness.
#pragma once

#include <algorithm>
#include <array>
#include <string>
#include <cstdint>
#include <vector>

#include "fuzz_support.hpp"
#include "internal/group_twins.hpp"
#include "quenzel_core/crypto.hpp"
#include "quenzel_core/group.hpp"
#include "quenzel_core/identity.hpp"

namespace quenzel_fuzz::group_fx {

using quenzel_core::group::GroupSession;

inline constexpr ByteArray<32> group_id = filled<32>(0x47);
inline constexpr ByteArray<32> alice = filled<32>(0x40);
inline constexpr ByteArray<32> bob = filled<32>(0x70);
inline constexpr ByteArray<32> carol = filled<32>(0xA0);
/// Message keys precomputed per epoch, for indexes below this.
inline constexpr std::uint64_t known_indexes = 4096;

/// Sender-key randomness of alice's epoch e (0 or 1), bob's and carol's.
inline std::array<std::uint8_t, 64> randomness(std::uint8_t salt) {
    std::array<std::uint8_t, 64> r{};
    for (std::size_t i = 0; i < r.size(); ++i) r[i] = static_cast<std::uint8_t>(salt * 64 + i);
    return r;
}
inline constexpr std::uint8_t alice_salt0 = 1, alice_salt1 = 2, bob_salt = 3, carol_salt = 4;

inline GroupSession alice_at(std::uint32_t epoch) {
    auto a = quenzel_core::group::internal::create_with(group_id, alice, 0, randomness(alice_salt0));
    if (epoch == 1) require(quenzel_core::group::internal::rotate_with(a, randomness(alice_salt1)).has_value(), "rotate");
    return a;
}

inline Bytes record_of(const GroupSession& s) {
    const auto r = s.distribution();
    require(r.has_value(), "distribution");
    return Bytes(r->bytes().begin(), r->bytes().end());
}

/// Bob holding alice's epochs 0 and 1 and carol's epoch 0, all from index 0.
inline GroupSession receiver() {
    auto b = quenzel_core::group::internal::create_with(group_id, bob, 0, randomness(bob_salt));
    require(b.add(record_of(alice_at(0)), alice).has_value(), "add alice 0");
    require(b.add(record_of(alice_at(1)), alice).has_value(), "add alice 1");
    const auto c = quenzel_core::group::internal::create_with(group_id, carol, 0, randomness(carol_salt));
    require(b.add(record_of(c), carol).has_value(), "add carol");
    return b;
}

/// Alice's message keys of indexes 0 .. known_indexes - 1 in epoch e, by
/// the documented derivation (HMAC-SHA-256 with the group labels).
inline const std::vector<ByteArray<32>>& message_keys(std::uint32_t epoch) {
    static const auto make = [](std::uint8_t salt) {
        const auto r = randomness(salt);
        ByteArray<32> ck{};
        std::copy_n(r.begin(), 32, ck.begin());
        std::vector<ByteArray<32>> keys;
        const auto label = [](const char* s) { return ByteView(reinterpret_cast<const std::uint8_t*>(s), std::char_traits<char>::length(s)); };
        for (std::uint64_t i = 0; i < known_indexes; ++i) {
            keys.push_back(quenzel_core::crypto::hmac_sha256(ck, {label("quenzel/v1/group/msg")}).expose_copy());
            ck = quenzel_core::crypto::hmac_sha256(ck, {label("quenzel/v1/group/chain")}).expose_copy();
        }
        return keys;
    };
    static const std::vector<ByteArray<32>> k0 = make(alice_salt0), k1 = make(alice_salt1);
    return epoch == 0 ? k0 : k1;
}

/// Alice's signing seed of epoch e.
inline ByteArray<32> signing_seed(std::uint32_t epoch) {
    const auto r = randomness(epoch == 0 ? alice_salt0 : alice_salt1);
    ByteArray<32> s{};
    std::copy_n(r.begin() + 32, 32, s.begin());
    return s;
}

}  // namespace quenzel_fuzz::group_fx
