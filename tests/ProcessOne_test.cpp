// The static supervisor as a container's entry point: process 1 of a new PID
// and mount namespace, chrooted into a directory that holds nothing but the
// supervisor, its Wendrel.cfg and a static fixture app (Linux only; skipped
// where namespaces are not allowed).
#include "test_support.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>

using namespace std::chrono_literals;
using test::TempDir;
namespace fs = std::filesystem;

namespace {

// What the launcher tells the test through a pipe: the supervisor's process
// id (in the test's namespace), why a namespace could not be set up, or the
// supervisor's wait status once it has ended.
struct Message {
    char kind = 0;  // 'P': process id, 'R': refused (text), 'S': wait status
    int value = 0;
    char text[200] = {};
};

// An otherwise empty root directory with the supervisor, its configuration
// and the app, the supervisor started there as process 1 of new namespaces.
// With `withTmp`, a tmpfs is mounted on the root's /tmp inside the new mount
// namespace (so it vanishes with it); with `withProc`, the new PID
// namespace's /proc on the root's /proc. A supervisor still running at the
// end (a failed test) is killed.
class ProcessOne {
public:
    struct Setup {
        bool withTmp = false;
        bool withProc = false;
        std::string config = "[CONFIG]\napp_path=app\n";
        // The app's plan: run 1 exits 3, run 2 dies of SIGSEGV, run 3 says it is ready and waits for a signal.
        std::string plan = "exit=3,kill=11,ready+wait";
    };
    explicit ProcessOne(bool withTmp) : ProcessOne(Setup{withTmp}) {}
    explicit ProcessOne(const Setup& setup) {
        fs::copy_file(STATIC_WENDREL, root_ / "Wendrel");
        fs::copy_file(STATIC_FIXTURE, root_ / "app");
        test::writeFile(root_ / "Wendrel.cfg", setup.config);
        if (setup.withTmp) fs::create_directory(root_ / "tmp");
        if (setup.withProc) fs::create_directory(root_ / "proc");
        launch(setup);
    }
    ~ProcessOne() {
        if (init_ > 0 && !ended_) ::kill(init_, SIGKILL);
        if (launcher_ > 0) {
            int status;
            ::waitpid(launcher_, &status, 0);
        }
        if (pipe_ >= 0) ::close(pipe_);
    }
    ProcessOne(const ProcessOne&) = delete;
    ProcessOne& operator=(const ProcessOne&) = delete;

    // Empty when the supervisor runs; otherwise why the namespaces could not be made.
    const std::string& refusal() const { return refusal_; }
    pid_t pid() const { return init_; }
    const fs::path& root() const { return root_.path(); }
    std::string errorOutput() const { return test::readFile(logs_ / "stderr"); }
    int runs() const { return std::atoi(test::readFile(root_ / "runs").c_str()); }

    // The supervisor's wait status, or -1 if it did not end within `timeout`.
    int wait(std::chrono::milliseconds timeout = 20s) {
        Message message;
        if (!receive(message, timeout) || message.kind != 'S') return -1;
        ended_ = true;
        return message.value;
    }

private:
    void launch(const Setup& setup) {
        // Everything the launcher and the supervisor's child need is made
        // before fork: between fork and exec only system calls follow.
        std::string rootPath = root_.path().string();
        std::string tmpPath = (root_.path() / "tmp").string();
        std::string procPath = (root_.path() / "proc").string();
        std::string stderrPath = logs_ / "stderr";
        // The app records its runs in the root.
        std::string plan = "FIXTURE_PLAN=" + setup.plan;
        const char* argv[] = {"/Wendrel", "one", "two", nullptr};
        const char* envp[] = {"FIXTURE_DIR=/", plan.c_str(), nullptr};

        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        launcher_ = ::fork();
        ASSERT_GE(launcher_, 0);
        if (launcher_ == 0) {
            ::close(fds[0]);
            runLauncher(fds[1], rootPath.c_str(), setup.withTmp ? tmpPath.c_str() : nullptr,
                        setup.withProc ? procPath.c_str() : nullptr, stderrPath.c_str(), argv, envp);
        }
        ::close(fds[1]);
        pipe_ = fds[0];
        Message message;
        ASSERT_TRUE(receive(message, 10s)) << "the launcher said nothing";
        if (message.kind == 'R') {
            refusal_ = message.text;
        } else {
            ASSERT_EQ(message.kind, 'P');
            init_ = message.value;
        }
    }

    // In the forked launcher: new mount and PID namespaces, the tmpfs, then
    // the supervisor as the namespace's first process; waits for it and
    // passes its wait status on. Never returns.
    [[noreturn]] static void runLauncher(int out, const char* root, const char* tmp, const char* proc,
                                         const char* stderrPath, const char* const* argv, const char* const* envp) {
        auto send = [out](const Message& message) {
            if (::write(out, &message, sizeof message) != static_cast<ssize_t>(sizeof message)) ::_exit(3);
        };
        auto refuse = [&](const char* what) {
            Message message;
            message.kind = 'R';
            std::snprintf(message.text, sizeof message.text, "%s: %s", what, std::strerror(errno));
            send(message);
            ::_exit(2);
        };
        if (::unshare(CLONE_NEWNS | CLONE_NEWPID) != 0) refuse("unshare(CLONE_NEWNS | CLONE_NEWPID)");
        // Nothing mounted here may show outside.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) refuse("making / private");
        if (tmp && ::mount("tmpfs", tmp, "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) refuse("mounting a tmpfs");
        pid_t init = ::fork();
        if (init < 0) refuse("fork");
        if (init == 0) {
            int err = ::open(stderrPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int in = ::open("/dev/null", O_RDONLY);
            if (err < 0 || in < 0 || ::dup2(err, 2) < 0 || ::dup2(in, 0) < 0) ::_exit(125);
            // Mounted from inside the new PID namespace, so that it shows that namespace's processes.
            if (proc && ::mount("proc", proc, "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) ::_exit(124);
            if (::chroot(root) != 0 || ::chdir("/") != 0) ::_exit(126);
            ::execve(argv[0], const_cast<char* const*>(argv), const_cast<char* const*>(envp));
            ::_exit(127);
        }
        Message started;
        started.kind = 'P';
        started.value = init;
        send(started);
        Message ended;
        ended.kind = 'S';
        while (::waitpid(init, &ended.value, 0) < 0 && errno == EINTR) {
        }
        send(ended);
        ::_exit(0);
    }

    bool receive(Message& message, std::chrono::milliseconds timeout) const {
        pollfd ready{pipe_, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return false;
        return ::read(pipe_, &message, sizeof message) == static_cast<ssize_t>(sizeof message);
    }

    TempDir root_;
    TempDir logs_;  // the supervisor's standard error, kept out of its root
    pid_t launcher_ = -1;
    pid_t init_ = -1;
    int pipe_ = -1;
    bool ended_ = false;
    std::string refusal_;
};

// Runs the app's plan under the supervisor as process 1 and stops it with
// SIGTERM; the checks every root shares.
void superviseAndStop(ProcessOne& one, const std::function<void()>& whileRunning) {
    int early = -1;
    bool ready = test::waitUntil([&] { return fs::exists(one.root() / "ready.3") || (early = one.wait(0ms)) != -1; });
    ASSERT_EQ(early, -1) << "the supervisor ended early (wait status " << early << "); it said:\n" << one.errorOutput();
    ASSERT_TRUE(ready) << "the app was not started three times; the supervisor said:\n" << one.errorOutput();
    // Restarted after an exit status and after a signal, with the arguments.
    EXPECT_EQ(one.runs(), 3);
    EXPECT_EQ(test::recordedArgv(one.root() / "argv.3"), (std::vector<std::string>{"/app", "one", "two"}));
    EXPECT_NE(one.errorOutput().find("Wendrel[1]: /app"), std::string::npos) << one.errorOutput();
    whileRunning();

    ::kill(one.pid(), SIGTERM);
    int status = one.wait();
    ASSERT_NE(status, -1) << "the supervisor did not end after SIGTERM";
    ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
    // The app died of the SIGTERM passed on to it: 128 + 15.
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
}

#define SKIP_WITHOUT_NAMESPACES(one) \
    if (!(one).refusal().empty()) GTEST_SKIP() << "namespaces are not allowed here (" << (one).refusal() << ")"

}  // namespace

TEST(ProcessOne, SupervisesInAnEmptyRootAndReportsIntoItsTmp) {
    ProcessOne one(true);
    SKIP_WITHOUT_NAMESPACES(one);
    superviseAndStop(one, [&] {
        // The tmpfs is the supervisor's own: read it through its root.
        fs::path crashes = "/proc/" + std::to_string(one.pid()) + "/root/tmp/Wendrel";
        std::string reports;
        bool found = test::waitUntil([&] {
            reports.clear();
            for (const auto& name : test::filesIn(crashes)) reports += test::readFile(crashes / name);
            return reports.find("exit status 3") != std::string::npos &&
                   reports.find("killed by signal 11") != std::string::npos;
        });
        EXPECT_TRUE(found) << "reports in /tmp/Wendrel:\n" << reports;
    });
}

TEST(ProcessOne, SupervisesInAnEmptyRootWithoutTmp) {
    ProcessOne one(false);
    SKIP_WITHOUT_NAMESPACES(one);
    superviseAndStop(one, [] {});
    // The system's temporary directory is never made; that reports can not
    // be written is said once, for the two crashes.
    EXPECT_FALSE(fs::exists(one.root() / "tmp"));
    const std::string said = one.errorOutput();
    const std::string warning = "crash reports not written to /tmp/Wendrel";
    const std::size_t first = said.find(warning);
    EXPECT_NE(first, std::string::npos) << said;
    EXPECT_EQ(said.find(warning, first + 1), std::string::npos) << said;
}

TEST(ProcessOne, RestartNeverRunsOnceReapsWhatItInheritsAndExitsWithTheAppsStatus) {
    // The app leaves a daemon behind, which process 1 inherits; the daemon ends, and once it
    // has, the app counts the zombies in the namespace, then ends.
    struct Case {
        std::string end;
        int status;
        std::string reported;  // in the report, if one is expected
    } cases[] = {
        {"exit=0", 0, ""},
        {"exit=5", 5, "exit status 5\n"},
        {"kill=11", 128 + 11, "killed by signal 11"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.end);
        ProcessOne::Setup setup;
        setup.withProc = true;
        setup.config = "[CONFIG]\napp_path=app\nrestart=never\ncrash_directory=crashes\n";
        setup.plan = "daemon=50+until=daemon.1+sleep=200+zombies+" + c.end;
        ProcessOne one(setup);
        SKIP_WITHOUT_NAMESPACES(one);
        const int status = one.wait();
        ASSERT_TRUE(status != -1 && WIFEXITED(status)) << "wait status " << status << "; it said:\n"
                                                       << one.errorOutput();
        EXPECT_EQ(WEXITSTATUS(status), c.status) << one.errorOutput();
        EXPECT_EQ(one.runs(), 1);
        EXPECT_EQ(test::readFile(one.root() / "zombies.1"), "0") << "the daemon was not collected";
        std::string reports;
        for (const auto& name : test::filesIn(one.root() / "crashes"))
            reports += test::readFile(one.root() / "crashes" / name);
        if (c.reported.empty())
            EXPECT_EQ(reports, "");
        else
            EXPECT_NE(reports.find(c.reported), std::string::npos) << reports;
    }
}
