// Store::open on an arbitrary database file, then every read.
//
// The input is written as the whole database file (no WAL) and opened with
// the fixed storage key of the seeds. Asserted: the open and every read end
// in a value (never a crash, a sanitizer report or an exception), and a file
// that opens reads back consistently: each channel exported as a snapshot
// restores, and its pending items are the channel's undelivered items; each
// group's session snapshots to a form that restores to the same bytes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "../fuzz_support.hpp"
#include "quenzel_core/group.hpp"
#include "quenzel_core/store.hpp"

using namespace quenzel_core;
using quenzel_fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path =
        (std::filesystem::temp_directory_path() / ("qz_fuzz_store_" + std::to_string(::getpid()) + ".db")).string();
    const auto remove = [] {
        for (const char* sfx : {"", "-wal", "-shm"}) std::filesystem::remove(path + sfx);
    };
    remove();
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    if (size == 0) {  // an empty file would be taken as a fresh store's place: nothing to read
        remove();
        return 0;
    }
    store::Options o;
    o.busy_timeout_ms = 0;
    auto s = store::Store::open(path, quenzel_fuzz::store_key, o);
    if (s) {
        for (const std::string& name : s->channels()) {
            const outbox::OfflineChannel* c = s->channel(name);
            require(c != nullptr, "a listed channel is missing");
            const auto pending = s->pending(name);
            require(pending.has_value(), "pending of an open channel failed");
            require(pending->size() == c->pending_count(), "pending differs from the channel");
            (void)s->inbox(name);
            const auto snap = s->export_channel(name);
            require(snap.has_value(), "export of an open channel failed");
            require(outbox::OfflineChannel::restore(quenzel_fuzz::root, quenzel_fuzz::sender_id, quenzel_fuzz::peer_id, 0,
                                                    snap->bytes())
                        .has_value(),
                    "exported snapshot does not restore");
        }
        for (const std::string& name : s->groups()) {
            const group::GroupSession* g = s->group_session(name);
            require(g != nullptr, "a listed group is missing");
            require(s->group_inbox(name).has_value() && s->group_held(name).has_value(), "a read of an open group failed");
            const SecretBytes snap = g->snapshot();
            const auto again = group::GroupSession::restore(snap.bytes());
            require(again && again->snapshot() == snap, "a loaded group's snapshot does not round-trip");
        }
    }
    remove();
    return 0;
}
