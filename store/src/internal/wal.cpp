#include "internal/wal.hpp"

#include <array>
#include <cstddef>

namespace quenzel_core::store::internal {

namespace {

constexpr std::size_t header_len = 32;
constexpr std::size_t frame_header_len = 24;
constexpr std::uint32_t magic_le = 0x377f0682;  // checksum words little-endian
constexpr std::uint32_t magic_be = 0x377f0683;  // checksum words big-endian

std::uint32_t be32(ByteView b, std::size_t at) noexcept {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
           std::uint32_t{b[at + 3]};
}

struct Sum {
    std::uint32_t s0 = 0, s1 = 0;
    bool operator==(const Sum&) const = default;
};

// The WAL checksum over `b` (a multiple of 8 bytes), continuing from `s`.
Sum checksum(ByteView b, Sum s, bool big_endian) noexcept {
    const auto word = [&](std::size_t at) {
        return big_endian ? be32(b, at)
                          : (std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8) | (std::uint32_t{b[at + 2]} << 16) |
                             (std::uint32_t{b[at + 3]} << 24));
    };
    for (std::size_t i = 0; i + 8 <= b.size(); i += 8) {
        s.s0 += word(i) + s.s1;
        s.s1 += word(i + 4) + s.s0;
    }
    return s;
}

struct Frames {
    ByteView wal;
    std::size_t frame_len;
    std::size_t count;
    bool big_endian;
    std::uint32_t salt1, salt2;

    [[nodiscard]] ByteView frame(std::size_t i) const noexcept { return wal.subspan(header_len + i * frame_len, frame_len); }
    [[nodiscard]] bool commit(std::size_t i) const noexcept { return be32(frame(i), 4) != 0; }
    [[nodiscard]] bool current(std::size_t i) const noexcept {
        return be32(frame(i), 8) == salt1 && be32(frame(i), 12) == salt2;
    }
    [[nodiscard]] Sum stored(std::size_t i) const noexcept { return {be32(frame(i), 16), be32(frame(i), 20)}; }
    // The checksum frame i should carry after `prev`.
    [[nodiscard]] Sum next(std::size_t i, Sum prev) const noexcept {
        const ByteView f = frame(i);
        return checksum(f.subspan(frame_header_len), checksum(f.first(8), prev, big_endian), big_endian);
    }

    // Frames recovery keeps: up to the last commit frame of the chain that
    // starts from the header, or none when the header is not intact.
    [[nodiscard]] std::size_t kept(bool header_ok) const noexcept {
        if (!header_ok) return 0;
        Sum s = checksum(wal.first(24), {}, big_endian);
        std::size_t end = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (!current(i)) break;
            s = next(i, s);
            if (s != stored(i)) break;
            if (commit(i)) end = i + 1;
        }
        return end;
    }

    // A commit frame at or past `from` whose following frames continue the
    // chain from its checksum up to another commit frame.
    [[nodiscard]] bool committed_after(std::size_t from) const noexcept {
        for (std::size_t a = from; a < count; ++a) {
            if (!commit(a) || !current(a)) continue;
            Sum s = stored(a);
            for (std::size_t b = a + 1; b < count && current(b); ++b) {
                s = next(b, s);
                if (s != stored(b)) break;
                if (commit(b)) return true;
            }
        }
        return false;
    }
};

}  // namespace

bool wal_drops_commits(ByteView wal, std::uint32_t page_size) noexcept {
    if (wal.size() < header_len || page_size < 512 || page_size > 65536) return false;
    const std::size_t frame_len = frame_header_len + page_size;
    const std::size_t count = (wal.size() - header_len) / frame_len;
    const std::uint32_t magic = be32(wal, 0);
    const bool magic_ok = magic == magic_le || magic == magic_be;
    // What recovery keeps, read as recovery reads it: in the byte order the
    // magic number names, nothing unless the header is intact.
    const bool order = magic == magic_be;
    const Frames as_read{wal, frame_len, count, order, be32(wal, 16), be32(wal, 20)};
    const bool header_ok = magic_ok && be32(wal, 4) == 3007000 && be32(wal, 8) == page_size &&
                           checksum(wal.first(24), {}, order) == Sum{be32(wal, 24), be32(wal, 28)};
    const std::size_t kept = as_read.kept(header_ok);
    // The evidence in either byte order: a changed magic number may name
    // the wrong one (the other verifies nothing).
    for (const bool big_endian : {false, true}) {
        const Frames f{wal, frame_len, count, big_endian, be32(wal, 16), be32(wal, 20)};
        if (f.committed_after(kept)) return true;
    }
    return false;
}

}  // namespace quenzel_core::store::internal
