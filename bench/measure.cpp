// The supervisor's figures, each against its floor: the supervisor and the
// floor run in turns within each round so that both meet the same load on the
// machine; each figure is the median over the rounds, its ratio the median of
// the ratios within each round.
//
//   measure WORK_DIR WENDREL TINY_APP FLOOR STDERR_FLOOR [GROUP...]
//
// GROUP limits the run to some of: restart, startup, idle, memory, stderr,
// reports, crashloop, merge.
// WORK_DIR receives a copy of WENDREL with a Wendrel.cfg naming a copy of
// TINY_APP beside it, and copies of the floors. The supervisor's crash reports
// go into WORK_DIR/reports, which is emptied before and removed after the run. Prints one line per figure on
// standard output:
//   <figure>  <value> <unit>  <ratio> x floor  (floor <value> <unit>)
#include "CrashReports.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#ifdef __linux__
#include <sys/personality.h>
#include <sys/syscall.h>
#endif
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kRestarts = 2000;
constexpr int kRestartRounds = 7;
constexpr int kStartupRounds = 41;
constexpr int kStderrRounds = 9;
constexpr long long kStderrBytes = 1LL << 30;
constexpr int kIdleMilliseconds = 5000;
constexpr int kIdleRounds = 3;
constexpr int kPingMilliseconds = 1000;  // the pace of WATCHDOG=1 in idle_wakeups_watchdog
constexpr int kMemoryInstances = 10;
constexpr int kMemoryRounds = 3;
constexpr long kPaceRestarts = 3000;
constexpr int kPaceRounds = 5;
constexpr long kPresentReports = 200000;
constexpr long kCrashLoopRestarts = 1000;
constexpr long kCrashLoopErrorBytes = 64 * 1024;
constexpr int kCrashLoopRounds = 5;
constexpr int kMergeRounds = 21;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "measure: %s\n", what.c_str());
    std::exit(1);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Copies a program and writes the copy back to the disk before it runs: pages
// of a file still waiting to be written back show as dirty in the memory
// figures of every process that maps them.
void copyFile(const std::string& from, const std::string& to, mode_t mode) {
    std::string bytes = readFile(from);
    if (bytes.empty()) fail("cannot read " + from);
    ::unlink(to.c_str());
    int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0)
        fail("cannot write " + to);
    ::close(fd);
}

// Removes the directory `path` and the files in it, if it is there.
void removeDirectory(const std::string& path) {
    if (DIR* dir = ::opendir(path.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") ::unlink((path + "/" + name).c_str());
        }
        ::closedir(dir);
    }
    ::rmdir(path.c_str());
}

// A process started by the measurement, with its standard streams on /dev/null.
struct Run {
    pid_t pid = -1;
    Clock::time_point started;
};

struct Outcome {
    double wallSeconds = 0;
    double cpuSeconds = 0;  // the process's own, without its children's
    int status = -1;
};

// Starts `argv` with its standard streams on /dev/null, or its standard input
// from `inputFd` and its standard error into `errorFd` where they are given.
// A name without a slash is looked up in PATH.
Run start(const std::vector<std::string>& argv, int errorFd = -1, int inputFd = -1) {
    std::vector<char*> pointers;
    for (const std::string& a : argv) pointers.push_back(const_cast<char*>(a.c_str()));
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd <= 2; ++fd) {
        int given = fd == 0 ? inputFd : fd == 2 ? errorFd : -1;
        if (given >= 0)
            posix_spawn_file_actions_adddup2(&actions, given, fd);
        else
            posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    Run run;
    run.started = Clock::now();
    int rc = ::posix_spawnp(&run.pid, pointers[0], &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) fail("cannot start " + argv[0] + ": " + std::strerror(rc));
    return run;
}

// The CPU time a process used itself, in seconds: from the scheduler's
// nanosecond account when the kernel keeps one, else from the tick counts.
double ownCpuSeconds(pid_t pid) {
    std::string proc = "/proc/" + std::to_string(pid);
    std::istringstream schedstat(readFile(proc + "/schedstat"));
    unsigned long long nanoseconds = 0;
    if (schedstat >> nanoseconds) return nanoseconds / 1e9;
    std::string stat = readFile(proc + "/stat");
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos) fail("cannot read " + proc + "/stat");
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) user = std::stoull(field);
        if (i == 15) system = std::stoull(field);
    }
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Waits for the end of `run`, reads its own CPU time while it is a zombie, then reaps it.
Outcome finish(const Run& run) {
    siginfo_t info;
    while (::waitid(P_PID, static_cast<id_t>(run.pid), &info, WEXITED | WNOWAIT) != 0)
        if (errno != EINTR) fail("waitid");
    Outcome outcome;
    outcome.wallSeconds = std::chrono::duration<double>(Clock::now() - run.started).count();
    outcome.cpuSeconds = ownCpuSeconds(run.pid);
    int status = 0;
    while (::waitpid(run.pid, &status, 0) < 0)
        if (errno != EINTR) fail("waitpid");
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return outcome;
}

Outcome runToEnd(const std::vector<std::string>& argv) {
    Outcome outcome = finish(start(argv));
    if (outcome.status != 0) fail(argv[0] + " ended with status " + std::to_string(outcome.status));
    return outcome;
}

// "Key:   value kB" fields of a /proc status-like file.
std::map<std::string, long> procFields(const std::string& path) {
    std::map<std::string, long> fields;
    std::istringstream lines(readFile(path));
    std::string line;
    while (std::getline(lines, line)) {
        std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        char* end = nullptr;
        long value = std::strtol(line.c_str() + colon + 1, &end, 10);
        if (end != line.c_str() + colon + 1) fields[line.substr(0, colon)] = value;
    }
    return fields;
}

// True when processes `a` and `b` share one address space (clone with
// CLONE_VM): its pages are then counted once.
bool sameMemory(pid_t a, pid_t b) {
#if defined(__linux__) && defined(SYS_kcmp)
    constexpr int kKcmpVm = 1;  // KCMP_VM
    return ::syscall(SYS_kcmp, a, b, kKcmpVm, 0, 0) == 0;
#else
    (void)a;
    (void)b;
    return false;
#endif
}

// The smaps_rollup fields of `pid` summed with those of each of its children
// that runs the same program in memory of its own (a supervisor's own helper
// processes, such as the watch that ends the app if the supervisor is killed,
// where it does not share the supervisor's memory); the app is not counted.
std::map<std::string, long> ownProcessesFields(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::map<std::string, long> sums = procFields(proc + "/smaps_rollup");
    char exe[4096], childExe[4096];
    const ssize_t size = ::readlink((proc + "/exe").c_str(), exe, sizeof exe);
    std::ifstream children(proc + "/task/" + std::to_string(pid) + "/children");
    long child = 0;
    while (size > 0 && children >> child) {
        const std::string childProc = "/proc/" + std::to_string(child);
        const ssize_t childSize = ::readlink((childProc + "/exe").c_str(), childExe, sizeof childExe);
        if (childSize != size || std::memcmp(exe, childExe, static_cast<std::size_t>(size)) != 0) continue;
        if (sameMemory(pid, static_cast<pid_t>(child))) continue;
        for (const auto& field : procFields(childProc + "/smaps_rollup")) sums[field.first] += field.second;
    }
    return sums;
}

double ratioOf(double value, double floor) {
    return floor > 0 ? value / floor : (value > 0 ? INFINITY : 1.0);
}

void printFigure(const char* figure, double value, double floor, const char* unit, int decimals, double ratio) {
    std::printf("%-25s %10.*f %-6s %6.2f x floor   (floor %.*f %s)\n", figure, decimals, value, unit, ratio, decimals,
                floor, unit);
    std::fflush(stdout);
}

void printFigure(const char* figure, double value, double floor, const char* unit, int decimals) {
    printFigure(figure, value, floor, unit, decimals, ratioOf(value, floor));
}

// A figure from rounds of runs of the supervisor and the floor: the medians
// of the supervisor's and the floor's values, and the median of the ratios
// within each round, where the two runs met the same load on the machine.
void printRoundsFigure(const char* figure, const std::vector<double>& values, const std::vector<double>& floors,
                       double scale, const char* unit, int decimals) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < values.size() && i < floors.size(); ++i)
        ratios.push_back(ratioOf(values[i], floors[i]));
    printFigure(figure, median(values) * scale, median(floors) * scale, unit, decimals, median(ratios));
}

void note(const char* text) {
    std::fprintf(stderr, "measure: %s\n", text);
}

struct Programs {
    std::string wendrel;  // the copy beside its Wendrel.cfg
    std::string wendrelWithStatus;  // another copy, whose Wendrel.cfg sets status_file
    std::string wendrelWithWatchdog;  // another copy, whose Wendrel.cfg sets watchdog_timeout
    std::string app;
    std::string floor;
    std::string stderrFloor;  // the bare pipe reader
    std::string counter;

    std::vector<std::string> supervised(std::vector<std::string> appArguments) const {
        appArguments.insert(appArguments.begin(), wendrel);
        return appArguments;
    }
    std::vector<std::string> floored(std::vector<std::string> appArguments) const {
        appArguments.insert(appArguments.begin(), {floor, app});
        return appArguments;
    }
    std::vector<std::string> pipeFloored(std::vector<std::string> appArguments) const {
        appArguments.insert(appArguments.begin(), {stderrFloor, app});
        return appArguments;
    }
    long runsCounted() const { return std::atol(readFile(counter).c_str()); }
};

void restartFigures(const Programs& p) {
    note("restart_cycle, restart_cpu and restart_cycle_status: 2000 restarts, the supervisor (without and with a "
         "status file) and the floor interleaved");
    std::vector<double> wall[3], cpu[3];
    std::vector<std::string> arguments = {"count", p.counter, std::to_string(kRestarts)};
    for (int round = 0; round < kRestartRounds; ++round) {
        for (int turn = 0; turn < 3; ++turn) {
            // 0: floor, 1: supervisor, 2: supervisor with a status file; the order turns each round
            int which = (round + turn) % 3;
            ::unlink(p.counter.c_str());
            std::vector<std::string> argv = which == 0 ? p.floored(arguments) : p.supervised(arguments);
            if (which == 2) argv[0] = p.wendrelWithStatus;
            Outcome o = runToEnd(argv);
            if (p.runsCounted() != kRestarts) fail("the app did not run " + std::to_string(kRestarts) + " times");
            wall[which].push_back(o.wallSeconds / kRestarts);
            cpu[which].push_back(o.cpuSeconds / kRestarts);
        }
    }
    printRoundsFigure("restart_cycle", wall[1], wall[0], 1e3, "ms", 3);
    printRoundsFigure("restart_cpu", cpu[1], cpu[0], 1e6, "us", 1);
    printRoundsFigure("restart_cycle_status", wall[2], wall[0], 1e3, "ms", 3);
}

void startupFigure(const Programs& p) {
    note("startup: one start of an app that exits 0 at once");
    std::vector<double> wall[2];
    for (int round = 0; round < kStartupRounds; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            int which = (round + turn) % 2;
            Outcome o = runToEnd(which ? p.supervised({"exit"}) : p.floored({"exit"}));
            wall[which].push_back(o.wallSeconds);
        }
    }
    printRoundsFigure("startup", wall[1], wall[0], 1e3, "ms", 3);
}

void idleFigures(const Programs& p) {
    note("idle_wakeups and memory_private: supervisor and floor side by side while the app sleeps 5 s");
    std::vector<std::string> sleeping = {"sleep", std::to_string(kIdleMilliseconds + 1000)};
    auto switches = [](const Run& r) {
        return procFields("/proc/" + std::to_string(r.pid) + "/status")["voluntary_ctxt_switches"];
    };
    long mostWakeups[2] = {0, 0};
    std::vector<double> privateKiB[2];
    for (int round = 0; round < kIdleRounds; ++round) {
        Run runs[2] = {start(p.floored(sleeping)), start(p.supervised(sleeping))};
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        long before[2] = {switches(runs[0]), switches(runs[1])};
        std::this_thread::sleep_for(std::chrono::milliseconds(kIdleMilliseconds / 2));
        for (int i = 0; i < 2; ++i) {
            std::map<std::string, long> m = ownProcessesFields(runs[i].pid);
            privateKiB[i].push_back(static_cast<double>(m["Private_Clean"] + m["Private_Dirty"]));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kIdleMilliseconds / 2));
        for (int i = 0; i < 2; ++i) mostWakeups[i] = std::max(mostWakeups[i], switches(runs[i]) - before[i]);
        for (const Run& r : runs)
            if (finish(r).status != 0) fail("the sleeping app did not end cleanly");
    }
    printFigure("idle_wakeups", mostWakeups[1], mostWakeups[0], "/5s", 0);
    // One instance: its program file's clean pages count as private, as no other process maps them.
    printRoundsFigure("memory_private", privateKiB[1], privateKiB[0], 1, "KiB", 0);
}

// With watchdog_timeout set, the app sends WATCHDOG=1 at once and then every second, and the supervisor is watched
// from 0.5 s to 5.5 s after its start: the pings of seconds 1 to 5 fall in that window, each 0.5 s from its edges.
// The floor is those pings: one wake-up for each, and none of the supervisor's own.
void idleWatchdogFigure(const Programs& p) {
    note("idle_wakeups_watchdog: the supervisor with watchdog_timeout=3 while the app sends WATCHDOG=1 every second");
    const int pings = kIdleMilliseconds / kPingMilliseconds;
    const std::vector<std::string> pinging = {p.wendrelWithWatchdog, "ping", std::to_string(pings + 2),
                                              std::to_string(kPingMilliseconds)};
    long mostWakeups = 0;
    for (int round = 0; round < kIdleRounds; ++round) {
        const Run run = start(pinging);
        const std::string status = "/proc/" + std::to_string(run.pid) + "/status";
        std::this_thread::sleep_until(run.started + std::chrono::milliseconds(kPingMilliseconds / 2));
        const long before = procFields(status)["voluntary_ctxt_switches"];
        std::this_thread::sleep_until(run.started +
                                      std::chrono::milliseconds(kIdleMilliseconds + kPingMilliseconds / 2));
        mostWakeups = std::max(mostWakeups, procFields(status)["voluntary_ctxt_switches"] - before);
        if (finish(run).status != 0) fail("the pinging app did not end cleanly");
    }
    printFigure("idle_wakeups_watchdog", mostWakeups, pings, "/5s", 0);
}

// Address randomisation off for the processes started while it lives (as
// `setarch -R` does), so that their resident size does not move with where
// their pieces land. `on` is false where the system does not allow it.
struct FixedLayout {
    bool on = false;
    FixedLayout() {
#ifdef __linux__
        int current = ::personality(0xffffffff);
        on = current != -1 && ::personality(static_cast<unsigned long>(current) | ADDR_NO_RANDOMIZE) != -1;
#endif
    }
    ~FixedLayout() {
#ifdef __linux__
        if (on) ::personality(static_cast<unsigned long>(::personality(0xffffffff)) & ~ADDR_NO_RANDOMIZE);
#endif
    }
    FixedLayout(const FixedLayout&) = delete;
    FixedLayout& operator=(const FixedLayout&) = delete;
};

// What a user running many supervisors pays: ten supervisors (or ten floors)
// at once, each with an app that sleeps; per instance, the mean of the ten.
void memoryFigures(const Programs& p) {
    FixedLayout layout;
    note(layout.on ? "memory: ten supervisors and ten floors in turns, address randomisation off"
                     : "memory: ten supervisors and ten floors in turns (address randomisation stays on)");
    std::vector<std::string> sleeping = {"sleep", "1500"};
    std::vector<double> pss[2], privateDirty[2], rss[2];
    for (int round = 0; round < kMemoryRounds; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            int which = (round + turn) % 2;  // 0: floor, 1: supervisor; the order alternates
            std::vector<Run> runs;
            for (int i = 0; i < kMemoryInstances; ++i)
                runs.push_back(start(which ? p.supervised(sleeping) : p.floored(sleeping)));
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
            double sums[3] = {0, 0, 0};
            for (const Run& r : runs) {
                std::map<std::string, long> m = ownProcessesFields(r.pid);
                sums[0] += static_cast<double>(m["Pss"]);
                sums[1] += static_cast<double>(m["Private_Dirty"]);
                sums[2] += static_cast<double>(m["Rss"]);
            }
            for (const Run& r : runs)
                if (finish(r).status != 0) fail("the sleeping app did not end cleanly");
            pss[which].push_back(sums[0] / kMemoryInstances);
            privateDirty[which].push_back(sums[1] / kMemoryInstances);
            rss[which].push_back(sums[2] / kMemoryInstances);
        }
    }
    printRoundsFigure("memory_pss_n10", pss[1], pss[0], 1, "KiB", 0);
    printRoundsFigure("memory_private_dirty", privateDirty[1], privateDirty[0], 1, "KiB", 0);
    printRoundsFigure("memory_rss", rss[1], rss[0], 1, "KiB", 0);
}

// A pipe to `cat >/dev/null`: the write end, where the measured process's
// standard error goes, and the reader, to be waited for once that end is closed.
struct CatSink {
    int writeFd = -1;
    Run cat;
};

CatSink startCatSink() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe");
    CatSink sink;
    sink.cat = start({"cat"}, -1, fds[0]);
    ::close(fds[0]);
    sink.writeFd = fds[1];
    return sink;
}

void stderrFigures(const Programs& p) {
    note(
        "stderr_passthrough: 1 GiB of error output through the supervisor and through a bare pipe reader, "
        "into /dev/null and into a pipe to cat");
    std::vector<std::string> arguments = {"spew", std::to_string(kStderrBytes)};
    // [sink][which]: sink 0 is /dev/null, 1 the pipe to cat.
    std::vector<double> rate[2][2], peak[2][2];
    for (int round = 0; round < kStderrRounds; ++round) {
        for (int sink = 0; sink < 2; ++sink) {
            for (int turn = 0; turn < 2; ++turn) {
                int which = (round + sink + turn) % 2;  // 0: floor, 1: supervisor; the order alternates
                CatSink cat;
                if (sink == 1) cat = startCatSink();
                Run run = start(which ? p.supervised(arguments) : p.pipeFloored(arguments), cat.writeFd);
                if (cat.writeFd >= 0) ::close(cat.writeFd);
                // The peak resident size of the supervisor (or the floor) itself, sampled while it runs.
                long peakKiB = 0;
                for (;;) {
                    siginfo_t info;
                    info.si_pid = 0;
                    if (::waitid(P_PID, static_cast<id_t>(run.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 &&
                        errno != EINTR)
                        fail("waitid");
                    if (info.si_pid != 0) break;
                    peakKiB = std::max(peakKiB, procFields("/proc/" + std::to_string(run.pid) + "/status")["VmHWM"]);
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                Outcome o = finish(run);
                if (o.status != 0) fail("the app writing to standard error did not end cleanly");
                if (sink == 1 && finish(cat.cat).status != 0) fail("cat did not end cleanly");
                rate[sink][which].push_back(static_cast<double>(kStderrBytes) / (1 << 20) / o.wallSeconds);
                peak[sink][which].push_back(static_cast<double>(peakKiB));
            }
        }
    }
    // Each sink's figure, then the lower of the two as the figure that counts.
    printRoundsFigure("stderr_to_null", rate[0][1], rate[0][0], 1, "MiB/s", 0);
    printRoundsFigure("stderr_to_cat", rate[1][1], rate[1][0], 1, "MiB/s", 0);
    auto medianRatio = [&rate](int sink) {
        std::vector<double> ratios;
        for (std::size_t i = 0; i < rate[sink][1].size(); ++i)
            ratios.push_back(ratioOf(rate[sink][1][i], rate[sink][0][i]));
        return median(ratios);
    };
    int lower = medianRatio(0) <= medianRatio(1) ? 0 : 1;
    printRoundsFigure("stderr_passthrough", rate[lower][1], rate[lower][0], 1, "MiB/s", 0);
    std::vector<double> peaks[2];
    for (int which = 0; which < 2; ++which)
        for (int sink = 0; sink < 2; ++sink)
            peaks[which].insert(peaks[which].end(), peak[sink][which].begin(), peak[sink][which].end());
    printFigure("stderr_peak_rss", median(peaks[1]), median(peaks[0]), "KiB", 0);
}

// A supervisor of its own in `dir` (made here): copies of the program and the app, and a configuration that adds
// `keys` to the app's path and the crash directory `dir`/reports. Returns the copy of the program.
std::string supervisorIn(const Programs& p, const std::string& dir, const std::string& keys) {
    ::mkdir(dir.c_str(), 0755);
    copyFile(p.wendrel, dir + "/Wendrel", 0755);
    copyFile(p.app, dir + "/tiny_app", 0755);
    std::ofstream(dir + "/Wendrel.cfg") << "[CONFIG]\napp_path=tiny_app\ncrash_directory=reports\n" << keys;
    return dir + "/Wendrel";
}

void removeSupervisorIn(const std::string& dir) {
    removeDirectory(dir + "/reports");
    removeDirectory(dir);
}

// The peak resident size of a running process, sampled until it ends; then it is reaped.
long peakResidentKiB(const Run& run, Outcome& outcome) {
    long peakKiB = 0;
    for (;;) {
        siginfo_t info;
        info.si_pid = 0;
        if (::waitid(P_PID, static_cast<id_t>(run.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno != EINTR)
            fail("waitid");
        if (info.si_pid != 0) break;
        peakKiB = std::max(peakKiB, procFields("/proc/" + std::to_string(run.pid) + "/status")["VmHWM"]);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    outcome = finish(run);
    return peakKiB;
}

// The pace of a crash loop (restarts a second) with 200,000 reports in the crash directory, against the same loop
// with none there; max_reports is high enough that none is removed.
void reportsFigure(const Programs& p, const std::string& work) {
    note("restart_pace_200k_reports: a crash loop with 200,000 reports present and with none, in turns");
    const std::string keys = "max_reports=1000000\n";
    const std::string dirs[2] = {work + "/pace-empty", work + "/pace-200k"};
    std::string supervisors[2];
    for (int i = 0; i < 2; ++i) {
        removeSupervisorIn(dirs[i]);
        supervisors[i] = supervisorIn(p, dirs[i], keys);
    }
    const std::string reports = dirs[1] + "/reports";
    ::mkdir(reports.c_str(), 0755);
    for (long i = 0; i < kPresentReports; ++i) {
        std::time_t instant = 946684800 + i;  // from 2000-01-01, one a second
        std::tm utc{};
        ::gmtime_r(&instant, &utc);
        char name[64];
        std::strftime(name, sizeof name, "%Y-%m-%d %H:%M:%S +0000", &utc);
        int fd = ::open((reports + "/" + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) fail("cannot make " + reports + "/" + name);
        ::close(fd);
    }
    std::vector<double> pace[2];
    const std::vector<std::string> arguments = {"count", p.counter, std::to_string(kPaceRestarts)};
    for (int round = 0; round < kPaceRounds; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            int which = (round + turn) % 2;  // 0: no reports, 1: 200,000; the order alternates
            ::unlink(p.counter.c_str());
            std::vector<std::string> argv = arguments;
            argv.insert(argv.begin(), supervisors[which]);
            Outcome o = runToEnd(argv);
            if (p.runsCounted() != kPaceRestarts) fail("the app did not run " + std::to_string(kPaceRestarts) + " times");
            pace[which].push_back(kPaceRestarts / o.wallSeconds);
        }
    }
    printRoundsFigure("restart_pace_200k_reports", pace[1], pace[0], 1, "/s", 0);
    for (const std::string& dir : dirs) removeSupervisorIn(dir);
}

// The peak resident size of a fast crash loop whose app writes 64 KiB to standard error before each end, against
// that of a supervisor whose app sleeps.
void crashLoopFigure(const Programs& p, const std::string& work) {
    FixedLayout layout;
    note(layout.on ? "crashloop_peak_rss: 1000 ends with 64 KiB of error output each, against an idle supervisor, "
                       "in turns, address randomisation off"
                     : "crashloop_peak_rss: 1000 ends with 64 KiB of error output each, against an idle supervisor, "
                       "in turns (address randomisation stays on)");
    const std::string dir = work + "/crashloop";
    removeSupervisorIn(dir);
    const std::string supervisor = supervisorIn(p, dir, "");
    std::vector<double> peak[2];
    for (int round = 0; round < kCrashLoopRounds; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            int which = (round + turn) % 2;  // 0: idle, 1: the crash loop; the order alternates
            ::unlink(p.counter.c_str());
            Outcome o;
            long kib = 0;
            if (which == 1) {
                kib = peakResidentKiB(start({supervisor, "count", p.counter, std::to_string(kCrashLoopRestarts),
                                             std::to_string(kCrashLoopErrorBytes)}),
                                      o);
                if (p.runsCounted() != kCrashLoopRestarts) fail("the crash loop did not run to its end");
            } else {
                kib = peakResidentKiB(start({supervisor, "sleep", "1000"}), o);
            }
            if (o.status != 0) fail("the supervisor did not end cleanly");
            peak[which].push_back(static_cast<double>(kib));
        }
    }
    printRoundsFigure("crashloop_peak_rss", peak[1], peak[0], 1, "KiB", 0);
    removeSupervisorIn(dir);
}


// The CPU time (user and system) of this process so far, in seconds.
double processCpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void writeWhole(const std::string& path, const std::string& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::close(fd) != 0)
        fail("cannot write " + path);
}

// The merge of one end into a planted report at the bound: a million short lines, the worst the reader meets. The
// floor is the least any merge does: the file read whole, written with the entry after it to a temporary file,
// and renamed over it. Both in this process, in CPU time, so that the figure holds on a loaded machine.
void mergeFigure(const std::string& work) {
    note("report_merge_1mib: an end merged into a planted report of 1 MiB of short lines, against a read, write "
         "and rename of it, in turns");
    const std::string dir = work + "/merge";
    removeDirectory(dir);
    if (::mkdir(dir.c_str(), 0700) != 0) fail("cannot make " + dir);
    const std::string name = "2030-06-13 14:00:00 +0200";
    const std::string path = dir + "/" + name;
    std::string planted;
    while (planted.size() + 2 <= wendrel::kMergedReportBytes) planted += planted.size() % 3 ? "\n" : "a\n";
    planted += "error output: 1 bytes\n";
    planted.resize(wendrel::kMergedReportBytes);
    wendrel::RunEnd end;
    end.errorOutput = "new\n";
    end.howItEnded = "exit status 3";
    end.appPath = "/opt/tools/bin/app";
    std::string entry, storage;
    wendrel::report_format::append(entry, wendrel::report_format::endPiece(end, storage));

    std::vector<double> seconds[2];
    for (int round = 0; round < kMergeRounds; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            int which = (round + turn) % 2;  // 0: floor, 1: the merge; the order alternates
            writeWhole(path, planted);
            const double before = processCpuSeconds();
            if (which == 1) {
                wendrel::CrashReports reports(dir, 0, [](const std::string& line) { fail(line); });
                if (reports.write(name, {end}) != path) fail("the merge went elsewhere");
            } else {
                // Read whole in one call into a string of the file's size, written back in two.
                int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                struct stat st {};
                if (in < 0 || ::fstat(in, &st) != 0) fail("cannot read " + path);
                std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
                if (::read(in, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) fail("short read");
                ::close(in);
                const std::string temporary = dir + "/." + name + ".tmp";
                int out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                const std::string after = "\n" + entry;
                if (out < 0 || ::write(out, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
                    ::write(out, after.data(), after.size()) != static_cast<ssize_t>(after.size()) ||
                    ::close(out) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0)
                    fail("cannot write " + temporary);
            }
            seconds[which].push_back(processCpuSeconds() - before);
        }
    }
    if (readFile(path) != planted + "\n" + entry) fail("the merge did not keep the planted report whole");
    printRoundsFigure("report_merge_1mib", seconds[1], seconds[0], 1e3, "ms", 3);
    removeDirectory(dir);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) fail("usage: measure WORK_DIR WENDREL TINY_APP FLOOR STDERR_FLOOR [GROUP...]");
    std::string work = argv[1];
    ::mkdir(work.c_str(), 0755);
    // A service manager's socket would have every supervisor speak to it, and wake for it.
    for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) ::unsetenv(name);
    Programs p;
    p.wendrel = work + "/Wendrel";
    p.app = work + "/tiny_app";
    p.floor = work + "/floor";
    p.stderrFloor = work + "/stderr_floor";
    p.counter = work + "/runs";
    copyFile(argv[2], p.wendrel, 0755);
    // The same supervisor in a directory of its own, with a status file beside its configuration.
    const std::string withStatus = work + "/with-status";
    ::mkdir(withStatus.c_str(), 0755);
    p.wendrelWithStatus = withStatus + "/Wendrel";
    copyFile(argv[2], p.wendrelWithStatus, 0755);
    copyFile(argv[3], p.app, 0755);
    copyFile(argv[4], p.floor, 0755);
    copyFile(argv[5], p.stderrFloor, 0755);
    // The reports of the restarts go into a directory of the benchmark's own.
    const std::string reports = work + "/reports";
    removeDirectory(reports);
    std::ofstream(work + "/Wendrel.cfg") << "[CONFIG]\napp_path=tiny_app\ncrash_directory=reports\n";
    std::ofstream(withStatus + "/Wendrel.cfg")
        << "[CONFIG]\napp_path=../tiny_app\ncrash_directory=../reports\nstatus_file=wendrel.prom\n";
    // And one that listens for the app's WATCHDOG=1.
    const std::string withWatchdog = work + "/with-watchdog";
    ::mkdir(withWatchdog.c_str(), 0755);
    p.wendrelWithWatchdog = withWatchdog + "/Wendrel";
    copyFile(argv[2], p.wendrelWithWatchdog, 0755);
    std::ofstream(withWatchdog + "/Wendrel.cfg")
        << "[CONFIG]\napp_path=../tiny_app\ncrash_directory=../reports\nwatchdog_timeout=3\n";

    std::vector<std::string> only(argv + 6, argv + argc);
    auto wanted = [&only](const char* group) {
        return only.empty() || std::find(only.begin(), only.end(), group) != only.end();
    };
    if (wanted("restart")) restartFigures(p);
    if (wanted("startup")) startupFigure(p);
    if (wanted("idle")) {
        idleFigures(p);
        idleWatchdogFigure(p);
    }
    if (wanted("memory")) memoryFigures(p);
    if (wanted("stderr")) stderrFigures(p);
    if (wanted("reports")) reportsFigure(p, work);
    if (wanted("crashloop")) crashLoopFigure(p, work);
    if (wanted("merge")) mergeFigure(work);
    removeDirectory(reports);
    return 0;
}
