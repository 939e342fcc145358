// The readiness and watchdog socket with real datagrams: its directory, its
// limits, passed descriptors, the sender's id, the send upward, and whether a
// process belongs to a tree.
#include "NotifySocket.h"
#include "Process.h"

#include "test_support.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using test::TempDir;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Where each datagram tells its sender, and where each process's parent can be read.
#if defined(__linux__) && !defined(WENDREL_PORTABLE)
constexpr bool kKnowsSenders = true;
// The tests use the two constants for different things: kKnowsSenders says whether senderPid is
// expected, kKnowsAncestry whether a grandchild in a group of its own is still found.
constexpr bool kKnowsAncestry = true;
#else
// On these builds the tests are not skipped. They expect an empty senderPid, and false wherever
// only descent could give the answer.
constexpr bool kKnowsSenders = false;
constexpr bool kKnowsAncestry = false;
#endif

// Throws instead of using ASSERT_TRUE, which works only in functions returning void. GoogleTest
// reports the exception as a failure of the running test.
kt::NotifySocket openSocket(const std::vector<std::string>& parents) {
    std::string failure;
    auto socket = kt::NotifySocket::open(parents, failure);
    if (!socket) throw std::runtime_error("no notify socket: " + failure);
    // The socket is moved out of the optional, so what the optional destroys on return no longer
    // owns the directory.
    return std::move(*socket);
}

// A failed ASSERT_TRUE returns from this helper only. The calling test goes on, and would usually
// fail again at its next receive.
void send(const std::string& path, const std::string& bytes) {
    std::string failure;
    ASSERT_TRUE(kt::sendNotifyDatagram(path, bytes, failure)) << failure;
}

// Checks for Failed here, where the reason is still at hand, so that callers need only compare the
// outcome.
kt::NotifySocket::Outcome receive(kt::NotifySocket& socket, kt::NotifyDatagram& datagram) {
    std::string failure;
    auto outcome = socket.receive(datagram, failure);
    EXPECT_NE(outcome, kt::NotifySocket::Outcome::Failed) << failure;
    return outcome;
}

// The descriptors open in this process, below a bound well above what the tests use.
std::vector<int> openDescriptors() {
    std::vector<int> open;
    // F_GETFD only reads a flag and fails for a number that is not open, so probing changes
    // nothing. Going upward gives a sorted list, and two snapshots can be compared directly.
    for (int fd = 0; fd < 1024; ++fd)
        if (::fcntl(fd, F_GETFD) != -1) open.push_back(fd);
    return open;
}

// Sends `bytes` to `path` from a socket of the test's own, with `passed` as SCM_RIGHTS.
void sendWithDescriptors(const std::string& path, const std::string& bytes, const std::vector<int>& passed) {
    int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    struct sockaddr_un to;
    std::memset(&to, 0, sizeof to);
    to.sun_family = AF_UNIX;
    std::strcpy(to.sun_path, path.c_str());
    // An iovec takes a pointer to non-const bytes, hence the copy.
    std::string copy = bytes;
    struct iovec part = {&copy[0], copy.size()};
    // CMSG_SPACE counts the header, the descriptors and the padding after them, which is the room
    // the buffer needs. The cmsg_len set further down uses CMSG_LEN, which leaves out the trailing
    // padding.
    std::vector<unsigned char> control(CMSG_SPACE(sizeof(int) * passed.size()));
    struct msghdr message;
    std::memset(&message, 0, sizeof message);
    message.msg_name = &to;
    message.msg_namelen = sizeof to;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    // CMSG_FIRSTHDR looks at msg_control and msg_controllen, so both must be set before this. It
    // gives null when the buffer cannot hold a header.
    struct cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * passed.size());
    // Copied as bytes because CMSG_DATA is not guaranteed to be aligned for an int.
    std::memcpy(CMSG_DATA(c), passed.data(), sizeof(int) * passed.size());
    ssize_t n = ::sendmsg(fd, &message, 0);
    // Kept now, since the close that follows may overwrite errno before the message is built.
    int error = errno;
    ::close(fd);
    ASSERT_EQ(n, static_cast<ssize_t>(bytes.size())) << std::strerror(error);
}

// Leaves a socket at `path` that nothing is bound to any more.
void bindAndClose(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    struct sockaddr_un at;
    std::memset(&at, 0, sizeof at);
    at.sun_family = AF_UNIX;
    std::strcpy(at.sun_path, path.c_str());
    // The bind creates the socket file, and closing the descriptor does not remove it. That leaves
    // the same thing a killed process leaves.
    ASSERT_EQ(::bind(fd, reinterpret_cast<struct sockaddr*>(&at), sizeof at), 0);
    ::close(fd);
}

}  // namespace

TEST(NotifySocket, LivesInAPrivateDirectoryAndTakesBothAwayWhenItGoes) {
    TempDir parent;
    std::string directory, path;
    {
        kt::NotifySocket socket = openSocket({parent.path().string()});
        directory = socket.directory();
        path = socket.path();
        // rfind with position 0 can match only at the very start, so this is a test for the
        // prefix.
        EXPECT_EQ(directory.rfind(parent.path().string() + "/wendrel-", 0), 0u) << directory;
        EXPECT_EQ(path, directory + "/notify");
        struct stat st;
        // lstat does not follow links, so a symbolic link to a directory would fail the next
        // check.
        ASSERT_EQ(::lstat(directory.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // The mask takes in the setuid, setgid and sticky bits as well, so the mode must be
        // exactly 0700.
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_EQ(st.st_uid, ::geteuid());
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        const int fd = socket.pollDescriptor();
        // Close-on-exec keeps the descriptor out of programs started later. O_NONBLOCK lets
        // receive answer NoneWaiting instead of hanging on an empty queue.
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
        EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);

        // A move hands the socket over: the moved-from object removes nothing.
        kt::NotifySocket moved = std::move(socket);
        { kt::NotifySocket other = std::move(moved); }
        // ...and the last owner removed everything when it went.
    }
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(fs::exists(directory));
    // Only the directory the socket made is removed, and the parent it was given stays.
    EXPECT_TRUE(fs::is_empty(parent.path()));

    // Two sockets under one parent never share a directory.
    kt::NotifySocket a = openSocket({parent.path().string()});
    kt::NotifySocket b = openSocket({parent.path().string()});
    EXPECT_NE(a.directory(), b.directory());
}

TEST(NotifySocket, WhatAKilledProcessLeftIsRemovedByTheNextOpenAndNothingElse) {
    TempDir parent;
    // A process that makes its socket and is gone without removing it.
    int told[2];
    // The child's memory is separate after the fork, so the name of its directory has to come back
    // through a pipe.
    ASSERT_EQ(::pipe(told), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string failure;
        auto socket = kt::NotifySocket::open({parent.path().string()}, failure);
        // If open failed the child writes nothing, the parent reads 0 bytes, and ASSERT_GT stops
        // the test.
        const std::string directory = socket ? socket->directory() : "";
        (void)::write(told[1], directory.data(), directory.size());
        ::_exit(0);  // no destructor runs
    }
    ::close(told[1]);
    char bytes[256];
    const ssize_t n = ::read(told[0], bytes, sizeof bytes);
    ::close(told[0]);
    // The child is reaped before anything is opened again, so what it left surely belongs to a
    // process that has ended.
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    ASSERT_GT(n, 0);
    const std::string abandoned(bytes, static_cast<std::size_t>(n));
    // Shows that the socket did outlast its process. Without this, the later check that it is gone
    // could pass for the wrong reason.
    ASSERT_TRUE(fs::exists(abandoned + "/notify"));

    // Beside it: a live socket, a directory named alike that holds something else, and one that is not 0700.
    kt::NotifySocket live = openSocket({parent.path().string()});
    // Opening the live socket just above already did the removal.
    EXPECT_FALSE(fs::exists(abandoned));
    const std::string other = parent / "wendrel-OTHER1";
    fs::create_directory(other);
    // Given the mode 0700 of a real one, so that only the regular file inside sets it apart.
    fs::permissions(other, fs::perms::owner_all, fs::perm_options::replace);
    test::writeFile(other + "/notify", "a file, not a socket");
    const std::string open = parent / "wendrel-OPEN01";
    fs::create_directory(open);
    // The reverse case: its content is a dead socket just like the abandoned one, and only the
    // group's access sets it apart.
    fs::permissions(open, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                    fs::perm_options::replace);
    bindAndClose(open + "/notify");

    // This open finds all three neighbours in place and must leave each of them alone.
    kt::NotifySocket next = openSocket({parent.path().string()});
    EXPECT_TRUE(fs::exists(live.path()));
    EXPECT_TRUE(fs::exists(other + "/notify"));
    EXPECT_TRUE(fs::exists(open + "/notify"));
    // The live socket must still work after being looked at, and its queue must hold this one
    // message and nothing more.
    send(live.path(), "READY=1");
    kt::NotifyDatagram datagram;
    EXPECT_EQ(receive(live, datagram), kt::NotifySocket::Outcome::Received);
    EXPECT_EQ(datagram.bytes, "READY=1");  // the look at it sent nothing
    EXPECT_EQ(receive(live, datagram), kt::NotifySocket::Outcome::NoneWaiting);
}

TEST(NotifySocket, APathTooLongForEverySystemFallsBackToAShorterParent) {
    TempDir base;
    // A parent whose socket path would pass the smallest sun_path by one byte, and one that just fits.
    const std::size_t tail = std::strlen("/wendrel-XXXXXX/notify") + 1;
    // Pads the base with "p" up to exactly the given length. The length must be greater than that
    // of the base path with its slash, because the subtraction is unsigned and would wrap.
    auto parentOfLength = [&](std::size_t length) {
        std::string parent = base.path().string() + "/";
        parent += std::string(length - parent.size(), 'p');
        fs::create_directories(parent);
        return parent;
    };
    // The tail is 22 characters plus the closing NUL, 23 in all. A parent of kSocketPathRoom - 23
    // therefore fills the room exactly, and one character more is too long.
    const std::string tooLong = parentOfLength(kt::kSocketPathRoom - tail + 1);
    const std::string fits = parentOfLength(kt::kSocketPathRoom - tail);

    kt::NotifySocket fallen = openSocket({tooLong});
    // /tmp was not in the list that was passed: open turns to it by itself when no given parent
    // will do.
    EXPECT_EQ(fallen.directory().rfind("/tmp/wendrel-", 0), 0u) << fallen.directory();
    // The parent that was passed over must not keep a half-made directory.
    EXPECT_TRUE(fs::is_empty(tooLong));

    kt::NotifySocket fitting = openSocket({fits});
    // The added one is the closing NUL, which has to fit into sun_path too.
    EXPECT_EQ(fitting.path().size() + 1, kt::kSocketPathRoom);
    EXPECT_EQ(fitting.directory().rfind(fits + "/wendrel-", 0), 0u);

    // A parent that is missing, or relative, or empty, is passed over too.
    kt::NotifySocket afterMissing = openSocket({base / "missing", "relative", "", fits});
    // The three unusable entries are skipped in order and the fourth is taken, before any fallback
    // to /tmp.
    EXPECT_EQ(afterMissing.directory().rfind(fits + "/", 0), 0u);
}

TEST(NotifySocket, ReceivesEachDatagramWithItsSenderWhereTheSystemTellsIt) {
    TempDir parent;
    kt::NotifySocket socket = openSocket({parent.path().string()});
    kt::NotifyDatagram datagram;
    EXPECT_EQ(receive(socket, datagram), kt::NotifySocket::Outcome::NoneWaiting);

    send(socket.path(), "READY=1\nSTATUS=up");
    send(socket.path(), "WATCHDOG=1");
    // poll returns the number of ready descriptors, not of datagrams, so 1 is right although two
    // messages are waiting.
    struct pollfd p = {socket.pollDescriptor(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);

    ASSERT_EQ(receive(socket, datagram), kt::NotifySocket::Outcome::Received);
    EXPECT_EQ(datagram.bytes, "READY=1\nSTATUS=up");
    if (kKnowsSenders) {
        ASSERT_TRUE(datagram.senderPid);
        // The test sent the datagram itself, so the sender is this very process.
        EXPECT_EQ(*datagram.senderPid, ::getpid());
    } else {
        EXPECT_FALSE(datagram.senderPid);
    }
    EXPECT_EQ(datagram.descriptorsClosed, 0u);
    ASSERT_EQ(receive(socket, datagram), kt::NotifySocket::Outcome::Received);
    EXPECT_EQ(datagram.bytes, "WATCHDOG=1");
    EXPECT_EQ(receive(socket, datagram), kt::NotifySocket::Outcome::NoneWaiting);
}

TEST(NotifySocket, ADatagramOverTheLimitIsDroppedWholeAndTheNextOneStillArrives) {
    TempDir parent;
    kt::NotifySocket socket = openSocket({parent.path().string()});
    struct Case {
        std::size_t size;
        kt::NotifySocket::Outcome outcome;
    };
    // The limit is inclusive. An empty datagram is a message too: it is Received with no bytes,
    // not mistaken for NoneWaiting.
    for (const Case& c : {Case{kt::kNotifyDatagramLimit, kt::NotifySocket::Outcome::Received},
                          Case{kt::kNotifyDatagramLimit + 1, kt::NotifySocket::Outcome::TooLarge},
                          Case{3 * kt::kNotifyDatagramLimit, kt::NotifySocket::Outcome::TooLarge},
                          Case{0, kt::NotifySocket::Outcome::Received}}) {
        SCOPED_TRACE(c.size);
        send(socket.path(), std::string(c.size, 'x'));
        kt::NotifyDatagram datagram;
        ASSERT_EQ(receive(socket, datagram), c.outcome);
        if (c.outcome == kt::NotifySocket::Outcome::Received) {
            EXPECT_EQ(datagram.bytes.size(), c.size);
        }
        // The rest of an oversized datagram must not turn up as a second message, not even at
        // three times the limit.
        EXPECT_EQ(receive(socket, datagram), kt::NotifySocket::Outcome::NoneWaiting);
    }
}

TEST(NotifySocket, EveryPassedDescriptorIsClosedAtOnceAlsoWithADroppedDatagram) {
    TempDir parent;
    kt::NotifySocket socket = openSocket({parent.path().string()});
    // The first size is within the limit and the second is one byte over, so the descriptors are
    // followed through both outcomes.
    for (std::size_t size : {std::size_t{9}, kt::kNotifyDatagramLimit + 1}) {
        SCOPED_TRACE(size);
        // Two pipes: their write ends go with the datagram, and our copies are closed, so that
        // each read end sees its end of file only once the passed copies are closed too.
        int first[2], second[2];
        ASSERT_EQ(::pipe(first), 0);
        ASSERT_EQ(::pipe(second), 0);
        sendWithDescriptors(socket.path(), std::string(size, 'B'), {first[1], second[1]});
        ::close(first[1]);
        ::close(second[1]);
        // Taken after our own write ends are closed and before the receive. The passed copies are
        // still in the socket's queue and have no number here, so any that stayed open would show
        // up as an extra one.
        const std::vector<int> before = openDescriptors();

        kt::NotifyDatagram datagram;
        const auto outcome = receive(socket, datagram);
        EXPECT_EQ(outcome, size > kt::kNotifyDatagramLimit ? kt::NotifySocket::Outcome::TooLarge
                                                           : kt::NotifySocket::Outcome::Received);
        EXPECT_EQ(datagram.descriptorsClosed, 2u);
        EXPECT_EQ(openDescriptors(), before);
        for (int readEnd : {first[0], second[0]}) {
            ::fcntl(readEnd, F_SETFL, O_NONBLOCK);
            char byte;
            // At end of file read gives 0. With a write end still open it would give -1 at once,
            // because the pipe was made non-blocking, and the test fails instead of hanging.
            EXPECT_EQ(::read(readEnd, &byte, 1), 0) << "a passed write end is still open";
            ::close(readEnd);
        }
    }
}

TEST(NotifySocket, SendingUpwardReachesAPathAndSaysWhyWhenItCanNot) {
    TempDir parent;
    kt::NotifySocket socket = openSocket({parent.path().string()});
    send(socket.path(), "STOPPING=1");
    kt::NotifyDatagram datagram;
    ASSERT_EQ(receive(socket, datagram), kt::NotifySocket::Outcome::Received);
    EXPECT_EQ(datagram.bytes, "STOPPING=1");

    struct Case {
        std::string address;
        std::string failure;  // "" for any reason
    };
    // The first three addresses are refused with a fixed text. For the missing path and the
    // directory the reason may differ between systems, so any text will do, but there must be one.
    for (const Case& c : {Case{"", "not an absolute path"}, Case{"relative/socket", "not an absolute path"},
                          Case{"/" + std::string(200, 'l'), "too long"}, Case{parent / "missing", ""},
                          Case{parent.path().string(), ""}}) {
        SCOPED_TRACE(c.address);
        std::string failure;
        EXPECT_FALSE(kt::sendNotifyDatagram(c.address, "READY=1", failure));
        if (!c.failure.empty()) {
            EXPECT_EQ(failure, c.failure);
        } else {
            EXPECT_FALSE(failure.empty());
        }
    }
}

#if defined(__linux__)
TEST(NotifySocket, AnAbstractAddressIsReachedOnlyWhereTheSystemHasThem) {
    // A socket of the test's own in the abstract namespace.
    int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    // Abstract names are not tied to a directory, so the process id keeps two test runs at the
    // same time from colliding.
    const std::string name = "wendrel-test-" + std::to_string(::getpid());
    struct sockaddr_un at;
    std::memset(&at, 0, sizeof at);
    at.sun_family = AF_UNIX;
    // An abstract name starts after a NUL in sun_path[0], which the memset has left there.
    std::memcpy(at.sun_path + 1, name.data(), name.size());
    // The length passed to bind tells where an abstract name ends. With sizeof at, the zero bytes
    // behind the name would become part of it.
    ASSERT_EQ(::bind(fd, reinterpret_cast<struct sockaddr*>(&at),
                     static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + name.size())),
              0);
    std::string failure;
    // The "@" stands for the leading NUL, which could not be written in an environment variable.
    const bool sent = kt::sendNotifyDatagram("@" + name, "READY=1", failure);
#ifdef WENDREL_PORTABLE
    EXPECT_FALSE(sent);
    EXPECT_EQ(failure, "the abstract namespace is not available here");
#else
    ASSERT_TRUE(sent) << failure;
    char bytes[16];
    EXPECT_EQ(::recv(fd, bytes, sizeof bytes, MSG_DONTWAIT), 7);
    EXPECT_EQ(std::string(bytes, 7), "READY=1");
    // An "@" with no name behind it is refused.
    EXPECT_FALSE(kt::sendNotifyDatagram("@", "READY=1", failure));
#endif
    ::close(fd);
}
#endif

TEST(NotifySocket, AProcessBelongsToATreeByDescentWhereItIsKnownOrByItsGroup) {
    // A child leading a group of its own, and its child; each waits for the pipe to close.
    int done[2], told[2];
    // Nothing is ever written to this pipe. Both processes block reading it, and closing the last
    // write end releases them together.
    ASSERT_EQ(::pipe(done), 0);
    ASSERT_EQ(::pipe(told), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setpgid(0, 0);
        ::close(done[1]);
        // The child has closed its copy of done[1] before this fork, so the grandchild does not
        // inherit one. A copy left open in either would keep both reads from ever ending.
        const pid_t grandchild = ::fork();
        if (grandchild == 0) {
            ::setpgid(0, 0);  // a group of its own: only descent links it to the test
            char byte;
            (void)::read(done[0], &byte, 1);
            ::_exit(0);
        }
        (void)::write(told[1], &grandchild, sizeof grandchild);
        char byte;
        (void)::read(done[0], &byte, 1);
        ::waitpid(grandchild, nullptr, 0);
        ::_exit(0);
    }
    ::close(done[0]);
    ::close(told[1]);
    pid_t grandchild = 0;
    ASSERT_EQ(::read(told[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
    // Each process sets its group in its own time after the fork, so the checks must wait until
    // both changes can be seen.
    ASSERT_TRUE(test::waitUntil([&] { return ::getpgid(child) == child && ::getpgid(grandchild) == grandchild; }));
    const long long self = ::getpid();

    // A process counts as part of its own tree. The group is given as 0 in the checks that are
    // about descent alone.
    EXPECT_TRUE(kt::isInProcessTree(child, child, 0));
    EXPECT_EQ(kt::isInProcessTree(grandchild, child, 0), kKnowsAncestry);
    // Two steps up, from the grandchild through the child to the test.
    EXPECT_EQ(kt::isInProcessTree(grandchild, self, 0), kKnowsAncestry);
    EXPECT_TRUE(kt::isInProcessTree(child, 1, child));  // by its group
    // The root is a number far above the process ids in use and the grandchild has left the
    // child's group, so neither way matches.
    EXPECT_FALSE(kt::isInProcessTree(grandchild, 1 << 30, child));
    EXPECT_FALSE(kt::isInProcessTree(self, child, child));  // the parent is no descendant
    EXPECT_FALSE(kt::isInProcessTree(0, self, 0));

    ::close(done[1]);
    int status = 0;
    // The child reaps the grandchild before it exits, so once this returns both are gone.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_FALSE(kt::isInProcessTree(grandchild, self, 0));  // gone
    ::close(told[0]);
}

// The barrier of the notify protocol: a descriptor sent after the message,
// whose closing tells the sender that everything before it was read. Debian's
// systemd-notify waits for it 5 s, then fails with exit status 1.
TEST(NotifySocket, TheNotifyToolsBarrierIsAnsweredSoItExitsZero) {
    const std::string tool = "/usr/bin/systemd-notify";
    if (::access(tool.c_str(), X_OK) != 0)
        GTEST_SKIP() << tool << " is not installed (Debian: apt-get install systemd)";
    TempDir parent;
    kt::NotifySocket socket = openSocket({parent.path().string()});

    std::vector<std::string> environment = {"NOTIFY_SOCKET=" + socket.path(), "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    // The pointers lead into the strings of environment, which must not be changed or destroyed
    // before the spawn.
    for (auto& e : environment) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::string ready = "--ready", statusText = "--status=warming up";
    char* argv[] = {const_cast<char*>(tool.c_str()), &ready[0], &statusText[0], nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv, envp.data()), 0);

    std::string heard;
    std::size_t closed = 0;
    bool fromChild = true;
    // If the loop runs out of time this stays -1, which WIFEXITED does not take for a normal exit,
    // so the assertion after the loop fails.
    int status = -1;
    const auto limit = Clock::now() + std::chrono::seconds(30);
    // Each round waits at most 20 ms, reads all that is queued and then looks whether the tool has
    // ended. The reading has to go on while the tool runs, because it waits for its barrier
    // descriptor to be closed.
    while (Clock::now() < limit) {
        struct pollfd p = {socket.pollDescriptor(), POLLIN, 0};
        (void)::poll(&p, 1, 20);
        kt::NotifyDatagram datagram;
        while (receive(socket, datagram) == kt::NotifySocket::Outcome::Received) {
            heard += datagram.bytes + "|";
            closed += datagram.descriptorsClosed;
            // Where the system does not name the sender, nothing is checked and fromChild stays
            // true.
            if (datagram.senderPid) fromChild = fromChild && kt::isInProcessTree(*datagram.senderPid, ::getpid(), 0);
        }
        if (::waitpid(pid, &status, WNOHANG) == pid) break;
    }
    ASSERT_TRUE(WIFEXITED(status)) << "still running, or killed";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "heard: " << heard;
    EXPECT_NE(heard.find("READY=1"), std::string::npos) << heard;
    EXPECT_NE(heard.find("STATUS=warming up"), std::string::npos) << heard;
    // At least the barrier's own descriptor must have come in and been closed.
    EXPECT_GE(closed, 1u) << heard;
    EXPECT_TRUE(fromChild);
}

TEST(NotifySocket, AVariableTakenFromTheEnvironmentIsGoneFromIt) {
    ::setenv("WENDREL_TEST_NOTIFY", "/run/manager/notify", 1);
    ::setenv("WENDREL_TEST_EMPTY", "", 1);
    ::unsetenv("WENDREL_TEST_UNSET");
    EXPECT_EQ(kt::takeEnvironmentVariable("WENDREL_TEST_NOTIFY"), "/run/manager/notify");
    // A variable that is set but empty gives an empty string, which is not the same as the nullopt
    // of one that is not set.
    EXPECT_EQ(kt::takeEnvironmentVariable("WENDREL_TEST_EMPTY"), "");
    EXPECT_EQ(kt::takeEnvironmentVariable("WENDREL_TEST_UNSET"), std::nullopt);
    // Once taken, the variable is no longer passed on to processes that inherit this environment.
    EXPECT_EQ(::getenv("WENDREL_TEST_NOTIFY"), nullptr);
    EXPECT_EQ(::getenv("WENDREL_TEST_EMPTY"), nullptr);
    // Taking is done once: a second call finds nothing.
    EXPECT_EQ(kt::takeEnvironmentVariable("WENDREL_TEST_NOTIFY"), std::nullopt);
}
