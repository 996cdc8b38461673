// Shared fixtures of the fuzz targets and the seed-corpus generator.
//
// Every target and `make_corpus` build the same fixed parties, keys and
// prekey from constants here, so a seed made by the generator reaches the
// same state in the target that opens it. Nothing here draws randomness.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "internal/pqkem_twins.hpp"
#include "quenzel_core/bytes.hpp"
#include "quenzel_core/crypto.hpp"
#include "quenzel_core/prekey.hpp"
#include "quenzel_core/secret.hpp"

namespace quenzel_fuzz {

using quenzel_core::ByteArray;
using quenzel_core::Bytes;
using quenzel_core::ByteView;

/// Ends the process with a message when an asserted property fails;
/// libFuzzer records the input that got here as a crash.
inline void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz property violated: %s\n", what);
        std::abort();
    }
}

template <std::size_t N>
constexpr ByteArray<N> filled(std::uint8_t first) {
    ByteArray<N> a{};
    for (std::size_t i = 0; i < N; ++i) a[i] = static_cast<std::uint8_t>(first + i);
    return a;
}

inline constexpr ByteArray<32> root = filled<32>(0x10);
inline constexpr ByteArray<32> sender_id = filled<32>(0x40);
inline constexpr ByteArray<32> peer_id = filled<32>(0x70);
/// The "current time" of targets that prune prekeys.
inline constexpr std::uint64_t now = 1'700'000'000;
/// Storage key of the store files among the seeds.
inline constexpr ByteArray<32> store_key = filled<32>(0x5E);
/// Expiry of the known prekey: after `now`.
inline constexpr std::uint64_t prekey_expiry = now + 3600;

/// Saved position of the restored receiving chain, and the secret and bundle
/// identifier mixed into it after the restore.
inline constexpr ByteArray<32> saved_ck = filled<32>(0xa0);
inline constexpr std::uint64_t saved_index = 1000;
inline constexpr ByteArray<64> mix_secret = filled<64>(0x33);
inline constexpr ByteArray<16> mix_bundle_id = filled<16>(0xc0);

/// The recipient's one known one-time prekey, made deterministically
/// (fixed identifier, X25519 secret and ML-KEM seeds), with its public
/// encapsulation key.
struct KnownPrekey {
    quenzel_core::prekey::OneTimePrekey prekey;
    quenzel_core::pqkem::EncapsulationKey ek;
    ByteArray<32> x_pk{};
};

inline KnownPrekey make_known_prekey() {
    KnownPrekey k;
    k.prekey.id = filled<16>(0x01);
    const auto x_sk = filled<32>(0x51);
    k.prekey.x_sk = quenzel_core::crypto::X25519Secret(x_sk);
    const auto d = filled<32>(0x61);
    const auto z = filled<32>(0x81);
    auto [dk, ek] = quenzel_core::pqkem::internal::generate_from(d, z);
    k.prekey.kem_dk = quenzel_core::SecretArray<quenzel_core::prekey::kem_dk_len>(dk.bytes());
    k.prekey.expiry = prekey_expiry;
    k.ek = ek;
    k.x_pk = quenzel_core::crypto::x25519_public(k.prekey.x_sk);
    return k;
}

/// The known prekey, made once per process.
inline const KnownPrekey& known_prekey() {
    static const KnownPrekey k = make_known_prekey();
    return k;
}

/// Splits `data` into records of the form  len (u16 big-endian) || bytes.
/// A length that runs past the end takes what remains; a trailing single
/// byte is dropped. Every input splits into some list, so the fuzzer can
/// reach sequences of any length.
inline std::vector<ByteView> split_records(ByteView data) {
    std::vector<ByteView> out;
    while (data.size() >= 2) {
        std::size_t n = (std::size_t{data[0]} << 8) | data[1];
        data = data.subspan(2);
        if (n > data.size()) n = data.size();
        out.push_back(data.first(n));
        data = data.subspan(n);
    }
    return out;
}

/// The inverse of `split_records` for records shorter than 65,536 bytes.
inline Bytes join_records(std::span<const Bytes> records) {
    Bytes out;
    for (const Bytes& r : records) {
        require(r.size() <= 0xffff, "record too long to frame");
        out.push_back(static_cast<std::uint8_t>(r.size() >> 8));
        out.push_back(static_cast<std::uint8_t>(r.size()));
        out.insert(out.end(), r.begin(), r.end());
    }
    return out;
}

/// Splits `data` into records framed by a u32 big-endian length (same rules
/// as `split_records`), for records that may exceed 64 KiB.
inline std::vector<ByteView> split_records32(ByteView data) {
    std::vector<ByteView> out;
    while (data.size() >= 4) {
        std::size_t n = (std::size_t{data[0]} << 24) | (std::size_t{data[1]} << 16) | (std::size_t{data[2]} << 8) | data[3];
        data = data.subspan(4);
        if (n > data.size()) n = data.size();
        out.push_back(data.first(n));
        data = data.subspan(n);
    }
    return out;
}

inline void append_u32_be(Bytes& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

inline void append_u64_be(Bytes& out, std::uint64_t v) {
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

inline std::uint64_t load_u64_be(std::span<const std::uint8_t, 8> b) {
    std::uint64_t v = 0;
    for (std::uint8_t x : b) v = (v << 8) | x;
    return v;
}

}  // namespace quenzel_fuzz
