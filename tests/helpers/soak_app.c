/* The app the soak test (tests/soak.sh) puts under the supervisor. Each run
 * writes one line to standard error and crashes, alternately with exit status
 * 3 and by SIGKILL, until run SOAK_RUNS, which ends with status 0.
 *
 * The run count is kept in SOAK_DIR/count. On run 1 and on every SOAK_EVERY-th
 * run after it, the app first stops at a checkpoint: it writes its pid to
 * SOAK_DIR/checkpoint and waits for SIGUSR1, so that the script can sample the
 * supervisor while exactly one app runs.
 */
#define _POSIX_C_SOURCE 200809L
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const char* dir;

static void pathOf(char* out, size_t size, const char* name) {
    snprintf(out, size, "%s/%s", dir, name);
}

/* Adds one to the run count and returns it. */
static long countRun(void) {
    char path[4096], text[32] = {0};
    pathOf(path, sizeof path, "count");
    int fd = open(path, O_RDWR | O_CREAT, 0644);
    if (fd < 0) _exit(120);
    ssize_t n = pread(fd, text, sizeof text - 1, 0);
    long run = (n > 0 ? atol(text) : 0) + 1;
    int length = snprintf(text, sizeof text, "%ld\n", run);
    if (pwrite(fd, text, (size_t)length, 0) != length) _exit(121);
    close(fd);
    return run;
}

/* Publishes the checkpoint atomically, then waits for SIGUSR1. */
static void checkpoint(void) {
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigprocmask(SIG_BLOCK, &usr1, NULL);
    char temporary[4096], path[4096], pid[32];
    pathOf(temporary, sizeof temporary, "checkpoint.new");
    pathOf(path, sizeof path, "checkpoint");
    int fd = open(temporary, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) _exit(122);
    int length = snprintf(pid, sizeof pid, "%ld\n", (long)getpid());
    if (write(fd, pid, (size_t)length) != length) _exit(123);
    close(fd);
    if (rename(temporary, path) != 0) _exit(124);
    int received;
    sigwait(&usr1, &received);
}

int main(void) {
    dir = getenv("SOAK_DIR");
    const char* runs = getenv("SOAK_RUNS");
    const char* every = getenv("SOAK_EVERY");
    if (!dir || !runs || !every || atol(every) <= 0) {
        fprintf(stderr, "soak_app: SOAK_DIR, SOAK_RUNS and SOAK_EVERY must be set\n");
        return 127;
    }
    long run = countRun();
    if ((run - 1) % atol(every) == 0) checkpoint();
    if (run >= atol(runs)) return 0;

    char line[64];
    int length = snprintf(line, sizeof line, "soak run %ld\n", run);
    if (write(2, line, (size_t)length) < 0) _exit(125);
    if (run % 2) return 3;
    kill(getpid(), SIGKILL);
    return 126;
}
