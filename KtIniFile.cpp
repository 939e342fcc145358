// KtIniFile: see the header for the syntax and the behaviour of each lookup.
#include "KtIniFile.h"

#include <string_view>

namespace {

// ASCII upper-casing of one byte: a-z to A-Z, every other byte unchanged.
char upperCaseAscii(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace

std::string KtIniFile::upperCased(std::string_view text) {
    std::string upper(text);
    for (char& c : upper) c = upperCaseAscii(c);
    return upper;
}

// Upper-casing keeps the length and works byte by byte, so this compares byte by byte.
bool KtIniFile::namesMatch(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (upperCaseAscii(a[i]) != upperCaseAscii(b[i])) {
            return false;
        }
    }
    return true;
}

KtIniFile::KtIniFile(const std::string& path, FromFileTag) {
    lines_.loadFromFile(path, KtTextEncoding::utf8);
}

KtIniFile::KtIniFile(const std::string& text, FromTextTag) {
    lines_.setText(text);
}

std::int32_t KtIniFile::indexOfSection(const std::string& section) const {
    // The row, upper-cased, must equal "[" + upper-case(section) + "]".
    const std::size_t length = section.size() + 2;
    return lines_.indexWhere(0, [&](const std::string& row) {
        return row.size() == length && isSection(row) &&
               namesMatch(std::string_view(row).substr(1, section.size()), section);
    });
}

std::int32_t KtIniFile::indexOfSection(const std::string& section, const std::string& value) const {
    const std::int32_t header = indexOfSection(section);
    if (header == -1) {
        return -1;
    }
    // The first row that ends the section or holds the entry.
    const std::int32_t found =
        lines_.indexWhere(static_cast<std::uint32_t>(header) + 1, [&](const std::string& row) {
            if (isSection(row)) return true;
            const std::size_t equals = row.find('=');
            return equals != std::string::npos && namesMatch(std::string_view(row).substr(0, equals), value);
        });
    if (found == -1 || isSection(lines_.stringAtIndex(static_cast<std::uint32_t>(found)))) {
        return -1;  // the section ended first
    }
    return found;
}

std::vector<std::string> KtIniFile::keysOfSection(const std::string& section) const {
    std::vector<std::string> keys;
    const std::int32_t header = indexOfSection(section);
    if (header == -1) {
        return keys;
    }
    for (std::uint32_t i = static_cast<std::uint32_t>(header) + 1; i < lines_.count(); ++i) {
        const std::string& row = lines_.stringAtIndex(i);
        if (isSection(row)) {
            break;  // the section has ended
        }
        const std::size_t equals = row.find('=');
        if (equals != std::string::npos) {
            keys.push_back(row.substr(0, equals));
        }
    }
    return keys;
}

bool KtIniFile::sectionExists(const std::string& section) const {
    return indexOfSection(section) != -1;
}

std::optional<std::string> KtIniFile::readStringFromSection(const std::string& section,
                                                            const std::string& value) const {
    const std::int32_t entry = indexOfSection(section, value);
    if (entry == -1) {
        return std::nullopt;
    }
    const std::string& row = lines_.stringAtIndex(static_cast<std::uint32_t>(entry));
    // The rest of the row after the first "=" (an entry always holds one).
    // Taken with substr rather than midWithStr, so that running out of memory
    // is not turned into an empty value, and no value is cut at 4 GiB.
    return row.substr(row.find('=') + 1);
}

bool KtIniFile::isSection(const std::string& line) noexcept {
    return line.size() >= 2 && line.front() == '[' && line.back() == ']';
}

std::string KtIniFile::midWithStr(const std::string& str, std::uint32_t startIndex, std::uint32_t length) noexcept {
    try {
        if (startIndex > str.size()) {
            return std::string();
        }
        return str.substr(startIndex, length);  // substr stops at the end of `str`
    } catch (...) {
        return std::string();
    }
}
