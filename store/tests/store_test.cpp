#include "quenzel_core/store.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

using namespace quenzel_core;
using store::Code;
using store::Store;

namespace {

template <std::size_t N>
constexpr ByteArray<N> filled(std::uint8_t v) {
    ByteArray<N> a{};
    a.fill(v);
    return a;
}
constexpr ByteArray<32> key = filled<32>(0x4B);
constexpr ByteArray<32> root = filled<32>(0x11);
constexpr ByteArray<32> alice = filled<32>(0xA1);
constexpr ByteArray<32> bob = filled<32>(0xB2);

struct TempFile {
    std::string path;
    TempFile() {
        path = (std::filesystem::temp_directory_path() / ("qz_store_" + std::to_string(::getpid()) + "_" +
                                                           std::to_string(counter()++) + ".db")).string();
        remove();
    }
    ~TempFile() { remove(); }
    void remove() const {
        for (const char* sfx : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(path + sfx);
    }
    static int& counter() { static int c = 0; return c; }
};

TEST(Store, BasicRoundTrip) {
    TempFile f;
    Bytes env;
    {
        auto s = Store::open(f.path, key);
        ASSERT_TRUE(s) << store::to_string(s.error());
        ASSERT_TRUE(s->create_channel("a", root, alice, bob));
        auto q = s->queue("a", Bytes{1, 2, 3});
        ASSERT_TRUE(q) << store::to_string(q.error());
        EXPECT_EQ(q->seq, 0u);
        env = q->envelope;
    }
    auto s = Store::open(f.path, key);
    ASSERT_TRUE(s) << store::to_string(s.error());
    ASSERT_TRUE(s->create_channel("b", root, bob, alice));
    auto got = s->ingest("b", env);
    ASSERT_TRUE(got) << store::to_string(got.error());
    EXPECT_EQ(Bytes(got->content.bytes().begin(), got->content.bytes().end()), (Bytes{1, 2, 3}));
    EXPECT_EQ(s->pending("a")->size(), 1u);
    EXPECT_EQ(s->queue("a", Bytes{})->seq, 1u);
}

}  // namespace
