// The crash report writer: the format of ends and texts, merging into an
// earlier report of the same name, the bound on error output, writers in two
// processes, retention, and the directories it refuses.
#include "report_entries.h"
#include "CrashReports.h"

#include "Date.h"
#include "supervision.h"
#include "test_support.h"

#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <set>
#include <thread>

using namespace std::chrono_literals;
using test::TempDir;
using wendrel::CrashReports;
using wendrel::ReportEntry;
using wendrel::RunEnd;
namespace fs = std::filesystem;

namespace {

using test::failedStart;
using test::runEnd;

const std::string kName = "2030-06-13 14:00:00 +0200";


ReportEntry endEntry(std::string errorOutput, std::string howItEnded = "exit status 3") {
    return runEnd(std::move(errorOutput), std::move(howItEnded));
}

ReportEntry textEntry(std::string text) { return text; }

// The lines after the output of an end made by endEntry, for `outputBytes` bytes of output (of `wrote`, when more).
std::string trailer(std::size_t outputBytes, const std::string& howItEnded = "exit status 3", std::size_t wrote = 0) {
    return howItEnded +
           "\n"
           "app: /opt/tools/bin/app\n"
           "app pid: 4242\n"
           "run: 2\n"
           "started: 2030-06-13 13:59:58 +0200\n"
           "ran: 1.234 s\n"
           "supervisor pid: 4200\n"
           "supervisor started: 2030-06-13 13:00:00 +0200\n"
           "error output: " +
           std::to_string(outputBytes) + " bytes" + (wrote > outputBytes ? " of " + std::to_string(wrote) : "") + "\n";
}

// A writer that records its warnings.
struct Writer {
    explicit Writer(const std::string& directory, unsigned maxReports = 0)
        : reports(directory, maxReports, [this](const std::string& line) { warnings.push_back(line); }) {}
    std::vector<std::string> warnings;
    CrashReports reports;
};

// The name of the `i`th report written after the planted ones (0 to 59), all of them newer.
std::string newReportName(int i) {
    return "2030-01-01 00:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + " +0000";
}

}  // namespace

TEST(CrashReports, WritesAnEndWithItsFieldsAndATextAsItStands) {
    TempDir dir;
    Writer writer(dir.path().string());

    RunEnd odd = runEnd("");
    odd.appPath = "/opt/a\nb";
    odd.lasted = 61005ms;
    odd.run = 1;
    const ReportEntry oddEntry = odd;
    struct Case {
        ReportEntry entry;
        std::string report;
    } cases[] = {
        {endEntry("boom"), "boom\n" + trailer(5)},
        {endEntry("line 1\nline 2\n"), "line 1\nline 2\n" + trailer(14)},
        {endEntry("", "killed by signal 11 (Segmentation fault)"),
         trailer(0, "killed by signal 11 (Segmentation fault)")},
        // Every field stays on one line; the duration is in seconds to the millisecond.
        {oddEntry,
         "exit status 3\napp: /opt/a\\nb\napp pid: 4242\nrun: 1\nstarted: 2030-06-13 13:59:58 +0200\n"
         "ran: 61.005 s\nsupervisor pid: 4200\nsupervisor started: 2030-06-13 13:00:00 +0200\n"
         "error output: 0 bytes\n"},
        // A failed start's description, with no newline added.
        {textEntry("cannot start /x/app: No such file or directory"), "cannot start /x/app: No such file or directory"},
    };
    int second = 0;
    for (const Case& c : cases) {
        std::string name = "2030-06-13 14:00:0" + std::to_string(second++) + " +0200";
        writer.reports.write(name, {c.entry});
        EXPECT_EQ(test::readFile(dir / name), c.report) << name;
        struct stat st;
        ASSERT_EQ(::stat((dir / name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    EXPECT_TRUE(writer.warnings.empty());
    EXPECT_EQ(test::filesIn(dir.path()).size(), std::size(cases));  // no temporary file left
}

TEST(CrashReports, MergesWritesOfOneNameInOrder) {
    TempDir dir;
    Writer first(dir.path().string());
    Writer second(dir.path().string());  // another supervisor sharing the directory
    first.reports.write(kName, {textEntry("cannot start /x/app: Permission denied")});
    second.reports.write(kName, {endEntry("out 1"), endEntry("", "killed by signal 6 (Aborted)")});
    first.reports.write(kName, {textEntry("giving up\n"), endEntry("out 3\n")});
    EXPECT_EQ(test::readFile(dir / kName),
              "cannot start /x/app: Permission denied\n"
              "out 1\n" +
                  trailer(6) + trailer(0, "killed by signal 6 (Aborted)") +
                  "giving up\n"
                  "out 3\n" +
                  trailer(6));
}

// Whatever an earlier file under the report's name holds, it comes back byte for byte, before the new entry.
TEST(CrashReports, KeepsAForeignOrDamagedEarlierFileWhole) {
    const std::string report = "out\n" + trailer(4);
    const std::string cases[] = {
        "some output\nexit status 3\n",                                             // an older form of report
        std::string("\0\xff\xfe binary, no newline", 20),                           // not text at all
        "error output: 999 bytes\n",                                                // a count with nothing above it
        report.substr(0, report.size() - 1),                                        // cut short before its last newline
        report.substr(1),                                                           // its output cut short
        "x\n" + report.substr(0, report.find("run:")) + "error output: 4 bytes\n",  // fields missing
    };
    for (const std::string& earlier : cases) {
        TempDir dir;
        test::writeFile(dir / kName, earlier);
        Writer writer(dir.path().string());
        writer.reports.write(kName, {endEntry("new\n")});
        std::string separator = earlier.back() == '\n' ? "" : "\n";
        EXPECT_EQ(test::readFile(dir / kName), earlier + separator + "new\n" + trailer(4)) << earlier;
        EXPECT_TRUE(writer.warnings.empty());
    }
}

TEST(CrashReports, KeepsAtMost64KiBOfOutputTrimmedFromTheOldestEnd) {
    TempDir dir;
    Writer writer(dir.path().string());
    const std::size_t k = 1024;
    // Output is any bytes: a NUL, lone newlines, even what looks like the end of a report.
    const std::string tricky = std::string("\0\n\n", 3) + trailer(3) + "\n";
    const std::string a = std::string(40 * k - tricky.size(), 'a') + tricky;
    const std::string b = std::string(40 * k - 1, 'b') + "\n";
    writer.reports.write(kName, {endEntry(a, "first")});
    writer.reports.write(kName, {endEntry(b, "second")});
    EXPECT_EQ(test::readFile(dir / kName),
              a.substr(16 * k) + trailer(24 * k, "first", 40 * k) + b + trailer(40 * k, "second"));

    // Output beyond the bound of a single end goes too, and ends trimmed to nothing stay listed; each says how much
    // its run wrote.
    const std::string c = std::string(70 * k, 'c');
    writer.reports.write(kName, {endEntry(c, "third")});
    EXPECT_EQ(test::readFile(dir / kName), trailer(0, "first", 40 * k) + trailer(0, "second", 40 * k) +
                                               c.substr(c.size() - 64 * k + 1) + "\n" +
                                               trailer(64 * k, "third", 70 * k + 1));
}

TEST(CrashReports, WritesIdenticalTextsOnce) {
    TempDir dir;
    Writer writer(dir.path().string());
    const std::string failed = "cannot start /x/app: No such file or directory";
    writer.reports.write(kName, {textEntry(failed)});
    struct stat before;
    ASSERT_EQ(::stat((dir / kName).c_str(), &before), 0);
    writer.reports.write(kName, {textEntry(failed)});
    struct stat after;
    ASSERT_EQ(::stat((dir / kName).c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);  // nothing new: not rewritten
    writer.reports.write(kName, {textEntry(failed + "\n"), endEntry(""), textEntry("other"), textEntry(failed)});
    EXPECT_EQ(test::readFile(dir / kName), failed + "\n" + trailer(0) + "other");
}

// Two processes write many entries under the same few names at once: the lock keeps every one of them.
TEST(CrashReports, WritersInTwoProcessesLoseNoEntry) {
    TempDir dir;
    const int kWriters = 2, kEntries = 150, kNames = 3;
    auto nameOf = [](int i) { return "2030-06-13 14:00:0" + std::to_string(i % kNames) + " +0200"; };
    auto tag = [](int writer, int entry) { return "<" + std::to_string(writer) + ":" + std::to_string(entry) + ">"; };
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            bool warned = false;
            CrashReports reports(dir.path().string(), 0, [&](const std::string&) { warned = true; });
            for (int e = 0; e < kEntries; ++e) {
                // Texts and ends in turn; an end's tag is in its output and in how it ended.
                if (e % 2 == 0)
                    reports.write(nameOf(e), {textEntry(tag(w, e))});
                else
                    reports.write(nameOf(e), {endEntry(tag(w, e) + "\n", tag(w, e))});
                // A short pause, still far more often than supervisors write: without it one writer could take
                // the lock again and again before the other's next try, and the other would write without it.
                std::this_thread::sleep_for(1ms);
            }
            ::_exit(warned ? 1 : 0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::string all;
    for (int i = 0; i < kNames; ++i) all += test::readFile(dir / nameOf(i));
    for (int w = 0; w < kWriters; ++w)
        for (int e = 0; e < kEntries; ++e)
            EXPECT_EQ(test::occurrences(all, tag(w, e)), e % 2 == 0 ? 1u : 2u) << tag(w, e);
    EXPECT_EQ(test::filesIn(dir.path()).size(), static_cast<std::size_t>(kNames));
}

// A lock held elsewhere delays a report for a moment, but does not stop it.
TEST(CrashReports, WritesWithoutTheLockWhenItIsHeldTooLong) {
    TempDir dir;
    int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    Writer writer(dir.path().string());
    writer.reports.write(kName, {textEntry("written")});
    ::close(fd);
    EXPECT_EQ(test::readFile(dir / kName), "written");
}

TEST(CrashReports, KeepsTheNewestReportsAndLeavesOtherFilesAlone) {
    struct Case {
        unsigned maxReports;
        std::string written;
        std::set<std::string> kept;  // of the reports below
    } cases[] = {
        // By the instant a name denotes: "10:00:00 +0200" is 08:00 UTC, before "09:00:00 +0000".
        {4,
         "2030-01-02 00:00:00 +0000",
         {"2030-01-01 09:00:00 +0000", "2030-01-01 10:00:00 +0100", "2030-01-01 12:00:00 -0100"}},
        // "09:00:00 +0000" and "10:00:00 +0100" are the same instant: ties go by name.
        {3, "2030-01-02 00:00:00 +0000", {"2030-01-01 10:00:00 +0100", "2030-01-01 12:00:00 -0100"}},
        // The report just written stays, even when its name is the oldest.
        {1, "2029-01-01 00:00:00 +0000", {}},
        {0,
         "2030-01-02 00:00:00 +0000",
         {"2030-01-01 10:00:00 +0200", "2030-01-01 09:00:00 +0000", "2030-01-01 10:00:00 +0100",
          "2030-01-01 12:00:00 -0100"}},
    };
    const std::vector<std::string> reports = {"2030-01-01 10:00:00 +0200", "2030-01-01 09:00:00 +0000",
                                              "2030-01-01 10:00:00 +0100", "2030-01-01 12:00:00 -0100"};
    const std::vector<std::string> others = {"notes.txt", ".2020-01-01 00:00:00 +0000.tmp.1.2.3",
                                             "2020-01-01 00:00:00 +0000.bak"};
    // Of a report's form, with a date that can not be read: counted, and the first to go.
    const std::vector<std::string> unreadable = {"2020-13-01 00:00:00 +0000", "2020-02-30 00:00:00 +0000"};
    for (const Case& c : cases) {
        TempDir dir;
        for (const std::string& name : reports) test::writeFile(dir / name, "old");
        for (const std::string& name : unreadable) test::writeFile(dir / name, "old");
        for (const std::string& name : others) test::writeFile(dir / name, "other");
        Writer writer(dir.path().string(), c.maxReports);
        writer.reports.write(c.written, {textEntry("new")});
        std::set<std::string> expected = c.kept;
        expected.insert(c.written);
        expected.insert(others.begin(), others.end());
        if (c.maxReports == 0) expected.insert(unreadable.begin(), unreadable.end());
        std::vector<std::string> files = test::filesIn(dir.path());
        EXPECT_EQ(std::set<std::string>(files.begin(), files.end()), expected) << c.maxReports << " " << c.written;
    }
}

// Reports go only into a real directory of the effective user that nobody else may change. Anything else gets
// one warning naming the directory and the reason, and nothing is written.
TEST(CrashReports, RefusesUnsafeDirectoriesWithOneWarning) {
    struct Case {
        const char* what;
        std::function<void(const TempDir&)> setUp;  // makes dir/crash (or not)
        std::string reason;
    };
    std::vector<Case> cases = {
        {"symbolic link",
         [](const TempDir& dir) {
             fs::create_directory(dir / "target");
             fs::create_directory_symlink(dir / "target", dir / "crash");
         },
         "a symbolic link"},
        {"group-writable",
         [](const TempDir& dir) {
             fs::create_directory(dir / "crash");
             fs::permissions(dir / "crash", fs::perms(0775));
         },
         "writable by group or others (mode 0775)"},
        {"world-writable and sticky",
         [](const TempDir& dir) {
             fs::create_directory(dir / "crash");
             fs::permissions(dir / "crash", fs::perms(01777));
         },
         "writable by group or others (mode 1777)"},
        {"regular file", [](const TempDir& dir) { test::writeFile(dir / "crash", "x"); }, "not a directory"},
        {"missing parent", [](const TempDir&) {}, "can not be made: No such file or directory"},
    };
    if (::geteuid() == 0)
        cases.push_back({"another owner",
                         [](const TempDir& dir) {
                             fs::create_directory(dir / "crash");
                             ASSERT_EQ(::chown((dir / "crash").c_str(), 65534, 65534), 0);
                         },
                         "owned by another user"});
    else
        std::cout << "not root: the case of a directory of another owner is left out\n";
    for (const Case& c : cases) {
        TempDir dir;
        c.setUp(dir);
        std::string crash = c.what == std::string("missing parent") ? dir / "parent/crash" : dir / "crash";
        std::vector<std::string> before = test::filesIn(dir.path());
        std::vector<std::string> inside = test::filesIn(crash);
        Writer writer(crash);
        writer.reports.write(kName, {textEntry("one")});
        writer.reports.write(kName, {endEntry("two")});
        EXPECT_EQ(writer.warnings, std::vector<std::string>{"crash reports not written to " + crash + ": " + c.reason})
            << c.what;
        EXPECT_EQ(test::filesIn(dir.path()), before) << c.what;
        EXPECT_EQ(test::filesIn(crash), inside) << c.what;
        if (fs::exists(dir / "target")) {
            EXPECT_TRUE(test::filesIn(dir / "target").empty()) << c.what;
        }
    }
}

TEST(CrashReports, WarnsAgainOnlyAfterAReportWasWrittenInBetween) {
    TempDir dir;
    Writer writer(dir.path().string());
    auto writeWithMode = [&](fs::perms mode) {
        fs::permissions(dir.path(), mode);
        writer.reports.write(kName, {endEntry("")});
    };
    writeWithMode(fs::perms(0770));
    writeWithMode(fs::perms(0770));
    EXPECT_EQ(writer.warnings.size(), 1u);
    writeWithMode(fs::perms(0700));
    EXPECT_EQ(writer.warnings.size(), 1u);
    writeWithMode(fs::perms(0770));
    EXPECT_EQ(writer.warnings.size(), 2u);
    fs::permissions(dir.path(), fs::perms(0700));
}

// Only the directory's last level is made, and made again when it was removed meanwhile.
TEST(CrashReports, MakesAMissingDirectoryAgainButNeverItsParents) {
    TempDir dir;
    Writer writer(dir / "crash");
    for (int round = 0; round < 2; ++round) {
        writer.reports.write(kName, {textEntry("x")});
        EXPECT_EQ(test::readFile(fs::path(dir / "crash") / kName), "x");
        struct stat st;
        ASSERT_EQ(::stat((dir / "crash").c_str(), &st), 0);
        mode_t mask = ::umask(0);
        ::umask(mask);
        EXPECT_EQ(st.st_mode & 07777, 0755u & ~mask);
        fs::remove_all(dir / "crash");
    }
    EXPECT_TRUE(writer.warnings.empty());
}

// A write that fails midway (here: a file size limit, as a full disk would) warns and leaves no file behind.
TEST(CrashReports, AFailedWriteWarnsAndLeavesNoFile) {
    TempDir dir;
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {100, 100};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::vector<std::string> warnings;
        CrashReports reports(dir.path().string(), 0, [&](const std::string& line) { warnings.push_back(line); });
        reports.write(kName, {endEntry(std::string(1000, 'x'))});
        bool right = warnings == std::vector<std::string>{"crash reports not written to " + dir.path().string() +
                                                          ": writing failed: File too large"};
        ::_exit(right ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(test::filesIn(dir.path()).empty());
}

// Whatever is under a report's name that can not be merged into, the entries go under the first free name of the
// same second, and the warning says where; each taken name is said once.
TEST(CrashReports, WritesUnderAFreeNameWhenTheNameIsTaken) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> plant;  // puts something at the path
        std::string reason;
    };
    const Case cases[] = {
        {"FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, "not a regular file"},
        {"symbolic link", [](const fs::path& at) { fs::create_symlink("elsewhere", at); }, "a symbolic link"},
        {"directory", [](const fs::path& at) { fs::create_directory(at); }, "not a regular file"},
        {"file over the bound",
         [](const fs::path& at) { test::writeFile(at, std::string(wendrel::kMergedReportBytes + 1, '\n')); },
         "larger than 1048576 bytes"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        c.plant(dir / kName);
        Writer writer(dir.path().string());
        EXPECT_EQ(writer.reports.write(kName, {endEntry("one\n")}), dir / (kName + " (2)")) << c.what;
        writer.reports.write(kName, {endEntry("two\n")});
        EXPECT_EQ(test::readFile(dir / (kName + " (2)")), "one\n" + trailer(4) + "two\n" + trailer(4)) << c.what;
        EXPECT_EQ(writer.warnings, std::vector<std::string>{"crash report written to " + dir.path().string() +
                                                            " as \"" + kName + " (2)\": the report \"" + kName +
                                                            "\" there can not be merged into: " + c.reason})
            << c.what;
    }

    // A taken copy is passed over too; the file at the bound itself is merged into.
    TempDir dir;
    fs::create_directory(dir / kName);
    ASSERT_EQ(::mkfifo((dir / (kName + " (2)")).c_str(), 0600), 0);
    const std::string atBound = std::string(wendrel::kMergedReportBytes - 1, 'x') + "\n";
    test::writeFile(dir / (kName + " (3)"), atBound);
    Writer writer(dir.path().string());
    EXPECT_EQ(writer.reports.write(kName, {textEntry("new")}), dir / (kName + " (3)"));
    EXPECT_EQ(test::readFile(dir / (kName + " (3)")), atBound + "new");
}

// A planted file of a million short lines, at the bound, is merged into whole (its merge time is a figure of
// bench/run: report_merge_1mib).
TEST(CrashReports, MergesAFileAtTheBound) {
    TempDir dir;
    std::string planted;
    while (planted.size() + 2 <= wendrel::kMergedReportBytes) planted += planted.size() % 3 ? "\n" : "a\n";
    planted += "error output: 1 bytes\n";
    planted.resize(wendrel::kMergedReportBytes);
    test::writeFile(dir / kName, planted);
    Writer writer(dir.path().string());
    writer.reports.write(kName, {endEntry("new\n")});
    EXPECT_EQ(test::readFile(dir / kName), planted + "\nnew\n" + trailer(4));
    EXPECT_TRUE(writer.warnings.empty());
}

// The program's own temporary files that a killed writer left are removed once they are a minute old; anything
// else stays.
TEST(CrashReports, RemovesItsOwnStaleTemporaryFiles) {
    TempDir dir;
    const std::string stale[] = {"." + kName + ".tmp.1.2.3", "." + kName + " (2).tmp.4.5.6",
                                 ".2030-13-01 00:00:00 +0000.tmp.1"};  // a report's name, its date unreadable
    const std::string kept[] = {"." + kName + ".tmp.fresh", ".notes.tmp.1", "." + kName + ".swp"};
    auto age = [&](const std::string& name, int seconds) {
        timespec times[2] = {{::time(nullptr) - seconds, 0}, {::time(nullptr) - seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (dir / name).c_str(), times, 0), 0);
    };
    for (const std::string& name : stale) {
        test::writeFile(dir / name, "partial");
        age(name, 61);
    }
    for (const std::string& name : kept) {
        test::writeFile(dir / name, "partial");
        if (name.find("fresh") == std::string::npos) age(name, 3600);
    }
    fs::create_directory(dir / ("." + kName + ".tmp.dir"));
    age("." + kName + ".tmp.dir", 3600);
    Writer writer(dir.path().string());
    writer.reports.write("2030-06-13 14:00:01 +0200", {textEntry("x")});
    std::set<std::string> expected(std::begin(kept), std::end(kept));
    expected.insert({"." + kName + ".tmp.dir", "2030-06-13 14:00:01 +0200"});
    std::vector<std::string> files = test::filesIn(dir.path());
    EXPECT_EQ(std::set<std::string>(files.begin(), files.end()), expected);
}

// A directory of more names than a write lists is listed in steps: the write returns with the listing under way
// and nothing removed; the steps (and the writes that come meanwhile) go on with it, and once it is over what the
// retention no longer keeps goes, also without another write. Reports written while it is under way count once,
// whether or not the listing came to their names: exactly max_reports stay, the newest among them.
TEST(CrashReports, ALargeDirectoryIsListedInStepsAndItsReportsCountedOnce) {
    TempDir dir;
    constexpr std::size_t kOld = CrashReports::kNamesPerWrite + 4 * CrashReports::kNamesPerStep;
    constexpr unsigned kMax = kOld - 10;
    const std::vector<std::string> old = test::plantOldReports(dir.path(), kOld);
    auto reportsLeft = [&] {
        std::size_t count = 0;
        for (const std::string& name : test::filesIn(dir.path())) count += wendrel::reportNameOf(name) ? 1 : 0;
        return count;
    };
    Writer writer(dir.path().string(), kMax);
    std::vector<std::string> written;
    auto write = [&](int i) {
        written.push_back(newReportName(i));
        ASSERT_FALSE(writer.reports.write(written.back(), {textEntry("new")}).empty());
    };
    write(0);
    EXPECT_TRUE(writer.reports.listingUnderWay());
    EXPECT_EQ(reportsLeft(), kOld + 1) << "removed before the listing was over";
    // Steps, then writes: the first comes during the listing's second pass (with each report's time), whose name
    // that pass may or may not come to, and the next reads the rest of it.
    for (int step = 0; step < 3 && writer.reports.listingUnderWay(); ++step) writer.reports.listingStep();
    for (int i = 1; i <= 5; ++i) write(i);
    for (int step = 0; step < 100 && writer.reports.listingUnderWay(); ++step) writer.reports.listingStep();
    EXPECT_FALSE(writer.reports.listingUnderWay());
    for (int i = 6; i <= 12; ++i) write(i);
    EXPECT_EQ(reportsLeft(), kMax);
    for (const std::string& name : written) EXPECT_TRUE(fs::exists(dir / name)) << name;
    // The oldest went first.
    for (std::size_t i = 0; i < written.size() + kOld - kMax; ++i) EXPECT_FALSE(fs::exists(dir / old[i])) << old[i];
    EXPECT_TRUE(writer.warnings.empty());
}

// A large directory far over max_reports, more than a listing keeps in mind, is thinned one listing for each write,
// each listing in steps: no write or step lists it whole, and in the end exactly the newest max_reports stay.
TEST(CrashReports, ALargeDirectoryFarOverTheLimitIsThinnedOneListingForEachWrite) {
    TempDir dir;
    constexpr std::size_t kOld = CrashReports::kNamesPerWrite + 1000;
    constexpr unsigned kMax = 50;
    const std::vector<std::string> old = test::plantOldReports(dir.path(), kOld);
    Writer writer(dir.path().string(), kMax);
    std::vector<std::string> written;
    for (int i = 0; i < 30 && (written.empty() || test::filesIn(dir.path()).size() > kMax); ++i) {
        written.push_back(newReportName(i));
        ASSERT_FALSE(writer.reports.write(written.back(), {textEntry("new")}).empty());
        EXPECT_TRUE(writer.reports.listingUnderWay()) << i;
        for (int step = 0; step < 1000 && writer.reports.listingUnderWay(); ++step) writer.reports.listingStep();
        EXPECT_FALSE(writer.reports.listingUnderWay()) << i;
    }
    std::vector<std::string> files = test::filesIn(dir.path());
    ASSERT_EQ(files.size(), kMax);
    std::set<std::string> expected(written.begin(), written.end());
    expected.insert(old.end() - static_cast<long>(kMax - written.size()), old.end());
    EXPECT_EQ(std::set<std::string>(files.begin(), files.end()), expected);
}

// Many reports written one after the other by one writer keep exactly the newest; the copy of a second counts as
// newer than its first name.
TEST(CrashReports, KeepsTheNewestAcrossManyWrites) {
    TempDir dir;
    const unsigned kMax = 5;
    for (int i = 0; i < 3; ++i) test::writeFile(dir / ("2030-06-13 13:00:0" + std::to_string(i) + " +0200"), "old");
    Writer writer(dir.path().string(), kMax);
    std::vector<std::string> written;
    for (int i = 0; i < 20; ++i) {
        std::string name = "2030-06-13 14:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + " +0200";
        if (i == 12) fs::create_directory(dir / name);  // taken: written as "NAME (2)", newer than NAME
        written.push_back(writer.reports.write(name, {textEntry("x")}));
        if (i == 12) fs::remove(dir / name);
    }
    std::vector<std::string> files = test::filesIn(dir.path());
    EXPECT_EQ(files, (std::vector<std::string>{"2030-06-13 14:00:15 +0200", "2030-06-13 14:00:16 +0200",
                                               "2030-06-13 14:00:17 +0200", "2030-06-13 14:00:18 +0200",
                                               "2030-06-13 14:00:19 +0200"}));
    EXPECT_EQ(fs::path(written[12]).filename(), "2030-06-13 14:00:12 +0200 (2)");
}

namespace {

ReportEntry failedStartEntry(const std::string& reason, unsigned long long tries,
                             const std::string& when = "2030-06-13 14:00:00 +0200") {
    return failedStart(reason, tries, when);
}

std::string failedStartText(const std::string& reason, unsigned long long tries,
                            const std::string& when = "2030-06-13 14:00:00 +0200") {
    return reason + "\napp: /x/app\nsupervisor pid: 4200\nsupervisor started: 2030-06-13 13:00:00 +0200\n" +
           "tries in a row: " + std::to_string(tries) + "\ntried: " + when + "\n";
}

}  // namespace

// A failed start carries its trailer; the same reason again in one second takes the earlier one's place with its
// count of tries, in the file and across writes; another reason, or another supervisor's, is an entry of its own.
TEST(CrashReports, WritesAFailedStartOnceWithItsCountOfTries) {
    TempDir dir;
    Writer writer(dir.path().string());
    const std::string denied = "cannot start /x/app: Permission denied";
    const std::string missing = "cannot start /x/app: No such file or directory";
    writer.reports.write(kName, {failedStartEntry(denied, 1)});
    EXPECT_EQ(test::readFile(dir / kName), failedStartText(denied, 1));
    ReportEntry other = failedStartEntry(denied, 1);
    std::get<wendrel::FailedStart>(other).supervisorPid = 5100;
    writer.reports.write(kName, {failedStartEntry(missing, 2), endEntry("out\n"), other});
    writer.reports.write(kName, {failedStartEntry(denied, 3, "2030-06-13 14:00:00 +0200")});
    EXPECT_EQ(test::readFile(dir / kName),
              failedStartText(denied, 3) + failedStartText(missing, 2) + "out\n" + trailer(4) +
                  failedStartText(denied, 1).replace(failedStartText(denied, 1).find("4200"), 4, "5100"));
}

// In the relaunch loop: while a crash loop's report of each second merges into a planted file of a million short
// lines, a stop signal that comes just as such a write begins is served at once, and no end is lost. A merge takes
// a few milliseconds here (the bound is 100 ms; an unbounded merge of such a file took seconds): the check allows
// for a sanitized build on a loaded machine.
TEST(ReportsInTheLoop, AStopIsServedQuicklyWhileAPlantedFileIsMerged) {
    test::Supervision run("errbytes=100+exit=3");
    run.settings.logRestarts = true;
    std::string planted;
    while (planted.size() + 2 <= wendrel::kMergedReportBytes) planted += "a\n";
    const auto start = std::chrono::system_clock::now();
    for (int second = 0; second < 8; ++second)
        test::writeFile(run.crashes / kt::localDateTextAt(start + std::chrono::seconds(second)), planted);
    std::chrono::steady_clock::time_point stopped, returned;
    int status = 0;
    {
        test::CapturedStderr dropped("/dev/null");
        std::thread stopper([&] {
            // Just after a second's boundary, when the report of the second before is written.
            auto boundary = std::chrono::ceil<std::chrono::seconds>(start) + 2s;
            std::this_thread::sleep_until(boundary + 2ms);
            stopped = std::chrono::steady_clock::now();
            ::kill(::getpid(), SIGTERM);
        });
        status = wendrel::superviseApp(run.settings);
        returned = std::chrono::steady_clock::now();
        stopper.join();
    }
    // The app ended by the stop, or on its own just before it came; either way supervision is over at once,
    // the last report (merged into a planted file too) written.
    EXPECT_TRUE(status == 128 + SIGTERM || status == 3) << status;
    EXPECT_LT(returned - stopped, 500ms);
    std::cout << "stop served in " << std::chrono::duration<double, std::milli>(returned - stopped).count()
              << " ms\n";

    // Every end is in a report, after the planted lines.
    std::string all;
    for (const std::string& name : run.reports()) {
        std::string report = test::readFile(run.crashes / name);
        if (report.size() > planted.size()) {
            EXPECT_EQ(report.substr(0, planted.size()), planted) << name;
        }
        all += report;
    }
    const std::size_t ends = test::occurrences(all, "\nexit status 3\napp: ");
    std::size_t runs = 0;
    while (run.exists("pid." + std::to_string(runs + 1))) ++runs;
    // The run the stop ended is no crash, unless it had ended on its own first.
    EXPECT_TRUE(ends == runs || ends + 1 == runs) << ends << " ends of " << runs << " runs";
}

namespace {

// The count lines of a report, in order.
std::vector<std::string> countLines(const std::string& report) {
    std::vector<std::string> lines;
    for (std::size_t at = report.find("\nerror output: "); at != std::string::npos;
         at = report.find("\nerror output: ", at + 1))
        lines.push_back(report.substr(at + 1, report.find('\n', at + 1) - at - 1));
    return lines;
}

}  // namespace

// In the relaunch loop: runs that wrote more than the bound, two ends in one second. Each end says how much its
// run wrote (100,000 bytes and the newline the report adds); the second one keeps the report's 64 KiB, and the
// first, whose output that dropped, says of how many it kept none.
TEST(ReportsInTheLoop, EachEndSaysHowMuchItsRunWroteAndHowMuchIsKept) {
    test::Supervision run("errbytes=100000+exit=3");
    run.settings.maxRestarts = 1;
    // Early in a second, so that both ends fall in it.
    std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(std::chrono::system_clock::now()) + 20ms);
    {
        test::CapturedStderr dropped("/dev/null");
        EXPECT_EQ(wendrel::superviseApp(run.settings), 3);
    }
    ASSERT_EQ(run.reports().size(), 1u) << "both ends in one second";
    const std::string report = run.report();
    EXPECT_EQ(countLines(report), (std::vector<std::string>{"error output: 0 bytes of 100001",
                                                            "error output: 65536 bytes of 100001"}));
    const auto pieces = wendrel::report_format::parse(report);
    ASSERT_EQ(pieces.size(), 3u);  // two ends and the note of giving up
    // The kept bytes are the last the run wrote: "0123456789" repeated in writes of 64 KiB, 100,000 bytes.
    std::string chunk;
    for (std::size_t i = 0; i < 64 * 1024; ++i) chunk += static_cast<char>('0' + i % 10);
    const std::string all = chunk + chunk.substr(0, 100000 - chunk.size());
    EXPECT_TRUE(pieces[1].output == all.substr(100000 - 65535) + "\n");
}

// A writer that merges into the report it wrote last reads only what follows the entries there that no merge
// changes, and copies those as they stand: the report and its offsets are the same as a writer's that reads it
// whole, also when the file was changed in between.
TEST(CrashReports, AMergeIntoItsOwnLastReportGivesWhatAWholeReadGives) {
    TempDir carried, whole;
    Writer writer(carried.path().string());
    const std::string line(99, 'o');
    const std::string lines = [&] {
        std::string text;
        for (int i = 0; i < 500; ++i) text += line + "\n";
        return text;
    }();
    struct Step {
        std::vector<ReportEntry> entries;
        std::string prepend;  // written in front of the report before the step, in place
    };
    std::vector<Step> steps;
    steps.push_back({{endEntry(lines), endEntry("")}, ""});
    steps.push_back({{endEntry(lines)}, ""});  // cuts the first end's output
    steps.push_back({{endEntry(""), ReportEntry(failedStart("cannot start /x/app: gone", 1)), textEntry("note\n")}, ""});
    steps.push_back({{ReportEntry(failedStart("cannot start /x/app: gone", 2))}, ""});  // takes the first one's place
    steps.push_back({{endEntry(lines + lines)}, ""});  // all earlier output goes
    steps.push_back({{endEntry(""), endEntry("tail\n")}, ""});
    steps.push_back({{textEntry("note\n")}, ""});  // already said: nothing written
    // A line in front that the next step says too: a whole read finds it there.
    steps.push_back({{textEntry("a line of someone else's\n"), endEntry("after a change\n")},
                     "a line of someone else's\n"});
    steps.push_back({{endEntry("x\n")}, ""});
    std::size_t follow[2] = {wendrel::ReportOffsets::kNone, wendrel::ReportOffsets::kNone};
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const TempDir* dirs[2] = {&carried, &whole};
        wendrel::ReportOffsets offsets[2];
        for (int d = 0; d < 2; ++d) {
            const fs::path report = dirs[d]->path() / kName;
            if (!steps[i].prepend.empty()) {
                // The same file, written to in place.
                const std::string before = test::readFile(report);
                std::FILE* f = std::fopen(report.c_str(), "r+");
                ASSERT_NE(f, nullptr);
                const std::string after = steps[i].prepend + before;
                std::fwrite(after.data(), 1, after.size(), f);
                std::fclose(f);
            }
            offsets[d].follow = follow[d];
            Writer fresh(whole.path().string());
            CrashReports& reports = d == 0 ? writer.reports : fresh.reports;
            EXPECT_EQ(reports.write(kName, steps[i].entries, &offsets[d]), (dirs[d]->path() / kName).string()) << i;
            follow[d] = offsets[d].newFrom;
        }
        EXPECT_EQ(test::readFile(carried / kName), test::readFile(whole / kName)) << "after step " << i;
        EXPECT_EQ(offsets[0].newFrom, offsets[1].newFrom) << i;
        EXPECT_EQ(offsets[0].followed, offsets[1].followed) << i;
    }
    EXPECT_NE(test::readFile(carried / kName).find("a line of someone else's\n"), std::string::npos);
    EXPECT_TRUE(writer.warnings.empty());
}

extern "C" void (*beforePrefixCopyForTesting)(const char* name);

// A report cut short in place between the read that left its settled entries in the file and the write that copies
// them: the write is made again from a whole read, and no entry is lost.
TEST(CrashReports, AReportCutShortWhileItsSettledEntriesAreCopiedIsReadAgainWhole) {
    TempDir dir;
    Writer writer(dir.path().string());
    writer.reports.write(kName, {endEntry(""), endEntry("out\n")});
    static fs::path report;
    report = dir / kName;
    beforePrefixCopyForTesting = [](const char*) { test::writeFile(report, "someone's\n"); };
    const std::string written = writer.reports.write(kName, {endEntry("new\n")});
    beforePrefixCopyForTesting = nullptr;
    EXPECT_EQ(written, report.string());
    EXPECT_EQ(test::readFile(report), "someone's\nnew\n" + trailer(4));
    EXPECT_TRUE(writer.warnings.empty()) << writer.warnings.front();
}
