// Choice between the portable ML-KEM routines and their AVX2 twins.
//
// The narrow routines (NTT, NTT^-1, MultiplyNTTs; the matrix and noise
// sampling with the digests run beside them; Compress/ByteEncode and
// ByteDecode/Decompress; K-PKE.KeyGen with H(ek)) each exist twice: the
// portable form, which is the reference, and an AVX2 form that gives
// byte-identical results (avx2.hpp). The choice is made once from the
// CPU's features when the library is loaded; the portable form runs on
// every other CPU and whenever it is forced below.
#pragma once

// Defined where the AVX2 twins are compiled in (x86-64 builds; CMake sets
// QUENZEL_MLKEM_AVX2 and compiles the *_avx2.cpp files with -mavx2).
#if defined(__x86_64__) && defined(QUENZEL_MLKEM_AVX2)
#define QUENZEL_MLKEM_HAVE_AVX2 1
#endif

namespace quenzel_core::internal::mlkem {

/// True when the AVX2 twins run: the CPU has AVX2 and POPCNT and the
/// portable path is not forced. Before the library's static initialisation
/// has run it reports false, which is always safe.
[[nodiscard]] bool vector_path() noexcept;

/// true forces the portable routines; false returns to the CPU's choice.
/// For tests and benchmarks, which flip it between calls (never while an
/// ML-KEM operation runs on another thread). The library never calls it.
void use_portable(bool portable) noexcept;

/// Whether this CPU (and build) can run the AVX2 twins at all.
[[nodiscard]] bool vector_path_available() noexcept;

}  // namespace quenzel_core::internal::mlkem
