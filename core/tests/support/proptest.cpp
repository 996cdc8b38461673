/*
 * Handles the runner's settings and runs each case. Environment variables are parsed strictly into
 * a copy of Settings. A case body runs either in-process, with its exceptions caught, or in a
 * forked child that the parent watches through a pipe with poll. Failures are written to and
 * replayed from a line-based regression file named after the check's source. Every case evaluation
 * goes through evaluate, including replays and shrink attempts, so the fork and time-limit choices
 * apply to all of them. Regression lines are filtered by qualified check name, so checks from one
 * source can share a file.
 */
#include "proptest.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

namespace proptest {

namespace {

// An environment setting, or nothing when the variable is not set.
// Anything set must be plain decimal digits (no sign, space or suffix)
// within [lo, hi]; otherwise the run stops with a SettingError naming the
// variable and the accepted range.
std::optional<std::uint64_t> env_setting(const char* name, std::uint64_t lo, std::uint64_t hi) {
    const char* v = std::getenv(name);
    // An unset variable leaves the caller's default in place; a variable set to an empty string
    // still goes to parse_setting, which refuses it.
    if (v == nullptr) return std::nullopt;
    auto parsed = parse_setting(name, v, lo, hi);
    if (!parsed) throw SettingError(parsed.error());
    return *parsed;
}

}  // namespace

std::string Settings::regression_path() const {
    if (regression_file) return *regression_file;
    // "core/tests/properties.cpp" -> "core-tests-properties.cpp.regressions"
    std::string f = source_file;
    // Each slash becomes a dash, so the derived name has no directory parts.
    for (char& c : f)
        if (c == '/') c = '-';
    return f + ".regressions";
}

std::expected<std::uint64_t, std::string> parse_setting(std::string_view name, std::string_view text, std::uint64_t lo,
                                                        std::uint64_t hi) {
    const auto refuse = [&] {
        return std::unexpected(std::string(name) + "=\"" + std::string(text) + "\" is not accepted: expected decimal digits for a number from " +
                               std::to_string(lo) + " to " + std::to_string(hi));
    };
    if (text.empty()) return refuse();
    std::uint64_t x = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return refuse();
        const auto d = static_cast<std::uint64_t>(c - '0');
        // x * 10 + d wraps exactly when x > (max - d) / 10 in integer division:
        // 18446744073709551615 is accepted, while 18446744073709551616 is refused at its last
        // digit.
        if (x > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return refuse();  // would wrap
        x = x * 10 + d;
    }
    // The range is checked only after parsing, so leading zeros pass: "007" reads as 7.
    if (x < lo || x > hi) return refuse();
    return x;
}

std::uint64_t Settings::shrink_limit() const {
    if (max_shrinks) return *max_shrinks;
    constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    // Saturates instead of wrapping when 4 x cases would overflow; with the default 256 cases the
    // limit is 1024.
    return cases > top / 4 ? top : 4 * cases;
}

const Settings& default_settings() {
    // A function-local static, built on the first call with thread-safe initialization.
    static const Settings defaults{};
    return defaults;
}

Settings contextualize(Settings s) {
    constexpr std::uint64_t any = std::numeric_limits<std::uint64_t>::max();
    // Variables are read in this order, and the first refused value throws, so later variables are
    // never read.
    if (auto v = env_setting("QUENZEL_PROP_CASES", 1, max_cases)) s.cases = *v;
    if (auto v = env_setting("QUENZEL_PROP_SEED", 0, any)) s.seed = *v;
    if (auto v = env_setting("QUENZEL_PROP_FORK", 0, 1)) s.fork = *v != 0;
    if (auto v = env_setting("QUENZEL_PROP_TIMEOUT_MS", 1, max_timeout_ms)) s.timeout_ms = *v;
    if (auto v = env_setting("QUENZEL_PROP_MAX_SHRINKS", 0, any)) s.max_shrinks = *v;
    if (auto v = env_setting("QUENZEL_PROP_PERSIST", 0, 1)) s.persist = *v != 0;
    // The path is used as given; an empty value counts as unset.
    if (const char* p = std::getenv("QUENZEL_PROP_REGRESSIONS"); p != nullptr && *p != '\0') s.regression_file = p;
    return s;
}

std::string location(const std::source_location& loc) {
    std::string_view f = loc.file_name();
    constexpr std::string_view root = QUENZEL_SOURCE_DIR;
    // Removes the build-time source root so reports show repository-relative paths; a file outside
    // that root keeps its full path.
    if (f.starts_with(root)) f.remove_prefix(root.size());
    return std::string(f) + ":" + std::to_string(loc.line());
}

std::string RunResult::message() const {
    // The reject counts are fixed zeros; successes is the only counted figure.
    return "Test failed: " + reason + ".\nminimal failing input: " + minimal_input + "\n" + "\tsuccesses: " +
           std::to_string(successes) + "\n\tlocal rejects: 0\n\tglobal rejects: 0\n";
}

namespace detail {

namespace {

// A thrown exception's what() becomes the failure reason, including a CaseFault raised by unwrap.
CaseResult run_guarded(const std::function<CaseResult()>& body) {
    try {
        return body();
    } catch (const std::exception& e) {
        return std::string(e.what());
    } catch (...) {
        return std::string("unknown exception");
    }
}

std::string timeout_reason(std::uint64_t ms) { return "case exceeded the time limit of " + std::to_string(ms) + " ms"; }

// Runs the body in a child process; the child reports a failure reason
// through a pipe and its exit status.
CaseResult run_forked(const Settings& s, const std::function<CaseResult()>& body) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed: " + std::string(std::strerror(errno)));
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed: " + std::string(std::strerror(errno)));
    // The child runs the body and sends any reason over the pipe, looping because write may be
    // partial. It then exits with status 1 for a failure and 0 for a pass; _exit skips atexit
    // handlers and stdio flushing inherited from the parent.
    if (pid == 0) {
        close(fds[0]);
        const CaseResult r = run_guarded(body);
        if (r) {
            std::size_t off = 0;
            while (off < r->size()) {
                const ssize_t w = write(fds[1], r->data() + off, r->size() - off);
                if (w <= 0) break;
                off += static_cast<std::size_t>(w);
            }
        }
        close(fds[1]);
        _exit(r ? 1 : 0);
    }
    // The parent closes its copy of the write end, so read sees end-of-file once the child closes
    // or exits.
    close(fds[1]);
    std::string out;
    bool timed_out = false;
    const auto start = std::chrono::steady_clock::now();
    char buf[4096];
    for (;;) {
        int wait_ms = -1;
        if (s.timeout_ms) {
            const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
            // The remaining time is recomputed on each pass. For example, a 500 ms limit with 320
            // ms spent waits 180 ms, and once the limit is reached the wait is 0. Without a limit,
            // -1 blocks.
            wait_ms = spent >= static_cast<long long>(*s.timeout_ms) ? 0 : static_cast<int>(*s.timeout_ms - static_cast<std::uint64_t>(spent));
        }
        pollfd p{fds[0], POLLIN, 0};
        const int pr = poll(&p, 1, wait_ms);
        // Nothing readable and no end-of-file within the remaining time means the child is killed.
        if (pr == 0) {
            timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        if (pr < 0) {
            // A poll interrupted by a signal is retried; other poll errors stop reading, and the
            // exit status decides.
            if (errno == EINTR) continue;
            break;
        }
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    // Reaps the child, including a killed one, and retries on EINTR.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Checked first because a killed child also reports a signal.
    if (timed_out) return timeout_reason(*s.timeout_ms);
    if (WIFSIGNALED(status)) return "case crashed with signal " + std::to_string(WTERMSIG(status));
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
    // A nonzero exit with no reason text, such as after a failed write, gets a generic message.
    return out.empty() ? std::string("case failed in the child process") : out;
}

}  // namespace

CaseResult evaluate(const Settings& s, const std::function<CaseResult()>& body) {
    if (s.fork) return run_forked(s, body);
    const auto start = std::chrono::steady_clock::now();
    CaseResult r = run_guarded(body);
    // In-process, a failing case keeps its own reason. Only a passing case that ran strictly
    // longer than the limit is turned into a time-out, so a case taking exactly the limit passes.
    if (!r && s.timeout_ms) {
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        // Without a child process a running case cannot be stopped; it is
        // judged when it returns.
        if (static_cast<std::uint64_t>(spent) > *s.timeout_ms) return timeout_reason(*s.timeout_ms);
    }
    return r;
}

// Regression file: one line per recorded failure,
//   <qualified name> <case seed> <shrink path: comma-separated indices or ->
std::vector<Recorded> load_regressions(const Settings& s) {
    std::vector<Recorded> out;
    std::ifstream in(s.regression_path());
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string name, path;
        std::uint64_t seed = 0;
        // A line that lacks three fields or belongs to another check is ignored.
        if (!(ls >> name >> seed >> path) || name != s.name) continue;
        Recorded r{seed, {}};
        bool well_formed = true;
        if (path != "-") {
            std::istringstream ps(path);
            std::string item;
            while (well_formed && std::getline(ps, item, ',')) {
                char* end = nullptr;
                const unsigned long long step = std::strtoull(item.c_str(), &end, 10);
                // An item must be non-empty and fully consumed by strtoull, so "12x" or ",," marks
                // the line as damaged.
                well_formed = !item.empty() && *end == '\0';
                r.path.push_back(static_cast<std::size_t>(step));
            }
        }
        if (well_formed) out.push_back(std::move(r));  // a damaged line is skipped
    }
    return out;
}

void save_regression(const Settings& s, const Recorded& r) {
    std::string path;
    for (std::size_t i = 0; i < r.path.size(); ++i) {
        if (i) path += ',';
        path += std::to_string(r.path[i]);
    }
    // For example "properties::foo 123 0,2,1\n"; an empty shrink path is written as "-".
    const std::string line = s.name + " " + std::to_string(r.case_seed) + " " + (path.empty() ? "-" : path) + "\n";
    {
        std::ifstream in(s.regression_path());
        std::string existing;
        // An identical line already present means nothing is written, so repeated failures do not
        // grow the file. A missing file simply reads no lines.
        while (std::getline(in, existing))
            if (existing + "\n" == line) return;
    }
    // One write with O_APPEND, so checks running side by side do not
    // interleave their lines.
    const int fd = open(s.regression_path().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    // Persistence is best-effort: a failed open or write is ignored, and the check still reports
    // its failure.
    if (fd < 0) return;
    const ssize_t w = write(fd, line.data(), line.size());
    (void)w;
    close(fd);
}

std::uint64_t fresh_seed() {
    std::random_device rd;
    // The first random_device draw is shifted into the upper 32 bits and the second is XORed into
    // the lower bits.
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}

}  // namespace detail

}  // namespace proptest
