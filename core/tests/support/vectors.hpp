// The one loader for test-vector data files under core/tests/data/.
//
// Strict: a missing file, malformed JSON, a missing field or an odd-length or
// non-hex string throws, so a broken data file fails the test instead of
// silently running zero cases.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quenzel_test {

/// Path of a file in the test data folder.
std::string data_path(std::string_view name);

/// Parses a data file as JSON.
nlohmann::json load_json(std::string_view name);

/// Decodes lower- or upper-case hex; throws on odd length or a non-hex digit.
std::vector<std::uint8_t> unhex(std::string_view hex);
std::string hex(const std::vector<std::uint8_t>& b);

/// One Wycheproof test case, flattened with its group.
struct WycheproofCase {
    int tc_id;
    std::string comment;
    std::string result;  // "valid", "invalid" or "acceptable"
    std::vector<std::string> flags;
    const nlohmann::json* group;  // the enclosing testGroups[] element
    const nlohmann::json* test;   // the test object itself

    /// Hex field of the test, decoded; throws when absent.
    std::vector<std::uint8_t> bytes(const char* field) const;
    /// Hex field of the group (for keys shared by a group), decoded.
    std::vector<std::uint8_t> group_bytes(const char* field) const;
    bool has_flag(std::string_view f) const;
};

/// A loaded Wycheproof file: owns the JSON that the cases point into.
struct WycheproofFile {
    nlohmann::json doc;
    std::vector<WycheproofCase> cases;
};

/// Loads a Wycheproof file and flattens testGroups[].tests[]; throws when the
/// file holds no cases.
WycheproofFile load_wycheproof(std::string_view name);

}  // namespace quenzel_test
