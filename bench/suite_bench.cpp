// The whole `properties` run (13 checks, 256 cases each) as one process:
// start, run every check, exit. Persistence is switched off so the figure
// never depends on a regression file.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

#ifdef QUENZEL_PROPERTIES_EXE
void BM_PropertiesWholeRun(benchmark::State& state) {
    // Every inherited QUENZEL_PROP_ variable is left out, so only the persistence switch added
    // below reaches the child and the caller's environment cannot change the run.
    std::vector<std::string> env_store;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string kv = *e;
        if (!kv.starts_with("QUENZEL_PROP_")) env_store.push_back(kv);
    }
    env_store.push_back("QUENZEL_PROP_PERSIST=0");
    std::vector<char*> envp;
    // The pointers point into env_store's strings, which must not change while they are in use, so
    // nothing is added to env_store after this.
    for (auto& kv : env_store) envp.push_back(kv.data());
    envp.push_back(nullptr);
    std::string exe = QUENZEL_PROPERTIES_EXE;
    std::string quiet = "--gtest_brief=1";
    char* argv[] = {exe.data(), quiet.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output goes to /dev/null, so printing test results is not part of the
    // measured time.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", 1 /* O_WRONLY */, 0);
    for (auto _ : state) {
        pid_t pid = 0;
        if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data()) != 0) {
            state.SkipWithError("cannot start properties");
            break;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // A child killed by a signal, or one that exits with a status other than 0, ends the
        // benchmark with an error instead of recording a time.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("properties failed");
            break;
        }
    }
    posix_spawn_file_actions_destroy(&actions);
}
// The work runs in a separate process, so wall-clock time is measured. This gives 5 repetitions of
// 3 runs each, and only their aggregates are reported.
BENCHMARK(BM_PropertiesWholeRun)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
#endif

}  // namespace
