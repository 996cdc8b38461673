// The cost of calling through the C interface: `queue_envelope` of 1 KiB
// content (the seq and a copy of the envelope for the caller) and `ingest`
// of the 1 KiB envelope, once on the C++ channel directly and once through
// libquenzel.so.0's qz_ functions, in the same run. The Python
// figures for the same two calls come from bench/capi_overhead.py, which
// runs these benchmarks and the Python ones back to back.
//
// Both loops do only the timed call: envelopes to ingest are composed before
// the loop (a fixed iteration count, so there are always enough), and the
// outbox is emptied with the timer paused once every 256 queues.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

#include "quenzel.h"
#include "quenzel_core/offline.hpp"
#include "quenzel_core/outbox.hpp"

namespace {

using namespace quenzel_core;

constexpr ByteArray<32> root = [] { ByteArray<32> a{}; a.fill(0x21); return a; }();
constexpr ByteArray<32> alice = [] { ByteArray<32> a{}; a.fill(0xA3); return a; }();
constexpr ByteArray<32> bob = [] { ByteArray<32> a{}; a.fill(0xB4); return a; }();
constexpr std::size_t kib = 1024;
constexpr int ingest_iterations = 4000;

#define CAPI_MEDIAN ->Repetitions(9)->ReportAggregatesOnly(true)

std::vector<Bytes> envelopes(std::size_t n) {
    offline::SenderOffline tx(root, alice);
    const Bytes c(kib, 0x5A);
    std::vector<Bytes> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(*tx.compose(c));
    return out;
}

void empty_outbox(outbox::OfflineChannel& ch) {
    std::vector<std::uint64_t> seqs;
    for (auto [s, blob] : ch.pending()) seqs.push_back(s);
    for (auto s : seqs) (void)ch.mark_delivered(s);
    ch.drop_delivered();
}

void BM_Capi_Queue1KiB_Cpp(benchmark::State& state) {
    outbox::OfflineChannel ch(root, alice, bob);
    const Bytes c(kib, 0x5A);
    for (auto _ : state) {
        if (ch.items().size() == outbox::max_items) {
            state.PauseTiming();
            empty_outbox(ch);
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(ch.queue_envelope(c));
    }
}
BENCHMARK(BM_Capi_Queue1KiB_Cpp) CAPI_MEDIAN;

void BM_Capi_Queue1KiB_C(benchmark::State& state) {
    qz_channel* ch = nullptr;
    if (qz_channel_new(root.data(), alice.data(), bob.data(), &ch) != QZ_OK) return state.SkipWithError("new");
    const Bytes c(kib, 0x5A);
    std::size_t held = 0;
    std::uint64_t first = 0, seq = 0;  // the held items are seq first..first+held-1
    for (auto _ : state) {
        if (held == outbox::max_items) {
            state.PauseTiming();
            bool ok = true;
            for (std::uint64_t s = first; s < first + held; ++s) ok &= qz_channel_mark_delivered(ch, s) == QZ_OK;
            ok &= qz_channel_drop_delivered(ch, nullptr) == QZ_OK;
            if (!ok) state.SkipWithError("emptying the outbox");
            first += held;
            held = 0;
            state.ResumeTiming();
        }
        qz_buffer env{};
        if (qz_channel_queue_envelope(ch, c.data(), c.size(), nullptr, &seq, &env) != QZ_OK) state.SkipWithError("queue");
        qz_buffer_free(&env);
        ++held;
    }
    qz_channel_free(ch);
}
BENCHMARK(BM_Capi_Queue1KiB_C) CAPI_MEDIAN;

void BM_Capi_Ingest1KiB_Cpp(benchmark::State& state) {
    const auto envs = envelopes(ingest_iterations);
    outbox::OfflineChannel ch(root, bob, alice);
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(ch.ingest(envs[i++]));
}
BENCHMARK(BM_Capi_Ingest1KiB_Cpp)->Iterations(ingest_iterations) CAPI_MEDIAN;

void BM_Capi_Ingest1KiB_C(benchmark::State& state) {
    const auto envs = envelopes(ingest_iterations);
    qz_channel* ch = nullptr;
    if (qz_channel_new(root.data(), bob.data(), alice.data(), &ch) != QZ_OK) return state.SkipWithError("new");
    std::size_t i = 0;
    for (auto _ : state) {
        qz_buffer out{};
        const Bytes& e = envs[i++];
        if (qz_channel_ingest(ch, e.data(), e.size(), &out) != QZ_OK) state.SkipWithError("ingest");
        qz_buffer_free(&out);
    }
    qz_channel_free(ch);
}
BENCHMARK(BM_Capi_Ingest1KiB_C)->Iterations(ingest_iterations) CAPI_MEDIAN;

}  // namespace
