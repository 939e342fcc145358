// Reading the configuration under hostile conditions: a symbolic link
// swapped in at the worst moment, a hard link in a directory others can
// write, and a read the system could not serve (out of descriptors), which
// is a system error, not a configuration error. Another user is played by
// root giving files away (uid 65534); those tests skip unless run as root.
#include "File.h"
#include "Trust.h"
#include "installation.h"

#include <unistd.h>

#include <cstring>
#include <sys/resource.h>
#include <sys/wait.h>

using namespace std::chrono_literals;
using test::Installation;
namespace fs = std::filesystem;

namespace {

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
        if (err < 0 || ::dup2(err, 2) < 0) ::_exit(125);
        // Only 0, 1 and 2 go on: whatever the test runner left open would take the room the limit leaves.
        for (int fd = 3; fd < 1024; ++fd) ::close(fd);
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(125);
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

constexpr uid_t kOtherUser = 65534;

// The file at `path` given to `owner` (a symbolic link itself, not what it points to).
void giveAway(const std::string& path, uid_t owner) {
    ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0) << path << ": " << std::strerror(errno);
}

// A shared directory as /tmp is: root's, writable by all, sticky.
void makeShared(const std::string& path) {
    fs::create_directories(path);
    ASSERT_EQ(::chmod(path.c_str(), 01777), 0);
}

std::optional<std::string> readConfiguration(const std::string& path, std::string* reason = nullptr,
                                             kt::ReadProblem* problem = nullptr) {
    return kt::readTextFromTrustedFile(path, 1024, wendrel::configurationTrustProblem, reason, problem);
}

// What the test's hook does at its next call: swaps a prepared symbolic link into the configuration's place,
// just before its name is opened (where a check by name would already have passed).
std::string swapFrom, swapTo;

void swapBeforeOpen(int, const char*) {
    if (swapFrom.empty()) return;
    ::rename(swapFrom.c_str(), swapTo.c_str());
    swapFrom.clear();
}

}  // namespace

extern "C" void (*beforeTrustedOpenForTesting)(int, const char*);

// The hook is in place for every test of this file; it does nothing until a test prepares a swap.
[[maybe_unused]] const bool kHookSet = (beforeTrustedOpenForTesting = swapBeforeOpen, true);

// Another user's choice of file: a root-owned file in a directory of theirs (say, one they kept a hard link to, or
// a configuration of another install). A link of theirs swapped in for the configuration right before its open is
// never followed to it: the name is opened without following links, and the link, once seen, is judged by its
// owner. A link of root's to the same place is followed by hand and refused at the target's directory.
TEST(ConfigurationRead, ALinkSwappedInBeforeTheOpenIsCheckedNotFollowed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
    test::TempDir root;
    makeShared(root / "shared");
    const std::string config = root / "shared/Wendrel.cfg";
    test::writeFile(config, "mine\n");
    fs::create_directory(root / "theirs");
    giveAway(root / "theirs", kOtherUser);
    test::writeFile(root / "theirs/cfg", "theirs\n");
    EXPECT_EQ(readConfiguration(config), "mine\n");

    for (const bool ownedByThem : {true, false}) {
        const std::string link = root / "shared/.swap";
        fs::create_symlink(root / "theirs/cfg", link);
        if (ownedByThem) giveAway(link, kOtherUser);
        swapFrom = link;
        swapTo = config;
        std::string reason;
        kt::ReadProblem problem = kt::ReadProblem::Unreadable;
        EXPECT_EQ(readConfiguration(config, &reason, &problem), std::nullopt) << "read through the swapped link";
        EXPECT_TRUE(swapFrom.empty()) << "the hook was not called";
        EXPECT_EQ(problem, kt::ReadProblem::Refused) << reason;
        EXPECT_NE(reason.find(ownedByThem ? "it is a symbolic link owned by uid 65534"
                                          : "its directory " + root / "theirs" + " is owned by uid 65534"),
                  std::string::npos)
            << reason;
        fs::remove(config);
        test::writeFile(config, "mine\n");
    }
}

// Links of trusted owners in trusted places are followed by hand, relative and absolute, through a chain; a loop
// ends with the system's own reason; a link's target is checked as the file would be.
TEST(ConfigurationRead, LinksAreFollowedByHandEachStepChecked) {
    test::TempDir dir;
    fs::create_directories(dir / "etc/real");
    test::writeFile(dir / "etc/real/cfg", "real\n");
    fs::create_symlink("real/cfg", dir / "etc/relative");
    fs::create_symlink(dir / "etc/relative", dir / "etc/absolute");
    fs::create_symlink("../absolute", dir / "etc/real/chain");
    EXPECT_EQ(readConfiguration(dir / "etc/relative"), "real\n");
    EXPECT_EQ(readConfiguration(dir / "etc/absolute"), "real\n");
    EXPECT_EQ(readConfiguration(dir / "etc/real/chain"), "real\n");

    fs::create_symlink("loop", dir / "etc/loop");
    std::string reason;
    kt::ReadProblem problem = kt::ReadProblem::Refused;
    EXPECT_EQ(readConfiguration(dir / "etc/loop", &reason, &problem), std::nullopt);
    EXPECT_EQ(reason, std::strerror(ELOOP));
    EXPECT_EQ(problem, kt::ReadProblem::Unreadable);

    fs::create_symlink("nowhere", dir / "etc/dangling");
    EXPECT_EQ(readConfiguration(dir / "etc/dangling", &reason, &problem), std::nullopt);
    EXPECT_EQ(problem, kt::ReadProblem::Missing) << reason;

    // The target's directory writable by others, not sticky: refused there, though the link is fine.
    fs::create_directory(dir / "open");
    ASSERT_EQ(::chmod((dir / "open").c_str(), 0777), 0);
    test::writeFile(dir / "open/cfg", "open\n");
    fs::create_symlink(dir / "open/cfg", dir / "etc/into-open");
    EXPECT_EQ(readConfiguration(dir / "etc/into-open", &reason, &problem), std::nullopt);
    EXPECT_EQ(problem, kt::ReadProblem::Refused);
    EXPECT_NE(reason.find("its directory " + dir / "open" + " is writable by others and not sticky"),
              std::string::npos)
        << reason;
}

// A hard link made in a sticky directory others can write, to a configuration of root's: root's file, but
// another user's choice of where it is read from. Refused there, in the program too (78, one line), and never
// where only trusted users can add names.
TEST(ConfigurationRead, AFileOfSeveralNamesInADirectoryOthersCanWriteIsRefused) {
    test::TempDir dir;
    fs::create_directory(dir / "private");
    test::writeFile(dir / "private/cfg", "[CONFIG]\napp_path=bin/app\n");
    makeShared(dir / "shared");
    fs::create_hard_link(dir / "private/cfg", dir / "shared/cfg");
    std::string reason;
    kt::ReadProblem problem = kt::ReadProblem::Unreadable;
    EXPECT_EQ(readConfiguration(dir / "shared/cfg", &reason, &problem), std::nullopt);
    EXPECT_EQ(problem, kt::ReadProblem::Refused);
    EXPECT_EQ(reason, "it is a file of 2 names (hard links) in a directory others can write (mode 1777): another "
                      "user may have made this name");
    EXPECT_TRUE(readConfiguration(dir / "private/cfg")) << "a second name where only its owner can add one";

    Installation install;
    const fs::path cfg = install.dir.path() / "Wendrel.cfg";
    fs::create_hard_link(cfg, install.records.path() / "another-name");
    ASSERT_EQ(::chmod(install.dir.path().c_str(), 01777), 0);
    auto wendrel = install.start("exit=0");
    EXPECT_EQ(wendrel->exitCode(), 78) << install.errors();
    EXPECT_NE(install.errors().find("configuration file " + cfg.string() + " refused: it is a file of 2 names"),
              std::string::npos)
        << install.errors();
    EXPECT_EQ(install.runs(), 0);
    ASSERT_EQ(::chmod(install.dir.path().c_str(), 0755), 0);
    EXPECT_EQ(install.start("exit=0")->exitCode(), 0) << "the same file, where others can not add names";
}

// With four descriptors (0, 1, 2 and the configuration's directory) the file itself can not be opened: EMFILE,
// which says nothing about the configuration, so the exit is 71 with a fatal line, never 78 ("don't restart").
// With room enough, the same installation runs.
TEST(ConfigurationRead, OutOfDescriptorsIsASystemErrorNotAConfigurationError) {
    if (test::kSanitized) GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
    Installation install;
    EXPECT_EQ(runWithDescriptorLimit(install, 4), 71) << install.errors();
    EXPECT_NE(install.errors().find("]: fatal: cannot read configuration file "), std::string::npos)
        << install.errors();
    EXPECT_NE(install.errors().find(std::strerror(EMFILE)), std::string::npos) << install.errors();
    EXPECT_EQ(runWithDescriptorLimit(install, 64), 0) << install.errors();
    EXPECT_EQ(install.runs(), 1);
}
