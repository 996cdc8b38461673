// Manifest::from_bytes on arbitrary bytes, against a reference of the form.
//
// Asserted: an input is accepted exactly when it is 101 + L bytes long,
// L (the byte at offset 100) is at most 64, and the last L bytes are
// well-formed UTF-8 by the reference check below; `to_bytes` of an accepted
// manifest, and of its clone, gives the input back.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "../fuzz_support.hpp"
#include "quenzel_core/media.hpp"

using namespace quenzel_core;
using quenzel_fuzz::require;

namespace {

// Well-formed UTF-8 as tabulated in RFC 3629 section 4: the second byte's
// range depends on the first byte, which excludes overlong forms,
// surrogates and code points above U+10FFFF.
bool utf8_reference(ByteView s) {
    std::size_t i = 0;
    const auto in = [&](std::size_t at, std::uint8_t lo, std::uint8_t hi) {
        return at < s.size() && s[at] >= lo && s[at] <= hi;
    };
    while (i < s.size()) {
        const std::uint8_t b = s[i];
        if (b <= 0x7f) {
            i += 1;
        } else if (b >= 0xc2 && b <= 0xdf) {
            if (!in(i + 1, 0x80, 0xbf)) return false;
            i += 2;
        } else if (b >= 0xe0 && b <= 0xef) {
            const std::uint8_t lo = b == 0xe0 ? 0xa0 : 0x80;
            const std::uint8_t hi = b == 0xed ? 0x9f : 0xbf;
            if (!in(i + 1, lo, hi) || !in(i + 2, 0x80, 0xbf)) return false;
            i += 3;
        } else if (b >= 0xf0 && b <= 0xf4) {
            const std::uint8_t lo = b == 0xf0 ? 0x90 : 0x80;
            const std::uint8_t hi = b == 0xf4 ? 0x8f : 0xbf;
            if (!in(i + 1, lo, hi) || !in(i + 2, 0x80, 0xbf) || !in(i + 3, 0x80, 0xbf)) return false;
            i += 4;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView in(data, size);
    const auto m = media::Manifest::from_bytes(in);
    const bool expected = size >= media::manifest_min_len && in[100] <= media::max_mime_len &&
                          size == media::manifest_min_len + in[100] && utf8_reference(in.subspan(media::manifest_min_len));
    require(m.has_value() == expected, "manifest accepted exactly when well formed");
    if (!m) return 0;
    require(std::ranges::equal(m->to_bytes()->bytes(), in), "round trip");
    require(std::ranges::equal(m->clone().to_bytes()->bytes(), in), "round trip of the clone");
    return 0;
}
