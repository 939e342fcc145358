// The text utilities' figures, with Google Benchmark: KtStringList's setText,
// text and loadFromFile over 64 MiB of generated text, in short rows (~16
// bytes) and long rows (~1 KiB), each against a floor in this binary that does
// the least the same job needs; and KtIniFile::readStringFromSection on a
// 100,000-row file.
//
//   text_bench WORK_DIR [benchmark flags]
//
// Repetitions of all benchmarks are interleaved at random; each figure is the
// median of its repetitions. Prints one line per figure on standard output:
//   <figure>  <value> <unit>  <ratio> x floor  (floor <value> <unit>)
#include "KtIniFile.h"
#include "KtStringList.h"
#include "Utf8.h"

#include <benchmark/benchmark.h>
#if WENDREL_BENCH_SIMDJSON
#include <simdjson.h>
#endif

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <optional>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t kTextBytes = std::size_t{64} << 20;
constexpr int kRepetitions = 5;

// A small, fixed pseudo-random sequence, so that every run measures the same text.
struct Random {
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    std::uint32_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<std::uint32_t>(state >> 16);
    }
    std::uint32_t below(std::uint32_t n) { return next() % n; }
};

// About `bytes` of UTF-8 text in rows of `shortest`..`longest` bytes, each
// ended by LF: mostly ASCII letters, digits and spaces, with a few two- and
// three-byte characters so that the UTF-8 check has work to do.
std::string generateText(std::size_t bytes, std::uint32_t shortest, std::uint32_t longest) {
    static const char ascii[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 =.,:-_/";
    Random random;
    std::string text;
    text.reserve(bytes + longest + 1);
    while (text.size() < bytes) {
        std::uint32_t length = shortest + random.below(longest - shortest + 1);
        std::size_t rowEnd = text.size() + length;
        while (text.size() < rowEnd) {
            std::uint32_t pick = random.below(100);
            if (pick == 0 && rowEnd - text.size() >= 3)
                text += "\xE2\x82\xAC";  // a three-byte character
            else if (pick == 1 && rowEnd - text.size() >= 2)
                text += "\xC3\xA9";  // a two-byte character
            else
                text += ascii[random.below(sizeof ascii - 1)];
        }
        text += '\n';
    }
    return text;
}

void writeFile(const std::string& path, const std::string& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        std::fprintf(stderr, "text_bench: cannot write %s\n", path.c_str());
        std::exit(1);
    }
    ::close(fd);
}

// --- The floors -------------------------------------------------------------

// The rows of `text` split at LF with memchr, into a vector of strings.
std::vector<std::string> floorSplit(const std::string& text) {
    std::vector<std::string> rows;
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p != end) {
        const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        if (!lf) {
            rows.emplace_back(p, static_cast<std::size_t>(end - p));
            break;
        }
        rows.emplace_back(p, static_cast<std::size_t>(lf - p));
        p = lf + 1;
    }
    return rows;
}

// The rows joined by CR into one string of the right size.
std::string floorJoin(const std::vector<std::string>& rows) {
    std::string text;
    if (rows.empty()) return text;
    std::size_t size = rows.size() - 1;
    for (const std::string& row : rows) size += row.size();
    text.reserve(size);
    text += rows.front();
    for (std::size_t i = 1; i < rows.size(); ++i) {
        text += '\r';
        text += rows[i];
    }
    return text;
}

// The fastest UTF-8 validator the benchmark has: simdjson's, which picks the
// widest vector instructions of the processor at run time. Without simdjson
// the supervisor's own check stands in (bench/README.md).
bool floorIsUtf8(const std::string& bytes) {
#if WENDREL_BENCH_SIMDJSON
    return simdjson::validate_utf8(bytes.data(), bytes.size());
#else
    return kt::isValidUtf8(bytes);
#endif
}

// The whole file read into a string of its size; if it is valid UTF-8, its
// rows split as floorSplit does, else none.
std::vector<std::string> floorLoad(const std::string& path) {
    std::string bytes;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && ::fstat(fd, &st) == 0) {
        bytes.resize(static_cast<std::size_t>(st.st_size));
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::read(fd, &bytes[done], bytes.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        bytes.resize(done);
    }
    if (fd >= 0) ::close(fd);
    if (!floorIsUtf8(bytes)) return {};
    return floorSplit(bytes);
}

// The value of `key` in `section` by exact comparison over the rows: the
// least a lookup in INI rows must do, one pass to the header and on to the key.
const std::string* floorLookup(const std::vector<std::string>& rows, const std::string& section,
                               const std::string& key) {
    std::string header = "[" + section + "]";
    std::size_t i = 0;
    while (i < rows.size() && rows[i] != header) ++i;
    for (++i; i < rows.size(); ++i) {
        const std::string& row = rows[i];
        if (!row.empty() && row.front() == '[') return nullptr;
        if (row.size() > key.size() && row[key.size()] == '=' && row.compare(0, key.size(), key) == 0) return &rows[i];
    }
    return nullptr;
}

// An INI text of `rows` rows: sections of 1000 rows, a header and 999 entries each.
std::string iniText(std::size_t rows) {
    std::string text;
    for (std::size_t section = 0; section * 1000 < rows; ++section) {
        text += "[Section" + std::to_string(section) + "]\n";
        for (int key = 0; key < 999; ++key)
            text += "key" + std::to_string(key) + "=value " + std::to_string(section * 1000 + key) + "\n";
    }
    return text;
}

// --- Collecting the medians -------------------------------------------------

class MedianCollector : public benchmark::BenchmarkReporter {
public:
    bool ReportContext(const Context&) override { return true; }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) {
                std::fprintf(stderr, "text_bench: %s failed: %s\n", run.benchmark_name().c_str(),
                             run.error_message.c_str());
                std::exit(1);
            }
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                medians[run.run_name.function_name] = run.GetAdjustedRealTime();
        }
    }
    std::map<std::string, double> medians;  // in milliseconds
};

void printFigure(const char* figure, double value, double floor, const char* unit, int decimals) {
    std::printf("%-22s %8.*f %-6s %6.2f x floor   (floor %.*f %s)\n", figure, decimals, value, unit, value / floor,
                decimals, floor, unit);
}

}  // namespace

int main(int argc, char** argv) {
#ifdef __GLIBC__
    // Keep freed memory in the heap for the next iteration instead of handing
    // it back to the system: otherwise every iteration pays a page fault per
    // 4 KiB of the 64 MiB again, which costs more than the text work on a
    // virtual machine and varies with the heap's history between benchmarks.
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, INT_MAX);
#endif
    // Our defaults first, so that flags given on the command line win.
    std::vector<std::string> flags = {argv[0], "--benchmark_enable_random_interleaving=true",
                                      "--benchmark_repetitions=" + std::to_string(kRepetitions),
                                      "--benchmark_min_time=0.3"};
    for (int i = 1; i < argc; ++i) flags.emplace_back(argv[i]);
    std::vector<char*> args;
    for (std::string& flag : flags) args.push_back(flag.data());
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (count != 2) {
        std::fprintf(stderr, "usage: text_bench WORK_DIR [benchmark flags]\n");
        return 1;
    }
    const std::string work = args[1];
    ::mkdir(work.c_str(), 0755);
#if !WENDREL_BENCH_SIMDJSON
    std::fprintf(stderr,
                 "text_bench: simdjson is missing (Debian: libsimdjson-dev); the loadfromfile floors check UTF-8 with "
                 "the supervisor's own check, so their ratios show the read and the split only\n");
#endif

    struct Shape {
        const char* name;
        std::string text;
        std::string path;
        std::vector<std::string> rows;
        KtStringList list;
    };
    Shape shapes[2] = {{"short", generateText(kTextBytes, 8, 24), work + "/short_rows.txt", {}, {}},
                       {"long", generateText(kTextBytes, 896, 1152), work + "/long_rows.txt", {}, {}}};
    for (Shape& shape : shapes) {
        writeFile(shape.path, shape.text);
        shape.rows = floorSplit(shape.text);
        shape.list.setText(shape.text);
        if (shape.list.count() != shape.rows.size()) {
            std::fprintf(stderr, "text_bench: the list and the floor disagree on the rows\n");
            return 1;
        }
    }

    for (Shape& s : shapes) {
        Shape* shape = &s;
        std::string name = shape->name;
        benchmark::RegisterBenchmark(("settext_" + name).c_str(), [shape](benchmark::State& state) {
            for (auto _ : state) {
                KtStringList list;
                list.setText(shape->text);
                benchmark::DoNotOptimize(list.count());
            }
        })->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("settext_" + name + "/floor").c_str(), [shape](benchmark::State& state) {
            for (auto _ : state) {
                std::vector<std::string> rows = floorSplit(shape->text);
                benchmark::DoNotOptimize(rows.data());
            }
        })->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("text_" + name).c_str(), [shape](benchmark::State& state) {
            for (auto _ : state) {
                std::string text = shape->list.text();
                benchmark::DoNotOptimize(text.data());
            }
        })->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("text_" + name + "/floor").c_str(), [shape](benchmark::State& state) {
            for (auto _ : state) {
                std::string text = floorJoin(shape->rows);
                benchmark::DoNotOptimize(text.data());
            }
        })->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("loadfromfile_" + name).c_str(), [shape](benchmark::State& state) {
            for (auto _ : state) {
                KtStringList list;
                list.loadFromFile(shape->path, KtTextEncoding::utf8);
                benchmark::DoNotOptimize(list.count());
            }
        })->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("loadfromfile_" + name + "/floor").c_str(), [shape](benchmark::State& state) {
            for (auto _ : state) {
                std::vector<std::string> rows = floorLoad(shape->path);
                benchmark::DoNotOptimize(rows.data());
            }
        })->Unit(benchmark::kMillisecond);
    }

    // readStringFromSection: the last key of the last section, so that the
    // lookup passes over every row; at 100,000 rows and at 10,000, to show
    // that the time grows with the rows and no faster.
    struct Ini {
        std::size_t rows;
        std::string section, key;
        KtIniFile file;
        std::vector<std::string> floorRows;
    };
    std::vector<Ini> inis;
    for (std::size_t rows : {std::size_t{100000}, std::size_t{10000}}) {
        std::string path = work + "/ini_" + std::to_string(rows) + ".cfg";
        writeFile(path, iniText(rows));
        Ini ini{rows, "section" + std::to_string(rows / 1000 - 1), "KEY998", KtIniFile(path, KtIniFile::FromFile), {}};
        ini.floorRows = floorLoad(path);
        std::optional<std::string> value = ini.file.readStringFromSection(ini.section, ini.key);
        if (!value || *value != "value " + std::to_string(rows - 2)) {
            std::fprintf(stderr, "text_bench: readStringFromSection found the wrong value\n");
            return 1;
        }
        inis.push_back(std::move(ini));
    }
    for (Ini& i : inis) {
        Ini* ini = &i;
        std::string name = "readstringfromsection_" + std::to_string(ini->rows);
        benchmark::RegisterBenchmark(name.c_str(), [ini](benchmark::State& state) {
            for (auto _ : state) benchmark::DoNotOptimize(ini->file.readStringFromSection(ini->section, ini->key));
        })->Unit(benchmark::kMillisecond);
        // The floor compares exactly, so it is given the names as they are written.
        benchmark::RegisterBenchmark((name + "/floor").c_str(), [ini](benchmark::State& state) {
            std::string section = "Section" + std::to_string(ini->rows / 1000 - 1);
            for (auto _ : state) benchmark::DoNotOptimize(floorLookup(ini->floorRows, section, "key998"));
        })->Unit(benchmark::kMillisecond);
    }

    MedianCollector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();

    std::map<std::string, double>& m = collector.medians;
    for (const char* figure :
         {"settext_short", "settext_long", "text_short", "text_long", "loadfromfile_short", "loadfromfile_long"}) {
        if (m.count(figure)) printFigure(figure, m[figure], m[std::string(figure) + "/floor"], "ms", 1);
    }
    const char* big = "readstringfromsection_100000";
    const char* small = "readstringfromsection_10000";
    if (m.count(big)) {
        printFigure("readstringfromsection", m[big] * 1e3, m[std::string(big) + "/floor"] * 1e3, "us", 0);
        // Ten times the rows should cost as much more as they cost the floor's
        // scan: a linear pass per lookup, with the same effects of the caches.
        if (m.count(small))
            printFigure("readstring_growth", m[big] / m[small],
                        m[std::string(big) + "/floor"] / m[std::string(small) + "/floor"], "x", 2);
    }
    return 0;
}
