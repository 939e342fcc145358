// Fuzz target: loading UTF-8. For any bytes, and for bytes built from code
// points, isValidUtf8 (and each of its vector and byte-at-a-time checks this
// processor runs) agrees with the reference validator; and once the bytes
// are a file: readTextFromFile gives
// them (less a leading byte-order mark) exactly when they are valid, and
// "not valid UTF-8" otherwise; loadFromFile replaces a list's rows by the
// text's rows, or leaves it empty; a KtIniFile read from the file finds a
// section exactly when the text has its header.
#include "File.h"
#include "KtIniFile.h"
#include "KtStringList.h"
#include "Utf8.h"
#include "reference.h"

#include <cstring>
#include <fstream>
#include <memory>
#include <unistd.h>

namespace {

// The file every input is written to: made once, removed at exit.
const std::string& scratchFile() {
    static const std::string path = [] {
        const char* directory = std::getenv("TMPDIR");
        std::string pattern = std::string(directory && *directory ? directory : "/tmp") + "/wendrel-fuzz.XXXXXX";
        const int fd = ::mkstemp(pattern.data());
        FUZZ_CHECK(fd >= 0);
        ::close(fd);
        return pattern;
    }();
    static const bool removedAtExit = std::atexit([] { ::unlink(scratchFile().c_str()); }) == 0;
    (void)removedAtExit;
    return path;
}

// Bytes built from code points, so that overlong forms, surrogates, code
// points past U+10FFFF and cut sequences come often: each 3 input bytes give
// 21 bits of a code point and a length of 1 to 4 bytes, and the code point's
// low bits are written in that length's pattern, fitting or not. A final 1 or
// 2 input bytes cut the last sequence short.
std::string encodedFrom(const std::uint8_t* data, std::size_t size) {
    std::string out;
    std::size_t lastLength = 0;
    for (std::size_t i = 0; i + 3 <= size; i += 3) {
        const std::uint32_t bits = data[i] | (data[i + 1] << 8) | (data[i + 2] << 16);
        const std::uint32_t codePoint = bits & 0x1FFFFF;
        const std::size_t length = 1 + ((bits >> 21) & 3);
        static const unsigned char leadPattern[] = {0, 0x00, 0xC0, 0xE0, 0xF0};
        static const unsigned char leadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
        out.push_back(static_cast<char>(leadPattern[length] | ((codePoint >> (6 * (length - 1))) & leadMask[length])));
        for (std::size_t k = length - 1; k > 0; --k)
            out.push_back(static_cast<char>(0x80 | ((codePoint >> (6 * (k - 1))) & 0x3F)));
        lastLength = length;
    }
    if (size % 3 != 0 && lastLength > 1) out.pop_back();
    return out;
}

// isValidUtf8 over a copy of `bytes` in a buffer of exactly their size, so
// that AddressSanitizer sees a read past the end (a std::string has a NUL
// there); every other check this processor runs must give the same answer.
bool validInExactBuffer(const std::string& bytes) {
    static const std::vector<kt::Utf8Check> checks = kt::utf8ChecksOnThisProcessor();
    const std::unique_ptr<char[]> copy(new char[bytes.size()]);
    std::memcpy(copy.get(), bytes.data(), bytes.size());
    const std::string_view view(copy.get(), bytes.size());
    const bool valid = kt::isValidUtf8(view);
    for (const kt::Utf8Check& check : checks) FUZZ_CHECK(check.isValid(view) == valid);
    return valid;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The validator on the raw bytes and on bytes built from code points; the
    // first byte picks which of the two becomes the file.
    const std::string raw(reinterpret_cast<const char*>(data), size);
    const std::string encoded = encodedFrom(data, size);
    FUZZ_CHECK(validInExactBuffer(raw) == reference::isUtf8(raw));
    FUZZ_CHECK(validInExactBuffer(encoded) == reference::isUtf8(encoded));
    const std::string& bytes = size > 0 && (data[0] & 1) ? encoded : raw;
    const bool valid = reference::isUtf8(bytes);

    const std::string& path = scratchFile();
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        FUZZ_CHECK(out.good());
    }
    const bool byteOrderMark = bytes.compare(0, 3, "\xEF\xBB\xBF") == 0;
    const std::string text = byteOrderMark ? bytes.substr(3) : bytes;

    std::string failure;
    const std::optional<std::string> read = kt::readTextFromFile(path, &failure);
    FUZZ_CHECK(read.has_value() == valid);
    if (valid)
        FUZZ_CHECK(*read == text);
    else
        FUZZ_CHECK(failure == "not valid UTF-8");

    KtStringList list;
    list.addString("row from before");
    list.loadFromFile(path, KtTextEncoding::utf8);
    const std::vector<std::string> expected = valid ? reference::rowsOf(text) : std::vector<std::string>{};
    FUZZ_CHECK(list.count() == expected.size());
    for (std::uint32_t i = 0; i < list.count(); ++i) FUZZ_CHECK(list.stringAtIndex(i) == expected[i]);

    // The first header in the text, if any, names a section the file has.
    const KtIniFile ini(path, KtIniFile::FromFile);
    for (const std::string& row : expected) {
        if (row.size() >= 2 && row.front() == '[' && row.back() == ']') {
            FUZZ_CHECK(ini.sectionExists(row.substr(1, row.size() - 2)));
            break;
        }
    }
    if (!valid) FUZZ_CHECK(!ini.sectionExists("") && ini.indexOfSection("CONFIG") == -1);
    return 0;
}
