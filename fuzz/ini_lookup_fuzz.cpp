// Fuzz target: INI lookups. For any text and any section and key (random
// ones, or names taken from the text's own headers and entries with their
// letters' case changed), indexOfSection, sectionExists,
// readStringFromSection, keysOfSection, isSection and midWithStr agree with a reference
// model of the file syntax:
// - rows are split as text to rows splits them;
// - a header is a row of at least two bytes, "[" first and "]" last; the
//   header of section S is the first row that, upper-cased, equals "[S]" with
//   S upper-cased;
// - the section's entries are the rows after that header and before the next
//   header; an entry holds "=", its key is what stands before the first "="
//   and its value what follows it; keys match upper-cased, the first one wins.
#include "KtIniFile.h"
#include "reference.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <optional>
#include <vector>

namespace {

struct IniModel {
    std::vector<std::string> rows;

    static bool isHeader(const std::string& row) { return row.size() >= 2 && row.front() == '[' && row.back() == ']'; }

    std::int32_t headerOf(const std::string& section) const {
        const std::string wanted = "[" + reference::upper(section) + "]";
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (reference::upper(rows[i]) == wanted) return static_cast<std::int32_t>(i);
        return -1;
    }

    std::int32_t entryOf(const std::string& section, const std::string& key) const {
        const std::int32_t header = headerOf(section);
        if (header < 0) return -1;
        for (std::size_t i = static_cast<std::size_t>(header) + 1; i < rows.size(); ++i) {
            if (isHeader(rows[i])) return -1;
            const std::size_t equals = rows[i].find('=');
            if (equals != std::string::npos && reference::upper(rows[i].substr(0, equals)) == reference::upper(key))
                return static_cast<std::int32_t>(i);
        }
        return -1;
    }

    std::vector<std::string> keysOf(const std::string& section) const {
        std::vector<std::string> keys;
        const std::int32_t header = headerOf(section);
        if (header < 0) return keys;
        for (std::size_t i = static_cast<std::size_t>(header) + 1; i < rows.size() && !isHeader(rows[i]); ++i)
            if (rows[i].find('=') != std::string::npos) keys.push_back(rows[i].substr(0, rows[i].find('=')));
        return keys;
    }

    std::optional<std::string> valueOf(const std::string& section, const std::string& key) const {
        const std::int32_t entry = entryOf(section, key);
        if (entry < 0) return std::nullopt;
        const std::string& row = rows[static_cast<std::size_t>(entry)];
        return row.substr(row.find('=') + 1);
    }
};

// The bytes of `s` from `start` on, at most `length` of them, taken one by one.
std::string piece(const std::string& s, std::uint32_t start, std::uint32_t length) {
    std::string out;
    for (std::size_t i = start; i < s.size() && i - start < length; ++i) out.push_back(s[i]);
    return out;
}

// `name` with the case of its ASCII letters swapped where `flips` has a bit set.
std::string flipCase(std::string name, std::uint32_t flips) {
    for (std::size_t i = 0; i < name.size(); ++i) {
        char& c = name[i];
        if (!((flips >> (i % 32)) & 1u)) continue;
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        else if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return name;
}

void checkLookup(const KtIniFile& ini, const IniModel& model, const std::string& section, const std::string& key) {
    const std::int32_t header = model.headerOf(section);
    FUZZ_CHECK(ini.indexOfSection(section) == header);
    FUZZ_CHECK(ini.sectionExists(section) == (header != -1));
    FUZZ_CHECK(ini.indexOfSection(section, key) == model.entryOf(section, key));
    FUZZ_CHECK(ini.readStringFromSection(section, key) == model.valueOf(section, key));
    FUZZ_CHECK(ini.keysOfSection(section) == model.keysOf(section));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const auto choice = input.ConsumeIntegral<std::uint8_t>();
    const auto sectionPick = input.ConsumeIntegral<std::uint16_t>();
    const auto keyPick = input.ConsumeIntegral<std::uint16_t>();
    const auto flips = input.ConsumeIntegral<std::uint32_t>();
    const auto start = input.ConsumeIntegral<std::uint32_t>();
    const auto length = input.ConsumeIntegral<std::uint32_t>();
    std::string section = input.ConsumeRandomLengthString(64);
    std::string key = input.ConsumeRandomLengthString(64);
    const std::string text = input.ConsumeRemainingBytesAsString();

    const KtIniFile ini(text, KtIniFile::FromText);
    const IniModel model{reference::rowsOf(text)};

    // Names that occur in the text: those of its headers and entries.
    std::vector<std::string> sections, keys;
    for (const std::string& row : model.rows) {
        FUZZ_CHECK(KtIniFile::isSection(row) == IniModel::isHeader(row));
        if (IniModel::isHeader(row)) sections.push_back(row.substr(1, row.size() - 2));
        if (row.find('=') != std::string::npos) keys.push_back(row.substr(0, row.find('=')));
    }
    if ((choice & 1) && !sections.empty()) section = flipCase(sections[sectionPick % sections.size()], flips);
    if ((choice & 2) && !keys.empty()) key = flipCase(keys[keyPick % keys.size()], flips >> 7);
    checkLookup(ini, model, section, key);
    FUZZ_CHECK(KtIniFile::isSection(section) == IniModel::isHeader(section));

    // Every section named in the text, up to a bound, with the chosen key.
    for (std::size_t i = 0; i < sections.size() && i < 16; ++i) checkLookup(ini, model, sections[i], key);

    FUZZ_CHECK(KtIniFile::midWithStr(text, start, length) == piece(text, start, length));
    const auto near = static_cast<std::uint32_t>(start % (text.size() + 1));  // a start inside the text
    FUZZ_CHECK(KtIniFile::midWithStr(text, near, length % 80) == piece(text, near, length % 80));
    return 0;
}
