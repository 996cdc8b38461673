// ML-KEM-768 internals: field arithmetic, constant tables, NTT, encodings,
// and the whole algorithm against public vectors (Wycheproof files and the
// accumulated SHAKE-driven check).
//
// CTest runs this file twice: on the path the CPU selects, and with
// QUENZEL_MLKEM_PORTABLE=1, which forces the portable routines.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "internal/keccak.hpp"
#include "internal/mlkem/dispatch.hpp"
#include "internal/mlkem/encode.hpp"
#include "internal/mlkem/field.hpp"
#include "internal/mlkem/kem.hpp"
#include "internal/mlkem/kpke.hpp"
#include "internal/mlkem/poly.hpp"
#include "internal/mlkem/zetas.hpp"
#include "quenzel_core/pqkem.hpp"
#include "vectors.hpp"

namespace {

namespace mlkem = quenzel_core::internal::mlkem;
namespace keccak = quenzel_core::internal::keccak;
using Buf = std::vector<std::uint8_t>;
using quenzel_test::hex;

// Applied before any test runs (use_portable only stores a flag, so the
// order of static initialisation does not matter).
const bool forced_portable = [] {
    // Only the exact value "1" forces the portable routines; an unset variable or any other value
    // leaves the path the CPU selects.
    const char* v = std::getenv("QUENZEL_MLKEM_PORTABLE");
    const bool portable = v != nullptr && std::string(v) == "1";
    mlkem::use_portable(portable);
    return portable;
}();

TEST(MlKemPath, RunsThePathAskedFor) {
    std::printf("ML-KEM path under test: %s\n", mlkem::vector_path() ? "AVX2" : "portable");
    // The vector path is expected only when it was not forced off and the CPU offers it, so on a
    // CPU without AVX2 both CTest runs test the portable path. The printed line shows in the log
    // which path a run took.
    EXPECT_EQ(mlkem::vector_path(), !forced_portable && mlkem::vector_path_available());
}

// The C++ % operator keeps the sign of x, so a negative x gives a negative remainder; adding q and
// reducing again lands in [0, q). Example: x = -1 gives -1, then q - 1, then q - 1.
std::int64_t mod(std::int64_t x) { return ((x % mlkem::q) + mlkem::q) % mlkem::q; }

// Computes b^e by e plain multiplications, each reduced mod q; exponents here are at most 255, and
// a product of two values below q fits easily in 64 bits.
std::int64_t pow_mod(std::int64_t b, unsigned e) {
    std::int64_t r = 1;
    for (unsigned i = 0; i < e; ++i) r = r * b % mlkem::q;
    return r;
}

// Bit b of i moves to bit 6 - b. Examples: 1 gives 64, 3 gives 96.
unsigned bitrev7(unsigned i) {
    unsigned r = 0;
    for (unsigned b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
    return r;
}

// Coefficients are canonical, uniform over 0 .. q-1.
mlkem::RingElement random_ring(std::mt19937& rng) {
    std::uniform_int_distribution<int> dist(0, mlkem::q - 1);
    mlkem::RingElement f;
    for (auto& c : f.c) c = static_cast<std::int16_t>(dist(rng));
    return f;
}

// ---- Arithmetic --------------------------------------------------------

TEST(MlKemField, ReductionsAreExactOverTheirRanges) {
    // Exhaustive over every int16 input: reduce16 must return the canonical residue, not just a
    // congruent one.
    for (std::int32_t a = -32768; a <= 32767; ++a) {
        const auto r = mlkem::reduce16(static_cast<std::int16_t>(a));
        ASSERT_EQ(r, mod(a)) << a;
    }
    // Montgomery: |a| < q * 2^15, and the vectorisable form of a*b.
    std::mt19937 rng(1);
    // The bound is sampled at both signs, together with 0, ±1, ±q and 200000 random values.
    const std::int32_t mont_limit = mlkem::q * (1 << 15) - 1;
    std::uniform_int_distribution<std::int32_t> wide(-mont_limit, mont_limit);
    std::vector<std::int32_t> samples = {0, 1, -1, mont_limit, -mont_limit, mlkem::q, -mlkem::q};
    for (int i = 0; i < 200000; ++i) samples.push_back(wide(rng));
    for (auto a : samples) {
        // The result may be negative, so the check asks only |r| < q and r * 2^16 ≡ a (mod q),
        // that is r ≡ a * 2^-16.
        const auto r = mlkem::montgomery_reduce(a);
        ASSERT_LT(std::abs(r), mlkem::q) << a;
        ASSERT_EQ(mod(std::int64_t{r} * 65536), mod(a)) << a;
    }
    std::uniform_int_distribution<int> i16(-32768, 32767);
    // For any int16 pair, mont_mul must equal the reduction of the full product; the largest
    // product, (-32768)^2 = 2^30, still fits in int32.
    for (int i = 0; i < 200000; ++i) {
        const auto x = static_cast<std::int16_t>(i16(rng)), y = static_cast<std::int16_t>(i16(rng));
        ASSERT_EQ(mlkem::mont_mul(x, y), mlkem::montgomery_reduce(std::int32_t{x} * y)) << x << " " << y;
    }
}

TEST(MlKemField, CompressAndDecompressMatchTheirDefinitions) {
    // The mod 2^d matters at the top of the range: for d = 1, x = q - 1 gives floor((4(q-1) + q) /
    // 2q) = 2, which wraps to 0.
    for (unsigned d : {1u, 4u, 10u, 11u}) {
        for (std::int64_t x = 0; x < mlkem::q; ++x) {
            // round(2^d x / q) = floor((2^(d+1) x + q) / 2q), then mod 2^d.
            const std::int64_t want = ((std::int64_t{1} << (d + 1)) * x + mlkem::q) / (2 * mlkem::q) % (1 << d);
            ASSERT_EQ(mlkem::compress(d, static_cast<std::int16_t>(x)), want) << d << " " << x;
        }
        for (std::int64_t y = 0; y < (1 << d); ++y) {
            // Decompress is round(q y / 2^d) written as floor((2 q y + 2^d) / 2^(d+1)); for d = 1,
            // y = 1 this gives (2q + 2) >> 2 = 1665.
            const std::int64_t want = (2 * mlkem::q * y + (std::int64_t{1} << d)) >> (d + 1);
            ASSERT_EQ(mlkem::decompress(d, static_cast<std::uint16_t>(y)), want) << d << " " << y;
        }
    }
}

TEST(MlKemTables, ZetasAndGammasArePowersOf17) {
    // Since 17^256 = 1 and 17^128 ≡ -1 ≠ 1, the order of 17 is exactly 256.
    EXPECT_EQ(pow_mod(17, 128), mlkem::q - 1);  // primitive 256-th root of unity
    for (unsigned i = 0; i < 128; ++i) {
        EXPECT_EQ(mlkem::zetas[i], pow_mod(17, bitrev7(i))) << i;
        EXPECT_EQ(mlkem::gammas[i], pow_mod(17, 2 * bitrev7(i) + 1)) << i;
        // The Montgomery tables may hold signed or non-canonical values, so both sides are reduced
        // before comparing with the plain value times 2^16.
        EXPECT_EQ(mod(std::int64_t{mlkem::zetas_mont[i]}), mod(std::int64_t{mlkem::zetas[i]} * 65536)) << i;
        EXPECT_EQ(mod(std::int64_t{mlkem::gammas_mont[i]}), mod(std::int64_t{mlkem::gammas[i]} * 65536)) << i;
    }
}

// ---- NTT ---------------------------------------------------------------

TEST(MlKemNtt, InverseUndoesForwardAndProductsMatchSchoolbook) {
    std::mt19937 rng(7);
    for (int round = 0; round < 20; ++round) {
        mlkem::RingVector a, b;
        mlkem::NttVector a_hat, b_hat;
        for (std::size_t j = 0; j < mlkem::k; ++j) {
            a[j] = random_ring(rng);
            b[j] = random_ring(rng);
            a_hat[j] = mlkem::ntt(a[j]);
            b_hat[j] = mlkem::ntt(b[j]);
            // The comparison is exact, so ntt_inverse must return canonical coefficients, not
            // merely congruent ones.
            ASSERT_EQ(mlkem::ntt_inverse(a_hat[j]).c, a[j].c);
        }
        // sum_j a[j] * b[j] in Z_q[X]/(X^256 + 1), by schoolbook.
        std::array<std::int64_t, 256> want{};
        for (std::size_t j = 0; j < mlkem::k; ++j)
            for (std::size_t x = 0; x < 256; ++x)
                for (std::size_t y = 0; y < 256; ++y) {
                    // X^256 = -1 in this ring, so a term whose degree reaches 256 wraps round and
                    // is subtracted. The 64-bit sums stay far from overflow.
                    const std::int64_t p = std::int64_t{a[j].c[x]} * b[j].c[y];
                    if (x + y < 256) want[x + y] += p;
                    else want[x + y - 256] -= p;
                }
        // The products are summed in the NTT domain and then inverted once; the result must equal
        // the schoolbook sum reduced mod q.
        const auto got = mlkem::ntt_inverse(mlkem::multiply_ntts_sum(a_hat, b_hat));
        for (std::size_t i = 0; i < 256; ++i) ASSERT_EQ(got.c[i], mod(want[i])) << i;
    }
    // Extreme inputs: all coefficients q - 1.
    mlkem::RingElement top;
    // Every coefficient at q - 1 gives the largest intermediate values in the butterflies.
    top.c.fill(mlkem::q - 1);
    EXPECT_EQ(mlkem::ntt_inverse(mlkem::ntt(top)).c, top.c);
}

TEST(MlKemEncode, ByteDecode12TakesValuesModQ) {
    std::array<std::uint8_t, mlkem::poly_bytes> b{};
    // coefficient 0 = 0xFFF (4095), coefficient 1 = 3329 (0xD01), others 0.
    b[0] = 0xFF;
    b[1] = 0x1F;
    b[2] = 0xD0;
    const auto f = mlkem::byte_decode12(b);
    // The decoder does not reject 12-bit values of q or more but reduces them: 4095 becomes 4095 -
    // q and q becomes 0.
    EXPECT_EQ(f.c[0], 4095 - mlkem::q);
    EXPECT_EQ(f.c[1], 0);
    EXPECT_EQ(f.c[2], 0);
}

// ---- Wycheproof ----------------------------------------------------------

template <std::size_t N>
std::span<const std::uint8_t, N> fixed(const Buf& b) {
    // A wrong-length field throws, and gtest reports it as a failure instead of letting the span
    // read past the buffer.
    if (b.size() != N) throw std::runtime_error("vector field has the wrong length");
    return std::span<const std::uint8_t, N>(b.data(), N);
}

TEST(MlKemWycheproof, KeyGenFromSeed) {
    const auto file = quenzel_test::load_wycheproof("wycheproof_mlkem_768_keygen_seed_test.json");
    for (const auto& c : file.cases) {
        SCOPED_TRACE(c.tc_id);
        ASSERT_EQ(c.result, "valid");
        const Buf seed = c.bytes("seed");
        std::array<std::uint8_t, mlkem::ek_bytes> ek;
        std::array<std::uint8_t, mlkem::dk_bytes> dk;
        // The 64-byte seed splits into d (the first 32 bytes) and z (the last 32).
        mlkem::keygen_internal(fixed<64>(seed).first<32>(), fixed<64>(seed).last<32>(), ek, dk);
        EXPECT_EQ(hex(Buf(ek.begin(), ek.end())), hex(c.bytes("ek")));
        EXPECT_EQ(hex(Buf(dk.begin(), dk.end())), hex(c.bytes("dk")));
    }
    // The case count is checked after the loop, so a truncated or swapped file also fails.
    EXPECT_EQ(file.cases.size(), 100u);
}

// The 12-bit values of ek_PKE taken mod q and re-encoded.
Buf reduce_ek(const Buf& ek) {
    Buf out = ek;
    // Only the k packed polynomials are rewritten; the bytes after them are copied unchanged from
    // ek. Each 3 bytes hold two 12-bit values, a in the low 12 bits and b in the high 12.
    for (std::size_t i = 0; i + 3 <= mlkem::k * mlkem::poly_bytes; i += 3) {
        unsigned a = ek[i] | ((ek[i + 1] & 0x0F) << 8), b = (ek[i + 1] >> 4) | (ek[i + 2] << 4);
        a %= mlkem::q;
        b %= mlkem::q;
        out[i] = static_cast<std::uint8_t>(a);
        // Re-packing example: FF FF FF gives a = b = 4095, both reduced to 766 = 0x2FE, written
        // back as FE E2 2F.
        out[i + 1] = static_cast<std::uint8_t>((a >> 8) | (b << 4));
        out[i + 2] = static_cast<std::uint8_t>(b >> 4);
    }
    return out;
}

TEST(MlKemWycheproof, EncapsWithFixedM) {
    const auto file = quenzel_test::load_wycheproof("wycheproof_mlkem_768_encaps_test.json");
    int valid = 0, unreduced = 0, wrong_length = 0;
    for (const auto& c : file.cases) {
        SCOPED_TRACE(c.tc_id);
        const Buf ek = c.bytes("ek"), m = c.bytes("m");
        if (ek.size() != mlkem::ek_bytes) {
            // Wrong lengths never become keys.
            ASSERT_EQ(c.result, "invalid");
            // The internal routines take fixed-size spans, so a key of the wrong length is checked
            // through the public parser instead.
            EXPECT_FALSE(quenzel_core::pqkem::encapsulation_key_from_bytes(ek).has_value());
            ++wrong_length;
            continue;
        }
        std::array<std::uint8_t, 32> k_out;
        std::array<std::uint8_t, mlkem::ct_bytes> ct;
        mlkem::encaps_internal(fixed<mlkem::ek_bytes>(ek), fixed<32>(m), k_out, ct);
        if (c.result == "valid") {
            EXPECT_EQ(hex(Buf(ct.begin(), ct.end())), hex(c.bytes("c")));
            EXPECT_EQ(hex(Buf(k_out.begin(), k_out.end())), hex(c.bytes("K")));
            ++valid;
            continue;
        }
        // A key that fails the modulus check: encapsulation still gives a
        // result, and the encryption sees each value mod q, exactly as if
        // the key had been reduced first.
        ASSERT_EQ(c.result, "invalid");
        const Buf reduced = reduce_ek(ek);
        // Without a value of q or more, the two encryptions below would match trivially.
        ASSERT_NE(reduced, ek) << "expected a key with values >= q";
        std::array<std::uint8_t, 32> r{};
        // Any r works as long as both encryptions use the same one; the case id only makes r
        // differ between cases.
        r[0] = static_cast<std::uint8_t>(c.tc_id);
        std::array<std::uint8_t, mlkem::ct_bytes> c_raw, c_reduced;
        mlkem::kpke_encrypt(fixed<mlkem::ek_bytes>(ek), fixed<32>(m), r, c_raw);
        mlkem::kpke_encrypt(fixed<mlkem::ek_bytes>(reduced), fixed<32>(m), r, c_reduced);
        EXPECT_EQ(c_raw, c_reduced);
        ++unreduced;
    }
    // These counts fix the mix of cases in the file, so a changed file shows up as a failure.
    EXPECT_EQ(valid, 133);
    EXPECT_EQ(unreduced, 112);
    EXPECT_EQ(wrong_length, 20);
}

TEST(MlKemWycheproof, KeyGenThenDecaps) {
    const auto file = quenzel_test::load_wycheproof("wycheproof_mlkem_768_test.json");
    int decapsulated = 0, refused = 0;
    for (const auto& c : file.cases) {
        SCOPED_TRACE(c.tc_id);
        const Buf seed = c.bytes("seed"), ct = c.bytes("c");
        if (seed.size() != 64 || ct.size() != mlkem::ct_bytes) {
            // Seeds of other lengths cannot reach key generation (it takes
            // 32 + 32 bytes); ciphertexts of other lengths are refused.
            ASSERT_EQ(c.result, "invalid");
            // A seed of the wrong length is only counted, because no public entry point takes a
            // seed.
            if (ct.size() != mlkem::ct_bytes) {
                EXPECT_FALSE(quenzel_core::pqkem::ciphertext_from_bytes(ct).has_value());
            }
            ++refused;
            continue;
        }
        ASSERT_EQ(c.result, "valid");
        std::array<std::uint8_t, mlkem::ek_bytes> ek;
        std::array<std::uint8_t, mlkem::dk_bytes> dk;
        mlkem::keygen_internal(fixed<64>(seed).first<32>(), fixed<64>(seed).last<32>(), ek, dk);
        EXPECT_EQ(hex(Buf(ek.begin(), ek.end())), hex(c.bytes("ek")));
        std::array<std::uint8_t, 32> k_out;
        // Decapsulation uses the dk just derived from the seed, so this checks key generation and
        // decapsulation together.
        mlkem::decaps_internal(dk, fixed<mlkem::ct_bytes>(ct), k_out);
        EXPECT_EQ(hex(Buf(k_out.begin(), k_out.end())), hex(c.bytes("K")));
        ++decapsulated;
    }
    EXPECT_EQ(decapsulated, 153);
    EXPECT_EQ(refused, 40);
}

TEST(MlKemWycheproof, DecapsFromGivenKey) {
    const auto file = quenzel_test::load_wycheproof("wycheproof_mlkem_768_semi_expanded_decaps_test.json");
    int checked = 0;
    for (const auto& c : file.cases) {
        SCOPED_TRACE(c.tc_id);
        const Buf dk = c.bytes("dk"), ct = c.bytes("c");
        if (c.has_flag("IncorrectCiphertextLength") || c.has_flag("IncorrectDecapsulationKeyLength")) {
            // The test passes if either parser rejects its input; a file case may have only one of
            // the two fields at the wrong length.
            EXPECT_FALSE(quenzel_core::pqkem::decapsulation_key_from_bytes(dk).has_value() &&
                         quenzel_core::pqkem::ciphertext_from_bytes(ct).has_value());
            ++checked;
            continue;
        }
        std::array<std::uint8_t, 32> k_out;
        mlkem::decaps_internal(fixed<mlkem::dk_bytes>(dk), fixed<mlkem::ct_bytes>(ct), k_out);
        if (c.result == "valid") {
            EXPECT_EQ(hex(Buf(k_out.begin(), k_out.end())), hex(c.bytes("K")));
        } else {
            // The hash check on dk is not run, so these keys decapsulate too.
            // With a corrupted embedded ek, re-encryption cannot reproduce c
            // and the result is the implicit-rejection secret J(z || c).
            ASSERT_TRUE(c.has_flag("InvalidDecapsulationKey"));
            // Only invalid keys with a corrupted embedded ek have a result known in advance; the
            // other invalid-key cases are run, but their output is not compared.
            if (c.comment.find("embedded encapsulation key") != std::string::npos) {
                std::array<std::uint8_t, 32> j;
                // z is the last 32 bytes of dk; J is SHAKE256 over z followed by the ciphertext,
                // cut to 32 bytes.
                keccak::shake256({std::span(dk).last(32), ct}, j);
                EXPECT_EQ(k_out, j);
            }
        }
        ++checked;
    }
    EXPECT_EQ(checked, 9);
}

// ---- Accumulated check -----------------------------------------------------

std::string accumulated(int iterations) {
    // s absorbs nothing and supplies every seed, message and random ciphertext; o absorbs each ek,
    // ct and shared key. Changing the order of any squeeze or absorb changes the digest.
    keccak::Shake128 s, o;
    std::array<std::uint8_t, 64> seed;
    std::array<std::uint8_t, 32> m, k1, k2;
    std::array<std::uint8_t, mlkem::ek_bytes> ek;
    std::array<std::uint8_t, mlkem::dk_bytes> dk;
    std::array<std::uint8_t, mlkem::ct_bytes> ct, ct1;
    for (int i = 0; i < iterations; ++i) {
        s.squeeze(seed);
        mlkem::keygen_internal(std::span(seed).first<32>(), std::span(seed).last<32>(), ek, dk);
        o.absorb(ek);
        s.squeeze(m);
        mlkem::encaps_internal(ek, m, k1, ct);
        o.absorb(ct);
        o.absorb(k1);
        mlkem::decaps_internal(dk, ct, k2);
        // A round-trip failure returns a message instead of a digest, so the EXPECT_EQ output
        // shows the failing iteration.
        if (k1 != k2) return "decapsulation mismatch at iteration " + std::to_string(i);
        // A random ciphertext is almost never valid, so this decapsulation exercises implicit
        // rejection, and absorbing k2 pins its output as well.
        s.squeeze(ct1);
        mlkem::decaps_internal(dk, ct1, k2);
        o.absorb(k2);
    }
    std::array<std::uint8_t, 32> out;
    o.squeeze(out);
    return hex(Buf(out.begin(), out.end()));
}

TEST(MlKemAccumulated, Hundred) {
    const auto h = accumulated(100);
    std::printf("accumulated n=100: %s\n", h.c_str());
    // The same digest is expected from both CTest runs, so the portable and vector paths must
    // agree over every iteration; the printf shows the digest actually obtained.
    EXPECT_EQ(h, "1114b1b6699ed191734fa339376afa7e285c9e6acf6ff0177d346696ce564415");
}

TEST(MlKemAccumulated, TenThousand) {
    const auto h = accumulated(10000);
    std::printf("accumulated n=10000: %s\n", h.c_str());
    // 10000 iterations reach far more seeds and ciphertexts than the 100-iteration check, under
    // the same digest scheme.
    EXPECT_EQ(h, "8a518cc63da366322a8e7a818c7a0d63483cb3528d34a4cf42f35d5ad73f22fc");
}

}  // namespace
