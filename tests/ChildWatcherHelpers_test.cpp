// The child watcher's helpers (the on_crash program's processes): what they
// are given, their ends reported by the one wait beside the app's, never taken
// for an orphan's, and their kill.
#include "Process.h"

#include "test_support.h"

#include <cstring>

using test::TempDir;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

const std::string kFixture = std::string(HELPER_DIR) + "/fixture_app";

// Waits for the first event of `kind`, passing over others; TimedOut after `limit`.
kt::WatchEvent waitForEvent(kt::ChildWatcher& watcher, kt::WatchEvent::Kind kind, milliseconds limit = seconds(10)) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        kt::WatchEvent event = watcher.wait(deadline);
        if (event.kind == kind || event.kind == kt::WatchEvent::Kind::TimedOut) return event;
    }
}

// An executable script `name` in `dir` with `body` after its first line.
std::string script(const TempDir& dir, const std::string& name, const std::string& body) {
    const std::string path = dir / name;
    test::writeFile(path, "#!/bin/sh\n" + body);
    test::fs::permissions(path, test::fs::perms::owner_all);
    return path;
}

// Our standard error sent to a file while it lives.
class ErrorToFile {
public:
    explicit ErrorToFile(const std::string& path) : saved_(::dup(2)) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~ErrorToFile() {
        ::dup2(saved_, 2);
        ::close(saved_);
    }

private:
    int saved_;
};

bool groupGone(long long group) {
    return ::kill(static_cast<pid_t>(-group), 0) != 0 && errno == ESRCH;
}

}  // namespace

TEST(ChildWatcherHelpers, AHelperRunsBesideTheAppWithItsArgumentsEnvironmentAndStreams) {
    TempDir dir;
    const std::string helper = script(dir, "helper",
                                      "printf '%s\\n' \"$@\" > \"$OUT/args\"\n"
                                      "printf '%s|%s|%s\\n' \"$WENDREL_X\" \"$HOME\" \"$PATH\" > \"$OUT/env\"\n"
                                      "cat > \"$OUT/stdin\"\n"
                                      "echo to-standard-output\n"
                                      "echo to-standard-error >&2\n"
                                      "exit 3\n");
    ::setenv("FIXTURE_DIR", dir.path().c_str(), 1);
    ::setenv("FIXTURE_PLAN", "until=go+exit=0", 1);
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    kt::WatchEvent helperEnd;
    long long helperPid = 0, helperGroup = 0;
    {
        ErrorToFile error(dir / "stderr");
        kt::ChildWatcher watcher({});
        watcher.start(kFixture, {});
        helperPid = watcher.startHelper(helper, {"crash", "", "exit status 3", "7"},
                                        {"WENDREL_X=a b", "HOME=/nowhere", "OUT=" + dir.path().string()});
        helperGroup = ::getpgid(static_cast<pid_t>(helperPid));
        helperEnd = waitForEvent(watcher, kt::WatchEvent::Kind::HelperEnded);
        // The app still runs, and its end comes as ever.
        test::writeFile(dir / "go", "");
        kt::WatchEvent appEnd = waitForEvent(watcher, kt::WatchEvent::Kind::ChildEnded);
        EXPECT_EQ(appEnd.kind, kt::WatchEvent::Kind::ChildEnded);
    }
    ASSERT_EQ(helperEnd.kind, kt::WatchEvent::Kind::HelperEnded);
    EXPECT_EQ(helperEnd.helper, helperPid);
    EXPECT_FALSE(helperEnd.termination.bySignal);
    EXPECT_EQ(helperEnd.termination.number, 3);
    EXPECT_EQ(helperGroup, helperPid);
    EXPECT_EQ(test::readFile(dir / "args"), "crash\n\nexit status 3\n7\n");
    EXPECT_EQ(test::readFile(dir / "env"), "a b|/nowhere|" + path + "\n");
    EXPECT_EQ(test::readFile(dir / "stdin"), "");
    EXPECT_EQ(test::readFile(dir / "stderr"), "to-standard-output\nto-standard-error\n");
}

TEST(ChildWatcherHelpers, AHelpersEndIsNotTakenForAnOrphansWhenEveryChildIsReaped) {
    TempDir dir;
    const std::string helper = script(dir, "helper", "exit 5\n");
    kt::ChildWatcher::Options options;
    options.reapAllChildren = true;
    options.adoptOrphans = true;
    kt::ChildWatcher watcher(options);
    ::setenv("FIXTURE_DIR", dir.path().c_str(), 1);
    ::setenv("FIXTURE_PLAN", "sleep=200+exit=0", 1);
    watcher.start(kFixture, {});
    const long long pid = watcher.startHelper(helper, {}, {});
    kt::WatchEvent event = waitForEvent(watcher, kt::WatchEvent::Kind::HelperEnded);
    ASSERT_EQ(event.kind, kt::WatchEvent::Kind::HelperEnded);
    EXPECT_EQ(event.helper, pid);
    EXPECT_EQ(event.termination.number, 5);
    EXPECT_EQ(waitForEvent(watcher, kt::WatchEvent::Kind::ChildEnded).kind, kt::WatchEvent::Kind::ChildEnded);
}

TEST(ChildWatcherHelpers, KillHelperEndsItAndItsGroup) {
    TempDir dir;
    // The helper leaves a process of its own in its group, as a script's commands are.
    const std::string helper = script(dir, "helper", "sleep 60 &\necho started > \"$OUT/started\"\nwait\n");
    kt::ChildWatcher watcher({});
    const long long pid = watcher.startHelper(helper, {}, {"OUT=" + dir.path().string()});
    ASSERT_TRUE(test::waitUntil([&] { return test::fs::exists(dir / "started"); }));
    watcher.killHelper(pid + 100000);  // not a helper: nothing happens
    watcher.killHelper(pid);
    kt::WatchEvent event = waitForEvent(watcher, kt::WatchEvent::Kind::HelperEnded);
    ASSERT_EQ(event.kind, kt::WatchEvent::Kind::HelperEnded);
    EXPECT_TRUE(event.termination.byKill());
    EXPECT_TRUE(test::waitUntil([&] { return groupGone(pid); }));
    watcher.killHelper(pid);  // reported ended: its id is not ours any more, and nothing is sent
}

TEST(ChildWatcherHelpers, AFailedStartNamesThePathAndTheReason) {
    TempDir dir;
    kt::ChildWatcher watcher({});
    try {
        watcher.startHelper(dir / "missing", {}, {});
        FAIL() << "started a missing file";
    } catch (const kt::StartError& failure) {
        EXPECT_EQ(std::string(failure.what()), "cannot start " + dir / "missing" + ": No such file or directory");
    }
    EXPECT_EQ(watcher.wait(Clock::now() + milliseconds(50)).kind, kt::WatchEvent::Kind::TimedOut);
}
