/* Process 1 of a new PID namespace for the process-group tests
 * (tests/GroupReuse_test.cpp), started as: unshare --pid --fork --mount-proc
 * ns_init DIR REAP_MS PROGRAM ARG...
 *
 * Starts PROGRAM with ARGs and waits for it. Orphans, which come to process 1,
 * are reaped every REAP_MS milliseconds, or never when REAP_MS is 0 (they stay
 * zombies of process 1, as under a process 1 that does not collect them).
 *   DIR/stop    once it exists, PROGRAM gets SIGTERM (once)
 *   DIR/kill    once it exists, PROGRAM gets SIGKILL (once)
 *   DIR/linger  once PROGRAM has ended, orphans are reaped and DIR/group is
 *               still taken for as many milliseconds as this file says,
 *               before the process that took it is ended
 *   DIR/group   once it holds a number G, processes are made one after the
 *               other, with G - 1 written to /proc/sys/kernel/ns_last_pid
 *               before each, until one gets the id G: that one leads a group
 *               of its own (so G is its group's id again), creates DIR/taken
 *               and lives until PROGRAM has ended. DIR/taken.end then says
 *               "lived", or how something else ended it: "signal N".
 * Exits with PROGRAM's status, as a shell gives it.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static const char* dir;

static int exists(const char* name) {
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    return access(path, F_OK) == 0;
}

static void writeFile(const char* name, const char* text) {
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    FILE* f = fopen(path, "w");
    if (!f) return;
    fputs(text, f);
    fclose(f);
}

static long readNumber(const char* name) {
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    FILE* f = fopen(path, "r");
    long n = 0;
    if (!f) return 0;
    if (fscanf(f, "%ld", &n) != 1) n = 0;
    fclose(f);
    return n;
}

static long long nowMs(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

static void describe(int status, char* out, size_t size) {
    if (WIFSIGNALED(status))
        snprintf(out, size, "signal %d", WTERMSIG(status));
    else
        snprintf(out, size, "exit %d", WEXITSTATUS(status));
}

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: ns_init DIR REAP_MS PROGRAM ARG...\n");
        return 2;
    }
    dir = argv[1];
    const long reapMs = atol(argv[2]);
    pid_t program = fork();
    if (program == 0) {
        execv(argv[3], argv + 3);
        _exit(127);
    }
    int programStatus = 0;
    int programEnded = 0;
    int stopSent = 0, killSent = 0;
    long long lingerUntil = -1;
    pid_t taken = 0;
    long long nextReap = nowMs() + reapMs;
    for (;;) {
        int status;
        if (!programEnded && waitpid(program, &status, WNOHANG) == program) {
            programStatus = status;
            programEnded = 1;
        }
        if (programEnded && lingerUntil < 0) lingerUntil = nowMs() + readNumber("linger");
        if (programEnded && nowMs() >= lingerUntil) break;
        if (!programEnded && !stopSent && exists("stop")) {
            kill(program, SIGTERM);
            stopSent = 1;
        }
        if (!programEnded && !killSent && exists("kill")) {
            kill(program, SIGKILL);
            killSent = 1;
        }
        if (reapMs > 0 && nowMs() >= nextReap) {
            nextReap = nowMs() + reapMs;
            pid_t pid;
            while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
                if (pid == program) {
                    programStatus = status;
                    programEnded = 1;
                } else if (pid == taken) {
                    char text[64];
                    describe(status, text, sizeof text);
                    writeFile("taken.end", text);
                    taken = -1;
                }
            }
        }
        const long group = taken == 0 ? readNumber("group") : 0;
        if (group <= 1) {
            usleep(1000);
            continue;
        }
        int fd = open("/proc/sys/kernel/ns_last_pid", O_WRONLY);
        if (fd >= 0) {
            char text[32];
            int n = snprintf(text, sizeof text, "%ld", group - 1);
            if (write(fd, text, (size_t)n) != n) {
            }
            close(fd);
        }
        pid_t child = fork();
        if (child == 0) {
            if (getpid() != (pid_t)group) _exit(0);
            setpgid(0, 0);
            writeFile("taken", "");
            for (;;) pause();  /* until ended: SIGKILL from us below, or a signal from elsewhere */
        }
        if (child == (pid_t)group)
            taken = child;
        else if (child > 0)
            waitpid(child, NULL, 0);
    }
    if (taken > 0) {
        /* Whatever has not ended it by now is not going to: it is ended here, and that is told apart. */
        int status;
        if (waitpid(taken, &status, WNOHANG) != taken) {
            kill(taken, SIGUSR1);
            waitpid(taken, &status, 0);
        }
        char text[64];
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGUSR1)
            snprintf(text, sizeof text, "lived");
        else
            describe(status, text, sizeof text);
        writeFile("taken.end", text);
    }
    return WIFSIGNALED(programStatus) ? 128 + WTERMSIG(programStatus) : WEXITSTATUS(programStatus);
}
