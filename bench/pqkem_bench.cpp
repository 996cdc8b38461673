// ML-KEM-768 and Keccak benchmarks. Every key generation and encapsulation
// takes a fresh seed (64 or 32 bytes read from a SHAKE-128 stream inside the
// timed loop; BM_SeedStream gives the cost of that read, about 1% of an
// operation); decapsulation cycles through 64 different keys and
// ciphertexts. A fixed seed would let the branch predictor learn SampleNTT's
// rejection pattern and flatter the figures.
//
// Each ML-KEM operation runs on both paths in the same run: /portable with
// the portable routines forced, /vector on the path the CPU selects (AVX2
// where available; the label says which). The speed-up is the ratio of the
// two medians; run with --benchmark_enable_random_interleaving=true so that
// both see the same machine load.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

#include "internal/keccak.hpp"
#include "internal/keccak_x4.hpp"
#include "internal/mlkem/dispatch.hpp"
#include "internal/mlkem/kem.hpp"

namespace {

namespace mlkem = quenzel_core::internal::mlkem;
namespace keccak = quenzel_core::internal::keccak;

// The per-call seed source: 64 bytes from a SHAKE-128 stream.
void BM_SeedStream(benchmark::State& state) {
    keccak::Shake128 s;
    std::array<std::uint8_t, 64> seed;
    for (auto _ : state) {
        s.squeeze(seed);
        benchmark::DoNotOptimize(seed);
    }
}

enum class Path { portable, vector };

// Selects the path for one benchmark and restores the CPU's choice after it.
class PathScope {
public:
    PathScope(benchmark::State& state, Path path) {
        mlkem::use_portable(path == Path::portable);
        const char* label = mlkem::vector_path() ? "AVX2" : "portable";
#if defined(QUENZEL_MLKEM_HAVE_AVX2)
        if (mlkem::vector_path() && keccak::x4_avx512_available()) label = "AVX2, Keccak AVX-512VL";
#endif
        state.SetLabel(label);
    }
    PathScope(const PathScope&) = delete;
    PathScope& operator=(const PathScope&) = delete;
    ~PathScope() { mlkem::use_portable(false); }
};

template <Path P>
void BM_MlKem768_KeyGen(benchmark::State& state) {
    const PathScope path(state, P);
    keccak::Shake128 s;
    std::array<std::uint8_t, 64> seed;
    std::array<std::uint8_t, mlkem::ek_bytes> ek;
    std::array<std::uint8_t, mlkem::dk_bytes> dk;
    const std::span<const std::uint8_t, 64> d_z(seed);
    for (auto _ : state) {
        s.squeeze(seed);
        mlkem::keygen_internal(d_z.first<32>(), d_z.last<32>(), ek, dk);
        benchmark::DoNotOptimize(ek);
        benchmark::DoNotOptimize(dk);
    }
}

// A pool of keys so encapsulation and decapsulation also see fresh data.
struct KeyPool {
    static constexpr std::size_t size = 64;
    std::vector<std::array<std::uint8_t, mlkem::ek_bytes>> ek = std::vector<std::array<std::uint8_t, mlkem::ek_bytes>>(size);
    std::vector<std::array<std::uint8_t, mlkem::dk_bytes>> dk = std::vector<std::array<std::uint8_t, mlkem::dk_bytes>>(size);
    std::vector<std::array<std::uint8_t, mlkem::ct_bytes>> ct = std::vector<std::array<std::uint8_t, mlkem::ct_bytes>>(size);
    KeyPool() {
        keccak::Shake128 s;
        const std::array<std::uint8_t, 4> label = {'p', 'o', 'o', 'l'};
        s.absorb(label);
        std::array<std::uint8_t, 64> seed;
        std::array<std::uint8_t, 32> m, k;
        for (std::size_t i = 0; i < size; ++i) {
            s.squeeze(seed);
            mlkem::keygen_internal(std::span(seed).first<32>(), std::span(seed).last<32>(), ek[i], dk[i]);
            s.squeeze(m);
            mlkem::encaps_internal(ek[i], m, k, ct[i]);
        }
    }
};

const KeyPool& pool() {
    static const KeyPool p;
    return p;
}

template <Path P>
void BM_MlKem768_Encaps(benchmark::State& state) {
    const auto& p = pool();
    const PathScope path(state, P);
    keccak::Shake128 s;
    std::array<std::uint8_t, 32> m, k;
    std::array<std::uint8_t, mlkem::ct_bytes> ct;
    std::size_t i = 0;
    for (auto _ : state) {
        s.squeeze(m);
        mlkem::encaps_internal(p.ek[i++ % KeyPool::size], m, k, ct);
        benchmark::DoNotOptimize(ct);
        benchmark::DoNotOptimize(k);
    }
}

template <Path P>
void BM_MlKem768_Decaps(benchmark::State& state) {
    const auto& p = pool();
    const PathScope path(state, P);
    std::array<std::uint8_t, 32> k;
    std::size_t i = 0;
    for (auto _ : state) {
        const std::size_t j = i++ % KeyPool::size;
        mlkem::decaps_internal(p.dk[j], p.ct[j], k);
        benchmark::DoNotOptimize(k);
    }
}

void BM_KeccakF1600(benchmark::State& state) {
    keccak::State a{};
    for (auto _ : state) {
        keccak::keccak_f1600(a);
        benchmark::DoNotOptimize(a);
    }
}

#if defined(QUENZEL_MLKEM_HAVE_AVX2)
// Four states at once: compare with four times BM_KeccakF1600.
void BM_KeccakF1600_x4(benchmark::State& state) {
    if (!mlkem::vector_path_available()) {
        state.SkipWithError("this CPU has no AVX2");
        return;
    }
    keccak::StateX4 a{};
    for (auto _ : state) {
        keccak::keccak_f1600_x4_avx2(a);
        benchmark::DoNotOptimize(a);
    }
}

// The AVX-512VL form of the same permutation (the library's choice where
// the CPU has it).
void BM_KeccakF1600_x4_avx512(benchmark::State& state) {
    if (!keccak::x4_avx512_available()) {
        state.SkipWithError("this CPU has no AVX-512VL");
        return;
    }
    keccak::StateX4 a{};
    for (auto _ : state) {
        keccak::keccak_f1600_x4_avx512(a);
        benchmark::DoNotOptimize(a);
    }
}
#endif

void BM_Shake128_Squeeze(benchmark::State& state) {
    keccak::Shake128 s;
    std::vector<std::uint8_t> out(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        s.squeeze(out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Shake256_Absorb(benchmark::State& state) {
    std::vector<std::uint8_t> in(static_cast<std::size_t>(state.range(0)), 0x5a);
    std::array<std::uint8_t, 32> out;
    for (auto _ : state) {
        keccak::shake256({in}, out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

BENCHMARK(BM_SeedStream)->Repetitions(10)->ReportAggregatesOnly(true);
#define QUENZEL_MLKEM_BENCH(op)                                                                                     \
    BENCHMARK_TEMPLATE(op, Path::portable)->Name(#op "/portable")->Unit(benchmark::kMicrosecond)->Repetitions(10)->ReportAggregatesOnly(true); \
    BENCHMARK_TEMPLATE(op, Path::vector)->Name(#op "/vector")->Unit(benchmark::kMicrosecond)->Repetitions(10)->ReportAggregatesOnly(true)
QUENZEL_MLKEM_BENCH(BM_MlKem768_KeyGen);
QUENZEL_MLKEM_BENCH(BM_MlKem768_Encaps);
QUENZEL_MLKEM_BENCH(BM_MlKem768_Decaps);
BENCHMARK(BM_KeccakF1600)->Repetitions(10)->ReportAggregatesOnly(true);
#if defined(QUENZEL_MLKEM_HAVE_AVX2)
BENCHMARK(BM_KeccakF1600_x4)->Repetitions(10)->ReportAggregatesOnly(true);
BENCHMARK(BM_KeccakF1600_x4_avx512)->Repetitions(10)->ReportAggregatesOnly(true);
#endif
BENCHMARK(BM_Shake128_Squeeze)->Arg(168 * 64)->Repetitions(10)->ReportAggregatesOnly(true);
BENCHMARK(BM_Shake256_Absorb)->Arg(136 * 64)->Repetitions(10)->ReportAggregatesOnly(true);
