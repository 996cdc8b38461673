// Opens a store in a fresh file, queues an envelope on one channel and
// ingests it on another, reopens and reads the inbox; prints OK on success.
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include <quenzel_core/crypto.hpp>
#include <quenzel_core/store.hpp>

int main() {
    using namespace quenzel_core;
    const auto key = crypto::random_array<32>();
    const auto root = crypto::random_array<32>();
    const auto alice = crypto::random_array<32>();
    const auto bob = crypto::random_array<32>();
    // The file name is fixed, so a run that stopped early leaves a file behind; removing it
    // together with the WAL and shared-memory companions makes the store start empty, and removing
    // a file that does not exist just returns false.
    const std::string path = (std::filesystem::temp_directory_path() / "quenzel_consumer_store.db").string();
    for (const char* sfx : {"", "-wal", "-shm"}) std::filesystem::remove(path + sfx);

    constexpr std::string_view message = "hello from the store";
    const ByteView content(reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
    {
        // The two channels mirror each other, with local and peer identifiers swapped, so an
        // envelope queued on "to bob" can be opened on "from alice" inside the same store; this
        // scope ends the first Store, so the reopen below must read what was written to the file.
        auto s = store::Store::open(path, key);
        if (!s || !s->create_channel("to bob", root, alice, bob) || !s->create_channel("from alice", root, bob, alice)) {
            std::puts("store setup failed");
            return 1;
        }
        const auto q = s->queue("to bob", content);
        if (!q || !s->ingest("from alice", q->envelope)) {
            std::puts("queue or ingest failed");
            return 1;
        }
    }
    auto s = store::Store::open(path, key);
    // A failed reopen becomes an Io error, so `ok` comes out false through the same check as a
    // wrong inbox.
    const auto inbox = s ? s->inbox("from alice") : store::Result<std::vector<store::InboxItem>>(std::unexpected(store::Code::Io));
    // Passes only with exactly one inbox item whose bytes equal the queued message.
    const bool ok = inbox && inbox->size() == 1 &&
                    std::string_view(reinterpret_cast<const char*>(inbox->front().content.bytes().data()),
                                     inbox->front().content.size()) == message;
    // The files are removed whether or not the check passed, before the result is printed.
    for (const char* sfx : {"", "-wal", "-shm"}) std::filesystem::remove(path + sfx);
    std::puts(ok ? "OK" : "inbox differs");
    return ok ? 0 : 1;
}
