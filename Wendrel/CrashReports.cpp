// The writer: naming, the lock, and the files.
//
// A report written under a name that already has one is merged into it
// (ReportMerge). Only a regular file of at most kMergedReportBytes is merged
// into; anything else under the name (a FIFO, a symbolic link, a directory, a
// larger file) counts as taken, and the report goes under the first free name
// of the form "NAME (2)", "NAME (3)", ... of the same second.
//
// The lock: the read, merge and replacement of a report, and the removal of
// old reports after it, happen under an exclusive advisory lock (flock) on
// the crash directory's own descriptor, so that supervisors sharing the
// directory never lose each other's entries. It is tried for up to
// kLockPatience; without it the report is written all the same.
//
// A listing of the directory (for the retention, ReportRetention) also
// removes this program's temporary files (".NAME.tmp.*") older than
// kStaleTemporary, which a writer killed mid-write leaves.
#include "CrashReports.h"
#include "Trust.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace wendrel {

namespace {

// How long a write waits for another writer's lock before it goes on without.
constexpr std::chrono::milliseconds kLockPatience{200};
// The age past which a temporary file of this program's is left over from a writer that died.
constexpr std::chrono::seconds kStaleTemporary{60};

// A temporary file of this program's beside a report: "." + a report name + ".tmp." + a suffix.
bool isTemporaryName(const std::string& name) {
    if (name.empty() || name[0] != '.') return false;
    std::size_t tmp = name.find(".tmp.", 1);
    return tmp != std::string::npos && reportNameOf(name.substr(1, tmp - 1));
}

std::string copyName(const std::string& name, unsigned copy) {
    return copy == 1 ? name : name + " (" + std::to_string(copy) + ")";
}

bool isPlainName(const std::string& name) {
    return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos;
}

}  // namespace

CrashReports::CrashReports(std::string directory, unsigned maxReports, std::function<void(const std::string&)> warn)
    : directory_(std::move(directory)), retention_(maxReports), warning_(std::move(warn)) {}

void CrashReports::startListing() {
    std::string failure;
    std::optional<kt::OwnDirectory> directory = kt::OwnDirectory::open(directory_, crashDirectoryTrustProblem, failure);
    std::optional<kt::OwnDirectory::Entries> entries;
    if (directory) entries = directory->entries();
    if (!entries) {
        retention_.listed(retention_.newListing(), false, ReportRetention::Clock::now());
        return;
    }
    pending_.emplace(PendingListing{std::move(*directory), std::move(*entries), retention_.newListing(), false});
}

bool CrashReports::listSome(std::size_t most) {
    PendingListing& p = *pending_;
    const bool more = p.entries.next(most, [&p](const std::string& name) {
        if (p.withTimes) {
            // A report's name with no time (removed meanwhile) goes first, as the oldest.
            if (reportNameOf(name))
                (void)p.listing.note(name, p.directory.modificationTimeOf(name).value_or(ReportRetention::FileTime{}));
        } else if (!p.listing.noteName(name) && isTemporaryName(name)) {
            (void)p.directory.removeFileOlderThan(name, kStaleTemporary);
        }
    });
    if (more) return false;
    bool complete = !p.entries.failed();
    if (complete && !p.withTimes && p.listing.timesNeeded()) {
        // The reports leave no room: which go first is asked, and a listing with each report's time tells.
        if (std::optional<kt::OwnDirectory::Entries> again = p.directory.entries()) {
            p.entries = std::move(*again);
            p.listing = retention_.newListing();
            p.withTimes = true;
            return listSome(most);
        }
        complete = false;
    }
    retention_.listed(std::move(p.listing), complete, ReportRetention::Clock::now());
    pending_.reset();
    return true;
}

void CrashReports::listingStep() {
    if (!pending_) return;
    try {
        if (!listSome(kNamesPerStep) || lastWritten_.empty()) return;
        // Over: what the retention no longer keeps goes now, under the lock, as after a write.
        std::string failure;
        std::optional<kt::OwnDirectory> directory =
            kt::OwnDirectory::open(directory_, crashDirectoryTrustProblem, failure);
        if (!directory) return;
        (void)directory->lock(kLockPatience);
        removeOldReports(*directory, lastWritten_, false);
    } catch (...) {
        // Reports never stop supervision: the listing is given up, and the next one due is made.
        pending_.reset();
        retention_.abandonListing();
    }
}

void CrashReports::finishListing() {
    while (pending_) listingStep();
}

void CrashReports::removeOldReports(const kt::OwnDirectory& directory, const std::string& written, bool byWrite) {
    for (bool listedNow = false;; listedNow = true) {
        bool listingNeeded = false;
        // Removed by another writer already, or not removable: either way no longer counted.
        for (const std::string& name : retention_.excess(written, listingNeeded)) (void)directory.removeFile(name);
        if (!listingNeeded || pending_) return;
        // Another's report that no listing kept in mind goes next, which a listing finds: for a write, one now
        // (read within the write for a small directory; the steps go on with a large one, and its end removes what
        // it found); after a listing's end, the next when one is due, so that a directory far over max_reports is
        // thinned at the pace of writes or of the listing interval, never by listing after listing.
        if (!byWrite && !retention_.listingDue(ReportRetention::Clock::now())) return;
        startListing();
        if (!byWrite || listedNow || !pending_ || !listSome(kNamesPerWrite)) return;
    }
}

bool CrashReports::writeReport(const std::string& name, std::vector<ReportEntry>& entries, std::string& path,
                               std::string& failure, ReportOffsets* offsets, bool& retryWhole) {
    if (!isPlainName(name)) {
        failure = "\"" + name + "\" is not a report name";
        return false;
    }
    // Opened (and made, when missing) anew for each report: a directory removed meanwhile comes back.
    std::optional<kt::OwnDirectory> directory = kt::OwnDirectory::open(directory_, crashDirectoryTrustProblem, failure);
    if (!directory) return false;
    (void)directory->lock(kLockPatience);
    if (!pending_ && retention_.listingDue(ReportRetention::Clock::now())) startListing();
    if (pending_) (void)listSome(kNamesPerWrite);

    // The first name that is free or holds a report to merge into. Of the report written last, when it is still
    // the file written, only what follows its settled entries is read: `earlier` is then what follows them.
    std::string earlier, target, takenReason;
    kt::OwnDirectory::LeftPrefix settled;
    kt::OwnDirectory::ReadOutcome outcome = kt::OwnDirectory::ReadOutcome::Unfit;
    for (unsigned copy = 1; copy <= kMaxReportCopies && outcome == kt::OwnDirectory::ReadOutcome::Unfit; ++copy) {
        target = copyName(name, copy);
        earlier.clear();
        std::string reason;
        outcome = directory->readFile(target, kMergedReportBytes, earlier, reason,
                                      target == lastTarget_ ? &lastSettled_ : nullptr, &settled);
        if (outcome == kt::OwnDirectory::ReadOutcome::Unfit && copy == 1) takenReason = reason;
    }
    lastTarget_.clear();
    if (outcome == kt::OwnDirectory::ReadOutcome::Unfit) {
        failure = "the name " + name + " and its copies up to (" + std::to_string(kMaxReportCopies) +
                  ") are taken; the first can not be merged into: " + takenReason;
        return false;
    }
    if (target != name && takenWarned_ != name) {
        takenWarned_ = name;
        warning_.say("crash report written to " + directory_ + " as \"" + target + "\": the report \"" + name +
            "\" there can not be merged into: " + takenReason);
    }

    ReportMerge merge(earlier, entries.size());
    bool added = false;
    for (ReportEntry& entry : entries) added = merge.add(std::move(entry)) || added;
    std::vector<ReportEntry>().swap(entries);  // moved into the merge: their shells go before the report is made
    path = directory_ + "/" + target;
    const std::vector<std::string_view> parts = merge.parts();
    // Offsets in the report: what is settled stands where it stood (a followed offset there is an entry's start).
    const std::size_t kept = settled.bytes();
    if (offsets) {
        offsets->newFrom = kept + (added ? merge.newFrom() : earlier.size());
        const std::size_t follow = offsets->follow;
        offsets->followed = follow == ReportOffsets::kNone ? offsets->newFrom
                            : follow < kept                 ? follow
                            : added                         ? kept + merge.writtenFrom(follow - kept)
                                                            : kept + std::min(follow - kept, earlier.size());
    }
    if (!added) {
        // Nothing new: the report already says it all, and stays the file it was.
        if (kept > 0) lastTarget_ = target;
        return true;
    }
    std::string reason;
    kt::OwnDirectory::FileStamp written;
    if (!directory->replaceFile(target, parts, reason, &settled, &written)) {
        path.clear();
        if (kept > 0) {
            // A write that copies settled entries fails too when the file was cut short in place since it was read
            // (no writer of ours does that): the caller tries once more, reading it whole, with the entries as
            // merged (merged again, they give the same).
            entries = merge.takeNew();
            retryWhole = true;
        }
        failure = "writing failed: " + reason;
        return false;
    }
    lastTarget_ = target;
    lastWritten_ = target;
    lastSettled_ = kt::OwnDirectory::Prefix{written, kept + merge.settledSize()};
    retention_.written(target, outcome == kt::OwnDirectory::ReadOutcome::Missing);
    removeOldReports(*directory, target, true);
    return true;
}

std::string CrashReports::write(const std::string& name, std::vector<ReportEntry> entries, ReportOffsets* offsets) {
    std::string path, failure;
    bool written = false;
    try {
        bool retryWhole = false;
        written = writeReport(name, entries, path, failure, offsets, retryWhole);
        // The second write reads whole (the first forgot the settled entries), so it never asks for a third.
        if (retryWhole) written = writeReport(name, entries, path, failure, offsets, retryWhole);
    } catch (const std::exception& error) {
        failure = error.what();
    } catch (...) {
        failure = "unknown failure";
    }
    if (written) {
        warning_.succeeded();
        return path;
    }
    warning_.failed("crash reports not written to " + directory_ + ": " + failure);
    return std::string();
}

}  // namespace wendrel
