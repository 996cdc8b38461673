// The channel store beside the in-memory channel, in the same run:
//   queue   1 KiB contents: in memory, through the store one per
//           transaction, and 100 per transaction (queue_batch)
//   ingest  the same, for envelopes of 1 KiB contents (ingest_batch)
//   apply   100 operations per transaction over two channels: on each, 25
//           queues of 1 KiB contents and 25 ingests of 1 KiB envelopes
//   floor   for queue, ingest and apply's mix: the same in-memory channel
//           work, plus, per item, sealing one row of the store's record
//           size (random nonce, the store's associated data length) and
//           inserting it through one reused prepared statement into a
//           plain rowid table (WAL, synchronous=FULL, exclusive locking,
//           as the store's file), 100 items per transaction: what one
//           sealed row write per item costs at the least
//   size    file bytes per channel and per stored skipped key
//   group   one group message decrypted through the store (one commit) in
//           a group whose session holds S other senders, S = 1, 100 and
//           1,000, each with 5 stored message keys: the commit writes the
//           group head, that sender's row and the inbox row, so its cost
//           should not follow S
// Counters: ops/s (items per second), and fsyncs per operation, counted by
// wrapping fsync and fdatasync for the whole process (SQLite calls them
// through the dynamic C library). The store's file is in the system's
// temporary directory, so the figures are that disk's.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quenzel_core/crypto.hpp"
#include "quenzel_core/group.hpp"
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

#define MEDIAN ->Repetitions(9)->ReportAggregatesOnly(true)->UseRealTime()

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

// ---- the floor: one sealed row per item in a plain table ----

// The store's record layout: nonce (12) | ciphertext | tag (16), under
// associated data of 61 bytes.
constexpr std::size_t ad_len = 61;
constexpr std::size_t row_head = 9;  // an outbox row: seq (8) | delivered (1) | envelope

class Floor {
public:
    explicit Floor(const std::string& path) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
                SQLITE_OK ||
            exec("PRAGMA locking_mode=EXCLUSIVE") || exec("PRAGMA journal_mode=WAL") || exec("PRAGMA synchronous=FULL") ||
            exec("CREATE TABLE t(v BLOB NOT NULL)") ||
            sqlite3_prepare_v3(db_, "INSERT INTO t(v) VALUES(?1)", -1, SQLITE_PREPARE_PERSISTENT, &ins_, nullptr) != SQLITE_OK)
            throw std::runtime_error("floor database");
        ad_.fill(0x33);
    }
    Floor(const Floor&) = delete;
    Floor& operator=(const Floor&) = delete;
    ~Floor() {
        sqlite3_finalize(ins_);
        sqlite3_close_v2(db_);
    }
    void begin() {
        if (exec("BEGIN IMMEDIATE")) throw std::runtime_error("floor begin");
    }
    void commit() {
        if (exec("COMMIT")) throw std::runtime_error("floor commit");
    }
    // Seals `plain` as the store seals a record and inserts it as one row.
    void put(ByteView plain) {
        const auto nonce = crypto::random_array<12>();
        Bytes sealed;
        sealed.reserve(12 + plain.size() + 16);
        sealed.assign(nonce.begin(), nonce.end());
        crypto::seal_append(seal_key_, nonce, ad_, plain, sealed);
        sqlite3_bind_blob64(ins_, 1, sealed.data(), sealed.size(), SQLITE_STATIC);
        if (sqlite3_step(ins_) != SQLITE_DONE) throw std::runtime_error("floor insert");
        sqlite3_reset(ins_);
        sqlite3_clear_bindings(ins_);
    }
    // An outbox row of the channel's newest item.
    void put_item(const outbox::OfflineChannel& ch) {
        const auto& blob = ch.items().back().blob;
        Bytes row(row_head + blob.size());
        std::copy(blob.begin(), blob.end(), row.begin() + row_head);
        put(row);
    }

private:
    bool exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK; }
    sqlite3* db_ = nullptr;
    sqlite3_stmt* ins_ = nullptr;
    ByteArray<32> seal_key_ = key;
    ByteArray<ad_len> ad_{};
};

// ---- queue ----

void BM_Queue_Memory(benchmark::State& state) {
    outbox::OfflineChannel ch(root, alice, bob);
    const Bytes c(kib, 0x5A);
    std::uint64_t items = 0;
    for (auto _ : state) {
        const auto q = ch.queue_envelope(c);
        benchmark::DoNotOptimize(q);
        (void)ch.mark_delivered(q->seq);  // keeps the outbox from filling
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

void BM_Queue_Floor(benchmark::State& state) {
    TempPath p("queue_floor");
    Floor db(p.path);
    outbox::OfflineChannel ch(root, alice, bob);
    std::size_t used = 0;
    const Bytes c(kib, 0x5A);
    std::uint64_t items = 0;
    const std::uint64_t syncs0 = syncs.load();
    for (auto _ : state) {
        if (used + batch > outbox::max_items) {
            state.PauseTiming();
            ch = outbox::OfflineChannel(root, alice, bob);
            used = 0;
            state.ResumeTiming();
        }
        db.begin();
        for (std::size_t k = 0; k < batch; ++k) {
            const auto q = ch.queue_envelope(c);
            benchmark::DoNotOptimize(q);
            db.put_item(ch);
        }
        db.commit();
        used += batch;
        items += batch;
    }
    report(state, items, syncs.load() - syncs0);
}
BENCHMARK(BM_Queue_Floor) MEDIAN;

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

void BM_Ingest_Floor(benchmark::State& state) {
    const auto env = envelopes(20000);
    TempPath p("ingest_floor");
    Floor db(p.path);
    outbox::OfflineChannel ch(root, alice, bob);
    std::size_t i = 0;
    std::uint64_t items = 0;
    const std::uint64_t syncs0 = syncs.load();
    for (auto _ : state) {
        if (i + batch > env.size()) {
            state.PauseTiming();
            ch = outbox::OfflineChannel(root, alice, bob);
            i = 0;
            state.ResumeTiming();
        }
        db.begin();
        for (std::size_t k = 0; k < batch; ++k) {
            auto r = ch.ingest(env[i++]);
            db.put(*r);
            wipe(*r);
        }
        db.commit();
        items += batch;
    }
    report(state, items, syncs.load() - syncs0);
}
BENCHMARK(BM_Ingest_Floor) MEDIAN;

// ---- apply: a mix over two channels ----

constexpr std::size_t per_kind = 25;  // queues, and ingests, per channel per transaction

void BM_Apply_Store(benchmark::State& state) {
    const auto env = envelopes(20000);
    TempPath p("apply");
    Store s = open_store(p.path);
    int n = 0;
    std::string names[2];
    const auto fresh = [&] {
        for (auto& nm : names) {
            nm = name_of(++n);
            if (!s.create_channel(nm, root, alice, bob)) throw std::runtime_error("create_channel");
        }
    };
    fresh();
    std::size_t used = 0, i = 0;
    const Bytes c(kib, 0x5A);
    std::vector<store::Op> ops;
    std::uint64_t items = 0;
    const std::uint64_t syncs0 = syncs.load();
    std::uint64_t paused_syncs = 0;
    for (auto _ : state) {
        if (used + per_kind > outbox::max_items || i + per_kind > env.size()) {
            state.PauseTiming();
            const std::uint64_t before = syncs.load();
            fresh();
            paused_syncs += syncs.load() - before;
            used = 0;
            i = 0;
            state.ResumeTiming();
        }
        ops.clear();
        for (std::size_t k = 0; k < per_kind; ++k)
            for (const auto& nm : names) {
                ops.push_back(store::Op{store::Op::Kind::Queue, nm, c, 0});
                ops.push_back(store::Op{store::Op::Kind::Ingest, nm, env[i + k], 0});
            }
        auto r = s.apply(ops);
        benchmark::DoNotOptimize(r);
        used += per_kind;
        i += per_kind;
        items += ops.size();
    }
    report(state, items, syncs.load() - syncs0 - paused_syncs);
}
BENCHMARK(BM_Apply_Store) MEDIAN;

void BM_Apply_Floor(benchmark::State& state) {
    const auto env = envelopes(20000);
    TempPath p("apply_floor");
    Floor db(p.path);
    outbox::OfflineChannel a(root, alice, bob), b(root, alice, bob);
    outbox::OfflineChannel* const chans[] = {&a, &b};
    std::size_t used = 0, i = 0;
    const Bytes c(kib, 0x5A);
    std::uint64_t items = 0;
    const std::uint64_t syncs0 = syncs.load();
    for (auto _ : state) {
        if (used + per_kind > outbox::max_items || i + per_kind > env.size()) {
            state.PauseTiming();
            for (auto* ch : chans) *ch = outbox::OfflineChannel(root, alice, bob);
            used = 0;
            i = 0;
            state.ResumeTiming();
        }
        db.begin();
        for (std::size_t k = 0; k < per_kind; ++k)
            for (auto* ch : chans) {
                const auto q = ch->queue_envelope(c);
                benchmark::DoNotOptimize(q);
                db.put_item(*ch);
                auto r = ch->ingest(env[i + k]);
                db.put(*r);
                wipe(*r);
                items += 2;
            }
        db.commit();
        used += per_kind;
        i += per_kind;
    }
    report(state, items, syncs.load() - syncs0);
}
BENCHMARK(BM_Apply_Floor) MEDIAN;

// ---- group decrypt ----

// A store whose group "g" (bob's session) holds `senders` other senders,
// each with a record taken on its own channel and 5 stored keys (index 5
// opened first). Made once per sender count and kept for every run of the
// benchmark: making the 1,000-sender one takes thousands of commits.
struct GroupFixture {
    TempPath path;
    Store store;
    std::vector<group::GroupSession> senders;
    std::size_t next = 0;

    explicit GroupFixture(std::size_t n) : path(("group" + std::to_string(n)).c_str()), store(open_store(path.path)) {
        const ByteArray<32> gid = root;
        if (!store.create_group("g", gid, bob)) throw std::runtime_error("create_group");
        for (std::size_t i = 0; i < n; ++i) {
            ByteArray<32> id{};
            id[0] = 0x10;
            id[30] = static_cast<std::uint8_t>(i >> 8);
            id[31] = static_cast<std::uint8_t>(i);
            const std::string ch = name_of(static_cast<int>(i));
            if (!store.create_channel(ch, root, bob, id)) throw std::runtime_error("create_channel");
            senders.push_back(group::GroupSession::create(gid, id));
            const auto record = senders.back().distribution();
            if (!store.add_group_record("g", ch, record->bytes())) throw std::runtime_error("add_group_record");
            Bytes last;
            for (int k = 0; k < 6; ++k) last = *senders.back().encrypt(Bytes(16, 2));
            const auto d = store.group_decrypt("g", last);
            if (!d || !d->item) throw std::runtime_error("group_decrypt");
        }
    }
};

GroupFixture& group_fixture(std::size_t n) {
    static std::map<std::size_t, std::unique_ptr<GroupFixture>> made;
    auto& f = made[n];
    if (!f) f = std::make_unique<GroupFixture>(n);
    return *f;
}

void BM_GroupDecrypt_Store(benchmark::State& state) {
    GroupFixture& f = group_fixture(static_cast<std::size_t>(state.range(0)));
    const Bytes c(kib, 0x5A);
    std::uint64_t items = 0;
    const std::uint64_t syncs0 = syncs.load();
    for (auto _ : state) {
        state.PauseTiming();  // the senders take turns; each message is the next of its sender
        const Bytes m = *f.senders[f.next++ % f.senders.size()].encrypt(c);
        state.ResumeTiming();
        auto d = f.store.group_decrypt("g", m);
        if (!d || !d->item) {
            state.SkipWithError("group_decrypt");
            break;
        }
        ++items;
    }
    report(state, items, syncs.load() - syncs0);
}
BENCHMARK(BM_GroupDecrypt_Store)->Arg(1)->Arg(100)->Arg(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);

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
