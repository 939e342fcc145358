// One supervisor per configuration: a lock on the configuration file that
// lasts as long as the process, and the process id of whoever holds it.
#pragma once

#include <string>

namespace kt {

// What lockForOneInstance found.
struct InstanceLock {
    enum class Outcome {
        Held,         // this process holds the lock until it ends
        HeldByOther,  // another process holds it: `holder` is its process id
        Failed,       // the file could not be opened or locked: `error` says why
    };
    Outcome outcome = Outcome::Failed;
    long long holder = 0;
    std::string error;
};

// Locks the file at `path` (a record lock on its first byte, which belongs to
// the file and not to the path: a symbolic link or another working directory
// names the same lock) for as long as this process lives. The descriptor that
// holds it stays open, close-on-exec, so that no program started from here
// has it; children forked from here do not hold the lock. The system drops the
// lock when the process ends, however it ends.
//
// The file is opened for writing where that is allowed, and the lock is
// exclusive. A file this user can only read gets a shared lock, and any other
// process holding one counts as the holder; two processes that lock such a
// file in the same instant may then both see the other. The file is never
// written to. The caller must not open and close the same file again while
// it relies on the lock: closing any descriptor of the file drops it.
InstanceLock lockForOneInstance(const std::string& path);

}  // namespace kt
