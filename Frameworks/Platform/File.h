// Whole-file reads and writes, and the few directory operations the
// supervisor needs. Every descriptor opened here is close-on-exec and closed
// before the call returns.
#pragma once

#include "Ownership.h"

#include <cstddef>
#include <optional>
#include <string>

namespace kt {

// The whole file at `path` as UTF-8 text, with a leading UTF-8 byte-order mark
// dropped. No value when the file cannot be opened or read, or is not valid
// UTF-8; then `failure`, when given, receives the reason ("No such file or
// directory", "not valid UTF-8", ...).
std::optional<std::string> readTextFromFile(const std::string& path, std::string* failure = nullptr);

// The whole file at `path` as readTextFromFile reads it, but only when it is
// a regular file of at most `maxBytes` bytes, and only when the rule
// `trusted` finds nothing against (Ownership.h):
// - the file's own directory (Ownership::Kind::Directory), opened first; the
//   name is then opened through it without following a link, and the file
//   opened is checked by fstat, never by its path again; the directories
//   above it are not asked about;
// - a symbolic link in the file's place (Kind::SymbolicLink, with the mode of
//   its directory): it is followed by hand, at most 40 links in a row, each
//   read only after it was checked, then its target's directory is opened and
//   checked as the first, and the target looked up in it the same way;
// - the opened file (Kind::File, with its number of names and the mode of the
//   directory it was found in), before anything is read.
// The file is opened without waiting (a FIFO with no writer does not block
// the open) and is not read at all unless the opened file is regular. No
// value otherwise; `failure`, when given, receives the reason: the rule's,
// after "its directory /etc/x is ", "it is a symbolic link " or "it is "; the
// open's ("No such file or directory", "Too many levels of symbolic links"); "Is a directory", "not a regular file
// (a FIFO)" (or a character device, block device, socket), "larger than 1 MiB"
// (the bound in bytes, KiB or MiB), a read's failure or "not valid UTF-8";
// and `problem`, when given, what kind of reason it is.
enum class ReadProblem {
    Missing,     // no such file (or directory on the way, or a link that leads nowhere)
    Unreadable,  // any other failure to read, or a file that is not regular or too large
    Refused,     // the rule of trust refused it
    System,      // the system could not serve the read: out of descriptors (EMFILE, ENFILE), memory
                 // (ENOMEM) or an input/output error (EIO); the file itself may be fine
};
std::optional<std::string> readTextFromTrustedFile(const std::string& path, std::size_t maxBytes, TrustRule trusted,
                                                   std::string* failure = nullptr, ReadProblem* problem = nullptr);

// Writes `text` to `path` directly: the file is created (mode 0666 less the
// umask) or truncated, then written. Returns false on any failure; a failure
// midway may leave a partly written file, as a direct write does.
bool writeTextToFile(const std::string& path, const std::string& text);

// True if `path` names a directory this process could change its working
// directory into: it exists and may be searched with the process's effective
// ids. The working directory itself is neither read nor changed, so the
// answer holds also where it cannot be opened.
bool canChangeWorkingDirectoryTo(const std::string& path);

// Creates the directory `path` with permission bits `mode` (the umask
// applies). Returns false when it cannot be created, also when it exists.
bool makeDirectory(const std::string& path, unsigned mode);

// The system's directory for temporary files, as the C library names it
// (P_tmpdir), without a trailing "/".
std::string systemTemporaryDirectory();

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is not open, so
// that no file opened later takes their numbers (and is written to as if it
// were standard error, or handed to a child as its standard input). Meant to
// be called first at start-up; a descriptor that can not be opened stays closed.
void openMissingStandardDescriptors();

}  // namespace kt
