// Constant-time check of ML-KEM-768 keygen, encapsulation and decapsulation,
// run under valgrind memcheck.
//
// The secret inputs (d, z, m, dk) are marked undefined; the library is built
// for this test with QUENZEL_CT_TESTING, so its only declassification point
// (rho, which is public) is marked defined again. Memcheck then reports any
// branch or memory index that depends on a secret ("Conditional jump or move
// depends on uninitialised value(s)", "Use of uninitialised value of size
// N"), and valgrind's --error-exitcode turns such a report into a failure.
// Outputs are declassified before they are compared.
//
// QUENZEL_MLKEM_PORTABLE=1 forces the portable routines; otherwise the path
// the CPU selects runs (the AVX2 one where available). The path is printed.
#include <valgrind/memcheck.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/keccak.hpp"
#include "internal/mlkem/dispatch.hpp"
#include "internal/mlkem/kem.hpp"

namespace {

namespace mlkem = quenzel_core::internal::mlkem;

template <class T>
void secret(T& x) {
    VALGRIND_MAKE_MEM_UNDEFINED(x.data(), x.size());
}

template <class T>
void declassify(T& x) {
    VALGRIND_MAKE_MEM_DEFINED(x.data(), x.size());
}

}  // namespace

int main() {
    if (!RUNNING_ON_VALGRIND) {
        std::fprintf(stderr, "mlkem_ct: must run under valgrind\n");
        return 1;
    }
    const char* forced = std::getenv("QUENZEL_MLKEM_PORTABLE");
    mlkem::use_portable(forced != nullptr && std::string(forced) == "1");
    std::printf("mlkem_ct: %s path\n", mlkem::vector_path() ? "AVX2" : "portable");
    // Inputs drawn from a SHAKE-128 stream so each round differs.
    quenzel_core::internal::keccak::Shake128 stream;
    int failures = 0;
    constexpr int rounds = 8;
    for (int round = 0; round < rounds; ++round) {
        std::array<std::uint8_t, 32> d, z, m;
        stream.squeeze(d);
        stream.squeeze(z);
        stream.squeeze(m);
        std::array<std::uint8_t, mlkem::ek_bytes> ek;
        std::array<std::uint8_t, mlkem::dk_bytes> dk;
        std::array<std::uint8_t, mlkem::ct_bytes> ct;
        std::array<std::uint8_t, 32> k_enc, k_dec, k_rej;

        secret(d);
        secret(z);
        mlkem::keygen_internal(d, z, ek, dk);
        declassify(ek);  // the encapsulation key is public

        secret(m);
        mlkem::encaps_internal(ek, m, k_enc, ct);
        declassify(ct);  // the ciphertext is public

        secret(dk);
        mlkem::decaps_internal(dk, ct, k_dec);
        // Implicit rejection path: a ciphertext that does not re-encrypt.
        ct[round * 100] ^= 1;
        mlkem::decaps_internal(dk, ct, k_rej);

        declassify(k_enc);
        declassify(k_dec);
        declassify(k_rej);
        if (k_enc != k_dec || k_enc == k_rej) ++failures;
    }
    std::printf("mlkem_ct: %d rounds of keygen, encaps, decaps (valid and rejected), %d mismatches\n", rounds, failures);
    return failures == 0 ? 0 : 1;
}
