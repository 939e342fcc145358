/* The floor for carrying an app's standard error: the least a program can do
 * to pass a stream on. It starts APP with ARGS, with its standard error the
 * write end of a pipe grown to 256 KiB, copies what comes out of the pipe to
 * its own standard error with read and write, 256 KiB at a time, until the
 * pipe ends, then waits for the app. No poll, no signals, no report.
 *
 *   stderr_floor APP [ARGS...]
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

enum { kBufferBytes = 256 * 1024 };
static char buffer[kBufferBytes];

int main(int argc, char** argv) {
    if (argc < 2) return 64;
    int fds[2];
    if (pipe(fds) != 0) return 71;
#ifdef F_SETPIPE_SZ
    (void)fcntl(fds[1], F_SETPIPE_SZ, kBufferBytes);
#endif
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    pid_t pid;
    if (posix_spawn(&pid, argv[1], &actions, NULL, argv + 1, environ) != 0) return 71;
    close(fds[1]);
    for (;;) {
        ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return 71;
        }
        for (ssize_t done = 0; done < n;) {
            ssize_t written = write(2, buffer + done, (size_t)(n - done));
            if (written < 0) {
                if (errno == EINTR) continue;
                return 71;
            }
            done += written;
        }
    }
    int status;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return 71;
    return status == 0 ? 0 : 1;
}
