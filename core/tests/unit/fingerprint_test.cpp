/*
 * Checks safety numbers and their scannable form against vectors in group_vectors.json. Each case
 * reads four 32-byte values (local key and id, remote key and id) and compares the digit string
 * and the hex of the scannable bytes. It also checks that swapping the local and remote pairs
 * gives the same number, so both parties see one value. Further tests check the spaced display
 * form, and that compare_scanned accepts only the peer's form. Our own form, any single flipped
 * bit, and any change in length are all refused.
 */
#include "quenzel_core/fingerprint.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "vectors.hpp"

using namespace quenzel_core;

namespace {

using Key = std::span<const std::uint8_t, 32>;

// The accessors build fixed 32-byte spans over the vectors without checking size; they rely on
// parties_of having checked every field.
struct Parties {
    Bytes local_key, local_id, remote_key, remote_id;
    Key lk() const { return Key(local_key.data(), 32); }
    Key li() const { return Key(local_id.data(), 32); }
    Key rk() const { return Key(remote_key.data(), 32); }
    Key ri() const { return Key(remote_id.data(), 32); }
};

// Throws rather than returning a short vector, so a malformed vector file stops the test before
// any 32-byte span can reach past a field's data.
Parties parties_of(const nlohmann::json& v) {
    Parties p{quenzel_test::unhex(v.at("local_key").get<std::string>()), quenzel_test::unhex(v.at("local_id").get<std::string>()),
              quenzel_test::unhex(v.at("remote_key").get<std::string>()), quenzel_test::unhex(v.at("remote_id").get<std::string>())};
    for (const Bytes* b : {&p.local_key, &p.local_id, &p.remote_key, &p.remote_id})
        if (b->size() != 32) throw std::runtime_error("vector field is not 32 bytes");
    return p;
}

}  // namespace

// Digits and scannable forms computed apart from the library (hashlib).
TEST(SafetyNumber, Vectors) {
    const auto doc = quenzel_test::load_json("group_vectors.json");
    const auto& cases = doc.at("safety_numbers");
    ASSERT_EQ(cases.size(), 2u);
    for (const auto& v : cases) {
        const Parties p = parties_of(v);
        const auto n = fingerprint::safety_number(p.lk(), p.li(), p.rk(), p.ri());
        EXPECT_EQ(n.digits(), v.at("digits").get<std::string>());
        // Roles swapped: the other party computes with its own pair as local, and must arrive at
        // the same number.
        EXPECT_EQ(fingerprint::safety_number(p.rk(), p.ri(), p.lk(), p.li()), n);
        const auto s = fingerprint::scannable(p.lk(), p.li(), p.rk(), p.ri());
        EXPECT_EQ(quenzel_test::hex(Bytes(s.begin(), s.end())), v.at("scannable").get<std::string>());
    }
}

TEST(SafetyNumber, DisplayForm) {
    const auto doc = quenzel_test::load_json("group_vectors.json");
    const Parties p = parties_of(doc.at("safety_numbers")[0]);
    const auto n = fingerprint::safety_number(p.lk(), p.li(), p.rk(), p.ri());
    const std::string d = n.display();
    ASSERT_EQ(d.size(), fingerprint::display_len);
    std::string digits;
    for (std::size_t i = 0; i < d.size(); ++i) {
        // Every sixth position is a space: indexes 5, 11, 17 and so on, so the digits come in
        // groups of five. The digits, joined without spaces, must equal digits().
        if (i % 6 == 5) {
            EXPECT_EQ(d[i], ' ') << i;
        } else {
            EXPECT_TRUE(d[i] >= '0' && d[i] <= '9') << i;
            digits.push_back(d[i]);
        }
    }
    EXPECT_EQ(digits, n.digits());
}

TEST(SafetyNumber, CompareScanned) {
    const auto doc = quenzel_test::load_json("group_vectors.json");
    const Parties p = parties_of(doc.at("safety_numbers")[0]);
    const auto mine = fingerprint::scannable(p.lk(), p.li(), p.rk(), p.ri());
    const auto theirs = fingerprint::scannable(p.rk(), p.ri(), p.lk(), p.li());
    EXPECT_TRUE(fingerprint::compare_scanned(mine, theirs));
    EXPECT_TRUE(fingerprint::compare_scanned(theirs, mine));
    // The scannable form depends on direction: only the form computed with local and remote
    // swapped matches.
    EXPECT_FALSE(fingerprint::compare_scanned(mine, mine));  // our own code shown back to us
    // Every bit of either form, the version byte included, matters; so do
    // the lengths.
    for (std::size_t i = 0; i < mine.size() * 8; ++i) {
        auto t = theirs;
        t[i / 8] ^= static_cast<std::uint8_t>(1u << (i % 8));
        EXPECT_FALSE(fingerprint::compare_scanned(mine, t)) << i;
        auto m = mine;
        m[i / 8] ^= static_cast<std::uint8_t>(1u << (i % 8));
        EXPECT_FALSE(fingerprint::compare_scanned(m, theirs)) << i;
    }
    Bytes longer(theirs.begin(), theirs.end());
    longer.push_back(0);
    EXPECT_FALSE(fingerprint::compare_scanned(mine, longer));
    // Both a form one byte too long and one cut to 60 bytes are refused, as is a pair of empty
    // inputs.
    EXPECT_FALSE(fingerprint::compare_scanned(mine, ByteView(theirs).first(60)));
    EXPECT_FALSE(fingerprint::compare_scanned({}, {}));
}
