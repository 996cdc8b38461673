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
#include <cstdio>
#include <source_location>
#include <string_view>
#include <tuple>
#include <vector>

#include "generators.hpp"
#include "proptest.hpp"
#include "quenzel_core/identity.hpp"
#include "quenzel_core/media.hpp"
#include "quenzel_core/offline.hpp"
#include "quenzel_core/outbox.hpp"
#include "quenzel_core/prekey.hpp"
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

CHECK_SITE(offline_ingest_never_panics);
void offline_ingest_never_panics() {
    proptest::check("offline_ingest_never_panics", SOURCE, rc::gen::tuple(gen::bytes(0, 4095)), {"bytes"},
                    [](Bytes bytes) -> CaseResult {
                        offline::RecipientOffline rx(ROOT, SENDER_ID);
                        (void)rx.ingest(bytes);
                        return std::nullopt;
                    });
}

CHECK_SITE(prekey_bundle_parse_never_panics);
void prekey_bundle_parse_never_panics() {
    proptest::check("prekey_bundle_parse_never_panics", SOURCE, rc::gen::tuple(gen::bytes(0, 2047)), {"bytes"},
                    [](Bytes bytes) -> CaseResult {
                        (void)prekey::PrekeyBundle::from_bytes(bytes);
                        return std::nullopt;
                    });
}

CHECK_SITE(mixheader_parse_never_panics);
void mixheader_parse_never_panics() {
    proptest::check("mixheader_parse_never_panics", SOURCE, rc::gen::tuple(gen::bytes(0, 2047)), {"bytes"},
                    [](Bytes bytes) -> CaseResult {
                        (void)prekey::MixHeader::from_bytes(bytes);
                        return std::nullopt;
                    });
}

CHECK_SITE(manifest_parse_never_panics);
void manifest_parse_never_panics() {
    proptest::check("manifest_parse_never_panics", SOURCE, rc::gen::tuple(gen::bytes(0, 511)), {"bytes"},
                    [](Bytes bytes) -> CaseResult {
                        (void)media::Manifest::from_bytes(bytes);
                        return std::nullopt;
                    });
}

CHECK_SITE(outbox_restore_never_panics);
void outbox_restore_never_panics() {
    proptest::check("outbox_restore_never_panics", SOURCE, rc::gen::tuple(gen::bytes(0, 4095)), {"bytes"},
                    [](Bytes bytes) -> CaseResult {
                        (void)outbox::OfflineChannel::restore(ROOT, SENDER_ID, PEER_ID, NOW, bytes);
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

CHECK_SITE(offline_roundtrip);
void offline_roundtrip() {
    proptest::check("offline_roundtrip", SOURCE, rc::gen::tuple(gen::bytes(0, 999)), {"msg"}, [](Bytes msg) -> CaseResult {
        offline::SenderOffline tx(ROOT, SENDER_ID);
        offline::RecipientOffline rx(ROOT, SENDER_ID);
        const Bytes env = unwrap(tx.compose(msg));
        const Bytes got = unwrap(rx.ingest(env));
        PROP_ASSERT_EQ(got, msg);
        return std::nullopt;
    });
}

CHECK_SITE(offline_replay_rejected);
void offline_replay_rejected() {
    proptest::check("offline_replay_rejected", SOURCE, rc::gen::tuple(gen::bytes(0, 299)), {"msg"}, [](Bytes msg) -> CaseResult {
        offline::SenderOffline tx(ROOT, SENDER_ID);
        offline::RecipientOffline rx(ROOT, SENDER_ID);
        const Bytes env = unwrap(tx.compose(msg));
        const Bytes got = unwrap(rx.ingest(env));
        PROP_ASSERT_EQ(got, msg);
        PROP_ASSERT_MSG(!rx.ingest(env).has_value(), "replay must be rejected");
        return std::nullopt;
    });
}

CHECK_SITE(media_roundtrip);
void media_roundtrip() {
    proptest::check("media_roundtrip", SOURCE, rc::gen::tuple(gen::bytes(0, 4999)), {"data"}, [](Bytes data) -> CaseResult {
        const auto enc = unwrap(media::encrypt_media(data, "image/png", NOW + 3600));
        const Bytes dec = unwrap(media::decrypt_media(enc.manifest, enc.chunks));
        PROP_ASSERT_EQ(dec, data);
        return std::nullopt;
    });
}

CHECK_SITE(media_tamper_detected);
void media_tamper_detected() {
    proptest::check("media_tamper_detected", SOURCE, rc::gen::tuple(gen::bytes(1, 1999), gen::integer<std::uint32_t>(0, 7)),
                    {"data", "bit"}, [](Bytes data, std::uint32_t bit) -> CaseResult {
                        auto enc = unwrap(media::encrypt_media(data, "image/png", NOW + 3600));
                        enc.chunks[0][0] ^= static_cast<std::uint8_t>(1u << bit);
                        PROP_ASSERT(!media::decrypt_media(enc.manifest, enc.chunks).has_value(),
                                    "decrypt_media(&m, &chunks).is_err()");
                        return std::nullopt;
                    });
}

CHECK_SITE(outbox_snapshot_roundtrip);
void outbox_snapshot_roundtrip() {
    using Pending = std::vector<std::pair<std::uint64_t, Bytes>>;
    auto collect = [](const outbox::OfflineChannel& ch) {
        Pending out;
        for (auto [seq, blob] : ch.pending()) out.emplace_back(seq, Bytes(blob.begin(), blob.end()));
        return out;
    };
    proptest::check("outbox_snapshot_roundtrip", SOURCE, rc::gen::tuple(gen::byte_strings(0, 19, 0, 99)), {"msgs"},
                    [&](std::vector<Bytes> msgs) -> CaseResult {
                        outbox::OfflineChannel ch(ROOT, SENDER_ID, PEER_ID);
                        for (const Bytes& m : msgs) (void)ch.queue(m);
                        const Pending before = collect(ch);
                        const SecretBytes snap = ch.snapshot();
                        const auto restored = unwrap(outbox::OfflineChannel::restore(ROOT, SENDER_ID, PEER_ID, NOW, snap.bytes()));
                        const Pending after = collect(restored);
                        PROP_ASSERT_EQ(before, after);
                        return std::nullopt;
                    });
}

CHECK_SITE(prekey_bundle_sign_verify);
void prekey_bundle_sign_verify() {
    proptest::check("prekey_bundle_sign_verify", SOURCE,
                    rc::gen::tuple(gen::integer<std::uint64_t>(), gen::integer<std::uint16_t>()), {"seed", "idx"},
                    [](std::uint64_t seed, std::uint16_t idx) -> CaseResult {
                        (void)seed;  // drawn and reported, not used by the body
                        const auto id = identity::Identity::generate();
                        const auto [prekey, bundle] = prekey::OneTimePrekey::generate(id, NOW + 3600);
                        PROP_ASSERT(bundle.verify(id.public_key(), NOW), "bundle.verify(&id.public_key(), NOW)");
                        Bytes bytes = bundle.to_bytes();
                        bytes[idx % bytes.size()] ^= 0x01;
                        if (const auto b = prekey::PrekeyBundle::from_bytes(bytes)) {
                            PROP_ASSERT(!b->verify(id.public_key(), NOW), "!b.verify(&id.public_key(), NOW)");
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
#define DESCRIPTOR(check_name) Descriptor{&check_name##_site, &check_name}
constexpr std::array registry{
    DESCRIPTOR(manifest_parse_never_panics),
    DESCRIPTOR(media_roundtrip),
    DESCRIPTOR(media_tamper_detected),
    DESCRIPTOR(mixheader_parse_never_panics),
    DESCRIPTOR(offline_ingest_never_panics),
    DESCRIPTOR(offline_replay_rejected),
    DESCRIPTOR(offline_roundtrip),
    DESCRIPTOR(outbox_restore_never_panics),
    DESCRIPTOR(outbox_snapshot_roundtrip),
    DESCRIPTOR(prekey_bundle_parse_never_panics),
    DESCRIPTOR(prekey_bundle_sign_verify),
    DESCRIPTOR(recvchain_open_never_panics),
    DESCRIPTOR(sendchain_in_order_roundtrip),
};
static_assert(registry.size() == 13);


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
    // Settings are read once up front so that a bad one stops the run with
    // its message instead of failing every check.
    try {
        (void)proptest::contextualize(proptest::default_settings());
    } catch (const proptest::SettingError& e) {
        std::fprintf(stderr, "properties: %s\n", e.what());
        return 2;
    }
    properties::main();
    return RUN_ALL_TESTS();
}
