// The path helpers, and the whole program run as a real process from a fresh
// directory holding a copy of the binary, its configuration and the app.
#include "Wendrel.h"

#include "Date.h"
#include "File.h"
#include "Path.h"

#include "installation.h"
#include "test_support.h"

#include <cmath>
#include <csignal>
#include <functional>
#include <random>
#include <map>
#include <set>
#include <sys/stat.h>
#include <sstream>
#include <sys/resource.h>

using namespace std::chrono_literals;
using namespace std::string_literals;
using test::Installation;
using test::TempDir;
namespace fs = std::filesystem;

namespace {

const std::string kFixture = std::string(HELPER_DIR) + "/fixture_app";

// Runs `body` with the working directory set to `directory`, then restores it.
template <typename Body>
void inDirectory(const fs::path& directory, Body body) {
    // The working directory belongs to the whole process, so it is saved first and put back for
    // the tests that follow.
    fs::path previous = fs::current_path();
    fs::current_path(directory);
    body();
    // Reached because the bodies use EXPECT_ macros, which record a failure and go on. A body that
    // threw would leave the process in the other directory.
    fs::current_path(previous);
}

}  // namespace

TEST(DirExists, AnswersTrueForDirectoriesOnly) {
    TempDir dir;
    fs::create_directory(dir / "sub");
    test::writeFile(dir / "file", "");
    struct Case {
        std::string path;
        bool exists;
    } cases[] = {{dir / "sub", true},   {dir.path().string(), true}, {"/", true},
                 {dir / "file", false}, {dir / "missing", false},    {"", false}};
    // The path goes into the failure message because all cases share this one line.
    for (const Case& c : cases) EXPECT_EQ(wendrel::dirExists(c.path), c.exists) << c.path;
}

TEST(DirExists, AnswersFromAWorkingDirectoryThatCannotBeRead) {
    // A supervisor started by another user from a private directory (sudo -u
    // from a home directory) cannot open its working directory. It must still
    // see the directories that exist and make the crash directory.
    TempDir dir;
    const fs::path unreadable = dir.path() / "private";
    fs::create_directory(unreadable);
    fs::permissions(dir.path(), fs::perms::all);  // others may make directories here
    // Search permission without read permission: the owner can still enter the directory, but
    // opening "." for reading in it fails.
    fs::permissions(unreadable, fs::perms::owner_exec);
    // Changing directory and giving up root can not be undone in the test's own process, so a
    // child does both. Assertions in the child would not reach this process, so each check has an
    // exit status of its own.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Root can read any directory: the child gives up root first.
        if (::chdir(unreadable.c_str()) != 0) ::_exit(10);
        // The group goes first: once the user is no longer root, setgid would be refused. The
        // chdir above comes before both, since the directory lets only its owner in.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(11);
        // Checks the premise. If "." can still be opened, the checks below would pass without
        // testing anything, so the child ends with 12 and the parent skips the test.
        if (::open(".", O_RDONLY) >= 0) ::_exit(12);
        if (!wendrel::dirExists(dir.path())) ::_exit(1);
        if (!wendrel::dirExists("/")) ::_exit(2);
        if (wendrel::dirExists(dir / "missing")) ::_exit(3);
        // Neither level exists yet, so this makes two directories, starting from a working
        // directory that can not be opened.
        if (!wendrel::forceDirectories(dir / "Wendrel/crashes")) ::_exit(4);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Done before the assertions and the skip below, which return from the test, so the directory
    // is readable and writable again on each of those paths.
    fs::permissions(unreadable, fs::perms::owner_all);
    // A child killed by a signal has no exit status, and WEXITSTATUS would then mean nothing.
    ASSERT_TRUE(WIFEXITED(status));
    // 11 and 12 say that the conditions could not be set up, not that a path helper answered
    // wrongly. 10, a failed chdir, still fails the test below.
    if (WEXITSTATUS(status) == 11 || WEXITSTATUS(status) == 12)
        GTEST_SKIP() << "cannot make a working directory this process cannot read";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1, 2: an existing directory not seen; 3: a missing one seen; "
                                         "4: the crash directory not made";
    // Looks from the parent as well, so the test does not rest on the return value the child saw.
    EXPECT_TRUE(fs::is_directory(dir / "Wendrel/crashes"));
}

TEST(ForceDirectories, CreatesEveryMissingLevel) {
    TempDir dir;
    // A relative path is made under the working directory. The check below uses the absolute path,
    // because the old working directory is back by then.
    inDirectory(dir.path(), [] { EXPECT_TRUE(wendrel::forceDirectories("a/b/c")); });
    EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
    // A doubled slash and a trailing one add no level: the result is x/y.
    EXPECT_TRUE(wendrel::forceDirectories(dir / "x//y/"));
    EXPECT_TRUE(fs::is_directory(dir / "x/y"));
    // Already there: nothing changes.
    auto before = fs::last_write_time(dir / "a/b");
    // Making or removing c would change the modification time of its parent a/b. An equal time
    // shows that c was left alone, which the return value can not tell.
    EXPECT_TRUE(wendrel::forceDirectories(dir / "a/b/c"));
    EXPECT_EQ(fs::last_write_time(dir / "a/b"), before);
    struct stat st;
    ASSERT_EQ(::stat((dir / "a/b/c").c_str(), &st), 0);
    // The mask 0777 drops the file type bits from st_mode. The expected mode is 0755 less the
    // process's umask: 0755 under umask 022, 0700 under 077.
    EXPECT_EQ(
        st.st_mode & 0777, 0755u & ~[] {
            // umask() tells the old mask only while setting a new one, so it is set to 0 and put
            // back at once.
            mode_t m = ::umask(0);
            ::umask(m);
            return m;
        }());
}

TEST(ForceDirectories, FailsWhereAFileStandsInTheWay) {
    TempDir dir;
    test::writeFile(dir / "file", "keep");
    // The path exists but is no directory, so "already there" does not count as success here. The
    // next line has the file as a middle level instead.
    EXPECT_FALSE(wendrel::forceDirectories(dir / "file"));
    EXPECT_FALSE(wendrel::forceDirectories(dir / "file/sub"));
    EXPECT_EQ(test::readFile(dir / "file"), "keep");
}

TEST(GetTempFileName, NamesAFreshFileInTheTemporaryDirectory) {
    std::string a = wendrel::getTempFileName(), b = wendrel::getTempFileName();
    EXPECT_NE(a, b);
    EXPECT_EQ(kt::directoryOfPath(a), kt::systemTemporaryDirectory());
    // Only a name is handed out; the caller has to create the file.
    EXPECT_FALSE(fs::exists(a));
}

TEST(Program, LogsTheAppPathAndForwardsArguments) {
    Installation install("[CONFIG]\napp_path=/bin/app\ncrash_directory=crashes\n");
    // The first entry is the supervisor's own argv[0]. The others hold a space, nothing at all,
    // and a byte pair that is not valid UTF-8 (0xC3 needs a continuation byte, 0x28 is none), so
    // splitting, dropping or re-encoding an argument would show.
    auto wendrel = install.start("exit=0", {install.wendrel(), "a", "b c", "", "\xC3\x28"});
    EXPECT_EQ(wendrel->exitCode(), 0);
    std::string appPath = install.dir / "bin/app";  // the leading "/" does not make it absolute
    // Compared whole, so any further log line in a clean run fails the test.
    EXPECT_EQ(install.errors(), "Wendrel[" + std::to_string(wendrel->pid()) + "]: " + appPath + "\n");
    // The app sees its own path as argv[0], in place of the supervisor's, and the rest unchanged.
    EXPECT_EQ(test::recordedArgv(install.records / "argv.1"),
              (std::vector<std::string>{appPath, "a", "b c", "", "\xC3\x28"}));
    // A run that ends with 0 leaves not even an empty crash directory.
    EXPECT_FALSE(fs::exists(install.ownCrashes()));
}

TEST(Program, InvokedByBareNameReadsTheWorkingDirectory) {
    Installation install;
    auto wendrel = install.start("exit=0", {"Wendrel"}, install.dir.path().string());
    EXPECT_EQ(wendrel->exitCode(), 0);
    // The app path stays relative here, as the name the supervisor was started by has no directory
    // to put before it.
    EXPECT_NE(install.errors().find("]: bin/app\n"), std::string::npos) << install.errors();
    EXPECT_EQ(install.runs(), 1);
}

TEST(Program, InvokedByBareNameInADirectoryAnyoneCanWriteRunsNothing) {
    // Someone else could have put Wendrel.cfg, and the app it names, there.
    Installation install;
    // chmod sets the mode exactly, whatever the umask. 0777 lacks the sticky bit, which the
    // refusal below names as part of its reason.
    ASSERT_EQ(::chmod(install.dir.path().c_str(), 0777), 0);
    auto wendrel = install.start("exit=0", {"Wendrel"}, install.dir.path().string());
    EXPECT_EQ(wendrel->exitCode(), wendrel::kExitConfigError);
    EXPECT_EQ(install.errors(), "Wendrel[" + std::to_string(wendrel->pid()) +
                                    "]: configuration file Wendrel.cfg refused: its directory . is writable by others "
                                    "and not sticky (mode 0777); another user could choose the app it runs\n");
    // The fixture app records its runs, so no such file means it was never started.
    EXPECT_FALSE(fs::exists(install.records / "runs"));
}

TEST(Program, RestartsUntilACleanEndAndKeepsReports) {
    Installation install;
    // Commas separate the runs of a plan and "+" joins the steps of one run: the first writes to
    // stderr and exits with 3, the second dies of signal 9, the third exits with 0. Only the third
    // ends the supervisor, hence three runs.
    auto wendrel = install.start("err=oops+exit=3,kill=9,exit=0");
    EXPECT_EQ(wendrel->exitCode(), 0);
    EXPECT_EQ(install.runs(), 3);
    EXPECT_FALSE(test::filesIn(install.ownCrashes()).empty());
}

TEST(Program, ConfigurationErrorsStartNothingAndExit78) {
    struct Case {
        const char* name;
        std::optional<std::string> config;  // no value: no file at all
        std::string message;
    } cases[] = {
        {"missing file", std::nullopt,
         "cannot read configuration file {cfg}: No such file or directory\nWendrel[{pid}]: Wendrel runs the app that "
         "the Wendrel.cfg beside it names, and starts it again whenever it fails; it takes no options, and every "
         "argument goes to the app (see man Wendrel)"},
        {"not UTF-8", "[CONFIG]\napp_path=\xFF\n", "cannot read configuration file {cfg}: not valid UTF-8"},
        {"no section", "[OTHER]\napp_path=bin/app\n", "configuration file {cfg}: no section [CONFIG]"},
        {"key only before the header", "app_path=bin/app\n[CONFIG]\n",
         "configuration file {cfg}: no key app_path in section [CONFIG]"},
        {"key with spaces", "[CONFIG]\napp_path = bin/app\n",
         "configuration file {cfg}: unknown key \"app_path \" in section [CONFIG] ignored; did you mean app_path? spaces around '=' are part "
         "of the key\nWendrel[{pid}]: configuration file {cfg}: no key app_path in section [CONFIG]"},
        {"empty value", "[CONFIG]\napp_path=\n", "configuration file {cfg}: app_path in section [CONFIG] is empty"},
    };
    for (const Case& c : cases) {
        // A fresh installation for each case, so no log or run count carries over from the one
        // before.
        Installation install;
        fs::remove(install.dir / "Wendrel.cfg");
        if (c.config) test::writeFile(install.dir / "Wendrel.cfg", *c.config);
        auto wendrel = install.start("exit=0");
        EXPECT_EQ(wendrel->exitCode(), wendrel::kExitConfigError) << c.name;
        std::string message = c.message;
        // Repeats because a message may name the file twice, as "key with spaces" does. 5 is the
        // length of "{cfg}".
        for (std::size_t at; (at = message.find("{cfg}")) != std::string::npos;)
            message.replace(at, 5, install.dir / "Wendrel.cfg");
        // Once is enough: the first log line gets its pid below, so a message holds {pid} only for
        // a second line.
        if (std::size_t at = message.find("{pid}"); at != std::string::npos)
            message.replace(at, 5, std::to_string(wendrel->pid()));
        EXPECT_EQ(install.errors(), "Wendrel[" + std::to_string(wendrel->pid()) + "]: " + message + "\n") << c.name;
        EXPECT_FALSE(fs::exists(install.records / "runs")) << c.name;
    }
}

TEST(Program, AConfigurationThatIsNoRegularFileIsRefusedWithoutReadingIt) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        std::string reason;
    } cases[] = {
        {"a FIFO nobody writes to", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); },
         "not a regular file (a FIFO)"},
        {"a link to an endless device", [](const std::string& path) { fs::create_symlink("/dev/zero", path); },
         "not a regular file (a character device)"},
        {"a directory", [](const std::string& path) { fs::create_directory(path); }, "Is a directory"},
    };
    for (const Case& c : cases) {
        Installation install;
        // The name must be free, since mkfifo and create_symlink fail on an existing path and no
        // directory can replace a file.
        fs::remove(install.dir / "Wendrel.cfg");
        c.make(install.dir / "Wendrel.cfg");
        auto wendrel = install.start("exit=0");
        // Opening a FIFO for reading normally blocks until a writer comes, and /dev/zero never
        // ends, so a supervisor that tried either would hang. The 10 s are for that case.
        EXPECT_EQ(wendrel->exitCode(10s), wendrel::kExitConfigError) << c.name;
        EXPECT_EQ(install.errors(), "Wendrel[" + std::to_string(wendrel->pid()) + "]: cannot read configuration file " +
                                        (install.dir / "Wendrel.cfg") + ": " + c.reason + "\n")
            << c.name;
    }
}

TEST(Program, ForwardsEachStopSignalAndEndsWithTheApp) {
    for (int sig : {SIGTERM, SIGINT, SIGQUIT}) {
        Installation install;
        // The trap is set before the app says it is ready. It makes the app end with 7 on the
        // signal instead of dying from it.
        auto wendrel = install.start("trap=7+ready+wait");
        // A signal sent before the trap is in place would kill the app by default action, and the
        // status would no longer be 7.
        ASSERT_TRUE(test::waitUntil([&] { return install.appReady(1); })) << sig;
        wendrel->signal(sig);
        // The app's own status is passed on, not 128 plus the signal number, because the app ended
        // by itself.
        EXPECT_EQ(wendrel->exitCode(), 7) << sig;
        EXPECT_EQ(test::readFile(install.records / "sig.1"), std::to_string(sig));
        EXPECT_EQ(install.runs(), 1) << "not started again after a stop";
    }
}

TEST(Program, AppKilledByAForwardedStopGives128PlusN) {
    Installation install;
    auto wendrel = install.start("ready+wait");
    ASSERT_TRUE(test::waitUntil([&] { return install.appReady(1); }));
    wendrel->signal(SIGTERM);
    // The app set no trap here, so SIGTERM kills it: 128 + 15 = 143.
    EXPECT_EQ(wendrel->exitCode(), 143);
    EXPECT_EQ(install.runs(), 1);
}

TEST(Program, StopDuringAFailedStartPauseEndsAtOnce) {
    Installation install("[CONFIG]\napp_path=bin/missing\ncrash_directory=crashes\n");
    auto wendrel = install.start("exit=0");
    // The report shows that the first start has failed, so the signal below finds no app running,
    // only the pause before the next try.
    ASSERT_TRUE(test::waitUntil([&] { return !test::filesIn(install.ownCrashes()).empty(); }));
    auto sent = std::chrono::steady_clock::now();
    wendrel->signal(SIGINT);
    // With no app to forward to, the status is still 128 plus the signal: 130 for SIGINT.
    EXPECT_EQ(wendrel->exitCode(), 128 + SIGINT);
    // Measured from before the signal was sent, so the bound covers the whole stop; waiting out a
    // longer pause would break it.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s);
    auto reports = test::filesIn(install.ownCrashes());
    ASSERT_FALSE(reports.empty());
    const std::string report = test::readFile(install.ownCrashes() / reports.front());
    const std::string reason = "cannot start " + (install.dir / "bin/missing") + ": No such file or directory\n";
    EXPECT_EQ(report.substr(0, reason.size()), reason);
    // The line breaks on both sides make this a whole line, so a count such as 10 would not match.
    EXPECT_NE(report.find("\ntries in a row: 1\n"), std::string::npos) << report;
}

TEST(Program, AsProcessOneReapsOrphans) {
    // Root alone is not enough, as a container may forbid new namespaces. The trial run uses the
    // same unshare options as the test.
    if (::access("/usr/bin/unshare", X_OK) != 0 || ::geteuid() != 0 ||
        std::system("unshare --pid --fork --mount-proc true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no PID namespace here: needs root and unshare(1)";
    Installation install;
    // Run 1 leaves a grandchild that outlives it and is handed to process 1;
    // run 2 waits until that grandchild has ended, then counts zombies.
    auto wendrel = std::make_unique<test::Process>(
        "/usr/bin/unshare", std::vector<std::string>{"unshare", "--pid", "--fork", "--mount-proc", install.wendrel()},
        std::vector<std::string>{"FIXTURE_DIR=" + install.records.path().string(),
                                 "FIXTURE_PLAN=orphan=100+exit=3,sleep=600+zombies+exit=0"},
        install.records / "stderr");
    // With --fork, unshare waits for its child and ends with the child's status, so this is the
    // supervisor's own exit code.
    EXPECT_EQ(wendrel->exitCode(), 0) << install.errors();
    EXPECT_EQ(install.runs(), 2);
    // An orphan that has ended stays a zombie until process 1 waits for it. None left means the
    // supervisor collected a child it did not start itself.
    EXPECT_EQ(test::readFile(install.records / "zombies.2"), "0");
}

TEST(Program, StartedWithManyDescriptorsOpenAddsNoneOfItsOwnToTheApp) {
    // Hundreds of descriptors open when the supervisor starts: half of them
    // inheritable, half close-on-exec. Its own then get high numbers.
    struct rlimit limit;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlim_t wanted = 1600;
    // Only the soft limit is raised, and only where the hard limit has room, which needs no
    // privilege. Otherwise the test goes on with fewer descriptors.
    if (limit.rlim_cur < wanted && (limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= wanted)) {
        limit.rlim_cur = wanted;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    // Keeps 64 numbers free for what the test and the supervisor open later. A limit of 1600 gives
    // 1500 descriptors, a limit of 1024 gives 960.
    const int count = static_cast<int>(std::min<rlim_t>(1500, limit.rlim_cur - 64));
    std::vector<int> opened;
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(null, 0);
    // F_DUPFD clears close-on-exec on the copy and F_DUPFD_CLOEXEC sets it, whatever the original
    // has. Both take the lowest free number from 3 up, so the two kinds alternate.
    for (int i = 0; i < count; ++i) opened.push_back(::fcntl(null, i % 2 ? F_DUPFD_CLOEXEC : F_DUPFD, 3));
    ::close(null);
    std::set<int> inheritable;
    // Asks the system rather than using the list above, because the test process may itself have
    // inherited open descriptors. F_GETFD gives -1 for a number that is not open.
    for (int fd = 0; fd < 65536; ++fd) {
        int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) inheritable.insert(fd);
    }
    inheritable.insert({0, 2});  // the test's process gives the supervisor its own stdin and stderr

    Installation install;
    auto wendrel = install.start("fds+exit=0");
    int status = wendrel->exitCode();
    // Closed before the assertion, which may return, so later tests do not run with these
    // descriptors open.
    for (int fd : opened) ::close(fd);
    ASSERT_EQ(status, 0) << install.errors();
    std::set<int> seen;
    std::istringstream lines(test::readFile(install.records / "fds.1"));
    for (int fd; lines >> fd;) seen.insert(fd);
    // Equality tests both directions: a surplus number is a descriptor the supervisor let through
    // to the app, a missing one is an inheritable descriptor it closed.
    EXPECT_EQ(seen, inheritable);
}

TEST(Program, ConfigurationThatCanNotBeRightIsRefusedAtOnce) {
    // 1048576 bytes. In the case one byte over, the section and its key take 26 bytes and the
    // kLimit - 25 newlines bring the total to 1048577.
    constexpr std::size_t kLimit = 1 << 20;
    // Entries of about 1 KiB in the section OTHER, up to `size` bytes.
    auto entries = [](std::size_t size) {
        std::string text = "[OTHER]\n";
        // An entry is at most 1011 bytes here (a six-digit number at 100 MiB), so adding one while
        // 1100 still fit never passes `size`. The 100 bytes the first case holds back leave room
        // for the 26 of the real section.
        for (int i = 0; text.size() + 1100 < size; ++i)
            text += "key" + std::to_string(i) + "=" + std::string(1000, 'v') + "\n";
        return text;
    };
    const std::string found = "]: {app}\n", notUtf8 = "]: cannot read configuration file {cfg}: not valid UTF-8\n",
                      tooLarge = "]: cannot read configuration file {cfg}: larger than 1 MiB\n";
    // In the case with NULs, these stand where line ends would be, and the app is still expected
    // to be found. The s suffix keeps them in the string; a plain literal would be cut at the
    // first one.
    struct Case {
        const char* name;
        // A function rather than a string, so the 100 MiB text exists only while its own case is
        // written out.
        std::function<std::string()> config;
        int status;
        std::string logTail;  // the one log line after the pid; {app} and {cfg} stand for the paths
    } cases[] = {
        {"just under 1 MiB of entries before the section",
         [&] { return entries(kLimit - 100) + "[CONFIG]\napp_path=bin/app\n"; }, 0, found},
        {"100 MiB of entries before the section",
         [&] { return entries(100 * kLimit) + "[CONFIG]\napp_path=bin/app\n"; }, wendrel::kExitConfigError,
         tooLarge},
        {"one byte over 1 MiB", [&] { return "[CONFIG]\napp_path=bin/app\n" + std::string(kLimit - 25, '\n'); },
         wendrel::kExitConfigError, tooLarge},
        {"random bytes",
         [&] {
             std::string bytes(64 * 1024, '\0');
             // The fixed seed gives the same bytes in each run, so the expected refusal does not
             // depend on luck.
             std::mt19937 generator(6);
             for (char& byte : bytes) byte = static_cast<char>(generator());
             return bytes;
         },
         wendrel::kExitConfigError, notUtf8},
        {"control bytes and NULs in valid UTF-8",
         [] { return "\x01\x7f\xE2\x82\xAC\0[CONFIG]\0\x1b\t\xF0\x9F\x98\x80\0app_path=bin/app\0\x02"s; }, 0, found},
        {"an app_path naming the supervisor itself", [] { return "[CONFIG]\napp_path=Wendrel\n"s; },
         wendrel::kExitConfigError, "]: configuration file {cfg}: app_path=Wendrel names Wendrel itself\n"},
    };
    for (const Case& c : cases) {
        Installation install;
        test::writeFile(install.dir / "Wendrel.cfg", c.config());
        auto wendrel = install.start("exit=0");
        EXPECT_EQ(wendrel->exitCode(), c.status) << c.name;
        std::string expected = "Wendrel[" + std::to_string(wendrel->pid()) + c.logTail;
        for (auto [from, to] : {std::pair<std::string, std::string>{"{app}", install.dir / "bin/app"},
                                {"{cfg}", install.dir / "Wendrel.cfg"}})
            if (std::size_t at = expected.find(from); at != std::string::npos) expected.replace(at, from.size(), to);
        EXPECT_EQ(install.errors(), expected) << c.name;
        // A refused configuration starts nothing; an accepted one runs the app once, since exit=0
        // is a clean end.
        EXPECT_EQ(install.runs(), c.status == 0 ? 1 : 0) << c.name;
    }
}

// Two supervisors with fast crash loops share one crash directory for a few seconds: every end of either app is
// in the report of its second, with the app's path, the run's number and its process id.
TEST(Program, TwoSupervisorsSharingACrashDirectoryLoseNoEnd) {
    // Outside both installations, so neither supervisor owns it. The name is built into the
    // configuration below as a sibling directory.
    TempDir shared;
    // crash_directory is joined under the installation's directory; all of them lie in the same temporary directory.
    const std::string config =
        "[CONFIG]\napp_path=bin/app\ncrash_directory=../" + shared.path().filename().string() + "\n";
    Installation installations[2] = {Installation(config), Installation(config)};
    std::unique_ptr<test::Process> supervisors[2];
    // Apps that end at once: both supervisors write a report at nearly the same moment after each second's turn.
    supervisors[0] = installations[0].start("err=first+exit=3");
    // The two apps fail in different ways, one by exit status and one by signal, so both kinds of
    // end meet in the shared reports.
    supervisors[1] = installations[1].start("err=second+kill=11");
    // Counted by the pid files: a run stopped while it counted itself may leave the count file empty.
    const auto runsOf = [](const Installation& install) {
        // Counts pid.1, pid.2 and so on up to the first gap: with pid.1 to pid.12 present the
        // answer is 12.
        int runs = 0;
        while (fs::exists(install.records / ("pid." + std::to_string(runs + 1)))) ++runs;
        return runs;
    };
    // At least 5 s of crash loops, and more than ten runs each however loaded the machine is.
    std::this_thread::sleep_for(5s);
    EXPECT_TRUE(test::waitUntil([&] { return runsOf(installations[0]) > 10 && runsOf(installations[1]) > 10; }, 60s));
    // Both are told to stop before either is waited for. Only when both have ended are the reports
    // read, so no supervisor is still writing them.
    for (auto& supervisor : supervisors) supervisor->signal(SIGTERM);
    for (auto& supervisor : supervisors) EXPECT_GE(supervisor->exitCode(), 0);

    // Each end listed, by app path and run number: its pid, and the report it is in.
    struct Listed {
        std::string pid, report;
        std::chrono::system_clock::time_point end;
    };
    // Each installation counts its runs from 1, so the app path is needed in the key. The value is
    // a list so that an end reported twice is noticed below rather than overwritten.
    std::map<std::pair<std::string, int>, std::vector<Listed>> listed;
    for (const std::string& name : test::filesIn(shared.path())) {
        // A file whose name is not a date fails the test, which also makes the later use of the
        // name as a date sound.
        ASSERT_TRUE(kt::instantOfLocalDateText(name).has_value()) << name;
        std::istringstream report(test::readFile(shared.path() / name));
        std::vector<std::string> lines;
        for (std::string line; std::getline(report, line);) lines.push_back(line);
        // One entry takes five lines, i to i + 4. Adding to i instead of subtracting from size()
        // keeps a file of fewer than four lines from wrapping the unsigned number round.
        for (std::size_t i = 0; i + 4 < lines.size(); ++i) {
            // rfind with position 0 matches only at the start of the line. Both lines are
            // required, so a lone line starting with "app: " is passed over; once they match, the
            // next three must follow in order.
            if (lines[i].rfind("app: ", 0) != 0 || lines[i + 1].rfind("app pid: ", 0) != 0) continue;
            ASSERT_EQ(lines[i + 2].rfind("run: ", 0), 0u) << name;
            ASSERT_EQ(lines[i + 3].rfind("started: ", 0), 0u) << name;
            ASSERT_EQ(lines[i + 4].rfind("ran: ", 0), 0u) << name;
            auto started = kt::instantOfLocalDateText(lines[i + 3].substr(9));
            ASSERT_TRUE(started.has_value()) << lines[i + 3];
            // The text gives seconds with a fraction: "ran: 0.25" becomes 250 ms. Rounding avoids
            // losing a millisecond when the product falls just below a whole number.
            auto ran = std::chrono::milliseconds(std::llround(std::stod(lines[i + 4].substr(5)) * 1000));
            listed[{lines[i].substr(5), std::stoi(lines[i + 2].substr(5))}].push_back(
                {lines[i + 1].substr(9), name, *started + ran});
        }
    }
    for (const Installation& install : installations) {
        const std::string app = install.dir / "bin/app";
        const int runs = runsOf(install);
        EXPECT_GT(runs, 10) << app << ": " << install.errors();
        // The last run was ended by the stop, not by a crash of its own.
        for (int run = 1; run < runs; ++run) {
            auto found = listed.find({app, run});
            if (found == listed.end()) {
                // Does not end the test, so every missing run is listed, not just the first.
                ADD_FAILURE() << app << ": the end of run " << run << " is in no report";
                continue;
            }
            // Exactly one: the end is neither lost nor written again by the other supervisor.
            ASSERT_EQ(found->second.size(), 1u) << app << " run " << run;
            const Listed& end = found->second[0];
            // Ties the entry to the process that really had this run number, as the app recorded
            // its own pid.
            EXPECT_EQ(end.pid, test::readFile(install.records / ("pid." + std::to_string(run)))) << run;
            // Named by the second of the end: "started" is rounded down to its second.
            auto named = *kt::instantOfLocalDateText(end.report);
            EXPECT_TRUE(named >= end.end - 1s && named <= end.end + 2s)
                << app << " run " << run << " in " << end.report;
        }
    }
}
