// properties: randomized property checks over quenzel_core.
//
// Each check is a named entry function that runs its property body through
// the runner layer (support/proptest.hpp) over a generator with fixed
// bounds. GoogleTest is the harness: the registry at the end hands it every
// check, in ascending name order, under the suite "properties", so
//   properties --gtest_filter='properties.offline_*'
// runs only the matching checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <source_location>
#include <string_view>
#include <tuple>
#include <vector>

#include "generators.hpp"
#include "proptest.hpp"
#include "quenzel_core/sendchain.hpp"

namespace properties {

using proptest::CaseResult;
using proptest::unwrap;
using Bytes = std::vector<std::uint8_t>;
using namespace quenzel_core;

constexpr std::uint64_t NOW = 1700000000;
constexpr ByteArray<32> filled(std::uint8_t v) {
    ByteArray<32> a{};
    a.fill(v);
    return a;
}
constexpr ByteArray<32> ROOT = filled(0x11);
constexpr ByteArray<32> SENDER_ID = filled(0xA1);
constexpr ByteArray<32> PEER_ID = filled(0xB2);
static_assert(ROOT != SENDER_ID && SENDER_ID != PEER_ID && ROOT != PEER_ID);

constexpr std::string_view SOURCE = "core/tests/properties.cpp";

// Where a check's name stands in this file.
struct Site {
    std::string_view name;
    std::source_location at;
};
#define CHECK_SITE(check_name) constexpr Site check_name##_site{#check_name, std::source_location::current()}

namespace gen = proptest::gen;

// ---- checks, in declaration order ----

CHECK_SITE(recvchain_open_never_panics);
void recvchain_open_never_panics() {
    proptest::check("recvchain_open_never_panics", SOURCE, rc::gen::tuple(gen::bytes(0, 2047)), {"bytes"},
                    [](Bytes bytes) -> CaseResult {
                        auto rx = sendchain::RecvChain::from_root(ROOT, SENDER_ID);
                        (void)rx.open(bytes);
                        return std::nullopt;
                    });
}

CHECK_SITE(sendchain_in_order_roundtrip);
void sendchain_in_order_roundtrip() {
    proptest::check("sendchain_in_order_roundtrip", SOURCE, rc::gen::tuple(gen::byte_strings(0, 29, 0, 199)), {"msgs"},
                    [](std::vector<Bytes> msgs) -> CaseResult {
                        auto tx = sendchain::SendChain::from_root(ROOT, SENDER_ID);
                        auto rx = sendchain::RecvChain::from_root(ROOT, SENDER_ID);
                        for (const Bytes& m : msgs) {
                            const Bytes sealed = unwrap(tx.seal_next(m));
                            const Bytes opened = unwrap(rx.open(sealed));
                            PROP_ASSERT_EQ(opened, Bytes(m));
                        }
                        return std::nullopt;
                    });
}

// ---- registry ----

struct Descriptor {
    const Site* site;
    void (*entry)();
};

// Ascending name order.
constexpr std::array registry{
    Descriptor{&recvchain_open_never_panics_site, &recvchain_open_never_panics},
    Descriptor{&sendchain_in_order_roundtrip_site, &sendchain_in_order_roundtrip},
};

class Check : public ::testing::Test {
public:
    explicit Check(void (*entry)()) : entry_(entry) {}
    void TestBody() override {
        try {
            entry_();
        } catch (const proptest::CheckFailure& f) {
            GTEST_FAIL() << f.what();
        }
    }

private:
    void (*entry_)();
};

void main() {
    static_assert(std::is_sorted(registry.begin(), registry.end(),
                                 [](const Descriptor& a, const Descriptor& b) { return a.site->name < b.site->name; }));
    for (const Descriptor& d : registry) {
        const std::string name(d.site->name);
        ::testing::RegisterTest("properties", name.c_str(), nullptr, nullptr, SOURCE.data(),
                                static_cast<int>(d.site->at.line()), [entry = d.entry]() -> ::testing::Test* { return new Check(entry); });
    }
}

}  // namespace properties

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    properties::main();
    return RUN_ALL_TESTS();
}
