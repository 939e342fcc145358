// Retention (max_reports): only names of the report form count, "NAME (N)"
// included, and a name of that form whose date can not be read counts too.
// What goes first is decided by the order of writing, never by the date a
// name says, since the clock may have been set back since (a name may sort
// in the future): the others' reports by their files' modification times,
// then this writer's own in the order it wrote them, so that its latest
// reports always stay. The directory is listed at the first write and then
// at most every kListingInterval, or when the oldest reports known have all
// been removed; in between, the count is kept up to date with this writer's
// own reports, so that the cost of a write does not grow with the reports
// present. Several supervisors sharing the directory each count only their
// own reports between listings: the directory may hold up to max_reports
// plus what the others wrote within one interval, one report a second each
// at most for a crash loop (60 per other supervisor).
#include "ReportRetention.h"

#include "Date.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace wendrel {

namespace {

// Whether `text` has the form of a local date text, "dddd-dd-dd dd:dd:dd sdddd", whatever its fields say.
bool hasDateForm(std::string_view text) {
    static constexpr std::string_view kForm = "dddd-dd-dd dd:dd:dd sdddd";
    if (text.size() != kForm.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool fits =
            kForm[i] == 'd' ? c >= '0' && c <= '9' : kForm[i] == 's' ? c == '+' || c == '-' : c == kForm[i];
        if (!fits) return false;
    }
    return true;
}

// The length of a local date text.
constexpr std::size_t kDateSize = sizeof "YYYY-MM-DD HH:MM:SS +HHMM" - 1;

// The copy a report's name says, 1 for "NAME"; 0 when `name` is not a report's (a date text's form, then at most
// the suffix " (N)"). No field of the date is read.
unsigned copyOfReportName(std::string_view name) {
    unsigned copy = 1;
    if (name.size() > kDateSize) {
        std::string_view suffix = name.substr(kDateSize);
        if (suffix.size() < 4 || suffix.size() > 6 || suffix.substr(0, 2) != " (" || suffix.back() != ')' ||
            suffix[2] == '0')
            return 0;
        copy = 0;
        for (char c : suffix.substr(2, suffix.size() - 3)) {
            if (c < '0' || c > '9') return 0;
            copy = copy * 10 + static_cast<unsigned>(c - '0');
        }
        if (copy < 2 || copy > kMaxReportCopies) return 0;
    }
    return hasDateForm(name.substr(0, kDateSize)) ? copy : 0;
}

}  // namespace

std::optional<ReportName> reportNameOf(const std::string& name) {
    const unsigned copy = copyOfReportName(name);
    if (copy == 0) return std::nullopt;
    return ReportName{kt::instantOfLocalDateText(name.substr(0, kDateSize)), copy};
}

bool ReportRetention::Known::operator<(const Known& other) const {
    if (modified != other.modified) return modified < other.modified;
    if (denotes.instant != other.denotes.instant) return denotes.instant < other.denotes.instant;  // none first
    if (denotes.copy != other.denotes.copy) return denotes.copy < other.denotes.copy;
    return name < other.name;
}

bool ReportRetention::Listing::countIsOthers(const std::string& name) {
    ++count_;
    if (!own_->count(name)) return true;
    ownFound_.insert(name);
    return false;
}

bool ReportRetention::Listing::noteName(const std::string& name) {
    // The form alone: a name's instant is only asked when its file's time is.
    if (copyOfReportName(name) == 0) return false;
    (void)countIsOthers(name);
    return true;
}

bool ReportRetention::Listing::note(const std::string& name, FileTime modified) {
    std::optional<ReportName> denotes = reportNameOf(name);
    if (!denotes) return false;
    if (!countIsOthers(name)) return true;
    Known known{modified, *denotes, name};
    if (oldest_.size() == kOldestKept && !(known < oldest_.front())) return true;
    oldest_.push_back(std::move(known));
    std::push_heap(oldest_.begin(), oldest_.end());
    if (oldest_.size() > kOldestKept) {
        std::pop_heap(oldest_.begin(), oldest_.end());
        oldest_.pop_back();
    }
    return true;
}

ReportRetention::Listing ReportRetention::newListing() {
    listingUnderWay_ = true;
    writtenSince_.clear();
    addedSince_.clear();
    return Listing(ownNames_, maxReports_);
}

void ReportRetention::abandonListing() {
    listingUnderWay_ = false;
    writtenSince_.clear();
    addedSince_.clear();
}

void ReportRetention::listed(Listing listing, bool complete, Clock::time_point now) {
    listed_ = true;
    listedAt_ = now;
    listingUnderWay_ = false;
    const std::set<std::string> writtenSince = std::exchange(writtenSince_, {});
    const std::set<std::string> addedSince = std::exchange(addedSince_, {});
    if (!complete) return;
    // Written during the listing: its own, present, and counted once. A name that was free then was not counted
    // unless the listing came to it; one merged into was there all along and was counted, as another's maybe.
    for (const std::string& name : writtenSince)
        if (listing.ownFound_.insert(name).second && addedSince.count(name)) ++listing.count_;
    listing.oldest_.erase(std::remove_if(listing.oldest_.begin(), listing.oldest_.end(),
                                         [&](const Known& k) { return writtenSince.count(k.name) > 0; }),
                          listing.oldest_.end());
    std::make_heap(listing.oldest_.begin(), listing.oldest_.end());
    std::sort_heap(listing.oldest_.begin(), listing.oldest_.end());
    oldest_ = std::move(listing.oldest_);
    count_ = listing.count_;
    // What another removed is no longer this writer's to count.
    std::deque<std::string> present;
    for (std::string& name : own_)
        if (listing.ownFound_.count(name)) present.push_back(std::move(name));
    own_ = std::move(present);
    ownNames_ = std::move(listing.ownFound_);
}

void ReportRetention::written(const std::string& name, bool added) {
    if (!reportNameOf(name)) return;
    if (added) ++count_;
    if (listingUnderWay_) {
        writtenSince_.insert(name);
        if (added) addedSince_.insert(name);
    }
    if (maxReports_ == 0) return;  // nothing is ever removed: no order to keep
    if (ownNames_.insert(name).second) {
        // Not among the others any more: it is this writer's latest.
        oldest_.erase(std::remove_if(oldest_.begin(), oldest_.end(), [&](const Known& k) { return k.name == name; }),
                      oldest_.end());
    } else {
        own_.erase(std::find(own_.begin(), own_.end(), name));
    }
    own_.push_back(name);
    if (own_.size() > kOwnKept) {
        // The oldest of its own falls out of mind; the next listing finds it among the others, by its file's time.
        ownNames_.erase(own_.front());
        own_.pop_front();
    }
}

std::vector<std::string> ReportRetention::excess(const std::string& keep, bool& listingNeeded) {
    std::vector<std::string> names;
    listingNeeded = false;
    if (maxReports_ == 0 || listingUnderWay_) return names;
    while (count_ > maxReports_) {
        auto other = std::find_if(oldest_.begin(), oldest_.end(), [&](const Known& k) { return k.name != keep; });
        if (other != oldest_.end()) {
            names.push_back(std::move(other->name));
            oldest_.erase(other);
            --count_;
            continue;
        }
        if (count_ > own_.size()) {  // another's report that no listing kept in mind
            listingNeeded = true;
            break;
        }
        auto own = std::find_if(own_.begin(), own_.end(), [&](const std::string& n) { return n != keep; });
        if (own == own_.end()) break;
        ownNames_.erase(*own);
        names.push_back(std::move(*own));
        own_.erase(own);
        --count_;
    }
    return names;
}

}  // namespace wendrel
