/* An example app to supervise: its first run fails with exit status 3, its
 * second is killed by SIGSEGV, its third ends cleanly. It counts its runs in
 * a file beside itself, and removes the file on the clean end so that the
 * next demonstration starts afresh. */
#define _POSIX_C_SOURCE 200809L
#include <signal.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
    (void)argc;
    char counter[4096];
    snprintf(counter, sizeof counter, "%s.runs", argv[0]);
    int runs = 0;
    FILE* f = fopen(counter, "r");
    if (f) {
        if (fscanf(f, "%d", &runs) != 1) runs = 0;
        fclose(f);
    }
    ++runs;
    f = fopen(counter, "w");
    if (f) {
        fprintf(f, "%d\n", runs);
        fclose(f);
    }
    printf("example app: run %d\n", runs);
    fflush(stdout);
    if (runs == 1) {
        fprintf(stderr, "example app: failing with exit status 3\n");
        return 3;
    }
    if (runs == 2) {
        fprintf(stderr, "example app: crashing with SIGSEGV\n");
        signal(SIGSEGV, SIG_DFL);
        raise(SIGSEGV);
    }
    remove(counter);
    printf("example app: done\n");
    return 0;
}
