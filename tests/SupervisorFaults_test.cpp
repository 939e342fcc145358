// The relaunch loop when its surroundings fail: a full file system under the
// crash directory, the crash directory removed while it runs, and the app's
// file replaced while it runs. Real processes and files; every wait is a poll
// with a deadline.
#include "Supervisor.h"

#include "supervision.h"

using namespace std::chrono_literals;
using test::kFixture;
using test::Supervision;
using test::TempDir;
namespace fs = std::filesystem;

namespace {

// A tmpfs of `size` mounted on a fresh directory while this lives. Mounting
// needs root and a system that allows it; mounted() says whether it worked.
class SmallFileSystem {
public:
    explicit SmallFileSystem(const std::string& size) {
        if (::geteuid() != 0) return;
        std::string command =
            "mount -t tmpfs -o size=" + size + ",mode=0755 wendrel-test '" + dir_.path().string() + "' >/dev/null 2>&1";
        mounted_ = std::system(command.c_str()) == 0;
    }
    ~SmallFileSystem() {
        if (mounted_) std::system(("umount '" + dir_.path().string() + "' >/dev/null 2>&1").c_str());
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool mounted() const { return mounted_; }
    const fs::path& path() const { return dir_.path(); }

    // Fills the file system with the file `name`, then frees `leave` bytes of it.
    void fill(const std::string& name, off_t leave) const {
        int fd = ::open((dir_.path() / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        std::string chunk(4096, 'f');
        off_t size = 0;
        for (ssize_t n; (n = ::write(fd, chunk.data(), chunk.size())) > 0;) size += n;
        EXPECT_EQ(errno, ENOSPC);
        ASSERT_GT(size, leave);
        ASSERT_EQ(::ftruncate(fd, size - leave), 0);
        ::close(fd);
    }

private:
    TempDir dir_;
    bool mounted_ = false;
};

// True if the system refuses to start a file that is open for writing
// ("Text file busy"), as Linux does: tried on a copy of the fixture app, which
// ends at once without its environment.
bool startRefusedWhileBeingWritten() {
    TempDir dir;
    const std::string copy = dir / "app";
    fs::copy_file(kFixture, copy);
    const int fd = ::open(copy.c_str(), O_WRONLY | O_CLOEXEC);
    char* argv[] = {const_cast<char*>(copy.c_str()), nullptr};
    char* envp[] = {nullptr};
    pid_t pid;
    const int rc = ::posix_spawn(&pid, copy.c_str(), nullptr, nullptr, argv, envp);
    if (rc == 0) ::waitpid(pid, nullptr, 0);
    ::close(fd);
    return rc == ETXTBSY;
}

// True if some report in `directory` holds `text`.
bool someReportHolds(const fs::path& directory, const std::string& text) {
    for (const std::string& name : test::filesIn(directory))
        if (test::readFile(directory / name).find(text) != std::string::npos) return true;
    return false;
}

}  // namespace

TEST(SupervisorFaults, FullFileSystemUnderTheCrashDirectoryLeavesNoPartialReport) {
    SmallFileSystem small("256k");
    if (!small.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here (needs root and mount(8))";
    // One page left free: each report (6 KiB of error output) starts to be
    // written and then finds the file system full.
    small.fill("filler", 4096);
    Supervision run("errbytes=6000+exit=3,errbytes=6000+kill=9,errbytes=6000+exit=4,exit=0");
    run.settings.crashDirectory = small.path().string();
    {
        test::CapturedStderr dropped("/dev/null");  // the app's error output
        EXPECT_EQ(wendrel::superviseApp(run.settings), 0);
    }
    EXPECT_EQ(run.runs(), 4) << "supervision goes on when reports cannot be written";
    EXPECT_EQ(test::filesIn(small.path()), std::vector<std::string>{"filler"})
        << "no partial or temporary report is left behind";

    // With room again, reports are written again.
    fs::remove(small.path() / "filler");
    ::unlink((run.records / "runs").c_str());
    ::setenv("FIXTURE_PLAN", "exit=3,exit=0", 1);
    EXPECT_EQ(wendrel::superviseApp(run.settings), 0);
    ASSERT_EQ(test::filesIn(small.path()).size(), 1u);
    EXPECT_EQ(test::withoutTrailers(test::readFile(small.path() / test::filesIn(small.path())[0])), "exit status 3\n");
}

TEST(SupervisorFaults, CrashDirectoryRemovedWhileRunningIsMadeAgain) {
    // Run 1 crashes; its report lands in the directory. While run 2 goes, the
    // directory is removed (its parent stays); run 2 crashes too.
    Supervision run("exit=3,ready+until=go+exit=5,exit=0");
    const fs::path parent = run.crashes.path() / "tmp";
    const fs::path directory = parent / "Wendrel";
    fs::create_directories(directory);
    run.settings.crashDirectory = directory.string();

    bool removedWhileRunning = false;
    std::thread remover([&] {
        removedWhileRunning =
            test::waitUntil([&] { return run.exists("ready.2") && test::filesIn(directory).size() == 1; });
        fs::remove_all(directory);
        run.create("go");
    });
    EXPECT_EQ(wendrel::superviseApp(run.settings), 0);
    remover.join();
    EXPECT_TRUE(removedWhileRunning);
    EXPECT_EQ(run.runs(), 3);
    ASSERT_EQ(test::filesIn(directory).size(), 1u) << "the directory is made again for run 2's report";
    EXPECT_EQ(test::withoutTrailers(test::readFile(directory / test::filesIn(directory)[0])), "exit status 5\n");
    struct stat st;
    ASSERT_EQ(::stat(directory.c_str(), &st), 0);
    EXPECT_EQ(
        st.st_mode & 0777, 0755u & ~[] {
            mode_t m = ::umask(0);
            ::umask(m);
            return m;
        }());
}

TEST(SupervisorFaults, AppFileReplacedWhileRunningIsRetriedAtAPaceUntilItStarts) {
    // Run 1 goes until told; meanwhile its file is removed, then written anew
    // and held open for writing (where the system refuses to start a file
    // being written: "Text file busy"), then closed.
    const bool busyRefused = startRefusedWhileBeingWritten();
    Supervision run("ready+until=go+exit=3,exit=0");
    TempDir appDir;
    const std::string app = appDir / "app";
    fs::copy_file(kFixture, app);
    run.settings.appPath = app;
    run.settings.firstRetryDelay = 40ms;
    run.settings.maxRetryDelay = 160ms;
    const std::string executable = test::readFile(kFixture);

    run.settings.logRestarts = true;  // each failed start is logged
    std::optional<test::TimedLines> log(std::in_place);
    auto failedStarts = [&] { return log->timesOf("cannot start "); };
    bool sawMissing = false, sawBusy = false;
    std::chrono::steady_clock::time_point fixed;
    // Each step goes on after its deadline too, so that supervision always ends.
    std::thread replacer([&] {
        EXPECT_TRUE(test::waitUntil([&] { return run.exists("ready.1"); }));
        fs::remove(app);
        run.create("go");
        // Two tries at least in each state.
        sawMissing = test::waitUntil([&] {
            return failedStarts().size() >= 2 &&
                   someReportHolds(run.crashes.path(), "cannot start " + app + ": No such file or directory");
        });
        int fd = ::open(app.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::write(fd, executable.data(), executable.size()), static_cast<ssize_t>(executable.size()));
        const std::size_t triesBefore = failedStarts().size();
        sawBusy = busyRefused && test::waitUntil([&] {
                      return failedStarts().size() >= triesBefore + 2 &&
                             someReportHolds(run.crashes.path(), "cannot start " + app + ": Text file busy");
                  });
        ::close(fd);
        fixed = std::chrono::steady_clock::now();
    });
    EXPECT_EQ(wendrel::superviseApp(run.settings), 0);
    auto ended = std::chrono::steady_clock::now();
    replacer.join();
    auto times = failedStarts();
    log.reset();
    EXPECT_TRUE(sawMissing);
    EXPECT_EQ(sawBusy, busyRefused);
    EXPECT_EQ(run.runs(), 2);
    // Once the file can be started, the next try comes within one capped pause.
    EXPECT_LT(ended - fixed, run.settings.maxRetryDelay + 1000ms);

    // The failed starts were paced, not a busy loop: over the time they took,
    // no more of them than one per first pause, and no pause much past the cap.
    ASSERT_GE(times.size(), busyRefused ? 4u : 2u);
    const auto span = times.back() - times.front();
    EXPECT_LE(times.size() - 1, static_cast<std::size_t>(span / run.settings.firstRetryDelay) + 1);
    for (std::size_t i = 1; i < times.size(); ++i)
        EXPECT_LE(times[i] - times[i - 1], run.settings.maxRetryDelay + 1000ms) << "try " << i;
}
