// instance=one: one Wendrel per configuration file, whatever path names it;
// a second exits 75 with one line and touches nothing.
#include "installation.h"

#include <csignal>

using namespace std::chrono_literals;
using test::Installation;
using test::TempDir;
namespace fs = std::filesystem;

namespace {

// Checks `instance=one` by running real supervisors against a temporary installation. Each test
// waits until the first supervisor's app is ready before starting another, so the outcome does not
// depend on which one starts faster. The tests cover a refused second start through several paths,
// a successful start after the first has ended, and two side by side without the key. The helper
// runs a refused start to its end and keeps its exit code and error text for the checks.
const std::string kOne = "[CONFIG]\napp_path=bin/app\ncrash_directory=crashes\ninstance=one\nstatus_file=status\n";

// A second supervisor of `install`'s configuration, started as `argv` from
// `workingDirectory`; its standard error goes to a file of its own.
struct Second {
    TempDir errors;
    int code = -1;

    Second(Installation& install, std::vector<std::string> argv, const std::string& workingDirectory = "") {
        const fs::path file = errors / "stderr";
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        EXPECT_GE(fd, 0);
        auto process = install.start("exit=5", argv, workingDirectory, fd);
        ::close(fd);
        // Taking the exit code here means the process has ended before the constructor returns, so
        // text() reads complete output.
        code = process->exitCode();
    }
    std::string text() const { return test::readFile(errors / "stderr"); }
};

}  // namespace

TEST(OneInstance, ASecondForTheSameFileExits75NamingTheFirstAndTouchesNothing) {
    Installation install(kOne);
    auto first = install.start("ready+wait");
    // Readiness alone is not enough: the status file must already name the app, or the first
    // supervisor's own later write would look like interference from a second.
    ASSERT_TRUE(test::waitUntil([&] {
        return install.appReady(1) && test::readFile(install.dir / "status").find("wendrel_app_pid") != std::string::npos;
    }));
    const std::string status = test::readFile(install.dir / "status");
    const auto statusTime = fs::last_write_time(install.dir / "status");

    // Another directory that links to the installation's, and a configuration
    // that is a symbolic link to the first's.
    TempDir elsewhere;
    fs::create_directory_symlink(install.dir.path(), elsewhere / "linked");
    fs::create_directory(elsewhere / "copy");
    fs::copy_file(install.wendrel(), elsewhere / "copy/Wendrel");
    fs::create_symlink(install.dir / "Wendrel.cfg", elsewhere / "copy/Wendrel.cfg");

    const std::string expected = "already running as process " + std::to_string(first->pid());
    // The cases vary the working directory, a relative path, a linked directory and a separate
    // binary. The last shares only the configuration, through a symbolic link, so comparing
    // program paths would not detect it.
    struct Case {
        std::vector<std::string> argv;
        std::string workingDirectory;
    } cases[] = {
        {{install.wendrel()}, ""},
        {{"./Wendrel"}, fs::path(install.dir.path()).string()},
        {{"../" + fs::path(install.dir.path()).filename().string() + "/Wendrel"}, fs::path(install.dir.path()).string()},
        {{elsewhere / "linked/Wendrel"}, ""},
        {{"copy/Wendrel"}, fs::path(elsewhere.path()).string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argv[0] + " from " + c.workingDirectory);
        Second second(install, c.argv, c.workingDirectory);
        EXPECT_EQ(second.code, 75);
        const std::string text = second.text();
        EXPECT_NE(text.find(expected), std::string::npos) << text;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    }

    // The first and its app are untouched; no report, no status write.
    EXPECT_EQ(install.runs(), 1);
    EXPECT_FALSE(fs::exists(install.ownCrashes()) && !test::filesIn(install.ownCrashes()).empty());
    EXPECT_EQ(test::readFile(install.dir / "status"), status);
    // The time catches a rewrite with identical content, which the comparison of text would miss.
    EXPECT_EQ(fs::last_write_time(install.dir / "status"), statusTime);
    // Signal 0 delivers nothing; it only asks whether the process id still exists.
    EXPECT_EQ(::kill(first->pid(), 0), 0);
    first->signal(SIGTERM);
    EXPECT_EQ(first->exitCode(), 128 + SIGTERM);
}

TEST(OneInstance, ANewOneStartsOnceTheFirstHasEndedHoweverItEnded) {
    // SIGKILL can't be caught, so the second pass shows that a new start does not depend on
    // cleanup by the first.
    for (int endSignal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(endSignal);
        Installation install(kOne);
        auto first = install.start("ready+wait");
        ASSERT_TRUE(test::waitUntil([&] { return install.appReady(1); }));
        first->signal(endSignal);
        // Without this wait the next supervisor could meet the first still running and be refused.
        first->wait();

        auto next = install.start("ready+wait");
        // Run 2 is the new supervisor's app, as both share one installation's records.
        EXPECT_TRUE(test::waitUntil([&] { return install.appReady(2); })) << install.errors();
        next->signal(SIGTERM);
        EXPECT_EQ(next->exitCode(), 128 + SIGTERM);
    }
}

TEST(OneInstance, WithoutTheKeyTwoRunSideBySide) {
    Installation install;
    auto first = install.start("ready+wait");
    ASSERT_TRUE(test::waitUntil([&] { return install.appReady(1); }));
    auto second = install.start("ready+wait");
    EXPECT_TRUE(test::waitUntil([&] { return install.appReady(2); }));
    // Checked once the second app is ready, so the first has outlasted the other's start.
    EXPECT_EQ(::kill(first->pid(), 0), 0);
    first->signal(SIGTERM);
    second->signal(SIGTERM);
    EXPECT_EQ(first->exitCode(), 128 + SIGTERM);
    EXPECT_EQ(second->exitCode(), 128 + SIGTERM);
}
