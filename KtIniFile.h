// KtIniFile: lookups of "the value of key K in section S" over a text in INI
// style. The reader keeps the whole text as rows in a KtStringList and
// searches the rows on every lookup: it parses nothing ahead and never writes.
//
// Syntax, as every lookup reads it:
// - Rows are split as KtStringList::setText splits them: each CR, LF or NUL
//   ends a row. A file is read as UTF-8.
// - A section header is a row whose first byte is "[" and whose last byte is
//   "]" ("[]" is one; "[" and the empty row are not). The header of section S
//   is the row that equals "[" S "]" without regard to case: nothing may
//   stand before the "[" or after the "]", and spaces inside count.
// - A section's rows run from after its header to the next section header
//   (any name) or the end. Only the first header of a name opens its section;
//   rows before the first header belong to no section.
// - In a section, a row holding "=" is an entry: its key is everything before
//   the first "=", its value everything after it. Nothing is trimmed. The
//   first entry of a key wins. Other rows are ignored; there is no comment
//   syntax (";x=y" is an entry with key ";x").
//
// Case: section names and keys match without regard to case by comparing
// their upper-case forms, where upper-casing maps the ASCII letters a-z to
// A-Z and leaves every other byte unchanged; so non-ASCII letters match only
// exactly. Values keep their case.
//
// Positions and lengths count bytes of UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KtStringList.h"

class KtIniFile {
public:
    // Tags choosing what the string argument of a constructor is:
    // KtIniFile(path, KtIniFile::FromFile) or KtIniFile(text, KtIniFile::FromText).
    struct FromFileTag {
        explicit FromFileTag() = default;
    };
    struct FromTextTag {
        explicit FromTextTag() = default;
    };
    static constexpr FromFileTag FromFile{};
    static constexpr FromTextTag FromText{};

    // True if `a` and `b` match as section names and keys do (see "Case" above).
    static bool namesMatch(std::string_view a, std::string_view b);
    // `text` with the ASCII letters a-z upper-cased, every other byte as it is.
    static std::string upperCased(std::string_view text);

    // A reader with no rows: every lookup answers -1, false or no value.
    KtIniFile() = default;

    // A reader holding the rows of the file at `path`, read as UTF-8 (a
    // leading byte-order mark is dropped). A file that is missing, unreadable
    // or not valid UTF-8 gives a reader with no rows, without a report.
    KtIniFile(const std::string& path, FromFileTag);

    // A reader holding the rows of `text`. Throws only std::bad_alloc.
    KtIniFile(const std::string& text, FromTextTag);

    // The reader owns its rows; copies and moves are values. The destructor
    // releases the rows.

    // The index of the row that is the header of `section` (the first such
    // row), or -1 if there is none.
    std::int32_t indexOfSection(const std::string& section) const;

    // The index of the row holding the entry for key `value` in `section`:
    // the first entry of that key after the section's first header and before
    // the next header. -1 if the section or the key is not there.
    std::int32_t indexOfSection(const std::string& section, const std::string& value) const;

    // True if `section` has a header row (indexOfSection(section) != -1).
    bool sectionExists(const std::string& section) const;

    // The value of key `value` in `section`: the rest of its entry's row after
    // the first "=", unchanged. The empty string for an entry such as "k=";
    // no value if the section or the key is not there. std::bad_alloc passes
    // through: running out of memory never reads as an empty value.
    std::optional<std::string> readStringFromSection(const std::string& section, const std::string& value) const;

    // The key of every entry in `section`, in row order: as written (case
    // kept, nothing trimmed), repeated keys included, so that a caller can
    // spot keys it does not know and entries that a first one hides. Empty
    // if the section is not there or holds no entry. Throws only
    // std::bad_alloc.
    std::vector<std::string> keysOfSection(const std::string& section) const;

    // True if `line` is a section header: not empty, first byte "[", last
    // byte "]". A one-byte line is never a header.
    static bool isSection(const std::string& line) noexcept;

    // A piece of `str`: the bytes from `startIndex` on, at most `length` of
    // them. The empty string if `startIndex` is past the end, and on any
    // failure (such as running out of memory): nothing is thrown. A piece may
    // cut a multi-byte UTF-8 character; the lookups cut only at "=".
    static std::string midWithStr(const std::string& str, std::uint32_t startIndex, std::uint32_t length) noexcept;

private:
    // The rows of the text, in order; their objects are not used.
    KtStringList lines_;
};
