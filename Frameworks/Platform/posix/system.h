// The calls of one system that the platform layer uses where it runs there,
// each beside a POSIX path that does the same or does without. Internal.
//
// A build with WENDREL_PORTABLE defined takes the POSIX path of each, also on
// Linux, so that what other systems run is built and tested here. Every file
// of the layer asks these names, never the system's own macros.
#pragma once

#if defined(__linux__) && !defined(WENDREL_PORTABLE)
// prctl(PR_SET_CHILD_SUBREAPER): a run's orphans become our children. POSIX:
// they go to process 1, and a run's group is looked at by polling alone.
#define KT_HAVE_SUBREAPER 1
// fcntl(F_SETPIPE_SZ): a pipe that fills is grown. POSIX: pipes keep their size.
#define KT_HAVE_PIPE_SIZE 1
// open("/proc/self/fd/2"): a non-blocking description of our own on the
// standard error pipe or terminal. POSIX: poll, then write at most PIPE_BUF.
#define KT_HAVE_PROC_FD 1
// stat("/proc/self/exe"): the running executable. POSIX: the file that
// argv[0] named at start-up (see File.h: rememberInvocation).
#define KT_HAVE_PROC_EXE 1
// send(MSG_NOSIGNAL): a socket whose reader went away gives EPIPE, not SIGPIPE.
// POSIX: SIGPIPE is ignored while the child watcher lives, which is when the
// child's output is copied.
#define KT_HAVE_MSG_NOSIGNAL 1
// open(O_PATH): a directory opened to look under it without permission to
// read it. POSIX: O_RDONLY, which needs that permission.
#define KT_HAVE_O_PATH 1
// SO_PASSCRED and SCM_CREDENTIALS: each datagram on a Unix socket carries its
// sender's process id; MSG_CMSG_CLOEXEC: descriptors passed with it arrive
// close-on-exec. POSIX: no sender is known (the socket's directory is the
// guard), and a passed descriptor is closed at once, as it is here.
#define KT_HAVE_PASSCRED 1
// Unix socket addresses in the abstract namespace ("@name"). POSIX: paths only.
#define KT_HAVE_ABSTRACT_SOCKET 1
// /proc/PID/stat: any process's parent. POSIX: only its process group (getpgid).
#define KT_HAVE_PROC_STAT 1
// pidfd_open and pidfd_send_signal: the death watch holds the live run by a
// descriptor, so that its id taken by another process is never signalled.
// POSIX: the id, until the supervisor says the run has ended.
#define KT_HAVE_PIDFD 1
#endif

#if defined(__linux__) && !defined(WENDREL_PORTABLE)
// signalfd: SIGCHLD stays blocked and is read from a descriptor the one poll
// watches, so that a child's end runs no handler and writes no wake-up byte.
// POSIX (and where the system refuses it): its handler wakes the poll as any
// other signal's does.
#define KT_HAVE_SIGNALFD 1
// renameat2 made through syscall(2): a report's rename, the one call of the C
// library's file functions that a crash loop makes alone in its 64 KiB of the
// library's code, maps none of it. POSIX (and where the kernel refuses it):
// renameat.
#define KT_HAVE_RENAME_SYSCALL 1
#endif

#if (defined(__linux__) || defined(__FreeBSD__) || defined(__NetBSD__) || defined(__OpenBSD__)) && \
    !defined(WENDREL_PORTABLE)
// pipe2(O_CLOEXEC): a pipe close-on-exec in one call. POSIX: pipe(), then
// F_DUPFD_CLOEXEC of each end (no thread of ours can spawn in between).
#define KT_HAVE_PIPE2 1
#endif

#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 35)) && !defined(WENDREL_PORTABLE)
// posix_spawn_file_actions_addtcsetpgrp_np: the child takes the terminal's
// foreground before its first instruction. POSIX: a child that is to take it
// is started by fork and execve, and takes it between them.
#define KT_HAVE_SPAWN_TCSETPGRP 1
#endif

#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34)) && !defined(WENDREL_PORTABLE)
// close_range: every descriptor above one closed in one call (Linux 5.9 on;
// an older kernel refuses it and the loop follows). POSIX: close() of each
// number up to the descriptor limit.
#define KT_HAVE_CLOSE_RANGE 1
#endif

#if defined(__SANITIZE_ADDRESS__)
#define KT_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KT_SANITIZED 1
#endif
#endif

#if defined(__linux__) && defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 25)) && \
    (defined(__x86_64__) || defined(__aarch64__)) && !defined(WENDREL_PORTABLE) && !defined(KT_SANITIZED)
// clone(CLONE_VM) and system calls made without the C library: the death
// watch is a process of its own that shares our memory, so that it adds no
// page (DeathWatch.h), and the app starts in our memory (shared_spawn.posix.cpp).
// POSIX, and where the system refuses it: fork, with one page shared, and
// posix_spawn. (Sanitizer builds take those: their runtime follows every call
// into the C library. Before glibc 2.25, clone's wrapper wrote the process id
// it kept into the memory a CLONE_VM child shares.)
#define KT_HAVE_CLONE_VM 1
#endif

#if defined(__linux__)
// /proc/PID/stat of every process: a process group's live members, its zombies
// left out. Kept in the portable build too, where it stands for the listing
// that macOS has below, so that what the portable path does with it is tested.
#define KT_HAVE_PROC_GROUP_MEMBERS 1
#elif defined(__APPLE__)
// proc_listpids(PROC_PGRP_ONLY) and each member's status: the same.
#define KT_HAVE_LIBPROC_GROUP_MEMBERS 1
#endif
// POSIX for both: kill(-group, 0), for which a zombie is a member too.
