// A directory that a rule of the caller's trusts (Ownership.h), held open by
// descriptor: every operation works in the directory that was checked,
// whatever happens to its path meanwhile. Used for the crash reports.
#pragma once

#include "Ownership.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kt {

class OwnDirectory {
public:
    // Opens `path` if it is a real directory (not a symbolic link; links in
    // the path above it are followed) whose owner and mode the rule `trusted`
    // finds nothing against. When `path` is missing, only its last level is
    // made (mode 0755 less the umask), never a directory above it. No value
    // on any failure; `failure` then receives the reason: the rule's, or "a
    // symbolic link", "not a directory", "can not be made: No such file or
    // directory".
    static std::optional<OwnDirectory> open(const std::string& path, TrustRule trusted, std::string& failure);

    // Closes the descriptor, which also lets go of the lock.
    ~OwnDirectory();
    OwnDirectory(OwnDirectory&& other) noexcept;
    OwnDirectory& operator=(OwnDirectory&& other) noexcept;
    OwnDirectory(const OwnDirectory&) = delete;
    OwnDirectory& operator=(const OwnDirectory&) = delete;

    // Takes the advisory exclusive lock on the directory (flock on its
    // descriptor), trying again every few milliseconds for up to `patience`.
    // Returns false if it was not had by then or the file system has no such
    // locks. Held until the object goes.
    bool lock(std::chrono::milliseconds patience);

    enum class ReadOutcome {
        Read,     // `bytes` holds the file's contents
        Missing,  // there is no entry of that name
        Unfit,    // the entry is not a regular file (a FIFO, a symbolic link, a directory, ...), holds more than
                  // `maxBytes`, or can not be read; `failure` says which
    };
    // One version of a regular file: which file it is, its size and when it
    // was last written, to the nanosecond where the system keeps that.
    struct FileStamp {
        unsigned long long device = 0;
        unsigned long long inode = 0;
        unsigned long long size = 0;
        long long modifiedSeconds = 0;
        long long modifiedNanoseconds = 0;
        bool operator==(const FileStamp& other) const;
    };
    // The first bytes of a version of a file, which a read can leave where
    // they stand: `stamp` says which version, `bytes` how many.
    struct Prefix {
        FileStamp stamp;
        std::size_t bytes = 0;
    };
    // A prefix a read left in the file, held open so that replaceFile copies
    // it from that very version, whatever happens to the name meanwhile.
    class LeftPrefix {
    public:
        LeftPrefix() = default;
        ~LeftPrefix();
        LeftPrefix(const LeftPrefix&) = delete;
        LeftPrefix& operator=(const LeftPrefix&) = delete;
        // How many bytes were left (0: none; the read was whole).
        std::size_t bytes() const { return bytes_; }

    private:
        friend class OwnDirectory;
        int fd_ = -1;
        std::size_t bytes_ = 0;
    };

    // Reads the regular file `name` in the directory: never more than
    // `maxBytes` + 1 bytes are read, and never is anything but a regular file
    // opened for more than a look (a FIFO does not block the open).
    // With `skip` and `left`, when the file is still the version `skip`
    // stamps, its first `skip->bytes` bytes are not read: `bytes` holds what
    // follows them, and `left` holds them for replaceFile. Otherwise it is
    // read whole and `left` holds nothing. `maxBytes` counts the whole file.
    ReadOutcome readFile(const std::string& name, std::size_t maxBytes, std::string& bytes, std::string& failure,
                         const Prefix* skip = nullptr, LeftPrefix* left = nullptr) const;

    // Writes `parts`, one after the other, as the file `name`, atomically: a uniquely named
    // temporary file ("." + name + ".tmp." + a unique suffix, mode 0600) is
    // written and then renamed onto `name`, so a reader sees the old file or
    // the whole new one. With `prefix` (from readFile), the file begins with
    // the bytes it left, copied from the file it left them in. `written`,
    // when given, receives the stamp of the file written. Returns false, with
    // the system's reason in `failure`, on any failure; the temporary file is
    // then removed.
    bool replaceFile(const std::string& name, const std::vector<std::string_view>& parts, std::string& failure,
                     const LeftPrefix* prefix = nullptr, FileStamp* written = nullptr) const;

    // Calls `visit` with the name of each entry in the directory ("." and ".."
    // left out), in no particular order, without holding the names. False
    // when the directory can not be read (after the names read so far).
    bool forEachEntry(const std::function<void(const std::string& name)>& visit) const;

    // The same names, read a few at a time: a listing of a large directory
    // taken in steps, by a descriptor of its own (it may outlive this object).
    class Entries {
    public:
        ~Entries();
        Entries(Entries&& other) noexcept;
        Entries& operator=(Entries&& other) noexcept;
        Entries(const Entries&) = delete;
        Entries& operator=(const Entries&) = delete;
        // Calls `visit` with up to `most` more names. False once no name is
        // left, or the directory can not be read further (failed() says so).
        bool next(std::size_t most, const std::function<void(const std::string& name)>& visit);
        bool failed() const { return failed_; }

    private:
        friend class OwnDirectory;
        struct Stream;
        explicit Entries(Stream* stream) : stream_(stream) {}
        void close();
        Stream* stream_ = nullptr;
        bool failed_ = false;
    };
    // No value when the directory can not be opened for a listing.
    std::optional<Entries> entries() const;

    // When `name` (a symbolic link itself, not followed) was last modified,
    // to the second; no value when it can not be looked up.
    std::optional<std::chrono::system_clock::time_point> modificationTimeOf(const std::string& name) const;

    // Removes the file `name` (not a directory). Returns false if that fails.
    bool removeFile(const std::string& name) const;

    // Removes `name` if it is a regular file last modified more than `age`
    // ago. Returns true if it was removed.
    bool removeFileOlderThan(const std::string& name, std::chrono::seconds age) const;

private:
    explicit OwnDirectory(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace kt
