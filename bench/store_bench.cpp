// The channel store beside the in-memory channel, in the same run:
//   queue   1 KiB contents: in memory, through the store one per
//           transaction, and 100 per transaction (queue_batch)
//   ingest  the same, for envelopes of 1 KiB contents (ingest_batch)
//   size    file bytes per channel and per stored skipped key
// Counters: ops/s (items per second), and fsyncs per operation, counted by
// wrapping fsync and fdatasync for the whole process (SQLite calls them
// through the dynamic C library). The store's file is in the system's
// temporary directory, so the figures are that disk's.
#include <benchmark/benchmark.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "quenzel_core/offline.hpp"
#include "quenzel_core/outbox.hpp"
#include "quenzel_core/store.hpp"

namespace {
std::atomic<std::uint64_t> syncs{0};
}  // namespace

// Counting wrappers: the benchmark executable's definitions take the place
// of the C library's for every caller in the process.
extern "C" int fsync(int fd) {
    syncs.fetch_add(1, std::memory_order_relaxed);
    return static_cast<int>(::syscall(SYS_fsync, fd));
}
extern "C" int fdatasync(int fd) {
    syncs.fetch_add(1, std::memory_order_relaxed);
    return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

namespace {

using namespace quenzel_core;
using store::Store;

constexpr ByteArray<32> key = [] { ByteArray<32> a{}; a.fill(0x4B); return a; }();
constexpr ByteArray<32> root = [] { ByteArray<32> a{}; a.fill(0x11); return a; }();
constexpr ByteArray<32> alice = [] { ByteArray<32> a{}; a.fill(0xA1); return a; }();
constexpr ByteArray<32> bob = [] { ByteArray<32> a{}; a.fill(0xB2); return a; }();
constexpr std::size_t kib = 1024;
constexpr std::size_t batch = 100;

#define MEDIAN ->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime()

struct TempPath {
    std::string path;
    explicit TempPath(const char* tag)
        : path((std::filesystem::temp_directory_path() / ("qz_bench_" + std::string(tag) + "_" + std::to_string(::getpid()) + ".db"))
                   .string()) {
        remove();
    }
    ~TempPath() { remove(); }
    void remove() const {
        for (const char* sfx : {"", "-wal", "-shm"}) std::filesystem::remove(path + sfx);
    }
};

Store open_store(const std::string& path) {
    auto s = Store::open(path, key);
    if (!s) throw std::runtime_error("store open: " + store::to_string(s.error()));
    return std::move(*s);
}

void report(benchmark::State& state, std::uint64_t items, std::uint64_t sync_count) {
    state.SetItemsProcessed(static_cast<std::int64_t>(items));
    state.counters["fsyncs/op"] = benchmark::Counter(static_cast<double>(sync_count) / static_cast<double>(items));
}

// A fresh channel name each time the outbox would fill (256 items).
// "c" + n, built by appending (g++ 12 reports a false -Wrestrict for
// operator+ on a literal and a temporary).
std::string name_of(int n) {
    std::string s = "c";
    s += std::to_string(n);
    return s;
}

struct Fresh {
    int n = 0;
    std::size_t used = 0;
    std::string name() const { return name_of(n); }
    void make(Store& s) {
        ++n;
        used = 0;
        if (!s.create_channel(name(), root, alice, bob)) throw std::runtime_error("create_channel");
    }
};

// ---- queue ----

void BM_Queue_Memory(benchmark::State& state) {
    outbox::OfflineChannel ch(root, alice, bob);
    const Bytes c(kib, 0x5A);
    std::uint64_t items = 0;
    for (auto _ : state) {
        const auto seq = ch.queue(c);
        benchmark::DoNotOptimize(seq);
        (void)ch.mark_delivered(*seq);  // keeps the outbox from filling
        ch.drop_delivered();
        ++items;
    }
    report(state, items, 0);
}
BENCHMARK(BM_Queue_Memory) MEDIAN;

void BM_Queue_Store(benchmark::State& state) {
    TempPath p("queue");
    Store s = open_store(p.path);
    Fresh f;
    f.make(s);
    const Bytes c(kib, 0x5A);
    const std::size_t per = static_cast<std::size_t>(state.range(0));
    std::vector<ByteView> contents(per, ByteView(c));
    std::uint64_t items = 0;
    const std::uint64_t syncs0 = syncs.load();
    std::uint64_t paused_syncs = 0;
    for (auto _ : state) {
        if (f.used + per > outbox::max_items) {
            state.PauseTiming();
            const std::uint64_t before = syncs.load();
            f.make(s);
            paused_syncs += syncs.load() - before;
            state.ResumeTiming();
        }
        if (per == 1) {
            auto q = s.queue(f.name(), c);
            benchmark::DoNotOptimize(q);
        } else {
            auto q = s.queue_batch(f.name(), contents);
            benchmark::DoNotOptimize(q);
        }
        f.used += per;
        items += per;
    }
    report(state, items, syncs.load() - syncs0 - paused_syncs);
}
BENCHMARK(BM_Queue_Store)->Arg(1)->Arg(batch) MEDIAN;

// ---- ingest ----

// Envelopes of 1 KiB contents from bob's sender, made ahead of the timing.
std::vector<Bytes> envelopes(std::size_t n) {
    offline::SenderOffline tx(root, bob);
    std::vector<Bytes> out;
    out.reserve(n);
    const Bytes c(kib, 0x5A);
    for (std::size_t i = 0; i < n; ++i) out.push_back(*tx.compose(c));
    return out;
}

void BM_Ingest_Memory(benchmark::State& state) {
    const auto env = envelopes(20000);
    outbox::OfflineChannel ch(root, alice, bob);
    std::size_t i = 0;
    std::uint64_t items = 0;
    for (auto _ : state) {
        if (i == env.size()) {
            state.PauseTiming();
            ch = outbox::OfflineChannel(root, alice, bob);
            i = 0;
            state.ResumeTiming();
        }
        auto r = ch.ingest(env[i++]);
        benchmark::DoNotOptimize(r);
        ++items;
    }
    report(state, items, 0);
}
BENCHMARK(BM_Ingest_Memory) MEDIAN;

void BM_Ingest_Store(benchmark::State& state) {
    const std::size_t per = static_cast<std::size_t>(state.range(0));
    const auto env = envelopes(per == 1 ? 2000 : 20000);
    TempPath p("ingest");
    Store s = open_store(p.path);
    Fresh f;
    f.make(s);
    std::size_t i = 0;
    std::uint64_t items = 0;
    const std::uint64_t syncs0 = syncs.load();
    std::uint64_t paused_syncs = 0;
    for (auto _ : state) {
        if (i + per > env.size()) {
            state.PauseTiming();
            const std::uint64_t before = syncs.load();
            f.make(s);
            paused_syncs += syncs.load() - before;
            i = 0;
            state.ResumeTiming();
        }
        if (per == 1) {
            auto r = s.ingest(f.name(), env[i]);
            benchmark::DoNotOptimize(r);
        } else {
            std::vector<ByteView> views(env.begin() + static_cast<std::ptrdiff_t>(i),
                                        env.begin() + static_cast<std::ptrdiff_t>(i + per));
            auto r = s.ingest_batch(f.name(), views);
            benchmark::DoNotOptimize(r);
        }
        i += per;
        items += per;
    }
    report(state, items, syncs.load() - syncs0 - paused_syncs);
}
BENCHMARK(BM_Ingest_Store)->Arg(1)->Arg(batch) MEDIAN;

// ---- file size ----

std::uintmax_t file_size_after(const std::string& path, auto&& fill) {
    {
        Store s = open_store(path);
        fill(s);
    }  // closed: the WAL is checkpointed into the file
    return std::filesystem::file_size(path);
}

void BM_Size(benchmark::State& state) {
    constexpr int channels = 200;
    constexpr std::uint64_t skipped = 2000;
    double per_channel = 0, per_key = 0;
    for (auto _ : state) {
        TempPath a("size_a"), b("size_b"), c("size_c"), d("size_d");
        const auto empty = file_size_after(a.path, [](Store&) {});
        const auto with = file_size_after(b.path, [](Store& s) {
            for (int i = 0; i < channels; ++i) (void)s.create_channel(name_of(i), root, alice, bob);
        });
        per_channel = static_cast<double>(with - empty) / channels;
        // One envelope received at index `skipped`: the keys of 0..skipped-1
        // are kept; the same with index 0 is the baseline.
        offline::SenderOffline tx(root, bob);
        const Bytes first = *tx.compose(Bytes(16, 1));
        Bytes last;
        for (std::uint64_t k = 1; k <= skipped; ++k) last = *tx.compose(Bytes(16, 1));
        const auto none = file_size_after(c.path, [&](Store& s) {
            (void)s.create_channel("c", root, alice, bob);
            (void)s.ingest("c", first);
        });
        const auto many = file_size_after(d.path, [&](Store& s) {
            (void)s.create_channel("c", root, alice, bob);
            (void)s.ingest("c", last);
        });
        per_key = (static_cast<double>(many) - static_cast<double>(none)) / static_cast<double>(skipped);
    }
    state.counters["bytes/channel"] = per_channel;
    state.counters["bytes/skipped_key"] = per_key;
}
BENCHMARK(BM_Size)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
