// Who owns a file and who may change it, as the system reports it, for a
// rule of the caller's to judge: the platform layer decides no trust itself.
#pragma once

#include <string>

namespace kt {

struct Ownership {
    enum class Kind {
        File,          // the file itself
        Directory,     // a directory, the file's or one used as a whole
        SymbolicLink,  // a symbolic link in the file's place
    };
    Kind kind = Kind::File;
    unsigned owner = 0;  // the owner's user id
    unsigned self = 0;   // this process's effective user id
    unsigned mode = 0;   // the permission bits, set-id and sticky bits included, as chmod reads them (07777)
    unsigned names = 1;  // how many names (hard links) it has
    // For a file or a symbolic link: the permission bits of the directory it was found in (0 when not told).
    unsigned directoryMode = 0;
};

// A rule of trust: "" when what `ownership` describes may be trusted, else why
// not, worded to follow "it is " ("owned by uid 1000, ...", "writable by others (mode 0666)").
using TrustRule = std::string (*)(const Ownership& ownership);

}  // namespace kt
