// Retention (max_reports): only names of the report form count, "NAME (N)"
// included, and the oldest go first, by the instant the name denotes. The
// directory is listed at the first write and then at most every
// kListingInterval, or when the oldest reports known have all been removed;
// in between, the count is kept up to date with this writer's own reports, so
// that the cost of a write does not grow with the reports present. Several
// supervisors sharing the directory each count only their own reports between
// listings: the directory may hold up to max_reports plus what the others
// wrote within one interval, one report a second each at most for a crash
// loop (60 per other supervisor).
#include "ReportRetention.h"

#include "Date.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace wendrel {

std::optional<ReportName> reportNameOf(const std::string& name) {
    static constexpr std::size_t kDateSize = sizeof "YYYY-MM-DD HH:MM:SS +HHMM" - 1;
    unsigned copy = 1;
    if (name.size() > kDateSize) {
        std::string_view suffix = std::string_view(name).substr(kDateSize);
        if (suffix.size() < 4 || suffix.size() > 6 || suffix.substr(0, 2) != " (" || suffix.back() != ')' ||
            suffix[2] == '0')
            return std::nullopt;
        copy = 0;
        for (char c : suffix.substr(2, suffix.size() - 3)) {
            if (c < '0' || c > '9') return std::nullopt;
            copy = copy * 10 + static_cast<unsigned>(c - '0');
        }
        if (copy < 2 || copy > kMaxReportCopies) return std::nullopt;
    }
    auto instant = kt::instantOfLocalDateText(name.substr(0, kDateSize));
    if (!instant) return std::nullopt;
    return ReportName{*instant, copy};
}

bool ReportRetention::Known::operator<(const Known& other) const {
    if (denotes.instant != other.denotes.instant) return denotes.instant < other.denotes.instant;
    if (denotes.copy != other.denotes.copy) return denotes.copy < other.denotes.copy;
    return name < other.name;
}

bool ReportRetention::Listing::note(const std::string& name) {
    std::optional<ReportName> denotes = reportNameOf(name);
    if (!denotes) return false;
    ++count_;
    Known known{*denotes, name};
    if (oldest_.size() == kOldestKept && !(known < oldest_.front())) return true;
    oldest_.push_back(std::move(known));
    std::push_heap(oldest_.begin(), oldest_.end());
    if (oldest_.size() > kOldestKept) {
        std::pop_heap(oldest_.begin(), oldest_.end());
        oldest_.pop_back();
    }
    return true;
}

void ReportRetention::listed(Listing listing, bool complete, Clock::time_point now) {
    listed_ = true;
    listedAt_ = now;
    if (!complete) return;
    std::sort_heap(listing.oldest_.begin(), listing.oldest_.end());
    oldest_ = std::move(listing.oldest_);
    count_ = listing.count_;
}

void ReportRetention::written(const std::string& name) {
    std::optional<ReportName> denotes = reportNameOf(name);
    if (!denotes) return;
    ++count_;
    Known known{*denotes, name};
    // Newer than the oldest known while they are many: found again by the next listing when it matters.
    if (oldest_.size() >= kOldestKept && !(known < oldest_.back())) return;
    oldest_.insert(std::upper_bound(oldest_.begin(), oldest_.end(), known), std::move(known));
    if (oldest_.size() > kOldestKept) oldest_.pop_back();
}

std::vector<std::string> ReportRetention::excess(const std::string& keep, bool& listingNeeded) {
    std::vector<std::string> names;
    listingNeeded = false;
    if (maxReports_ == 0) return names;
    while (count_ > maxReports_) {
        auto oldest = std::find_if(oldest_.begin(), oldest_.end(), [&](const Known& k) { return k.name != keep; });
        if (oldest == oldest_.end()) {
            listingNeeded = true;
            break;
        }
        names.push_back(std::move(oldest->name));
        oldest_.erase(oldest);
        --count_;
    }
    return names;
}

}  // namespace wendrel
