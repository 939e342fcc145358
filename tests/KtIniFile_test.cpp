// Tests of KtIniFile: the INI syntax as the lookups read it, the row indices
// they answer, the two helpers, and readers made from files.
#include "KtIniFile.h"

#include "test_support.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::string_literals;  // "\0"s keeps the NUL

// One text per edge case. Rows with a space at the end are spelled with \n
// so that the space stays visible.

// Header names and keys match without regard to ASCII case.
const std::string kLowerCaseHeader = R"([config]
app_path=bin/app
)";

// A space before "[" or after "]" makes a row that is neither a header nor
// the end of a section.
const std::string kSpacedBrackets =
    " [CONFIG]\n"
    "k1=before\n"
    "[CONFIG] \n"
    "k2=before\n"
    "[CONFIG]\n"
    "k3=in\n"
    " [OTHER]\n"
    "k4=still in\n"
    "[OTHER] \n"
    "k5=still in\n";

// "[]" is the header of the empty name; "[" and the empty row are not headers.
const std::string kEmptyName = R"(x=0
[]
k=v

[
k2=after
)";

// Nothing is trimmed around "=".
const std::string kSpacesAroundEquals = R"([CONFIG]
app_path = bin/app
other= bin/app
)";

// The value is the rest of the row after the first "=", case kept.
const std::string kValues = R"([CONFIG]
eq=a=b
empty=
Mixed=MiXeD Case
=no key
)";

// Rows before the first header, in another section, or after a second header
// of the same name are never reached; the first entry of a key wins.
const std::string kUnreachable = R"(before=1
[CONFIG]
k=first
k=second
[OTHER]
other=1
[config]
late=1
)";

// A header in the last row opens a section with no entries.
const std::string kHeaderLast = "[A]\nk=v\n[B]";

// There is no comment syntax; a row without "=" is ignored.
const std::string kNoComments = R"([CONFIG]
;x=y
#h=1
plain row
)";

// CR LF, CR and NUL all end rows; the empty rows between them are ignored.
const std::string kCrLf = "[CONFIG]\r\napp_path=bin/app\r\n";
const std::string kNul = "[A]\0k=v\0"s;

// Brackets and spaces inside the brackets are part of the name.
const std::string kOddNames = R"([a b]
k=1
[x]y]
k=2
)";

// Upper-casing reaches only a-z: other bytes, UTF-8 letters included, match exactly.
const std::string kNonAscii = "[\xc3\xa9t\xc3\xa9]\ncl\xc3\xa9=1\n";

TEST(KtIniFileSyntax, LookupsReadTheRowsAsDocumented) {
    struct Case {
        const char* name;
        const std::string& text;
        std::string section;
        std::string key;
        std::optional<std::string> expected;
    };
    const std::nullopt_t none = std::nullopt;
    const Case cases[] = {
        {"upper-case section, lower-case header", kLowerCaseHeader, "CONFIG", "app_path", "bin/app"},
        {"mixed-case section and upper-case key", kLowerCaseHeader, "Config", "APP_PATH", "bin/app"},
        {"mixed-case key", kLowerCaseHeader, "config", "App_Path", "bin/app"},

        {"space before [ is not a header", kSpacedBrackets, "CONFIG", "k1", none},
        {"space after ] is not a header", kSpacedBrackets, "CONFIG", "k2", none},
        {"the real header", kSpacedBrackets, "CONFIG", "k3", "in"},
        {"space before [ does not end the section", kSpacedBrackets, "CONFIG", "k4", "still in"},
        {"space after ] does not end the section", kSpacedBrackets, "CONFIG", "k5", "still in"},
        {"no section OTHER", kSpacedBrackets, "OTHER", "k5", none},

        {"[] opens the empty name", kEmptyName, "", "k", "v"},
        {"[ and the empty row do not end it", kEmptyName, "", "k2", "after"},
        {"row before any header", kEmptyName, "", "x", none},

        {"space before = belongs to the key", kSpacesAroundEquals, "CONFIG", "app_path", none},
        {"key with its trailing space", kSpacesAroundEquals, "CONFIG", "app_path ", " bin/app"},
        {"space after = belongs to the value", kSpacesAroundEquals, "CONFIG", "other", " bin/app"},

        {"value holding =", kValues, "CONFIG", "eq", "a=b"},
        {"empty value is a value", kValues, "CONFIG", "empty", ""},
        {"value keeps its case", kValues, "CONFIG", "MIXED", "MiXeD Case"},
        {"empty key", kValues, "CONFIG", "", "no key"},
        {"missing key", kValues, "CONFIG", "missing", none},

        {"before the first header", kUnreachable, "CONFIG", "before", none},
        {"first entry of a key wins", kUnreachable, "CONFIG", "k", "first"},
        {"key of another section", kUnreachable, "CONFIG", "other", none},
        {"the other section", kUnreachable, "OTHER", "other", "1"},
        {"after a second header of the name", kUnreachable, "CONFIG", "late", none},

        {"header in the last row", kHeaderLast, "B", "k", none},
        {"the section before it", kHeaderLast, "A", "k", "v"},
        {"a header holding = ends the section, no entry", "[A]\n[k=v]\nk=w\n", "A", "[k", none},
        {"nor does the section go on past it", "[A]\n[k=v]\nk=w\n", "A", "k", none},

        {"; starts a key, not a comment", kNoComments, "CONFIG", ";x", "y"},
        {"nor does #", kNoComments, "CONFIG", "#h", "1"},
        {"; is part of the key", kNoComments, "CONFIG", "x", none},
        {"a row without = is no entry", kNoComments, "CONFIG", "plain row", none},

        {"CR LF rows", kCrLf, "CONFIG", "app_path", "bin/app"},
        {"NUL-ended rows", kNul, "A", "k", "v"},

        {"space inside the brackets, other case", kOddNames, "A B", "k", "1"},
        {"a second space does not match", kOddNames, "a  b", "k", none},
        {"] inside the name", kOddNames, "x]y", "k", "2"},

        {"UTF-8 names match exactly", kNonAscii, "\xc3\xa9t\xc3\xa9", "cl\xc3\xa9", "1"},
        {"ASCII letters in a UTF-8 key match any case", kNonAscii, "\xc3\xa9T\xc3\xa9", "CL\xc3\xa9", "1"},
        {"non-ASCII letters are not upper-cased", kNonAscii, "\xc3\x89T\xc3\x89", "cl\xc3\xa9", none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const KtIniFile ini(c.text, KtIniFile::FromText);
        EXPECT_EQ(ini.readStringFromSection(c.section, c.key), c.expected);
        EXPECT_EQ(ini.indexOfSection(c.section, c.key) != -1, c.expected.has_value());
    }
}

TEST(KtIniFileSyntax, LookupsAnswerRowIndices) {
    const KtIniFile ini("x=0\n[A]\n\nk=v\n[b]\nK=w\n", KtIniFile::FromText);
    EXPECT_EQ(ini.indexOfSection("A"), 1);
    EXPECT_EQ(ini.indexOfSection("B"), 4);
    EXPECT_EQ(ini.indexOfSection("C"), -1);
    EXPECT_EQ(ini.indexOfSection("A", "K"), 3);
    EXPECT_EQ(ini.indexOfSection("B", "k"), 5);
    EXPECT_EQ(ini.indexOfSection("A", "x"), -1);
    EXPECT_EQ(ini.indexOfSection("C", "k"), -1);
    EXPECT_TRUE(ini.sectionExists("a"));
    EXPECT_FALSE(ini.sectionExists("C"));
    EXPECT_FALSE(ini.sectionExists(""));
}

TEST(KtIniFileSyntax, KeysOfSectionListEveryEntryAsWritten) {
    using Keys = std::vector<std::string>;
    // Case and spaces kept, repeats and the empty key listed, rows without "="
    // skipped, the section ended by the next header (any name).
    EXPECT_EQ(KtIniFile(kSpacesAroundEquals, KtIniFile::FromText).keysOfSection("config"),
              (Keys{"app_path ", "other"}));
    EXPECT_EQ(KtIniFile(kUnreachable, KtIniFile::FromText).keysOfSection("CONFIG"), (Keys{"k", "k"}));
    EXPECT_EQ(KtIniFile(kValues, KtIniFile::FromText).keysOfSection("CONFIG"), (Keys{"eq", "empty", "Mixed", ""}));
    EXPECT_EQ(KtIniFile(kNoComments, KtIniFile::FromText).keysOfSection("CONFIG"), (Keys{";x", "#h"}));
    EXPECT_EQ(KtIniFile(kSpacedBrackets, KtIniFile::FromText).keysOfSection("CONFIG"), (Keys{"k3", "k4", "k5"}));
    // Only the first header of a name opens its section; a missing or empty section has no keys.
    EXPECT_EQ(KtIniFile(kUnreachable, KtIniFile::FromText).keysOfSection("OTHER"), Keys{"other"});
    EXPECT_EQ(KtIniFile(kHeaderLast, KtIniFile::FromText).keysOfSection("B"), Keys{});
    EXPECT_EQ(KtIniFile(kHeaderLast, KtIniFile::FromText).keysOfSection("C"), Keys{});
}

TEST(KtIniFileHelpers, IsSectionNeedsABracketAtEachEnd) {
    const struct {
        std::string line;
        bool header;
    } cases[] = {
        {"[]", true}, {"[a]", true}, {"[[x]]", true}, {"[x]y]", true}, {"[", false},    {"]", false},
        {"", false},  {"[a", false}, {"a]", false},   {" [a]", false}, {"[a] ", false}, {"[a]\r", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KtIniFile::isSection(c.line), c.header) << '"' << c.line << '"';
    }
}

TEST(KtIniFileHelpers, MidWithStrStaysInsideTheString) {
    const struct {
        std::string str;
        std::uint32_t start;
        std::uint32_t length;
        std::string piece;
    } cases[] = {
        {"abc", 1, 10, "bc"},
        {"abc", 3, 1, ""},
        {"abc", 5, 1, ""},
        {"abc", 0, 0, ""},
        {"abc", 0, 3, "abc"},
        {"abc", 1, 1, "b"},
        {"", 0, 5, ""},
        {"abc", 0, UINT32_MAX, "abc"},
        {"abc", UINT32_MAX, UINT32_MAX, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KtIniFile::midWithStr(c.str, c.start, c.length), c.piece)
            << '"' << c.str << "\" from " << c.start << " length " << c.length;
    }
}

// A fresh directory for one test, removed with everything in it afterwards.
class KtIniFileFromFile : public ::testing::Test {
protected:
    std::string write(const std::string& name, const std::string& bytes) const {
        test::writeFile(dir_ / name, bytes);
        return dir_ / name;
    }

    test::TempDir dir_;
};

TEST_F(KtIniFileFromFile, ReadsTheFileAsUtf8WithoutItsByteOrderMark) {
    const KtIniFile ini(write("Wendrel.cfg", "\xEF\xBB\xBF[CONFIG]\r\napp_path=bin/\xc3\xa9\r\n"), KtIniFile::FromFile);
    EXPECT_EQ(ini.indexOfSection("CONFIG"), 0);
    EXPECT_EQ(ini.readStringFromSection("CONFIG", "app_path"), "bin/\xc3\xa9");
}

TEST_F(KtIniFileFromFile, AFileThatCannotBeReadGivesAReaderWithNoRows) {
    const std::pair<const char*, KtIniFile> readers[] = {
        {"missing file", KtIniFile(dir_ / "missing.cfg", KtIniFile::FromFile)},
        {"not UTF-8", KtIniFile(write("bad.cfg", "[CONFIG]\napp_path=\xff\n"), KtIniFile::FromFile)},
        {"a directory", KtIniFile(dir_.path().string(), KtIniFile::FromFile)},
        {"made with no rows", KtIniFile()},
    };
    for (const auto& [name, ini] : readers) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ini.indexOfSection("CONFIG"), -1);
        EXPECT_EQ(ini.indexOfSection(""), -1);
        EXPECT_EQ(ini.indexOfSection("CONFIG", "app_path"), -1);
        EXPECT_FALSE(ini.sectionExists("CONFIG"));
        EXPECT_EQ(ini.readStringFromSection("CONFIG", "app_path"), std::nullopt);
    }
}

}  // namespace
