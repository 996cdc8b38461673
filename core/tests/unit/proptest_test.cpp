// The property runner layer, driven outside the check registry: a false
// property must fail with the documented report, shrink to its minimal
// input, persist and replay its seed; generators keep their bounds; the
// environment overrides take effect; a crashing or hanging case in a child
// process becomes a failed case.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "generators.hpp"
#include "proptest.hpp"

namespace {

using proptest::CaseResult;
using Bytes = std::vector<std::uint8_t>;
namespace gen = proptest::gen;

// Source path named in the runner's reports; the expected messages are built from it.
constexpr std::string_view source = "core/tests/unit/proptest_test.cpp";

// Sets (or, with nullptr, removes) an environment variable for one scope.
class ScopedEnv {
public:
    // Saves any previous value before changing the variable, so the destructor can put it back.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    // Copying is deleted so each saved value is restored exactly once.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    // Restores the saved value, or removes a variable that was not set before. Nested ScopedEnv
    // objects undo in reverse order, which keeps overlapping overrides of the same name
    // consistent.
    ~ScopedEnv() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    // Holds the caller's pointer, not a copy, so the name must outlive the object; the tests pass
    // string literals.
    const char* name_;
    std::optional<std::string> old_;
};

// A file path in the test's temporary folder, removed when the scope ends.
struct TempFile {
    std::string path;
    // The process id in the name keeps separate test processes from sharing a file. Removing the
    // file at construction drops any leftover from an earlier run.
    explicit TempFile(const std::string& stem)
        : path(::testing::TempDir() + "quenzel_proptest_" + stem + "_" + std::to_string(getpid())) {
        std::filesystem::remove(path);
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() { std::filesystem::remove(path); }
};

// Reads a file line by line; a missing file gives an empty list because the stream fails at once.
std::vector<std::string> lines_of(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Starts from the defaults with the environment overrides applied, then names the check with the
// properties:: prefix. That way, records written through check and read through run match.
proptest::Settings settings_for(std::string_view check) {
    proptest::Settings s = proptest::contextualize(proptest::default_settings());
    s.name = "properties::" + std::string(check);
    s.source_file = std::string(source);
    return s;
}

// ---- a deliberately false property: no byte of the input reaches 200 ----

struct Observed {
    // Line of the failing assertion, captured from inside the property so the expected reason can
    // cite it.
    int assert_line = 0;
    // Cases that passed before the first failure. The report's successes count must equal this, so
    // passing shrink attempts are not counted.
    std::uint64_t passes_before_failure = 0;
    bool failed = false;
};
// Global because the property is a plain function without captures; each use resets it first.
Observed observed;

// Fails whenever any byte is 200 or more, so the smallest failing input is a single byte of 200,
// which shrinking must reach.
CaseResult no_byte_reaches_200(Bytes bytes) {
    Bytes big;
    std::copy_if(bytes.begin(), bytes.end(), std::back_inserter(big), [](std::uint8_t b) { return b >= 200; });
    // Once a case has failed, later passing runs, which are shrink attempts, no longer count as
    // successes.
    if (!big.empty())
        observed.failed = true;
    else if (!observed.failed)
        ++observed.passes_before_failure;
    // __LINE__ + 1 is the line of the PROP_ASSERT_EQ below, which the failure reason cites.
    observed.assert_line = __LINE__ + 1;
    PROP_ASSERT_EQ(big, Bytes{});
    return std::nullopt;
}

// Builds the exact text an equality failure reports: both sides in debug form, then the source
// file and line.
std::string equality_reason(const std::string& left, const std::string& right, int line) {
    return "assertion failed: `(left == right)` \n  left: `" + left + "`,\n right: `" + right + "` at " +
           std::string(source) + ":" + std::to_string(line);
}

// Expected full report; both reject counts are zero because this property never discards a case.
std::string failure_message(const std::string& reason, const std::string& input, std::uint64_t successes) {
    return "Test failed: " + reason + ".\n" + "minimal failing input: " + input + "\n" + "\tsuccesses: " +
           std::to_string(successes) + "\n\tlocal rejects: 0\n\tglobal rejects: 0\n";
}

// Pretty form of the single argument named bytes holding [200].
const std::string minimal_200 = "bytes = [\n    200,\n]";

TEST(Runner, FalsePropertyIsReportedShrunkPersistedAndReplayed) {
    TempFile regressions("regressions");
    // Points regression records at a temporary file and unsets the persist switch, so persistence
    // runs with its default.
    const ScopedEnv file_env("QUENZEL_PROP_REGRESSIONS", regressions.path.c_str());
    const ScopedEnv persist_env("QUENZEL_PROP_PERSIST", nullptr);
    // One argument, a byte list of length 0 to 99, whose values cover the whole byte range, so
    // some draw reaches 200.
    const auto gen = rc::gen::tuple(gen::bytes(0, 99));
    const std::string name = "no_byte_reaches_200";

    // Through the check wrapper: the raised failure carries the full report.
    observed = {};
    std::string message;
    try {
        // check throws CheckFailure on a false property, and its what() text is the full report.
        proptest::check(name, source, gen, {"bytes"}, no_byte_reaches_200);
    } catch (const proptest::CheckFailure& e) {
        message = e.what();
    }
    ASSERT_TRUE(observed.failed);
    // Shrunk to [200], the left side is [200] and the right side is empty.
    const std::string reason = equality_reason("[200]", "[]", observed.assert_line);
    EXPECT_EQ(message, failure_message(reason, minimal_200, observed.passes_before_failure));

    const auto recorded = lines_of(regressions.path);
    // One failing run writes exactly one record, starting with the check's full name and a space.
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_TRUE(recorded[0].starts_with("properties::" + name + " ")) << recorded[0];

    // The next run replays the recorded case before drawing fresh ones.
    const proptest::RunResult again = proptest::run(settings_for(name), gen, {"bytes"}, no_byte_reaches_200);
    EXPECT_FALSE(again.passed);
    EXPECT_TRUE(again.from_regression);
    EXPECT_EQ(again.successes, 0u);
    EXPECT_EQ(again.reason, reason);
    EXPECT_EQ(again.minimal_input, minimal_200);
    // Replaying does not append the same record again.
    EXPECT_EQ(lines_of(regressions.path), recorded);  // the same record is not written twice

    // A check of another name does not replay this one's record.
    const proptest::RunResult other = proptest::run(settings_for("another_check"), gen, {"bytes"}, no_byte_reaches_200);
    EXPECT_FALSE(other.passed);
    EXPECT_FALSE(other.from_regression);
    EXPECT_EQ(other.minimal_input, minimal_200);

    // With persistence off the file is neither read nor written.
    const ScopedEnv off("QUENZEL_PROP_PERSIST", "0");
    const auto before = lines_of(regressions.path);
    const proptest::RunResult unrecorded = proptest::run(settings_for(name), gen, {"bytes"}, no_byte_reaches_200);
    EXPECT_FALSE(unrecorded.passed);
    EXPECT_FALSE(unrecorded.from_regression);
    // With persistence off, the earlier record is not replayed and nothing is added to the file.
    EXPECT_EQ(lines_of(regressions.path), before);
    TempFile fresh("fresh");
    proptest::Settings s = settings_for(name);
    // Even an explicitly named regression file is not created when persistence is off.
    s.regression_file = fresh.path;
    EXPECT_FALSE(proptest::run(s, gen, {"bytes"}, no_byte_reaches_200).passed);
    EXPECT_FALSE(std::filesystem::exists(fresh.path));
}

// A fault raised in the body fails the case with the fault's message; the
// input still shrinks (here to the shortest list the generator allows).
TEST(Runner, FaultInTheBodyIsACaseFailure) {
    // Persistence is off, so this failure leaves no record for later runs.
    proptest::Settings s = settings_for("fault_in_body");
    s.persist = false;
    int line = 0;
    // Lists of 2 to 5 byte strings, each 0 to 9 bytes long. The body fails on every input, so
    // shrinking ends at two empty strings.
    const auto r = proptest::run(s, rc::gen::tuple(gen::byte_strings(2, 5, 0, 9)), {"msgs"}, [&](std::vector<Bytes>) -> CaseResult {
        // Records the line of the unwrap call below, which the reason names.
        line = __LINE__ + 1;
        (void)proptest::unwrap(std::optional<int>());
        return std::nullopt;
    });
    EXPECT_FALSE(r.passed);
    // The reason is the fault's location and message, without the equality wording.
    EXPECT_EQ(r.reason, std::string(source) + ":" + std::to_string(line) + ": called unwrap on nothing");
    EXPECT_EQ(r.minimal_input, "msgs = [\n    [],\n    [],\n]");
}

TEST(Runner, DebugAndPrettyForms) {
    using proptest::debug;
    using proptest::pretty;
    using List = std::vector<Bytes>;
    using Pair = std::pair<std::uint64_t, Bytes>;
    // debug gives a single line. pretty puts each element on its own line, indented four spaces
    // per level with a trailing comma. Empty lists stay [] in both forms.
    const std::pair<std::string, std::string> cases[] = {
        {debug(std::uint32_t{7}), "7"},
        {debug(std::uint8_t{200}), "200"},
        {debug(Bytes{}), "[]"},
        {debug(Bytes{1, 2, 3}), "[1, 2, 3]"},
        {debug(List{{1, 2}, {}}), "[[1, 2], []]"},
        {debug(Pair{0, {1, 2}}), "(0, [1, 2])"},
        {debug(std::vector<Pair>{{0, {1, 2}}, {1, {}}}), "[(0, [1, 2]), (1, [])]"},
        {pretty(std::uint64_t{42}), "42"},
        {pretty(Bytes{}), "[]"},
        {pretty(Bytes{1, 2}), "[\n    1,\n    2,\n]"},
        {pretty(List{}), "[]"},
        {pretty(List{{1}, {}}), "[\n    [\n        1,\n    ],\n    [],\n]"},
    };
    for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

// ---- generators ----

template <class T>
std::vector<T> draws(const rc::Gen<T>& g, std::uint64_t n) {
    // Draws n values with seeds 1 to n, so every run of the test sees the same values.
    std::vector<T> out;
    for (std::uint64_t i = 0; i < n; ++i) out.push_back(g(rc::Random(i + 1)).value());
    return out;
}

// Visits every shrink down to `depth` levels below `s`.
template <class T, class Check>
void each_shrink(const rc::Shrinkable<T>& s, int depth, const Check& check, std::size_t& visited) {
    // Checks each shrink, then explores that shrink's own shrinks while depth is above zero. Depth
    // 0 visits only direct shrinks, and depth 2 reaches three levels down.
    auto seq = s.shrinks();
    while (auto next = seq.next()) {
        ++visited;
        check(next->value());
        if (depth > 0) each_shrink(*next, depth - 1, check, visited);
    }
}

TEST(Generators, LengthsAndValuesStayInBounds) {
    // Small ranges are hit at both ends over many draws.
    std::size_t lo = SIZE_MAX, hi = 0;
    bool byte0 = false, byte255 = false;
    // Over 2000 draws, lengths 0 to 7 are expected to hit both ends, and the byte values both 0
    // and 255.
    for (const Bytes& b : draws(gen::bytes(0, 7), 2000)) {
        lo = std::min(lo, b.size());
        hi = std::max(hi, b.size());
        byte0 |= std::ranges::count(b, 0) > 0;
        byte255 |= std::ranges::count(b, 255) > 0;
    }
    EXPECT_EQ(lo, 0u);
    EXPECT_EQ(hi, 7u);
    EXPECT_TRUE(byte0 && byte255);

    lo = SIZE_MAX, hi = 0;
    for (const Bytes& b : draws(gen::bytes(1, 1999), 2000)) {
        lo = std::min(lo, b.size());
        hi = std::max(hi, b.size());
    }
    EXPECT_GE(lo, 1u);
    EXPECT_LE(hi, 1999u);
    // Over 2000 draws, lengths from 1 to 1999 should come within 20 of both ends; clustering near
    // either end fails this.
    EXPECT_LT(lo, 20u);   // spread over the whole range, not clustered
    EXPECT_GT(hi, 1980u);

    const auto bits = draws(gen::integer<std::uint32_t>(0, 7), 2000);
    EXPECT_EQ(*std::ranges::min_element(bits), 0u);
    EXPECT_EQ(*std::ranges::max_element(bits), 7u);

    const auto wide = draws(gen::integer<std::uint64_t>(), 200);
    // At least one of 200 full-range draws must lie in the upper half, so the generator is not
    // confined to small values.
    EXPECT_GT(*std::ranges::max_element(wide), UINT64_MAX / 2);

    std::size_t fewest = SIZE_MAX, most = 0, longest = 0;
    // Bounds here are list length 0 to 19 and string length 0 to 99, and all three extremes must
    // appear.
    for (const auto& l : draws(gen::byte_strings(0, 19, 0, 99), 2000)) {
        fewest = std::min(fewest, l.size());
        most = std::max(most, l.size());
        for (const Bytes& b : l) longest = std::max(longest, b.size());
    }
    EXPECT_EQ(fewest, 0u);
    EXPECT_EQ(most, 19u);
    EXPECT_EQ(longest, 99u);
}

TEST(Generators, ShrinksStayInBounds) {
    std::size_t visited = 0;
    for (std::uint64_t seed = 1; seed <= 5; ++seed) {
        // Depth 2 walks three levels of shrinks for each generator from each of five seeds.
        each_shrink(gen::bytes(3, 10)(rc::Random(seed)), 2,
                    [](const Bytes& b) { EXPECT_TRUE(b.size() >= 3 && b.size() <= 10) << b.size(); }, visited);
        each_shrink(gen::integer<std::uint32_t>(5, 9)(rc::Random(seed)), 3,
                    [](std::uint32_t v) { EXPECT_TRUE(v >= 5 && v <= 9) << v; }, visited);
        each_shrink(gen::byte_strings(2, 5, 1, 4)(rc::Random(seed)), 2,
                    [](const std::vector<Bytes>& l) {
                        EXPECT_TRUE(l.size() >= 2 && l.size() <= 5) << l.size();
                        for (const Bytes& b : l) EXPECT_TRUE(b.size() >= 1 && b.size() <= 4) << b.size();
                    },
                    visited);
    }
    // Shows that the bound checks ran on many shrinks rather than passing because nothing was
    // shrunk.
    EXPECT_GT(visited, 100u);
}

// ---- environment overrides ----

TEST(Overrides, CaseCount) {
    // Counts body calls to confirm that the runner executes exactly the configured number of
    // cases.
    std::uint64_t calls = 0;
    const auto count = [&](std::uint32_t) -> CaseResult {
        ++calls;
        return std::nullopt;
    };
    const auto g = rc::gen::tuple(gen::integer<std::uint32_t>(0, 7));
    {
        // The override lives in an inner scope, so it is gone before the default run below.
        const ScopedEnv cases("QUENZEL_PROP_CASES", "37");
        proptest::Settings s = settings_for("case_count");
        const auto r = proptest::run(s, g, {"bit"}, count);
        EXPECT_TRUE(r.passed);
        EXPECT_EQ(r.successes, 37u);
        EXPECT_EQ(calls, 37u);
    }
    // Without overrides: 256 cases, all in this process.
    const ScopedEnv no_cases("QUENZEL_PROP_CASES", nullptr);
    const ScopedEnv no_fork("QUENZEL_PROP_FORK", nullptr);
    calls = 0;
    const pid_t self = getpid();
    const auto r = proptest::run(settings_for("case_count"), g, {"bit"}, [&](std::uint32_t) -> CaseResult {
        ++calls;
        // Holds only in the test's own process, confirming that no fork happens by default.
        PROP_ASSERT(getpid() == self, "runs in the test process");
        return std::nullopt;
    });
    EXPECT_TRUE(r.passed);
    EXPECT_EQ(r.successes, 256u);
    EXPECT_EQ(calls, 256u);
}

// Settings must be plain decimal digits within their range; anything else
// stops the run with a message naming the variable and the range, instead
// of running for ever (2^64 - 1 cases, a negative poll timeout) or wrapping.
TEST(Overrides, BadSettingsAreRefused) {
    struct Case {
        const char* name;
        const char* value;
    };
    // Refused forms include signs, spaces, trailing text, values past 2^64 - 1 and empty values.
    // So are zero cases, counts above 10^9, timeouts past 2^31 - 1 ms, fork values other than 0
    // and 1, words and exponent notation.
    const Case bad[] = {
        {"QUENZEL_PROP_CASES", "-1"},
        {"QUENZEL_PROP_CASES", " 5"},
        {"QUENZEL_PROP_CASES", "+5"},
        {"QUENZEL_PROP_CASES", "5x"},
        {"QUENZEL_PROP_CASES", "18446744073709551616"},
        {"QUENZEL_PROP_CASES", ""},
        {"QUENZEL_PROP_CASES", "0"},
        {"QUENZEL_PROP_CASES", "1000000001"},
        {"QUENZEL_PROP_SEED", "18446744073709551616"},
        {"QUENZEL_PROP_SEED", "-1"},
        {"QUENZEL_PROP_TIMEOUT_MS", "2147483648"},
        {"QUENZEL_PROP_TIMEOUT_MS", "0"},
        {"QUENZEL_PROP_FORK", "2"},
        {"QUENZEL_PROP_PERSIST", "yes"},
        {"QUENZEL_PROP_MAX_SHRINKS", "1e6"},
    };
    for (const auto& c : bad) {
        const ScopedEnv env(c.name, c.value);
        // contextualize reads the environment and throws SettingError on a bad value.
        try {
            (void)proptest::contextualize(proptest::default_settings());
            ADD_FAILURE() << c.name << "=\"" << c.value << "\" was accepted";
        } catch (const proptest::SettingError& e) {
            const std::string what = e.what();
            // The message starts with the variable and its quoted value, and names the accepted
            // range with " from ".
            EXPECT_TRUE(what.starts_with(std::string(c.name) + "=\"" + c.value + "\" is not accepted")) << what;
            EXPECT_NE(what.find(" from "), std::string::npos) << what;
        }
    }
    // parse_setting returns the error text instead of throwing, and the text states the range from
    // 1 to max_cases.
    EXPECT_EQ(proptest::parse_setting("QUENZEL_PROP_CASES", "-1", 1, proptest::max_cases).error(),
              "QUENZEL_PROP_CASES=\"-1\" is not accepted: expected decimal digits for a number from 1 to 1000000000");

    // The bounds themselves are accepted.
    const Case good[] = {
        {"QUENZEL_PROP_CASES", "1000000000"},     {"QUENZEL_PROP_SEED", "18446744073709551615"},
        {"QUENZEL_PROP_TIMEOUT_MS", "2147483647"}, {"QUENZEL_PROP_FORK", "0"},
        {"QUENZEL_PROP_MAX_SHRINKS", "0"},         {"QUENZEL_PROP_CASES", "007"},
    };
    // Each limit itself is accepted, and so are leading zeros.
    for (const auto& c : good) {
        const ScopedEnv env(c.name, c.value);
        EXPECT_NO_THROW((void)proptest::contextualize(proptest::default_settings())) << c.name << "=" << c.value;
    }
    const ScopedEnv seed("QUENZEL_PROP_SEED", "18446744073709551615");
    // The largest seed, 2^64 - 1, is read in full.
    EXPECT_EQ(proptest::contextualize(proptest::default_settings()).seed, 18446744073709551615u);

    // The default shrink limit saturates instead of wrapping.
    proptest::Settings s;
    // The default limit is four times the case count. 37 gives 148, while 2^62 times four would
    // pass 2^64 and so stays at 2^64 - 1.
    s.cases = std::uint64_t{1} << 62;
    EXPECT_EQ(s.shrink_limit(), 18446744073709551615u);
    s.cases = 37;
    EXPECT_EQ(s.shrink_limit(), 148u);
}

TEST(Overrides, ForkTurnsACrashIntoAFailedCase) {
    const ScopedEnv fork("QUENZEL_PROP_FORK", "1");
    const ScopedEnv cases("QUENZEL_PROP_CASES", "8");
    proptest::Settings s = settings_for("fork");
    s.persist = false;
    // contextualize has read the fork override into the settings.
    ASSERT_TRUE(s.fork);

    const pid_t self = getpid();
    const auto passing = proptest::run(s, rc::gen::tuple(gen::bytes(0, 9)), {"bytes"}, [&](Bytes) -> CaseResult {
        // Each case runs in a child process, so its pid differs from the parent's.
        PROP_ASSERT(getpid() != self, "runs in a child process");
        return std::nullopt;
    });
    EXPECT_TRUE(passing.passed) << passing.reason;
    EXPECT_EQ(passing.successes, 8u);

    const auto crashing = proptest::run(s, rc::gen::tuple(gen::bytes(0, 9)), {"bytes"}, [](Bytes) -> CaseResult {
        // Disables core dumps in the child, so the deliberate abort leaves no core file.
        const rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        std::abort();
    });
    EXPECT_FALSE(crashing.passed);
    // The parent reports the signal number that ended the child.
    EXPECT_EQ(crashing.reason, "case crashed with signal " + std::to_string(SIGABRT));
    // Every input crashes, so the input shrinks to the empty list.
    EXPECT_EQ(crashing.minimal_input, "bytes = []");
}

TEST(Overrides, TimeLimitKillsAHangingCase) {
    const ScopedEnv fork("QUENZEL_PROP_FORK", "1");
    // A 200 ms limit set against a 60 s sleep.
    const ScopedEnv limit("QUENZEL_PROP_TIMEOUT_MS", "200");
    proptest::Settings s = settings_for("timeout");
    s.persist = false;
    const auto start = std::chrono::steady_clock::now();
    // bytes(0, 0) produces only the empty list, so one hanging case is enough and nothing shrinks
    // further.
    const auto r = proptest::run(s, rc::gen::tuple(gen::bytes(0, 0)), {"bytes"}, [](Bytes) -> CaseResult {
        std::this_thread::sleep_for(std::chrono::seconds(60));
        return std::nullopt;
    });
    // Not a timing claim: a case left to sleep would hold the run for a minute.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_FALSE(r.passed);
    // The reason repeats the configured limit in milliseconds.
    EXPECT_EQ(r.reason, "case exceeded the time limit of 200 ms");
    EXPECT_EQ(r.minimal_input, "bytes = []");
}

}  // namespace
