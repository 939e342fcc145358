/* The app the supervisor tests start. It records each run in the directory
 * named by FIXTURE_DIR and then follows its plan in FIXTURE_PLAN.
 *
 * Records, for run N (counted from 1 in FIXTURE_DIR/runs):
 *   argv.N  every argv entry, each followed by a NUL byte
 *   pid.N   its process id
 * Plan: runs separated by ",", steps of one run by "+"; run N follows entry N,
 * and the last entry repeats. Steps:
 *   exit=C      exit with code C
 *   kill=S      die of signal S
 *   err=TEXT    write TEXT to standard error
 *   errbytes=N  write N bytes ("0123456789" repeated) to standard error
 *   sleep=MS    sleep MS milliseconds
 *   trap=C      on SIGTERM, SIGINT, SIGHUP or SIGQUIT, exit with C (and write sig.N)
 *   countstops=C  on SIGTERM, SIGINT, SIGHUP or SIGQUIT, append the signal's number and a
 *               newline to sig.N; create ready.N, and 300 ms after the first such
 *               signal exit with C (so that a second delivery would be seen)
 *   worker      fork a grandchild that writes its pid to worker.N and sleeps for a
 *               minute (ended by SIGTERM as by default)
 *   stubbornworker  the same, but the grandchild ignores SIGTERM
 *   daemon=MS   leave a process behind as a daemon does (fork twice, the middle one
 *               ends at once and is collected): it sleeps MS ms, creates daemon.N and ends
 *   tty         write its process group and the foreground group of its controlling
 *               terminal (-1 when it has none) to tty.N, as "PGRP FOREGROUND"
 *   readline    read one line from standard input and write it to line.N
 *   trapkill=S  on SIGTERM, SIGINT, SIGHUP or SIGQUIT, die of signal S
 *   catch=S:S.. on each listed signal, append its number and a newline to caught.N and go on
 *   orphanwrite=MS:TEXT  fork a grandchild that writes TEXT to standard error
 *               after MS ms, then creates orphan.N
 *   wait        sleep until a signal comes
 *   until=NAME  wait until the file NAME exists in FIXTURE_DIR (polled every 2 ms; after a
 *               minute, exit with 118)
 *   orphan=MS   fork a grandchild that keeps standard error open for MS ms
 *   fds         write the open descriptors to fds.N, one per line (all of them,
 *               up to the descriptor limit or 65536)
 *   sigs        write the blocked and ignored signals to sigs.N
 *   ready       create ready.N
 *   zombies     write the number of zombie processes under /proc to zombies.N
 */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static const char* dir;
static int run;
static int trapCode;
static int trapSignal;
static volatile sig_atomic_t stopsSeen;

static void pathOf(char* out, size_t size, const char* name) {
    snprintf(out, size, "%s/%s.%d", dir, name, run);
}

static void writeFile(const char* name, const char* bytes, size_t size) {
    char path[4096];
    pathOf(path, sizeof path, name);
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) _exit(120);
    if (size > 0 && write(fd, bytes, size) != (ssize_t)size) _exit(121);
    close(fd);
}

static int countRun(void) {
    char path[4096];
    snprintf(path, sizeof path, "%s/runs", dir);
    int count = 0;
    FILE* f = fopen(path, "r");
    if (f) {
        if (fscanf(f, "%d", &count) != 1) count = 0;
        fclose(f);
    }
    f = fopen(path, "w");
    if (!f) _exit(122);
    fprintf(f, "%d\n", ++count);
    fclose(f);
    return count;
}

/* Writes `number` and `end` to the record NAME.N, opened with `flags`. */
static void recordNumber(const char* name, int number, int flags, const char* end) {
    char path[4096];
    pathOf(path, sizeof path, name);
    int fd = open(path, O_WRONLY | O_CREAT | flags, 0644);
    if (fd >= 0) {
        char text[32];
        int n = snprintf(text, sizeof text, "%d%s", number, end);
        if (write(fd, text, (size_t)n) < 0) _exit(123);
        close(fd);
    }
}

static void appendNumber(const char* name, int number) {
    recordNumber(name, number, O_APPEND, "\n");
}

static void onStop(int sig) {
    recordNumber("sig", sig, O_TRUNC, "");
    _exit(trapCode);
}

static void onStopCounted(int sig) {
    appendNumber("sig", sig);
    stopsSeen = 1;
}

static void onStopDie(int sig) {
    (void)sig;
    signal(trapSignal, SIG_DFL);
    raise(trapSignal);
    _exit(125);
}

static void onCaught(int sig) {
    appendNumber("caught", sig);
}

static void handle(int sig, void (*handler)(int)) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, NULL);
}

static void sleepMs(long ms) {
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

static void writeAllTo(int fd, const char* bytes, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, bytes, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            _exit(124);
        }
        bytes += n;
        size -= (size_t)n;
    }
}

static void step(const char* s) {
    const char* value = strchr(s, '=');
    value = value ? value + 1 : "";
    if (strncmp(s, "exit=", 5) == 0) {
        exit(atoi(value));
    } else if (strncmp(s, "kill=", 5) == 0) {
        int sig = atoi(value);
        signal(sig, SIG_DFL);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, sig);
        sigprocmask(SIG_UNBLOCK, &set, NULL);
        raise(sig);
        _exit(125);
    } else if (strncmp(s, "err=", 4) == 0) {
        writeAllTo(2, value, strlen(value));
    } else if (strncmp(s, "errbytes=", 9) == 0) {
        long n = atol(value);
        char chunk[65536];
        for (size_t i = 0; i < sizeof chunk; ++i) chunk[i] = (char)('0' + i % 10);
        while (n > 0) {
            size_t k = n > (long)sizeof chunk ? sizeof chunk : (size_t)n;
            writeAllTo(2, chunk, k);
            n -= (long)k;
        }
    } else if (strncmp(s, "sleep=", 6) == 0) {
        sleepMs(atol(value));
    } else if (strncmp(s, "trap=", 5) == 0) {
        trapCode = atoi(value);
        struct sigaction action;
        memset(&action, 0, sizeof action);
        action.sa_handler = onStop;
        sigemptyset(&action.sa_mask);
        int stops[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
        for (int i = 0; i < 4; ++i) sigaction(stops[i], &action, NULL);
    } else if (strncmp(s, "countstops=", 11) == 0 || strncmp(s, "trapkill=", 9) == 0) {
        int counting = s[0] == 'c';
        if (counting)
            trapCode = atoi(value);
        else
            trapSignal = atoi(value);
        int stops[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
        for (int i = 0; i < 4; ++i) handle(stops[i], counting ? onStopCounted : onStopDie);
        if (counting) {
            writeFile("ready", "", 0);
            while (!stopsSeen) pause();
            sleepMs(300);
            exit(trapCode);
        }
    } else if (strncmp(s, "catch=", 6) == 0) {
        for (const char* p = value; *p;) {
            handle(atoi(p), onCaught);
            const char* colon = strchr(p, ':');
            if (!colon) break;
            p = colon + 1;
        }
    } else if (strncmp(s, "orphanwrite=", 12) == 0) {
        const char* text = strchr(value, ':');
        pid_t pid = fork();
        if (pid == 0) {
            close(0);
            close(1);
            sleepMs(atol(value));
            if (text) writeAllTo(2, text + 1, strlen(text + 1));
            writeFile("orphan", "", 0);
            _exit(0);
        }
    } else if (strcmp(s, "worker") == 0 || strcmp(s, "stubbornworker") == 0) {
        pid_t pid = fork();
        if (pid == 0) {
            if (s[0] == 's') signal(SIGTERM, SIG_IGN);
            close(0);
            close(1);
            char text[32];
            writeFile("worker", text, (size_t)snprintf(text, sizeof text, "%d", (int)getpid()));
            sleepMs(60000);
            _exit(0);
        }
        while (access("/", F_OK) == 0) {
            char path[4096];
            pathOf(path, sizeof path, "worker");
            struct stat st;
            if (stat(path, &st) == 0 && st.st_size > 0) break;
            sleepMs(1);
        }
    } else if (strncmp(s, "daemon=", 7) == 0) {
        pid_t middle = fork();
        if (middle == 0) {
            if (fork() == 0) {
                close(0);
                close(1);
                close(2);
                sleepMs(atol(value));
                writeFile("daemon", "", 0);
            }
            _exit(0);
        }
        while (waitpid(middle, NULL, 0) < 0 && errno == EINTR) {
        }
    } else if (strcmp(s, "tty") == 0) {
        char text[64];
        int tty = open("/dev/tty", O_RDONLY | O_NOCTTY);
        int foreground = tty < 0 ? -1 : (int)tcgetpgrp(tty);
        if (tty >= 0) close(tty);
        writeFile("tty", text, (size_t)snprintf(text, sizeof text, "%d %d", (int)getpgrp(), foreground));
    } else if (strcmp(s, "readline") == 0) {
        char line[4096];
        size_t used = 0;
        while (used < sizeof line) {
            ssize_t n = read(0, line + used, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || line[used] == '\n') break;
            ++used;
        }
        writeFile("line", line, used);
    } else if (strcmp(s, "wait") == 0) {
        for (;;) pause();
    } else if (strncmp(s, "until=", 6) == 0) {
        char path[4096];
        snprintf(path, sizeof path, "%s/%s", dir, value);
        /* Gives up after a minute, so that a test that failed leaves nothing polling behind. */
        for (int waited = 0; access(path, F_OK) != 0; waited += 2) {
            if (waited >= 60000) _exit(118);
            sleepMs(2);
        }
    } else if (strncmp(s, "orphan=", 7) == 0) {
        pid_t pid = fork();
        if (pid == 0) {
            /* Only standard error stays open: a test runner waiting on our
             * standard output is not held up. */
            close(0);
            close(1);
            sleepMs(atol(value));
            _exit(0);
        }
    } else if (strcmp(s, "fds") == 0) {
        static char text[1 << 20];
        size_t used = 0;
        long limit = sysconf(_SC_OPEN_MAX);
        if (limit < 0 || limit > 65536) limit = 65536;
        for (int fd = 0; fd < limit; ++fd)
            if (fcntl(fd, F_GETFD) >= 0 && used + 16 < sizeof text)
                used += (size_t)snprintf(text + used, sizeof text - used, "%d\n", fd);
        writeFile("fds", text, used);
    } else if (strcmp(s, "sigs") == 0) {
        char text[8192];
        size_t used = 0;
        sigset_t mask;
        sigprocmask(SIG_BLOCK, NULL, &mask);
        for (int sig = 1; sig < 32; ++sig) {
            struct sigaction action;
            sigaction(sig, NULL, &action);
            if (sigismember(&mask, sig)) used += (size_t)snprintf(text + used, sizeof text - used, "blocked %d\n", sig);
            if (action.sa_handler == SIG_IGN)
                used += (size_t)snprintf(text + used, sizeof text - used, "ignored %d\n", sig);
        }
        writeFile("sigs", text, used);
    } else if (strcmp(s, "zombies") == 0) {
        int zombies = 0;
        DIR* proc = opendir("/proc");
        for (struct dirent* e; proc && (e = readdir(proc));) {
            char path[512], stat[512];
            snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
            FILE* f = fopen(path, "r");
            if (!f) continue;
            size_t n = fread(stat, 1, sizeof stat - 1, f);
            fclose(f);
            stat[n] = '\0';
            char* close = strrchr(stat, ')');
            if (close && close[1] == ' ' && close[2] == 'Z') ++zombies;
        }
        if (proc) closedir(proc);
        char text[32];
        writeFile("zombies", text, (size_t)snprintf(text, sizeof text, "%d", zombies));
    } else if (strcmp(s, "ready") == 0) {
        writeFile("ready", "", 0);
    } else {
        fprintf(stderr, "fixture_app: unknown step '%s'\n", s);
        exit(126);
    }
}

int main(int argc, char** argv) {
    dir = getenv("FIXTURE_DIR");
    const char* plan = getenv("FIXTURE_PLAN");
    if (!dir || !plan) {
        fprintf(stderr, "fixture_app: FIXTURE_DIR and FIXTURE_PLAN must be set\n");
        return 127;
    }
    run = countRun();

    char args[65536];
    size_t used = 0;
    for (int i = 0; i < argc; ++i) {
        size_t n = strlen(argv[i]) + 1;
        if (used + n > sizeof args) return 119;
        memcpy(args + used, argv[i], n);
        used += n;
    }
    writeFile("argv", args, used);
    char pid[32];
    writeFile("pid", pid, (size_t)snprintf(pid, sizeof pid, "%d", (int)getpid()));

    /* Pick this run's entry of the plan; the last one repeats. */
    char copy[8192];
    snprintf(copy, sizeof copy, "%s", plan);
    char* entry = copy;
    for (int i = 1; i < run; ++i) {
        char* comma = strchr(entry, ',');
        if (!comma) break;
        entry = comma + 1;
    }
    char* end = strchr(entry, ',');
    if (end) *end = '\0';
    for (char* s = strtok(entry, "+"); s; s = strtok(NULL, "+")) step(s);
    return 0;
}
