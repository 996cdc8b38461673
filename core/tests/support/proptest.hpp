// The property runner: RapidCheck generates and shrinks, this layer runs.
//
// For one check it draws `cases` inputs from a generator, calls the property
// body on each, and on the first failure shrinks the input greedily (first
// shrink that still fails, at most `max_shrinks` evaluations) and reports the
// smallest failing input with the reason of its failure. Failing cases are
// persisted to a regression file (case seed and shrink path) and replayed
// before fresh cases on the next run.
//
// Environment overrides (read when a check starts):
//   QUENZEL_PROP_CASES        cases that must pass (default 256)
//   QUENZEL_PROP_SEED         master seed, decimal (default: fresh per run)
//   QUENZEL_PROP_FORK         1: run every case in a child process
//   QUENZEL_PROP_TIMEOUT_MS   per-case time limit in milliseconds (default none)
//   QUENZEL_PROP_MAX_SHRINKS  shrink evaluations (default 4 x cases)
//   QUENZEL_PROP_PERSIST      0: neither read nor write the regression file
//   QUENZEL_PROP_REGRESSIONS  path of the regression file
#pragma once

#include <rapidcheck.h>

#include <array>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "debug_form.hpp"

namespace proptest {

struct Settings {
    std::uint64_t cases = 256;
    std::uint64_t max_local_rejects = 65536;
    std::uint64_t max_global_rejects = 1024;
    std::uint64_t max_regenerations = 1000000;
    std::optional<std::uint64_t> max_shrinks;  // default: 4 x cases
    std::optional<std::uint64_t> seed;         // default: fresh
    bool fork = false;
    std::optional<std::uint64_t> timeout_ms;
    bool persist = true;
    std::optional<std::string> regression_file;
    std::string name;         // qualified check name
    std::string source_file;  // source that declares the check

    /// `max_shrinks`, or 4 x cases, saturated at 2^64 - 1.
    [[nodiscard]] std::uint64_t shrink_limit() const;
    /// The regression file: the override, or one derived from the source file.
    [[nodiscard]] std::string regression_path() const;
};

/// Bounds of the settings read from the environment. The time limit is a
/// `poll` timeout, which is an int.
inline constexpr std::uint64_t max_cases = 1'000'000'000;
inline constexpr std::uint64_t max_timeout_ms = 2'147'483'647;

/// A setting the environment gives in a form or range the runner does not
/// take; the message names the variable, its value and the accepted range.
class SettingError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

/// `text` as the value of setting `name`: plain decimal digits (no sign,
/// space or suffix, not empty) for a number in [lo, hi], or the message.
std::expected<std::uint64_t, std::string> parse_setting(std::string_view name, std::string_view text, std::uint64_t lo,
                                                        std::uint64_t hi);

/// The runner's defaults, built once per process and only read afterwards.
const Settings& default_settings();
/// `s` with the environment overrides applied; SettingError for a value
/// that is set but not accepted (an empty value included).
Settings contextualize(Settings s);

/// nullopt: the case passed; otherwise the reason it failed.
using CaseResult = std::optional<std::string>;

/// "path:line" of a source location, path relative to the repository.
std::string location(const std::source_location& loc);

/// The equality reason.
template <class L, class R>
std::string eq_reason(const L& left, const R& right, const std::source_location& loc) {
    return "assertion failed: `(left == right)` \n  left: `" + debug(left) + "`,\n right: `" + debug(right) + "` at " +
           location(loc);
}

/// A fault raised inside a body; the runner reports its message.
class CaseFault : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Value of an expected/optional a body insists on; otherwise raises a fault
/// located at the call whose message ends in the error's textual form.
template <class T, class E>
T unwrap(std::expected<T, E> r, const std::source_location& loc = std::source_location::current()) {
    if (!r) throw CaseFault(location(loc) + ": called unwrap on an error: " + std::string(to_string(r.error())));
    return std::move(*r);
}
template <class T>
T unwrap(std::optional<T> r, const std::source_location& loc = std::source_location::current()) {
    if (!r) throw CaseFault(location(loc) + ": called unwrap on nothing");
    return std::move(*r);
}

#define PROP_ASSERT_EQ(left, right)                                                                    \
    do {                                                                                               \
        const auto& prop_l_ = (left);                                                                  \
        const auto& prop_r_ = (right);                                                                 \
        if (!(prop_l_ == prop_r_))                                                                     \
            return ::proptest::eq_reason(prop_l_, prop_r_, std::source_location::current());          \
    } while (0)

// `text` is the condition as it is quoted in failure reports.
#define PROP_ASSERT(cond, text)                                                                        \
    do {                                                                                               \
        if (!(cond))                                                                                   \
            return std::string("assertion failed: ") + (text) + " at " +                              \
                   ::proptest::location(std::source_location::current());                              \
    } while (0)

// A failure with a message of its own in place of the condition.
#define PROP_ASSERT_MSG(cond, msg)                                                                     \
    do {                                                                                               \
        if (!(cond)) return std::string(msg) + " at " + ::proptest::location(std::source_location::current()); \
    } while (0)

/// Outcome of a run.
struct RunResult {
    bool passed = true;
    std::uint64_t successes = 0;
    std::string reason;         // of the minimal failing case
    std::string minimal_input;  // "name = value, ..." in pretty form
    std::uint64_t shrink_steps = 0;
    bool from_regression = false;

    /// The runner's failure description, a line feed, and its summary.
    [[nodiscard]] std::string message() const;
};

namespace detail {

/// Runs one case body under the settings (in-process or in a child, with the
/// time limit), turning faults and crashes into failure reasons.
CaseResult evaluate(const Settings& s, const std::function<CaseResult()>& body);

struct Recorded {
    std::uint64_t case_seed;
    std::vector<std::size_t> path;
};
std::vector<Recorded> load_regressions(const Settings& s);
void save_regression(const Settings& s, const Recorded& r);
std::uint64_t fresh_seed();

}  // namespace detail

/// Runs `body` over `gen`. `names` label the tuple's elements in reports.
template <class... Ts, class Body>
RunResult run(const Settings& s, const rc::Gen<std::tuple<Ts...>>& gen, const std::array<const char*, sizeof...(Ts)>& names,
              Body body) {
    using Tuple = std::tuple<Ts...>;
    auto eval = [&](const Tuple& t) {
        return detail::evaluate(s, [&]() -> CaseResult { return std::apply([&](Ts... v) { return body(std::move(v)...); }, t); });
    };
    auto describe = [&](const Tuple& t) {
        std::string out;
        std::size_t i = 0;
        std::apply([&](const Ts&... v) { ((out += (i ? ", " : "") + std::string(names[i]) + " = " + pretty(v), ++i), ...); }, t);
        return out;
    };
    RunResult res;
    auto fail_from = [&](rc::Shrinkable<Tuple> cur, std::string reason, detail::Recorded rec) {
        // Greedy shrinking: take the first smaller input that still fails.
        const std::uint64_t limit = s.shrink_limit();
        bool progressed = true;
        while (progressed && res.shrink_steps < limit) {
            progressed = false;
            auto seq = cur.shrinks();
            std::size_t idx = 0;
            while (auto next = seq.next()) {
                if (res.shrink_steps >= limit) break;
                ++res.shrink_steps;
                if (auto r = eval(next->value())) {
                    cur = std::move(*next);
                    reason = std::move(*r);
                    rec.path.push_back(idx);
                    progressed = true;
                    break;
                }
                ++idx;
            }
        }
        res.passed = false;
        res.reason = std::move(reason);
        res.minimal_input = describe(cur.value());
        if (s.persist) detail::save_regression(s, rec);
    };

    if (s.persist) {
        for (const auto& rec : detail::load_regressions(s)) {
            rc::Shrinkable<Tuple> cur = gen(rc::Random(rec.case_seed), rc::kNominalSize);
            bool valid = true;
            for (std::size_t step : rec.path) {
                auto seq = cur.shrinks();
                std::size_t k = 0;
                valid = false;
                while (auto next = seq.next()) {
                    if (k++ == step) {
                        cur = std::move(*next);
                        valid = true;
                        break;
                    }
                }
                if (!valid) break;
            }
            if (!valid) continue;
            if (auto r = eval(cur.value())) {
                res.from_regression = true;
                fail_from(std::move(cur), std::move(*r), rec);
                return res;
            }
        }
    }

    rc::Random master(s.seed ? *s.seed : detail::fresh_seed());
    for (std::uint64_t n = 0; n < s.cases; ++n) {
        const std::uint64_t case_seed = master.next();
        rc::Shrinkable<Tuple> cur = gen(rc::Random(case_seed), rc::kNominalSize);
        if (auto r = eval(cur.value())) {
            fail_from(std::move(cur), std::move(*r), detail::Recorded{case_seed, {}});
            return res;
        }
        ++res.successes;
    }
    return res;
}

/// Raised by a check's entry function when its property does not hold.
class CheckFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The check wrapper: default settings, environment overrides, the check's
/// qualified name and source, then the run; a failure is raised as a
/// CheckFailure carrying the runner's message.
template <class... Ts, class Body>
void check(std::string_view name, std::string_view source_file, const rc::Gen<std::tuple<Ts...>>& gen,
           const std::array<const char*, sizeof...(Ts)>& names, Body body) {
    Settings s = contextualize(default_settings());
    s.name = "properties::" + std::string(name);
    s.source_file = std::string(source_file);
    const RunResult r = run(s, gen, names, std::move(body));
    if (!r.passed) throw CheckFailure(r.message());
}

}  // namespace proptest
