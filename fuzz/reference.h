// Reference models the fuzz targets compare the product against. Each is
// written straight from the rules it models, as plainly as possible, and
// shares no code with the product.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// Ends the run with a message when `condition` fails: libFuzzer keeps the input.
#define FUZZ_CHECK(condition)                                                                        \
    do {                                                                                             \
        if (!(condition)) {                                                                          \
            (void)std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                            \
        }                                                                                            \
    } while (0)

namespace reference {

// Text to rows: each LF, CR or NUL ends the row being collected, even an
// empty one; what follows the last terminator is one more row, if anything.
inline std::vector<std::string> rowsOf(const std::string& text) {
    std::vector<std::string> rows;
    std::string row;
    for (char c : text) {
        if (c == '\n' || c == '\r' || c == '\0') {
            rows.push_back(row);
            row.clear();
        } else {
            row.push_back(c);
        }
    }
    if (!row.empty()) rows.push_back(row);
    return rows;
}

// Rows to text: the rows with one CR between each two, none after the last.
inline std::string textOf(const std::vector<std::string>& rows) {
    std::string text;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i > 0) text.push_back('\r');
        text += rows[i];
    }
    return text;
}

// Upper-casing as the INI lookups do it: a-z to A-Z, every other byte kept.
inline std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// True for well-formed UTF-8, decided by decoding each sequence: the lead
// byte's high bits give its length, each further byte must be 10xxxxxx, and
// the code point must need that length (no overlong form), lie outside the
// surrogates U+D800..U+DFFF, and not pass U+10FFFF.
inline bool isUtf8(const std::string& bytes) {
    static const std::uint32_t smallestOfLength[] = {0, 0, 0x80, 0x800, 0x10000};
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        std::size_t length;
        std::uint32_t codePoint;
        if (lead < 0x80) {
            length = 1;
            codePoint = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            codePoint = lead & 0x1Fu;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            codePoint = lead & 0x0Fu;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            codePoint = lead & 0x07u;
        } else {
            return false;  // a continuation byte, or 0xF8..0xFF
        }
        if (bytes.size() - i < length) return false;  // cut short by the end
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            codePoint = (codePoint << 6) | (next & 0x3Fu);
        }
        if (length > 1 && codePoint < smallestOfLength[length]) return false;
        if (codePoint >= 0xD800 && codePoint <= 0xDFFF) return false;
        if (codePoint > 0x10FFFF) return false;
        i += length;
    }
    return true;
}

}  // namespace reference
