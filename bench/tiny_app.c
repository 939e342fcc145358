/* The app the benchmarks start, linked statically so that its own start-up
 * costs as little as a program's can. The first argument picks what it does:
 *   count FILE N [BYTES]
 *                  writes BYTES bytes (none by default) to standard error as
 *                  spew does, then adds one to the run count kept in FILE;
 *                  exits 1 until the count reaches N, then 0
 *   exit           exits 0 at once
 *   sleep MS       sleeps MS milliseconds, then exits 0
 *   spew BYTES     writes BYTES bytes to standard error in 64 KiB writes, then exits 0
 *   ping N MS      sends WATCHDOG=1 to $NOTIFY_SOCKET N times, the first at once and each next MS
 *                  milliseconds later, then exits 0 (2 when there is no socket to send to)
 */
#define _POSIX_C_SOURCE 200809L
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

static void sleepMs(long ms) {
    struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0) {
    }
}

static int count(const char* path, long limit) {
    int fd = open(path, O_RDWR | O_CREAT, 0644);
    if (fd < 0) return 2;
    char text[32];
    ssize_t n = read(fd, text, sizeof text - 1);
    long runs = 0;
    if (n > 0) {
        text[n] = 0;
        runs = strtol(text, NULL, 10);
    }
    ++runs;
    /* Format the count by hand: the app stays free of stdio. */
    char digits[32];
    int length = 0;
    for (long left = runs; left > 0 || length == 0; left /= 10) digits[length++] = (char)('0' + left % 10);
    for (int i = 0; i < length; ++i) text[i] = digits[length - 1 - i];
    text[length++] = '\n';
    if (pwrite(fd, text, (size_t)length, 0) != length) return 2;
    close(fd);
    return runs >= limit ? 0 : 1;
}

static int spew(long long bytes) {
    static char block[64 * 1024];
    memset(block, 'x', sizeof block);
    for (size_t i = 63; i < sizeof block; i += 64) block[i] = '\n';
    while (bytes > 0) {
        size_t size = bytes < (long long)sizeof block ? (size_t)bytes : sizeof block;
        ssize_t n = write(2, block, size);
        if (n <= 0) return 2;
        bytes -= n;
    }
    return 0;
}

static int ping(long times, long ms) {
    const char* path = getenv("NOTIFY_SOCKET");
    struct sockaddr_un to;
    memset(&to, 0, sizeof to);
    to.sun_family = AF_UNIX;
    if (!path || strlen(path) >= sizeof to.sun_path) return 2;
    memcpy(to.sun_path, path, strlen(path));
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    if (fd < 0) return 2;
    static const char message[] = "WATCHDOG=1";
    for (long i = 0; i < times; ++i) {
        if (i > 0) sleepMs(ms);
        if (sendto(fd, message, sizeof message - 1, 0, (struct sockaddr*)&to, sizeof to) < 0) return 2;
    }
    close(fd);
    return 0;
}

int main(int argc, char** argv) {
    if (argc >= 4 && strcmp(argv[1], "count") == 0) {
        if (argc >= 5 && spew(strtoll(argv[4], NULL, 10)) != 0) return 2;
        return count(argv[2], strtol(argv[3], NULL, 10));
    }
    if (argc >= 2 && strcmp(argv[1], "exit") == 0) return 0;
    if (argc >= 3 && strcmp(argv[1], "sleep") == 0) {
        sleepMs(strtol(argv[2], NULL, 10));
        return 0;
    }
    if (argc >= 4 && strcmp(argv[1], "ping") == 0) return ping(strtol(argv[2], NULL, 10), strtol(argv[3], NULL, 10));
    if (argc >= 3 && strcmp(argv[1], "spew") == 0) return spew(strtoll(argv[2], NULL, 10));
    return 64;
}
