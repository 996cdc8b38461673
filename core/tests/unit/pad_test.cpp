/*
 * Checks the framing that pad builds and unpad reads: a 4-byte big-endian length, then the
 * content, then zero fill up to the next multiple of 256 bytes. Frame sizes are traced at the
 * block edges, and round trips run over many lengths. Other cases show which malformed inputs
 * unpad refuses and that unpad hands back a view into its input rather than a copy. Content too
 * long for the length field is refused as a value, not an exception.
 */
#include "quenzel_core/pad.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <optional>

using namespace quenzel_core;

namespace {

// Deterministic content of n bytes, so each case can compare the frame against a known input.
Bytes content_of(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 1);  // never 0: fill stays visible
    return b;
}

// Frame sizes at the block boundaries: content, frame length, zero fill.
TEST(Pad, FrameSizesAtBlockBoundaries) {
    struct Case {
        std::size_t content, frame, fill;
    };
    // Each frame is 4 plus the content length, rounded up to 256. For example, 253 bytes need 257,
    // so the frame is 512 with 255 fill bytes, while 252 bytes fill exactly 256 with no fill.
    const Case cases[] = {
        {0, 256, 252}, {1, 256, 251}, {252, 256, 0}, {253, 512, 255}, {508, 512, 0}, {509, 768, 255},
    };
    for (const auto& c : cases) {
        const Bytes content = content_of(c.content);
        const Bytes frame = *pad::pad(content);
        ASSERT_EQ(frame.size(), c.frame) << "content " << c.content;
        EXPECT_EQ(pad::padded_size(c.content), c.frame) << "content " << c.content;
        // Reassembles the length field most significant byte first, the order in which pad writes
        // it.
        const std::uint32_t n = static_cast<std::uint32_t>(frame[0]) << 24 | static_cast<std::uint32_t>(frame[1]) << 16 |
                                static_cast<std::uint32_t>(frame[2]) << 8 | frame[3];
        EXPECT_EQ(n, c.content);
        EXPECT_TRUE(std::equal(content.begin(), content.end(), frame.begin() + 4)) << "content " << c.content;
        // Counts zero bytes only after the content, so the fill count does not depend on the
        // content pattern.
        EXPECT_EQ(static_cast<std::size_t>(std::count(frame.begin() + 4 + static_cast<std::ptrdiff_t>(c.content), frame.end(), 0)),
                  c.fill)
            << "content " << c.content;
    }
    // Empty content gives a zero length field followed by 252 zero fill bytes, so the whole frame
    // is 256 zeros.
    EXPECT_EQ(*pad::pad({}), Bytes(256, 0));
}

TEST(Pad, UnpadInvertsPad) {
    // Lengths up to 1100 cross the 252, 508, 764 and 1020 boundaries, giving frames from 256 up to
    // 1280 bytes.
    for (std::size_t n = 0; n <= 1100; ++n) {
        const Bytes content = content_of(n);
        const Bytes frame = *pad::pad(content);
        const auto back = pad::unpad(frame);
        ASSERT_TRUE(back.has_value()) << n;
        EXPECT_TRUE(std::ranges::equal(*back, content)) << n;
    }
}

// unpad looks only at the length field: every frame whose field fits the
// input yields its content, whatever follows; nothing else is refused.
TEST(Pad, UnpadCases) {
    struct Case {
        const char* name;
        Bytes frame;
        std::optional<Bytes> content;
    };
    // The header and three content bytes take the first 7 bytes. Everything after them is
    // overwritten with 0xEE to show that unpad ignores the fill.
    Bytes nonzero_fill = *pad::pad(Bytes{9, 8, 7});
    std::fill(nonzero_fill.begin() + 7, nonzero_fill.end(), 0xEE);
    // The last two cases straddle the limit. A length field of 257 needs 261 bytes, so a 260-byte
    // input is refused and a 261-byte one yields all 257 bytes after the header.
    const Case cases[] = {
        {"empty input", {}, std::nullopt},
        {"three bytes", {0, 0, 0}, std::nullopt},
        {"zero length field alone", {0, 0, 0, 0}, Bytes{}},
        {"five claimed, five present", {0, 0, 0, 5, 1, 2, 3, 4, 5}, Bytes{1, 2, 3, 4, 5}},
        {"five claimed, four present", {0, 0, 0, 5, 1, 2, 3, 4}, std::nullopt},
        {"extra bytes after the content", {0, 0, 0, 2, 1, 2, 3, 4, 5}, Bytes{1, 2}},
        {"nonzero fill", nonzero_fill, Bytes{9, 8, 7}},
        {"largest length field", [] { Bytes f(4096, 0); f[0] = f[1] = f[2] = f[3] = 0xFF; return f; }(), std::nullopt},
        {"length just past the input", [] { Bytes f(260, 0); f[2] = 1; f[3] = 1; return f; }(), std::nullopt},
        {"length filling the input", [] { Bytes f(261, 0x33); f[0] = f[1] = 0; f[2] = 1; f[3] = 1; return f; }(),
         Bytes(257, 0x33)},
    };
    for (const auto& c : cases) {
        const auto got = pad::unpad(c.frame);
        // Copies an accepted view into owned Bytes so it can be compared with the expected
        // optional.
        EXPECT_EQ(got ? std::optional<Bytes>(std::in_place, got->begin(), got->end()) : std::nullopt, c.content) << c.name;
    }
}

TEST(Pad, UnpadReturnsAViewIntoItsInput) {
    const Bytes frame = *pad::pad(content_of(10));
    const auto view = pad::unpad(frame);
    ASSERT_TRUE(view.has_value());
    // The content starts right after the 4-byte length field inside frame, so the view is only
    // usable while frame is alive.
    EXPECT_EQ(view->data(), frame.data() + 4);
    EXPECT_EQ(view->size(), 10u);
}

// Content of 2^32 bytes has no frame: a value, not an exception, and `out`
// is left as it was. The content is a read-only mapping of zero pages that
// is never touched, so the test costs no memory.
TEST(Pad, ContentBeyondTheLengthFieldIsRefused) {
    constexpr std::size_t n = std::size_t{1} << 32;
    // Ties the test to the limit: max_content is the largest value the 32-bit field holds, and
    // this content is one byte longer.
    static_assert(n == pad::max_content + 1);
    void* p = mmap(nullptr, n, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    const ByteView content(static_cast<const std::uint8_t*>(p), n);
    EXPECT_FALSE(pad::pad(content).has_value());
    // out starts non-empty so the test can see that a refused pad_into writes nothing into it.
    Bytes out{1, 2, 3};
    EXPECT_FALSE(pad::pad_into(content, out));
    EXPECT_EQ(out, (Bytes{1, 2, 3}));
    munmap(p, n);
}

}  // namespace
