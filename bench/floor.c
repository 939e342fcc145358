/* The floor the supervisor is measured against: the least a program can do to
 * keep an app running. It starts APP with ARGS by posix_spawn, waits for it
 * with waitpid, and starts it again until it ends with status 0. Standard
 * streams, environment and signal state are simply inherited.
 *
 *   floor APP [ARGS...]
 */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

int main(int argc, char** argv) {
    if (argc < 2) return 64;
    for (;;) {
        pid_t pid;
        int rc = posix_spawn(&pid, argv[1], NULL, NULL, argv + 1, environ);
        if (rc != 0) return 71;
        int status;
        while (waitpid(pid, &status, 0) < 0)
            if (errno != EINTR) return 71;
        if (status == 0) return 0;
    }
}
