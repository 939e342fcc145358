// Fuzz target: reading back a crash report, which anyone who can write the
// crash directory may have made. For any bytes:
// - parse() gives pieces that write back to exactly those bytes; an end's
//   output is empty or ends with a newline, and no two texts are neighbours;
// - planted as a file, readFile with a bound reads them only when they fit,
//   and never holds more than the bound;
// - a report written under the planted file's name is those bytes, a newline
//   when they lack a final one, then the new entry;
// and entries built from the bytes, as the writer writes them, read back as
// the same entries (a text that holds lines of an entry's own keys aside: it
// reads back as that entry, as the format says); merged after a report of
// such entries, they give the same report held as one batch as merged one by
// one, each merge reading back the report the one before it wrote.
#include "CrashReports.h"
#include "OwnDirectory.h"
#include "Trust.h"
#include "reference.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using wendrel::report_format::Piece;

constexpr char kName[] = "2030-06-13 14:00:00 +0200";

// A directory of this process's own, mode 0700: made once, emptied after each input, removed at exit.
const std::string& scratchDirectory() {
    static const std::string path = [] {
        const char* directory = std::getenv("TMPDIR");
        std::string pattern = std::string(directory && *directory ? directory : "/tmp") + "/wendrel-fuzz.XXXXXX";
        FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
        return pattern;
    }();
    static const bool removedAtExit = std::atexit([] { ::rmdir(scratchDirectory().c_str()); }) == 0;
    (void)removedAtExit;
    return path;
}

void plant(const std::string& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

std::string contentsOf(const std::string& path) {
    std::string bytes;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    FUZZ_CHECK(fd >= 0);
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return bytes;
}

std::string writtenPieces(const std::vector<Piece>& pieces) {
    std::string report;
    for (const Piece& piece : pieces) wendrel::report_format::append(report, piece);
    return report;
}

void checkParse(const std::string& bytes) {
    const std::vector<Piece> pieces = wendrel::report_format::parse(bytes);
    FUZZ_CHECK(writtenPieces(pieces) == bytes);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const Piece& piece = pieces[i];
        FUZZ_CHECK(!piece.body.empty());
        FUZZ_CHECK(piece.output.empty() || piece.output.back() == '\n');
        if (piece.kind != Piece::Kind::End) FUZZ_CHECK(piece.output.empty() && piece.wrote == 0);
        // A run's count of what it wrote is there only when more than the output kept.
        FUZZ_CHECK(piece.wrote == 0 || piece.wrote > piece.output.size());
        if (i > 0) FUZZ_CHECK(piece.kind != Piece::Kind::Text || pieces[i - 1].kind != Piece::Kind::Text);
    }
}

void checkPlantedFile(const std::string& bytes, std::size_t bound) {
    const std::string& directoryPath = scratchDirectory();
    const std::string path = directoryPath + "/" + kName;
    plant(path, bytes);

    std::string failure;
    std::optional<kt::OwnDirectory> directory =
        kt::OwnDirectory::open(directoryPath, wendrel::crashDirectoryTrustProblem, failure);
    FUZZ_CHECK(directory.has_value());
    std::string read;
    const auto outcome = directory->readFile(kName, bound, read, failure);
    FUZZ_CHECK(read.size() <= bound + 1);
    if (bytes.size() <= bound) {
        FUZZ_CHECK(outcome == kt::OwnDirectory::ReadOutcome::Read && read == bytes);
    } else {
        FUZZ_CHECK(outcome == kt::OwnDirectory::ReadOutcome::Unfit);
    }

    wendrel::RunEnd end;
    end.howItEnded = "exit status 1";
    wendrel::CrashReports reports(directoryPath, 0, nullptr);
    FUZZ_CHECK(reports.write(kName, {end}) == path);
    std::string storage;
    std::string expected = bytes;
    wendrel::report_format::append(expected, wendrel::report_format::endPiece(end, storage));
    FUZZ_CHECK(contentsOf(path) == expected);
    ::unlink(path.c_str());
}

bool holdsAMark(const std::string& text) {
    for (const char* mark : {"error output: ", "tried: "}) {
        const std::string key = mark;
        if (text.compare(0, key.size(), key) == 0 || text.find("\n" + key) != std::string::npos) return true;
    }
    return false;
}

std::string written(wendrel::ReportMerge& merge) {
    std::string report;
    for (std::string_view part : merge.parts()) report += part;
    return report;
}

std::size_t outputOf(const std::string& report) {
    std::size_t bytes = 0;
    for (const Piece& piece : wendrel::report_format::parse(report)) bytes += piece.output.size();
    return bytes;
}

// `entries` merged after `earlier` one by one, and held as one batch first.
void checkBatch(const std::string& earlier, const std::vector<wendrel::ReportEntry>& entries) {
    std::string oneByOne = earlier;
    for (const wendrel::ReportEntry& entry : entries) {
        wendrel::ReportMerge merge(oneByOne);
        if (merge.add(entry)) oneByOne = written(merge);
    }
    wendrel::HeldReport held;
    for (const wendrel::ReportEntry& entry : entries) held.hold(kName, entry);
    wendrel::ReportMerge merge(earlier);
    for (wendrel::ReportEntry& entry : held.take()) merge.add(std::move(entry));
    FUZZ_CHECK(written(merge) == oneByOne);
    // The new entries begin where the merge says: after the earlier report's, which all stand before them.
    const std::size_t newFrom = merge.newFrom();
    FUZZ_CHECK(newFrom <= oneByOne.size());
    FUZZ_CHECK(merge.writtenFrom(0) <= newFrom);
    // Within the bound, and each end's count of what its run wrote stays at least what it keeps.
    std::size_t kept = 0;
    for (const Piece& piece : wendrel::report_format::parse(oneByOne)) {
        kept += piece.output.size();
        FUZZ_CHECK(piece.wrote == 0 || piece.wrote > piece.output.size());
    }
    FUZZ_CHECK(kept <= std::max(wendrel::kCrashReportTailBytes, outputOf(earlier)));
}

// Entries built from the input, written as the writer writes them, read back.
void checkRoundTrip(FuzzedDataProvider& input) {
    std::vector<std::string> storage;
    storage.reserve(16);
    std::vector<Piece> pieces;
    std::vector<wendrel::ReportEntry> entries;
    while (input.remaining_bytes() > 0 && storage.size() < 16) {
        storage.emplace_back();
        switch (input.ConsumeIntegralInRange(0, 2)) {
            case 0: {
                wendrel::RunEnd end;
                end.errorOutput = input.ConsumeRandomLengthString(300);
                end.errorBytes = input.ConsumeIntegralInRange<std::size_t>(0, 1000);
                end.howItEnded = input.ConsumeRandomLengthString(40);
                end.appPath = input.ConsumeRandomLengthString(40);
                end.appPid = input.ConsumeIntegral<long long>();
                end.run = input.ConsumeIntegral<unsigned long long>();
                end.started = input.ConsumeRandomLengthString(30);
                end.lasted = std::chrono::milliseconds(input.ConsumeIntegral<int>());
                end.supervisorPid = input.ConsumeIntegral<long long>();
                end.supervisorStarted = input.ConsumeRandomLengthString(30);
                pieces.push_back(wendrel::report_format::endPiece(end, storage.back()));
                entries.push_back(std::move(end));
                break;
            }
            case 1: {
                wendrel::FailedStart start;
                start.reason = input.ConsumeRandomLengthString(60);
                start.appPath = input.ConsumeRandomLengthString(40);
                start.supervisorPid = input.ConsumeIntegral<long long>();
                start.supervisorStarted = input.ConsumeRandomLengthString(30);
                start.triesInRow = input.ConsumeIntegral<unsigned long long>();
                start.when = input.ConsumeRandomLengthString(30);
                pieces.push_back(wendrel::report_format::failedStartPiece(start, storage.back()));
                entries.push_back(std::move(start));
                break;
            }
            default: {
                storage.back() = input.ConsumeRandomLengthString(100);
                if (storage.back().empty() || holdsAMark(storage.back())) {
                    storage.pop_back();
                    break;
                }
                pieces.push_back(Piece{Piece::Kind::Text, {}, storage.back()});
                entries.push_back(storage.back());
            }
        }
    }
    const std::string report = writtenPieces(pieces);
    const std::vector<Piece> read = wendrel::report_format::parse(report);
    // What was written, with texts next to each other read as one, each but the last with its newline.
    std::vector<std::string> expected;
    std::vector<Piece::Kind> kinds;
    std::vector<std::size_t> wrote;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        std::string body(pieces[i].body);
        if (i + 1 < pieces.size() && body.back() != '\n') body += '\n';
        if (pieces[i].kind == Piece::Kind::Text && !kinds.empty() && kinds.back() == Piece::Kind::Text) {
            expected.back() += body;
            continue;
        }
        expected.push_back(std::string(pieces[i].output) + body);
        kinds.push_back(pieces[i].kind);
        wrote.push_back(pieces[i].wrote);
    }
    FUZZ_CHECK(read.size() == expected.size());
    for (std::size_t i = 0; i < read.size(); ++i) {
        FUZZ_CHECK(read[i].kind == kinds[i]);
        FUZZ_CHECK(std::string(read[i].output) + std::string(read[i].body) == expected[i]);
        FUZZ_CHECK(read[i].wrote == wrote[i]);
    }

    // The first half as a report already there, the second half merged into it.
    const std::size_t half = entries.size() / 2;
    std::string earlier;
    for (std::size_t i = 0; i < half; ++i) wendrel::report_format::append(earlier, pieces[i]);
    checkBatch(earlier, std::vector<wendrel::ReportEntry>(entries.begin() + static_cast<std::ptrdiff_t>(half),
                                                         entries.end()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    checkParse(bytes);
    FuzzedDataProvider input(data, size);
    checkPlantedFile(bytes, input.ConsumeIntegralInRange<std::size_t>(0, size + 2));
    checkRoundTrip(input);
    return 0;
}
