// Safety numbers: a short code two people compare to be sure each holds the
// other's genuine identity public key (the Ed25519 key that signs their
// prekey bundles). A changed key or identifier changes the number.
//
// Half of one party (SHA-256; 0x00 0x01 is a version prefix):
//   h_0    = SHA-256(0x00 || 0x01 || identity_public_key (32) || party_id (32))
//   h_k+1  = SHA-256(h_k || identity_public_key),  k = 0 .. 4,999
//   digits = the first 30 bytes of h_5000 as six 5-byte pieces; each piece,
//            a big-endian 40-bit number modulo 100,000, written as 5 digits
//            with leading zeros: 30 digits
// Safety number: the two halves' digits, the smaller (as a 30-digit string)
// first, so both parties get the same 60 digits. Shown to people as 12
// groups of 5 digits separated by single spaces.
//
// Scannable form (61 bytes, for a QR code):
//   0    1   version, 0x01
//   1    30  the first 30 bytes of the local party's h_5000
//   31   30  the first 30 bytes of the remote party's h_5000
// The other device's form has the halves the other way round.
//
// Inputs are public keys and identifiers: nothing here is secret and
// nothing can fail.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "quenzel_core/bytes.hpp"

namespace quenzel_core::fingerprint {

using Key32 = std::span<const std::uint8_t, 32>;

inline constexpr std::size_t digits_len = 60;
inline constexpr std::size_t display_len = 71;  // 60 digits and 11 spaces
inline constexpr std::size_t scannable_len = 61;
inline constexpr std::uint8_t scannable_version = 0x01;
inline constexpr unsigned iterations = 5000;  // hashes after the first

/// 60 decimal digits, the same on both sides.
class SafetyNumber {
public:
    /// The 60 digits.
    [[nodiscard]] std::string_view digits() const noexcept { return {d_.data(), d_.size()}; }
    /// 12 groups of 5 digits separated by single spaces (71 characters).
    [[nodiscard]] std::string display() const;
    friend bool operator==(const SafetyNumber&, const SafetyNumber&) = default;

private:
    friend SafetyNumber safety_number(Key32, Key32, Key32, Key32);
    std::array<char, digits_len> d_{};
};

/// The safety number of the local party (identity key, party id) and the
/// remote one. Symmetric: swapping the two parties gives the same digits.
[[nodiscard]] SafetyNumber safety_number(Key32 local_key, Key32 local_id, Key32 remote_key, Key32 remote_id);

/// The 61-byte scannable form: 0x01 || local half || remote half.
[[nodiscard]] ByteArray<scannable_len> scannable(Key32 local_key, Key32 local_id, Key32 remote_key, Key32 remote_id);

/// True only when `own` (this device's `scannable`) and `scanned` are both 61
/// bytes starting with 0x01, and `scanned` holds `own`'s halves swapped: the
/// other device's local half is our remote one and the other way round.
/// The halves are compared in constant time. Any other input is false.
[[nodiscard]] bool compare_scanned(ByteView own, ByteView scanned) noexcept;

}  // namespace quenzel_core::fingerprint
