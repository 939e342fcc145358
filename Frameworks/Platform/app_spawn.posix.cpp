// Spawning (posix/app_spawn.h, and prepareSpawning of Process.h). Mechanism only: what the child gets (its mask, its
// dispositions, its standard error) is the child watcher's choice.
#include "posix/app_spawn.h"

#include "Process.h"

#include "posix/foreground_spawn.h"
#include "posix/shared_spawn.h"
#include "posix/system.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __APPLE__
#include <crt_externs.h>
#define KT_ENVIRON (*_NSGetEnviron())
#else
extern char** environ;
#define KT_ENVIRON environ
#endif

namespace kt::posix {

namespace {

// The attributes and file actions of one posix_spawn call, released on every path.
class SpawnSetup {
public:
    SpawnSetup() {
        failure_ = posix_spawnattr_init(&attributes);
        if (failure_ == 0 && (failure_ = posix_spawn_file_actions_init(&actions)) != 0)
            posix_spawnattr_destroy(&attributes);
    }
    ~SpawnSetup() {
        if (failure_ != 0) return;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    // 0 when both are ready, or the error number of the failure.
    int failure() const { return failure_; }

    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;

private:
    int failure_;
};

// True when `entry` ("NAME=value") names a variable that one of `entries` sets.
bool replaced(const char* entry, const std::vector<std::string>& entries) {
    const char* equals = std::strchr(entry, '=');
    const std::size_t length = equals ? static_cast<std::size_t>(equals - entry) : std::strlen(entry);
    for (const std::string& e : entries)
        if (e.size() > length && e[length] == '=' && e.compare(0, length, entry, length) == 0) return true;
    return false;
}

// posix_spawn of `image` as `request` says.
int spawnByPosixSpawn(const SpawnRequest& request, const ExecImage& image, pid_t& pid) {
    SpawnSetup setup;
    int rc = setup.failure();
    if (rc == 0)
        rc = posix_spawnattr_setflags(&setup.attributes,
                                      POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    if (rc == 0) rc = posix_spawnattr_setpgroup(&setup.attributes, 0);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attributes, request.mask);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attributes, request.toDefault);
#ifdef KT_HAVE_SPAWN_TCSETPGRP
    // The child takes the terminal's foreground itself, before its first
    // instruction; first of the file actions, while the terminal's descriptor is still ours.
    if (rc == 0 && request.foregroundTerminal >= 0)
        rc = posix_spawn_file_actions_addtcsetpgrp_np(&setup.actions, request.foregroundTerminal);
#endif
    if (rc == 0 && request.errorOutput >= 0)
        rc = posix_spawn_file_actions_adddup2(&setup.actions, request.errorOutput, STDERR_FILENO);
    if (rc == 0 && request.outputToError)
        rc = posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (rc == 0 && request.outputToError)
        rc = posix_spawn_file_actions_adddup2(&setup.actions, STDERR_FILENO, STDOUT_FILENO);
    if (rc != 0) return rc;
    return ::posix_spawn(&pid, image.path, &setup.actions, &setup.attributes, image.argv, image.envp);
}

}  // namespace

int spawnGroupLeader(const SpawnRequest& request, pid_t& pid) {
    const std::string& path = *request.path;
    std::vector<char*> argv;
    argv.reserve(request.arguments->size() + 2);
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& argument : *request.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (request.environment) {
        for (char** entry = KT_ENVIRON; entry && *entry; ++entry)
            if (!replaced(*entry, *request.environment)) envp.push_back(*entry);
        for (const std::string& entry : *request.environment) envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
    }
    const ExecImage image = {path.c_str(), argv.data(), request.environment ? envp.data() : KT_ENVIRON};
    // In our memory where the system allows it and the start asks for nothing more; else posix_spawn.
    int rc = spawnInOurMemory(request, image, pid);
#ifdef KT_HAVE_SPAWN_TCSETPGRP
    if (rc < 0) rc = spawnByPosixSpawn(request, image, pid);
#else
    // posix_spawn has no way to give the child the foreground before it runs:
    // the child takes it itself, between fork and execve.
    if (rc < 0)
        rc = request.foregroundTerminal >= 0 ? forkIntoForeground(request, image, pid)
                                             : spawnByPosixSpawn(request, image, pid);
#endif
    // The system refuses to run a directory as it refuses a file without permission: tell them apart.
    struct stat st;
    if (rc == EACCES && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) rc = EISDIR;
    return rc;
}

}  // namespace kt::posix

namespace kt {

void prepareSpawning() noexcept {
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return;
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_destroy(&actions);
}

}  // namespace kt
