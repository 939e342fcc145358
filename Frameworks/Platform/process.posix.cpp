// Child processes (Process.h): the child watcher's calls, and how a child
// ended. Its state, its reaping and its one poll are posix/child_watch.h;
// the other concerns are files of their own under posix/: the signal
// self-pipe (signal_pipe), spawning (app_spawn, foreground_spawn), the
// terminal hand-over (terminal), the error-pipe pump (error_pump) and the end
// of a run's process group (group_end).
#include "Process.h"

#include "posix/child_watch.h"
#include "posix/error_stream.h"
#include "posix/fatal_exit.h"
#include "posix/system.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#ifdef KT_HAVE_SUBREAPER
#include <sys/prctl.h>
#endif

// A test's hook, set only by a test: called in ChildWatcher::start between the app's start and the hand-over of the
// terminal. (A pointer, not a weak symbol: every linker, macOS's too, resolves it.)
extern "C" {
void (*afterAppStartForTesting)(long long pid) = nullptr;
}

namespace kt {

std::string Termination::description() const {
    if (!bySignal) return "exit status " + std::to_string(number);
    const char* name = ::strsignal(number);
    return "killed by signal " + std::to_string(number) + " (" + (name ? name : "unknown") + ")";
}

bool StartError::fileNotFound() const {
    return error_ == ENOENT || error_ == ENOTDIR;
}

bool Termination::byHangUp() const {
    return bySignal && number == SIGHUP;
}

bool Termination::byTerminalInterrupt() const {
    return bySignal && (number == SIGINT || number == SIGQUIT);
}

bool Termination::byKill() const {
    return bySignal && number == SIGKILL;
}

namespace {

// Why a start failed, as a message says it: "is a directory", or the system's text for `error`.
std::string startFailure(int error) {
    return error == EISDIR ? "is a directory" : std::strerror(error);
}

}  // namespace

int shellStatusOfSignal(int signal) {
    return 128 + signal;
}


ChildWatcher::ChildWatcher(const Options& options) : state_(new State(options)) {
    posix::setFatalStop(options.fatalStopTo == Recipient::AppGroup, options.fatalStopTimeout);
    // Descriptor 2 may have been replaced since the last watcher.
    posix::ErrorStream::instance().refresh();
#ifdef KT_HAVE_SUBREAPER
    if (options.adoptOrphans && ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0) {
        state_->options.reapAllChildren = true;
        state_->adopting = true;
        state_->endingGroups.setAdopting(true);
    }
#endif
}

ChildWatcher::~ChildWatcher() {
    State& s = *state_;
    s.terminal.takeBack();
    s.releaseLeader();
#ifdef KT_HAVE_SUBREAPER
    if (s.adopting) ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
#endif
    // Copies what kept pipes hold, then puts the signal dispositions back.
    state_.reset();
    // Our own description of standard error is let go: descriptor 2 may be replaced before the next watcher.
    posix::ErrorStream::instance().refresh();
}

long long ChildWatcher::start(const std::string& path, const std::vector<std::string>& arguments,
                             const std::vector<std::string>& environment) {
    State& s = *state_;
    if (s.child > 0) throw std::logic_error("a child is already running");
    auto fail = [&path](const std::string& reason, int error) {
        return StartError("cannot start " + path + ": " + reason, error);
    };
    s.releaseLeader();

    int errorWrite = s.pump.open();
    if (errorWrite < 0) throw fail(std::string("cannot create a pipe for its error output: ") + std::strerror(errno), 0);
    posix::SpawnRequest request = s.spawnRequest(path, arguments);
    request.errorOutput = errorWrite;
    if (!environment.empty()) request.environment = &environment;
    request.foregroundTerminal = s.terminal.foregroundDescriptor();
    pid_t pid = -1;
    int rc = posix::spawnGroupLeader(request, pid);
    if (rc != 0) {
        s.pump.abandon();
        if (request.foregroundTerminal >= 0) s.terminal.reclaim();  // SIGTTOU is blocked while we watch
        throw fail(startFailure(rc), rc);
    }
    s.child = pid;
    posix::noteAppForFatalStop(pid);
    s.ended.reset();
    s.stoppedNow = s.stopReported = false;
    if (afterAppStartForTesting) afterAppStartForTesting(pid);
    s.handTerminal();
    return pid;
}

long long ChildWatcher::startHelper(const std::string& path, const std::vector<std::string>& arguments,
                                    const std::vector<std::string>& environment) {
    State& s = *state_;
    posix::SpawnRequest request = s.spawnRequest(path, arguments);
    request.outputToError = true;
    request.environment = &environment;
    pid_t pid = -1;
    int rc = posix::spawnGroupLeader(request, pid);
    if (rc != 0) throw StartError("cannot start " + path + ": " + startFailure(rc), rc);
    s.helpers.push_back(pid);
    return pid;
}

void ChildWatcher::killHelper(long long helper) {
    State& s = *state_;
    // Unreaped, its id can not have been taken by another process.
    if (std::find(s.helpers.begin(), s.helpers.end(), static_cast<pid_t>(helper)) == s.helpers.end()) return;
    ::kill(static_cast<pid_t>(-helper), SIGKILL);
    ::kill(static_cast<pid_t>(helper), SIGKILL);  // also when it left its group
}

void ChildWatcher::passOn(int signal, Recipient to) {
    // A reaped child's number may already belong to another process.
    if (!state_->childAlive()) return;
    ::kill(to == Recipient::AppGroup ? -state_->child : state_->child, signal);
}

void ChildWatcher::passOnStop(int signal, Recipient to) {
    if (!state_->childAlive()) return;
    posix::signalThenContinue(to == Recipient::AppGroup ? -state_->child : state_->child, signal);
}

void ChildWatcher::kill(Recipient to) {
    passOn(SIGKILL, to);
}

void ChildWatcher::endGroup(long long group, std::chrono::steady_clock::time_point killAt) {
    State& s = *state_;
    const pid_t id = static_cast<pid_t>(group);
    if (s.endingGroups.moveKillEarlier(id, killAt)) return;
    if (id <= 1 || id == s.child) {
        s.endingGroups.add(id, killAt, true);  // not a former child's group
        return;
    }
    // While its leader is held, the group's id can not have been taken: the
    // signals reach only what the run left. The leader is held until the
    // group's last signal is sent, or nothing live is left of it (a zombie
    // of process 1 is nothing live). A group whose leader was reaped before
    // (it was not asked for at once) is looked at first.
    const bool held = id == s.heldLeader;
    if (held || posix::groupRemains(id)) posix::signalThenContinue(-id, SIGTERM);
    const bool ended = !posix::groupHasLive(id);
    s.endingGroups.add(id, killAt, ended);
    if (held && ended) s.releaseLeader();
}

WatchEvent ChildWatcher::wait(std::optional<std::chrono::steady_clock::time_point> deadline) {
    State& s = *state_;
    // An ended child whose group nobody asked to end is reaped now.
    if (s.endingGroups.signalsDone(s.heldLeader)) s.releaseLeader();
    // With a deadline passed, a SIGCHLD that came through its descriptor is read first, so that a child's end is
    // never heard of later than the deadline, as with its handler.
    if (deadline && *deadline <= std::chrono::steady_clock::now()) s.signals.readChildSignals();
    for (;;) {
        if (std::optional<WatchEvent> event = s.readyEvent(deadline)) return *event;
        if (std::optional<WatchEvent> event = s.pollOnce(deadline)) return *event;
    }
}

void ChildWatcher::watchReadable(int fd) {
    state_->readable = fd;
}

bool isProcessOne() {
    return ::getpid() == 1;
}

long long currentProcessId() {
    return ::getpid();
}

std::optional<std::string> takeEnvironmentVariable(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    std::string taken = value;
    ::unsetenv(name.c_str());
    return taken;
}

}  // namespace kt
