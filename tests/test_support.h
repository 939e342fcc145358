// Shared pieces of the tests: temporary directories, whole-file reads and
// writes, polling with a deadline, and running a program as a real process.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace test {

// True in a build with the sanitizers, whose runtime needs descriptors and address space of its own and refuses a
// library preloaded before it.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

namespace fs = std::filesystem;

// A fresh directory, removed with everything in it at the end of the test.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "wendrel-test.XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

inline std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// How many times `part` stands in `text`, overlapping ones included.
inline std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t found = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
    return found;
}

inline void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Polls `condition` every few milliseconds until it holds or `timeout` passes.
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Writes `count` reports ("old") into `directory`, named for one second each from 2000-01-01 00:00:00 UTC on;
// their names, oldest first.
inline std::vector<std::string> plantOldReports(const fs::path& directory, std::size_t count) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i) {
        std::time_t instant = 946684800 + static_cast<std::time_t>(i);
        std::tm utc{};
        ::gmtime_r(&instant, &utc);
        char name[64];
        std::strftime(name, sizeof name, "%Y-%m-%d %H:%M:%S +0000", &utc);
        names.push_back(name);
        writeFile(directory / name, "old");
    }
    return names;
}

// The files in `directory`, by name; none if it does not exist.
inline std::vector<std::string> filesIn(const fs::path& directory) {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The argv entries a fixture run recorded (each was written with a NUL after it).
inline std::vector<std::string> recordedArgv(const fs::path& file) {
    std::string bytes = readFile(file);
    std::vector<std::string> args;
    std::size_t start = 0;
    for (std::size_t nul; (nul = bytes.find('\0', start)) != std::string::npos; start = nul + 1)
        args.push_back(bytes.substr(start, nul - start));
    return args;
}

// A fresh pseudo-terminal: its master end, kept by the test, and the name of
// its slave end, for the process that makes it its controlling terminal.
class PseudoTerminal {
public:
    PseudoTerminal() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        const char* name = nullptr;
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 || !(name = ::ptsname(master_))) {
            close();
            return;
        }
        ::fcntl(master_, F_SETFD, FD_CLOEXEC);
        slaveName_ = name;
    }
    ~PseudoTerminal() { close(); }
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    // False when the system gave none.
    bool opened() const { return master_ >= 0; }
    const std::string& slaveName() const { return slaveName_; }
    void type(const std::string& keys) { EXPECT_EQ(::write(master_, keys.data(), keys.size()), (ssize_t)keys.size()); }
    // Waits for the child `pid` to end, its wait status in `status`; what the
    // terminal showed is read meanwhile, so that it never fills. False when it
    // did not end within `timeout`.
    bool waitFor(pid_t pid, int& status, std::chrono::milliseconds timeout) {
        ::fcntl(master_, F_SETFL, O_NONBLOCK);
        return waitUntil(
            [&] {
                char buffer[4096];
                while (::read(master_, buffer, sizeof buffer) > 0) {
                }
                return ::waitpid(pid, &status, WNOHANG) == pid;
            },
            timeout);
    }

private:
    void close() {
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }

    int master_ = -1;
    std::string slaveName_;
};

// A program run as a separate process, its standard error sent to a file.
// `argv` is its whole argument vector, argv[0] included.
// A process still running when the object goes (a stuck test) is killed.
class Process {
public:
    // `stderrFd`, when not -1, is given as its standard error instead of `stderrFile`;
    // `newProcessGroup` makes it the leader of a process group of its own.
    Process(const std::string& program, const std::vector<std::string>& argv,
            const std::vector<std::string>& extraEnvironment, const std::string& stderrFile,
            const std::string& workingDirectory = "", int stderrFd = -1, bool newProcessGroup = false) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        env.insert(env.end(), extraEnvironment.begin(), extraEnvironment.end());
        std::vector<char*> envp, args;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> argStore(argv);
        for (auto& a : argStore) args.push_back(a.data());
        args.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (stderrFd >= 0)
            posix_spawn_file_actions_adddup2(&actions, stderrFd, 2);
        else
            posix_spawn_file_actions_addopen(&actions, 2, stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        if (newProcessGroup) {
            posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
            posix_spawnattr_setpgroup(&attributes, 0);
        }
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        std::string previous;
        if (!workingDirectory.empty()) {
            previous = fs::current_path().string();
            fs::current_path(workingDirectory);
        }
        int rc = posix_spawn(&pid_, program.c_str(), &actions, &attributes, args.data(), envp.data());
        if (!previous.empty()) fs::current_path(previous);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        if (rc != 0) throw std::runtime_error("cannot start " + program);
    }
    ~Process() {
        if (running_) {
            ::kill(pid_, SIGKILL);
            int status;
            ::waitpid(pid_, &status, 0);
        }
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int sig) const { ::kill(pid_, sig); }

    // The raw wait status, or -1 if the process did not end within `timeout`
    // (it is then killed).
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        int status = 0;
        bool ended = waitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, timeout);
        if (!ended) return -1;
        running_ = false;
        return status;
    }
    // The exit code, or -1 if it did not exit normally in time.
    int exitCode(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        int status = wait(timeout);
        return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    bool running_ = true;
};

}  // namespace test
