// Trust: see the header.
#include "Trust.h"

#include <cstdio>

namespace wendrel {

namespace {

// Permission bits, as chmod reads them.
constexpr unsigned kOthersWrite = 0002;
constexpr unsigned kGroupWrite = 0020;
constexpr unsigned kSticky = 01000;
constexpr unsigned kRoot = 0;

// " (mode 0755)".
std::string modeNote(unsigned mode) {
    char text[24];
    (void)std::snprintf(text, sizeof text, " (mode %04o)", mode & 07777);
    return text;
}

}  // namespace

std::string configurationTrustProblem(const kt::Ownership& o) {
    if (o.owner != o.self && o.owner != kRoot)
        return "owned by uid " + std::to_string(o.owner) + ", neither this user (uid " + std::to_string(o.self) +
               ") nor root";
    switch (o.kind) {
        case kt::Ownership::Kind::Directory:
            if ((o.mode & kOthersWrite) && !(o.mode & kSticky))
                return "writable by others and not sticky" + modeNote(o.mode);
            return "";
        case kt::Ownership::Kind::File:
            if (o.mode & kOthersWrite) return "writable by others" + modeNote(o.mode);
            // Anyone who may add names to the directory may have made this one, a hard link to a file of
            // someone else's choosing: a sticky bit stops removals, not additions.
            if (o.names > 1 && (o.directoryMode & kOthersWrite))
                return "a file of " + std::to_string(o.names) +
                       " names (hard links) in a directory others can write" + modeNote(o.directoryMode) +
                       ": another user may have made this name";
            return "";
        case kt::Ownership::Kind::SymbolicLink: return "";
    }
    return "";
}

std::string crashDirectoryTrustProblem(const kt::Ownership& o) {
    if (o.owner != o.self) return "owned by another user";
    if (o.mode & (kGroupWrite | kOthersWrite)) return "writable by group or others" + modeNote(o.mode);
    return "";
}

}  // namespace wendrel
