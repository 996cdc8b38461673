#include "internal/x25519_base.hpp"

#include <sodium.h>

#include "internal/ct.hpp"
#include "internal/field25519.hpp"
#include "quenzel_core/fault.hpp"
#include "quenzel_core/secret.hpp"

namespace quenzel_core::internal::x25519_base {

void clamp(std::span<std::uint8_t, 32> k) noexcept {
    k[0] &= 248;
    k[31] &= 127;
    k[31] |= 64;
}

// Every intermediate here is a function of u alone (y = (u - 1) / (u + 1)),
// so none of them is more secret than the public key they produce.
void montgomery_u(std::span<std::uint8_t, 32> u, std::span<const std::uint8_t, 32> ed) noexcept {
    namespace fe = field25519;
    const fe::Fe y = fe::from_bytes(ed);
    const fe::Fe num = fe::add(fe::one(), y);
    const fe::Fe den = fe::sub(fe::one(), y);
    fe::to_bytes(u, fe::mul(num, fe::invert(den)));
}

// libsodium's fixed-base multiplication returns -1 in two cases: an all-zero
// scalar argument, and a result that is the identity. Neither can happen for
// the clamped scalar passed here:
//  - clamping sets bit 254, so the scalar is not zero;
//  - the clamped scalar t is a multiple of 8 in [2^254, 2^255). [t]B is the
//    identity only if the group order L (a prime, about 2^252) divides t;
//    L is odd, so 8L would then divide t, but 8L > 2^255 > t.
// So the result is never the identity (never y = 1, where the map has no
// value), and a failure is a fault of the library underneath, not of input.
// The noclamp form is used because the scalar is already clamped; it leaves
// t as it is (bit 255 is clear).
ByteArray<32> public_key(std::span<const std::uint8_t, 32> secret) {
    SecretArray<32> t(secret);
    clamp(t.mutable_bytes());
    SecretArray<32> ed;  // y and the sign of x: one bit more than the public key tells
    // The status is computed from the secret point without a branch, but by
    // the argument above it is 0 for every secret, so it tells nothing.
    const int status = crypto_scalarmult_ed25519_base_noclamp(ed.mutable_bytes().data(), t.bytes().data());
    ct::declassify(std::span(reinterpret_cast<const std::uint8_t*>(&status), sizeof status));
    if (status != 0) throw Fault(fault_text::x25519_base);
    ByteArray<32> u{};
    montgomery_u(u, ed.bytes());
    return u;
}

}  // namespace quenzel_core::internal::x25519_base
