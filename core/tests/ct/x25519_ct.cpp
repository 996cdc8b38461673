// Constant-time check of X25519 key generation (internal/x25519_base.hpp),
// run under valgrind memcheck, in the manner of mlkem_ct.cpp: the secret is
// marked undefined, the public key is marked defined once computed, and any
// branch or memory index that depends on the secret in between is reported
// ("Conditional jump or move depends on uninitialised value(s)", "Use of
// uninitialised value of size N") and fails the run through valgrind's
// --error-exitcode.
//
// The fixed-base multiplication itself is libsodium's, which the library
// trusts as it trusts the rest of libsodium; reports whose innermost frame
// is inside libsodium are suppressed (ct/libsodium.supp), so what remains
// is the clamping copy, the map to u and the field arithmetic of this
// library, and the call between them.
#include <sodium.h>
#include <valgrind/memcheck.h>

#include <array>
#include <cstdint>
#include <cstdio>

#include "internal/keccak.hpp"
#include "internal/x25519_base.hpp"

namespace {

using Key = std::array<std::uint8_t, 32>;

void secret(Key& x) { VALGRIND_MAKE_MEM_UNDEFINED(x.data(), x.size()); }
void declassify(Key& x) { VALGRIND_MAKE_MEM_DEFINED(x.data(), x.size()); }

// One key generation on a poisoned copy of `k`, against libsodium's ladder
// on the clean `k`; true when they agree.
bool check(const Key& k) {
    Key ref{};
    if (crypto_scalarmult_curve25519_base(ref.data(), k.data()) != 0) return false;
    Key poisoned = k;
    secret(poisoned);
    Key pk = quenzel_core::internal::x25519_base::public_key(poisoned);
    declassify(pk);  // the public key is public
    return pk == ref;
}

}  // namespace

int main() {
    if (!RUNNING_ON_VALGRIND) {
        std::fprintf(stderr, "x25519_ct: must run under valgrind\n");
        return 1;
    }
    if (sodium_init() < 0) return 1;
    int failures = 0;
    Key edge{};
    failures += !check(edge);  // all zero
    edge.fill(0xff);
    failures += !check(edge);
    // Secrets drawn from a SHAKE-128 stream.
    quenzel_core::internal::keccak::Shake128 stream;
    constexpr int rounds = 32;
    for (int round = 0; round < rounds; ++round) {
        Key k{};
        stream.squeeze(k);
        failures += !check(k);
    }
    std::printf("x25519_ct: %d key generations (2 edge, %d drawn), %d mismatches\n", rounds + 2, rounds, failures);
    return failures == 0 ? 0 : 1;
}
