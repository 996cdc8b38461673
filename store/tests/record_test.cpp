// The record layer on its own: a sealed record opens only as the record it
// was sealed for. The store's row digests would also catch a record moved
// to another row or kind, so these bindings are checked here directly.
#include <gtest/gtest.h>

#include "internal/record.hpp"
#include "store_fixture.hpp"

using namespace quenzel_core;
using namespace quenzel_core::store::internal;
using store_test::Bytes;

namespace {

TEST(StoreRecord, ASealedRecordOpensOnlyAsItsOwnKindChannelAndRow) {
    const Keys keys = Keys::derive(store_test::key);
    const ChannelId ch = keys.channel_id("a");
    const ChannelId other = keys.channel_id("b");
    const Bytes plain = store_test::content(0x5C, 40);
    const Bytes sealed = seal_record(keys, Kind::Outbox, ch, 7, plain);

    const auto same = open_record(keys, Kind::Outbox, ch, 7, sealed);
    ASSERT_TRUE(same);
    EXPECT_EQ(store_test::bytes_of(*same), plain);

    struct Case {
        const char* name;
        Kind kind;
        const ChannelId& ch;
        std::uint64_t row;
    };
    const Case cases[] = {
        {"another kind", Kind::Inbox, ch, 7},
        {"another channel", Kind::Outbox, other, 7},
        {"another row key", Kind::Outbox, ch, 8},
        {"another row key, high bits", Kind::Outbox, ch, 7 | (std::uint64_t{1} << 56)},
    };
    for (const auto& c : cases) EXPECT_FALSE(open_record(keys, c.kind, c.ch, c.row, sealed)) << c.name;

    // Under another storage key nothing opens.
    const Keys wrong = Keys::derive(store_test::filled<32>(0x4C));
    EXPECT_FALSE(open_record(wrong, Kind::Outbox, ch, 7, sealed));
}

}  // namespace
