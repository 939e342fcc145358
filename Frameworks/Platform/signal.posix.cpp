#include "Signal.h"

#include <csignal>

namespace kt {

namespace {

// The name in place, not a pointer: a table of pointers needs a relocation each
// at start-up, which keeps it on a page of its own that each process writes.
struct NamedSignal {
    char name[8];
    int number;
};

// Every signal POSIX names, and the common ones some systems add.
const NamedSignal kSignals[] = {
    {"HUP", SIGHUP},       {"INT", SIGINT},   {"QUIT", SIGQUIT},   {"ILL", SIGILL},   {"TRAP", SIGTRAP},
    {"ABRT", SIGABRT},     {"BUS", SIGBUS},   {"FPE", SIGFPE},     {"KILL", SIGKILL}, {"USR1", SIGUSR1},
    {"SEGV", SIGSEGV},     {"USR2", SIGUSR2}, {"PIPE", SIGPIPE},   {"ALRM", SIGALRM}, {"TERM", SIGTERM},
    {"CHLD", SIGCHLD},     {"CONT", SIGCONT}, {"STOP", SIGSTOP},   {"TSTP", SIGTSTP}, {"TTIN", SIGTTIN},
    {"TTOU", SIGTTOU},     {"URG", SIGURG},   {"XCPU", SIGXCPU},   {"XFSZ", SIGXFSZ}, {"VTALRM", SIGVTALRM},
    {"PROF", SIGPROF},     {"SYS", SIGSYS},   {"WINCH", SIGWINCH},
#ifdef SIGIO
    {"IO", SIGIO},
#endif
#ifdef SIGPWR
    {"PWR", SIGPWR},
#endif
#ifdef SIGSTKFLT
    {"STKFLT", SIGSTKFLT},
#endif
#ifdef SIGINFO
    {"INFO", SIGINFO},
#endif
#ifdef SIGEMT
    {"EMT", SIGEMT},
#endif
};

}  // namespace

std::optional<int> signalFromName(std::string_view name) {
    for (const NamedSignal& s : kSignals)
        if (name == s.name) return s.number;
    return std::nullopt;
}

std::string signalName(int signal) {
    for (const NamedSignal& s : kSignals)
        if (s.number == signal) return s.name;
    return std::to_string(signal);
}

bool isRequestSignal(int signal) {
    switch (signal) {
        case SIGKILL:
        case SIGSTOP:
        case SIGCHLD:
        case SIGSEGV:
        case SIGBUS:
        case SIGFPE:
        case SIGILL:
        case SIGTRAP:
        case SIGSYS:
        case SIGABRT:
        case SIGPIPE:
        case SIGXCPU:
        case SIGXFSZ:
        case SIGTSTP:
        case SIGTTIN:
        case SIGTTOU:
#ifdef SIGEMT
        case SIGEMT:
#endif
            return false;
        default: break;
    }
    for (const NamedSignal& s : kSignals)
        if (s.number == signal) return true;
#ifdef SIGRTMIN
    return signal >= SIGRTMIN && signal <= SIGRTMAX;  // real-time signals are only ever sent
#else
    return false;
#endif
}

}  // namespace kt
