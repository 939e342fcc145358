/* An app that speaks the readiness and watchdog protocol to NOTIFY_SOCKET,
 * for the watchdog tests. It counts its runs in FIXTURE_DIR/runs and follows
 * its plan in NOTIFY_PLAN: runs separated by ",", steps of one run by "+";
 * run N follows entry N, and the last entry repeats. Steps:
 *   say=TEXT     send TEXT as one datagram ("|" stands for a newline)
 *   ping=N:MS    send WATCHDOG=1 N times, MS milliseconds apart
 *   sleep=MS     sleep MS milliseconds
 *   hang         sleep until a signal ends it
 *   exit=C       exit with code C
 *   env          write NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID (or "-") to env.N, one a line
 *   big=N        send one datagram of N bytes: "WATCHDOG=trigger", then a line that pads it
 *   flood=TEXT   start a child that sends TEXT as one datagram again and again, as fast as the socket takes
 *                them, until this process is gone
 *   onabort=stop on SIGABRT, after the stack, wait for SIGTERM (a stop passed on) before dying of SIGABRT
 *   onabort=ever on SIGABRT, after the stack, never end (SIGTERM is caught and ignored): only SIGKILL ends it
 * It writes its pid to pid.N. On SIGABRT it writes "notify_app: stack of a hung run" to standard error,
 * creates abort.N, and dies of it (or as onabort= says).
 */
#define _POSIX_C_SOURCE 200809L
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

static const char* dir;
static int run;
static char abortRecord[4096];      /* abort.N, made in the handler */
static volatile sig_atomic_t onAbortMode;  /* 0: die; 1: wait for SIGTERM first; 2: never end */
static volatile sig_atomic_t termSeen;

static void sleepMs(long ms) {
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0) {
    }
}

/* The address of NOTIFY_SOCKET; 0 when there is none. */
static int socketAddress(struct sockaddr_un* address) {
    const char* path = getenv("NOTIFY_SOCKET");
    if (!path) return 0;
    memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    snprintf(address->sun_path, sizeof address->sun_path, "%s", path);
    return 1;
}

static void sendDatagram(const char* bytes, size_t size) {
    struct sockaddr_un address;
    if (!socketAddress(&address)) return;
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    if (fd < 0) return;
    sendto(fd, bytes, size, 0, (struct sockaddr*)&address, sizeof address);
    close(fd);
}

static void say(const char* text) {
    char message[4096];
    snprintf(message, sizeof message, "%s", text);
    for (char* c = message; *c; ++c)
        if (*c == '|') *c = '\n';
    sendDatagram(message, strlen(message));
}

static void onTerm(int signal) {
    (void)signal;
    termSeen = 1;
}

static void onAbort(int signal) {
    static const char text[] = "notify_app: stack of a hung run\n";
    (void)!write(2, text, sizeof text - 1);
    int fd = open(abortRecord, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) close(fd);
    sigset_t waiting;
    sigprocmask(SIG_SETMASK, NULL, &waiting);
    sigdelset(&waiting, SIGTERM);
    while (onAbortMode == 2 || (onAbortMode == 1 && !termSeen)) sigsuspend(&waiting);
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    sigaction(signal, &action, NULL);
    raise(signal);
}

static int countRun(void) {
    char path[4096];
    snprintf(path, sizeof path, "%s/runs", dir);
    int n = 0;
    FILE* f = fopen(path, "r");
    if (f) {
        if (fscanf(f, "%d", &n) != 1) n = 0;
        fclose(f);
    }
    f = fopen(path, "w");
    if (f) {
        fprintf(f, "%d\n", n + 1);
        fclose(f);
    }
    return n + 1;
}

static void writeEnvironment(void) {
    char path[4096];
    snprintf(path, sizeof path, "%s/env.%d", dir, run);
    FILE* f = fopen(path, "w");
    if (!f) return;
    const char* names[] = {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"};
    for (int i = 0; i < 3; ++i) fprintf(f, "%s\n", getenv(names[i]) ? getenv(names[i]) : "-");
    fclose(f);
}

/* One datagram of `size` bytes that starts with WATCHDOG=trigger. */
static void sayBig(size_t size) {
    static const char head[] = "WATCHDOG=trigger\nPADDING=";
    char* message = malloc(size + 1);
    if (!message || size < sizeof head) return;
    memset(message, 'x', size);
    memcpy(message, head, sizeof head - 1);
    message[size] = '\0';
    sendDatagram(message, size);
    free(message);
}

/* A child that sends `text` until this process is gone. */
static void flood(const char* text) {
    pid_t parent = getpid();
    if (fork() != 0) return;
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    struct sockaddr_un address;
    if (fd < 0 || !socketAddress(&address)) _exit(0);
    while (getppid() == parent) sendto(fd, text, strlen(text), 0, (struct sockaddr*)&address, sizeof address);
    _exit(0);
}

static void writePid(void) {
    char path[4096];
    snprintf(path, sizeof path, "%s/pid.%d", dir, run);
    FILE* f = fopen(path, "w");
    if (!f) return;
    fprintf(f, "%ld\n", (long)getpid());
    fclose(f);
}

int main(void) {
    dir = getenv("FIXTURE_DIR");
    const char* plan = getenv("NOTIFY_PLAN");
    if (!dir || !plan) return 120;
    run = countRun();
    writePid();
    snprintf(abortRecord, sizeof abortRecord, "%s/abort.%d", dir, run);
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = onAbort;
    sigaction(SIGABRT, &action, NULL);

    /* The entry of this run: the Nth, or the last. */
    const char* entry = plan;
    for (int i = 1; i < run; ++i) {
        const char* comma = strchr(entry, ',');
        if (!comma) break;
        entry = comma + 1;
    }
    char steps[4096];
    size_t length = strcspn(entry, ",");
    if (length >= sizeof steps) length = sizeof steps - 1;
    memcpy(steps, entry, length);
    steps[length] = '\0';
    for (char* step = strtok(steps, "+"); step; step = strtok(NULL, "+")) {
        if (strncmp(step, "say=", 4) == 0) {
            say(step + 4);
        } else if (strncmp(step, "ping=", 5) == 0) {
            int count = atoi(step + 5);
            const char* colon = strchr(step, ':');
            long ms = colon ? atol(colon + 1) : 0;
            for (int i = 0; i < count; ++i) {
                if (i > 0) sleepMs(ms);
                say("WATCHDOG=1");
            }
        } else if (strncmp(step, "sleep=", 6) == 0) {
            sleepMs(atol(step + 6));
        } else if (strcmp(step, "hang") == 0) {
            for (;;) pause();
        } else if (strncmp(step, "exit=", 5) == 0) {
            return atoi(step + 5);
        } else if (strcmp(step, "env") == 0) {
            writeEnvironment();
        } else if (strncmp(step, "big=", 4) == 0) {
            sayBig((size_t)atol(step + 4));
        } else if (strncmp(step, "flood=", 6) == 0) {
            flood(step + 6);
        } else if (strncmp(step, "onabort=", 8) == 0) {
            onAbortMode = strcmp(step + 8, "ever") == 0 ? 2 : 1;
            struct sigaction term;
            memset(&term, 0, sizeof term);
            term.sa_handler = onTerm;
            sigaction(SIGTERM, &term, NULL);
        }
    }
    return 0;
}
