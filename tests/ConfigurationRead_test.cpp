// Reading the configuration under hostile conditions, on the whole program:
// a read the system could not serve (out of descriptors) is a system error,
// not a configuration error.
#include "installation.h"

#include <cstring>
#include <sys/resource.h>
#include <sys/wait.h>

using namespace std::chrono_literals;
using test::Installation;
namespace fs = std::filesystem;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Runs the installed supervisor with at most `descriptors` open files (set in the child before it runs), its
// standard error to records/stderr. Returns its exit code, or -1 when it did not exit within 10 s.
int runWithDescriptorLimit(Installation& install, rlim_t descriptors) {
    const std::string program = install.wendrel(), stderrPath = install.records / "stderr";
    const std::string plan = "FIXTURE_PLAN=exit=0", records = "FIXTURE_DIR=" + install.records.path().string();
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    char* envp[] = {const_cast<char*>(plan.c_str()), const_cast<char*>(records.c_str()), nullptr};
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        const rlimit limit{descriptors, descriptors};
        const int err = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err < 0 || ::dup2(err, 2) < 0 || ::close(err) != 0 || ::setrlimit(RLIMIT_NOFILE, &limit) != 0)
            ::_exit(125);
        ::execve(program.c_str(), argv, envp);
        ::_exit(127);
    }
    int status = 0;
    if (!test::waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 10s)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// With four descriptors (0, 1, 2 and the configuration's directory) the file itself can not be opened: EMFILE,
// which says nothing about the configuration, so the exit is 71 with a fatal line, never 78 ("don't restart").
// With room enough, the same installation runs.
TEST(ConfigurationRead, OutOfDescriptorsIsASystemErrorNotAConfigurationError) {
    if (kSanitized) GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
    Installation install;
    EXPECT_EQ(runWithDescriptorLimit(install, 4), 71) << install.errors();
    EXPECT_NE(install.errors().find("]: fatal: cannot read configuration file "), std::string::npos)
        << install.errors();
    EXPECT_NE(install.errors().find(std::strerror(EMFILE)), std::string::npos) << install.errors();
    EXPECT_EQ(runWithDescriptorLimit(install, 64), 0) << install.errors();
    EXPECT_EQ(install.runs(), 1);
}
