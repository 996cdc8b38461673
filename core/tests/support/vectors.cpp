/*
 * Loads JSON test data from the build-configured data folder and decodes hex fields.
 * load_wycheproof parses a file once and flattens every group's tests into cases that point back
 * into the parsed document.
 */
#include "vectors.hpp"

#include <fstream>
#include <stdexcept>

namespace quenzel_test {

// The directory macro and the name are joined with nothing between them, so the macro must supply
// any trailing separator.
std::string data_path(std::string_view name) { return std::string(QUENZEL_TEST_DATA_DIR) + std::string(name); }

nlohmann::json load_json(std::string_view name) {
    std::ifstream in(data_path(name));
    if (!in) throw std::runtime_error("cannot open test data " + data_path(name));
    return nlohmann::json::parse(in);
}

static int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::runtime_error(std::string("bad hex digit '") + c + "'");
}

std::vector<std::uint8_t> unhex(std::string_view h) {
    if (h.size() % 2 != 0) throw std::runtime_error("odd-length hex");
    std::vector<std::uint8_t> out(h.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::uint8_t>(nibble(h[2 * i]) << 4 | nibble(h[2 * i + 1]));
    return out;
}

std::string hex(const std::vector<std::uint8_t>& b) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(b.size() * 2);
    for (auto x : b) {
        // The digits are lower case, so hex(unhex("AB")) yields "ab".
        s.push_back(digits[x >> 4]);
        s.push_back(digits[x & 15]);
    }
    return s;
}

std::vector<std::uint8_t> WycheproofCase::bytes(const char* field) const { return unhex(test->at(field).get<std::string>()); }

std::vector<std::uint8_t> WycheproofCase::group_bytes(const char* field) const {
    return unhex(group->at(field).get<std::string>());
}

bool WycheproofCase::has_flag(std::string_view f) const {
    for (const auto& x : flags)
        if (x == f) return true;
    return false;
}

WycheproofFile load_wycheproof(std::string_view name) {
    // The cases hold pointers into f.doc, so a case is usable only while its WycheproofFile lives.
    WycheproofFile f{load_json(name), {}};
    for (const auto& g : f.doc.at("testGroups")) {
        for (const auto& t : g.at("tests")) {
            // The comment defaults to empty, while tcId and result are required: at() throws when
            // either is missing.
            WycheproofCase c{t.at("tcId").get<int>(), t.value("comment", ""), t.at("result").get<std::string>(), {}, &g, &t};
            if (t.contains("flags")) c.flags = t.at("flags").get<std::vector<std::string>>();
            f.cases.push_back(std::move(c));
        }
    }
    if (f.cases.empty()) throw std::runtime_error("no test cases in " + std::string(name));
    return f;
}

}  // namespace quenzel_test
