// The system calls the death watch makes (death_watch.posix.cpp), each giving
// -errno on failure. Internal. A watch that shares our memory runs on our
// thread's state: it must neither set errno (ours) nor enter the C library, so
// where it can run so (KT_HAVE_CLONE_VM), these are system calls made
// directly, the same in a forked watch; elsewhere they are the C library's.
#pragma once

#include "posix/direct_call.h"
#include "posix/system.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#if defined(KT_HAVE_PIDFD) || defined(KT_HAVE_CLONE_VM)
#include <sys/syscall.h>
#endif
#if defined(KT_HAVE_PIDFD) && defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
// Needs the system call numbers as well as the platform switch, since older headers lack them.
// Code that uses the pidfd calls must test this name, or it will not build there.
#define KT_WATCH_PIDFD 1
#endif

namespace kt::posix::watch_calls {

#ifdef KT_HAVE_CLONE_VM
using direct_call::arg;
using direct_call::sys;
inline long sysRead(int fd, void* to, std::size_t size) noexcept {
    return sys(SYS_read, fd, arg(to), static_cast<long>(size));
}
inline long sysKill(pid_t target, int number) noexcept {
    return sys(SYS_kill, target, number);
}
inline long sysClose(int fd) noexcept {
    return sys(SYS_close, fd);
}
#ifdef SYS_close_range
inline long sysCloseRange(unsigned first, unsigned last) noexcept {
    return sys(SYS_close_range, first, last, 0);
}
#else
inline long sysCloseRange(unsigned, unsigned) noexcept {
    return -ENOSYS;
}
#endif
inline long sysOwnGroup() noexcept {
    return sys(SYS_setpgid, 0, 0);
}
inline long sysFileLimit(struct rlimit& limit) noexcept {
    return sys(SYS_prlimit64, 0, RLIMIT_NOFILE, 0, arg(&limit));
}
#ifdef KT_WATCH_PIDFD
inline long sysPidfdOpen(pid_t pid) noexcept {
    return sys(SYS_pidfd_open, pid, 0);
}
inline long sysPidfdSignal(int handle, int number) noexcept {
    return sys(SYS_pidfd_send_signal, handle, number, 0, 0);
}
#endif
inline long sysNanosleep(struct timespec& pause) noexcept {
    return sys(SYS_nanosleep, arg(&pause), arg(&pause));
}
inline long sysMonotonic(struct timespec& now) noexcept {
    return sys(SYS_clock_gettime, CLOCK_MONOTONIC, arg(&now));
}
[[noreturn]] inline void sysExit() noexcept {
    for (;;) sys(SYS_exit, 0);
}
#else
inline long failedOr(long result) noexcept {
    return result < 0 ? -errno : result;
}
inline long sysRead(int fd, void* to, std::size_t size) noexcept {
    return failedOr(::read(fd, to, size));
}
inline long sysKill(pid_t target, int number) noexcept {
    return failedOr(::kill(target, number));
}
inline long sysClose(int fd) noexcept {
    return failedOr(::close(fd));
}
#ifdef KT_HAVE_CLOSE_RANGE
inline long sysCloseRange(unsigned first, unsigned last) noexcept {
    return failedOr(::close_range(first, last, 0));
}
#endif
inline long sysOwnGroup() noexcept {
    return failedOr(::setpgid(0, 0));
}
inline long sysFileLimit(struct rlimit& limit) noexcept {
    return failedOr(::getrlimit(RLIMIT_NOFILE, &limit));
}
#ifdef KT_WATCH_PIDFD
inline long sysPidfdOpen(pid_t pid) noexcept {
    return failedOr(::syscall(SYS_pidfd_open, pid, 0));
}
inline long sysPidfdSignal(int handle, int number) noexcept {
    return failedOr(::syscall(SYS_pidfd_send_signal, handle, number, nullptr, 0));
}
#endif
inline long sysNanosleep(struct timespec& pause) noexcept {
    return failedOr(::nanosleep(&pause, &pause));
}
inline long sysMonotonic(struct timespec& now) noexcept {
    return failedOr(::clock_gettime(CLOCK_MONOTONIC, &now));
}
[[noreturn]] inline void sysExit() noexcept {
    ::_exit(0);
}
#endif

}  // namespace kt::posix::watch_calls
