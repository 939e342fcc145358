// Tests of KtStringList: text to rows and back, files, the objects column and
// the single-row edits.
#include "KtStringList.h"

#include "test_support.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using Object = KtStringList::Object;
using namespace std::string_literals;  // "a\0b"s keeps the NUL

// Copies the strings out in index order through count() and stringAtIndex, so a test can compare a
// whole list with one vector. Objects are left out. In the tests of KtStringListEdit the fixture's
// member of the same name hides this function and pairs each string with an object tag.
std::vector<std::string> rowsOf(const KtStringList& list) {
    std::vector<std::string> rows;
    for (std::uint32_t i = 0; i < list.count(); ++i) {
        rows.push_back(list.stringAtIndex(i));
    }
    return rows;
}

// Builds the rows with addString and not with setText, so a string such as "b\nc" goes in as one
// row and keeps its LF. No object is passed, so each row has the null marker.
KtStringList listOf(const std::vector<std::string>& rows) {
    KtStringList list;
    for (const std::string& row : rows) {
        list.addString(row);
    }
    return list;
}

// ---------------------------------------------------------------------------
// Text to rows and rows to text

TEST(KtStringListText, SetTextEndsARowAtEachLfCrAndNul) {
    struct Case {
        const char* name;
        // A std::string, because some texts hold a NUL. Those cases need the s suffix: built from
        // a plain literal, "\0" would stop at its first byte and become the empty text, which
        // gives no row where the case expects one.
        std::string text;
        std::vector<std::string> rows;
    };
    // Each terminator ends the row collected so far, even an empty one, and what is left at the
    // end becomes a row only if it is not empty. In "a\r\nb" the CR ends "a", the LF ends an empty
    // row, and "b" is left over: three rows.
    const Case cases[] = {
        {"empty text adds nothing", "", {}},
        {"text without terminator is one row", "abc", {"abc"}},
        {"CR LF ends a row, then adds an empty row", "a\r\nb", {"a", "", "b"}},
        {"a final terminator adds no empty row", "a\n", {"a"}},
        {"a lone LF is one empty row", "\n", {""}},
        {"a lone NUL is one empty row", "\0"s, {""}},
        {"NUL ends a row", "a\0b"s, {"a", "b"}},
        {"every terminator counts by itself", "\r\r\n\n", {"", "", "", ""}},
        {"all three terminators mixed", "x\ny\rz\0w\r"s, {"x", "y", "z", "w"}},
        {"other control bytes are row content", "a\tb\x0b\x0c", {"a\tb\x0b\x0c"}},
        {"multi-byte UTF-8 stays whole", "\xc3\xa9t\xc3\xa9\n\xe6\x97\xa5", {"\xc3\xa9t\xc3\xa9", "\xe6\x97\xa5"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KtStringList list;
        list.setText(c.text);
        EXPECT_EQ(rowsOf(list), c.rows);
        // Rows made from text have no object of their own, and objectAtIndex reports that as the
        // shared marker, not as an empty pointer.
        for (std::uint32_t i = 0; i < list.count(); ++i) {
            EXPECT_EQ(list.objectAtIndex(i), KtStringList::nullMarker()) << "row " << i;
        }
    }
}

// setText adds rows and does not clear the list first: row 0 keeps both its string and its object
// through two calls. A caller that wants a replacement has to empty the list itself.
TEST(KtStringListText, SetTextAppendsAfterTheRowsAlreadyThere) {
    const Object o = std::make_shared<int>(1);
    KtStringList list;
    list.addString("keep", o);
    list.setText("a\nb");
    list.setText("c");
    EXPECT_EQ(rowsOf(list), (std::vector<std::string>{"keep", "a", "b", "c"}));
    EXPECT_EQ(list.objectAtIndex(0), o);
    for (std::uint32_t i = 1; i < 4; ++i) {
        EXPECT_EQ(list.objectAtIndex(i), KtStringList::nullMarker()) << "row " << i;
    }
}

TEST(KtStringListText, SetTextOfOneOfItsOwnRows) {
    // The row is short enough to live inside the string object, which moves
    // when the strings column grows.
    KtStringList list;
    list.addString("ab\ncd");
    // The argument comes from the list that is being extended. If it refers into the strings
    // column, it may no longer be valid once the first new row is added, so the text has to be
    // split or copied before that. The source row itself stays as it was, LF included.
    list.setText(list.stringAtIndex(0));
    EXPECT_EQ(rowsOf(list), (std::vector<std::string>{"ab\ncd", "ab", "cd"}));
}

// The CR stands between rows and not after each, so n rows give n - 1 of them: "a", "" and "b"
// become "a\r\rb", and two empty rows become a single "\r".
TEST(KtStringListText, TextJoinsRowsWithOneCrBetweenThem) {
    struct Case {
        std::vector<std::string> rows;
        std::string text;
    };
    const Case cases[] = {
        {{}, ""},
        {{"a"}, "a"},
        {{"a", "", "b"}, "a\r\rb"},
        {{"", ""}, "\r"},
        {{"a", "b\nc"}, "a\rb\nc"},  // a row added by hand keeps its LF
    };
    for (const Case& c : cases) {
        // These cases have no name, so the printed rows identify the one that failed.
        SCOPED_TRACE(::testing::PrintToString(c.rows));
        EXPECT_EQ(listOf(c.rows).text(), c.text);
    }
}

// In "a\r" the CR ends the row "a" and nothing follows it, so setText sees one row where the list
// had two. Text alone cannot carry a last row that is empty.
TEST(KtStringListText, AFinalEmptyRowDoesNotSurviveTheRoundTrip) {
    const std::string text = listOf({"a", ""}).text();
    EXPECT_EQ(text, "a\r");
    KtStringList back;
    back.setText(text);
    EXPECT_EQ(rowsOf(back), std::vector<std::string>{"a"});
}

// The match covers the whole string and respects case, so "Abc" and the prefix "ab" are not found.
// Of the two "abc" rows, at 1 and 3, the lower index is returned.
TEST(KtStringListRead, IndexOfFindsTheFirstExactlyEqualRow) {
    const KtStringList list = listOf({"ABC", "abc", "", "abc"});
    EXPECT_EQ(list.indexOf("ABC"), 0);
    EXPECT_EQ(list.indexOf("abc"), 1);
    EXPECT_EQ(list.indexOf(""), 2);
    EXPECT_EQ(list.indexOf("Abc"), -1);
    EXPECT_EQ(list.indexOf("ab"), -1);
    // An empty string is looked up like any other: it is found only if such a row exists, so an
    // empty list gives -1 and not 0.
    EXPECT_EQ(KtStringList().indexOf(""), -1);
}

TEST(KtStringListRead, IndexWhereScansFromARowAndStopsAtTheFirstTaken) {
    const KtStringList list = listOf({"x", "a1", "x", "a2"});
    std::vector<std::string> seen;
    auto startsWithA = [&seen](const std::string& row) {
        seen.push_back(row);
        return !row.empty() && row[0] == 'a';
    };
    EXPECT_EQ(list.indexWhere(0, startsWithA), 1);
    EXPECT_EQ(seen, (std::vector<std::string>{"x", "a1"}));  // nothing past the row taken
    seen.clear();
    EXPECT_EQ(list.indexWhere(2, startsWithA), 3);
    EXPECT_EQ(seen, (std::vector<std::string>{"x", "a2"}));  // nothing before `from`
    EXPECT_EQ(list.indexWhere(3, startsWithA), 3);
    seen.clear();
    EXPECT_EQ(list.indexWhere(4, startsWithA), -1);  // at count: no row is read
    EXPECT_EQ(list.indexWhere(UINT32_MAX, startsWithA), -1);
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(list.indexWhere(0, [](const std::string&) { return false; }), -1);
    EXPECT_EQ(KtStringList().indexWhere(0, [](const std::string&) { return true; }), -1);
}

TEST(KtStringListRead, AnIndexAtOrPastCountIsARangeError) {
    const KtStringList list = listOf({"a", "b"});
    EXPECT_THROW(list.stringAtIndex(2), std::out_of_range);
    EXPECT_THROW(list.objectAtIndex(2), std::out_of_range);
    // The largest index matters for a bounds check that adds one before comparing: in 32 bits
    // UINT32_MAX + 1 wraps to 0 and would pass as in range.
    EXPECT_THROW(list.stringAtIndex(UINT32_MAX), std::out_of_range);
    EXPECT_THROW(KtStringList().stringAtIndex(0), std::out_of_range);
    EXPECT_THROW(KtStringList().objectAtIndex(0), std::out_of_range);
}

TEST(KtStringListRead, DescriptionQuotesEachRowAndEscapesControlBytes) {
    EXPECT_EQ(KtStringList().description(), "[]");
    // The expected text is a raw string, so its backslashes are literal characters. The single
    // byte 0x01 in the row has to come out as the four characters \x01.
    EXPECT_EQ(listOf({"a", "", "q\"b\\\r\n\t\x01"}).description(), R"(["a", "", "q\"b\\\r\n\t\x01"])");
}

// ---------------------------------------------------------------------------
// The objects column

TEST(KtStringListObjects, TheNullMarkerIsOneSharedObject) {
    const Object& marker = KtStringList::nullMarker();
    ASSERT_NE(marker, nullptr);
    // Compares addresses and not just pointer values: each call has to return the same Object, so
    // a reference to it can be kept, as this test does.
    EXPECT_EQ(&KtStringList::nullMarker(), &marker);

    KtStringList list;
    list.addString("a", marker);  // storing it explicitly is the same as no object
    list.addString("b");
    EXPECT_EQ(list.objectAtIndex(0), marker);
    EXPECT_EQ(list.objectAtIndex(1), marker);
}

TEST(KtStringListObjects, TheListHoldsOneReferenceToEachObjectUntilTheRowGoes) {
    const Object o = std::make_shared<std::string>("o");
    {
        KtStringList list;
        list.addString("a", o);
        list.addString("b", o);
        // One reference is the local o and one belongs to each of the two rows, which makes 3. The
        // exact count shows that the list keeps no further copy.
        EXPECT_EQ(o.use_count(), 3);
        EXPECT_EQ(list.objectAtIndex(0).get(), o.get());  // shared, not copied

        list.deleteAtIndex(0);
        EXPECT_EQ(o.use_count(), 2);
        // After the delete, row "b" is at index 0. Replacing it without passing an object resets
        // its object to the null marker, which gives up the last reference the list held.
        list.replaceAtIndex(0, "c");
        EXPECT_EQ(o.use_count(), 1);

        list.addString("d", o);
        list.clear();
        EXPECT_EQ(o.use_count(), 1);
        // Puts a reference back after clear(), so that the destructor at the end of this block has
        // one to release. Without this row the last check would hold trivially.
        list.addString("e", o);
    }
    EXPECT_EQ(o.use_count(), 1) << "destroying the list releases its references";
}

// ---------------------------------------------------------------------------
// Single-row edits and merging

// Rows written as (string, object tag): '-' is the null marker, 'o' and 'p'
// are the fixture's two objects.
using Rows = std::vector<std::pair<std::string, char>>;

// Google Test builds a new fixture for each test, so o and p start with a use count of 1. The
// tests compare exact counts, so a helper or lambda that kept its own copy of either would upset
// them; the lambdas here reach both through the fixture.
class KtStringListEdit : public ::testing::Test {
protected:
    const Object o = std::make_shared<std::string>("o");
    const Object p = std::make_shared<std::string>("p");

    // Passes an object for every row, the null marker for '-', which is the same as adding the row
    // without one. Any tag other than 'o' and 'p' also gives the marker.
    KtStringList make(const Rows& rows) const {
        KtStringList list;
        for (const auto& [string, tag] : rows) {
            list.addString(string, objectFor(tag));
        }
        return list;
    }

    // The reverse of make(): reading a list back gives the rows it was built from, so expected and
    // actual contents can be compared as plain values.
    Rows rowsOf(const KtStringList& list) const {
        Rows rows;
        for (std::uint32_t i = 0; i < list.count(); ++i) {
            rows.emplace_back(list.stringAtIndex(i), tagOf(list.objectAtIndex(i)));
        }
        return rows;
    }

    // All three choices are lasting objects of the same type, so the conditional yields a
    // reference to one of them and not to a temporary that would be gone on return.
    const Object& objectFor(char tag) const { return tag == 'o' ? o : tag == 'p' ? p : KtStringList::nullMarker(); }

    // Shared pointers compare by identity, so an equal string in another object does not count as
    // o or p. Such an object, or an empty pointer, gives '?', which no expected row contains, so
    // the comparison fails and shows where.
    char tagOf(const Object& object) const {
        if (object == KtStringList::nullMarker()) return '-';
        if (object == o) return 'o';
        if (object == p) return 'p';
        return '?';
    }
};

// Strings and objects are compared as pairs, so an edit that shifts one column and not the other
// shows up as a wrong tag. Inserting at 1 into a, b must move "b" to index 2 together with p.
TEST_F(KtStringListEdit, EachEditChangesBothColumnsAtTheSameIndex) {
    struct Case {
        const char* name;
        Rows before;
        // Takes the list by reference, so the edit acts on the very list that is compared
        // afterwards.
        std::function<void(KtStringList&)> edit;
        Rows after;
    };
    // The last case passes the list to itself: three rows must become six, so the number of rows
    // to copy has to be settled before the first is appended. A loop that asked count() again each
    // time would never reach its end.
    const Case cases[] = {
        {"insert at 0 without object",
         {{"a", '-'}, {"b", 'o'}},
         [](KtStringList& l) { l.insertAtIndex(0, "x"); },
         {{"x", '-'}, {"a", '-'}, {"b", 'o'}}},
        {"insert at count appends",
         {{"a", '-'}},
         [&](KtStringList& l) { l.insertAtIndex(1, "x", o); },
         {{"a", '-'}, {"x", 'o'}}},
        {"insert in the middle moves later rows with their objects",
         {{"a", 'o'}, {"b", 'p'}},
         [&](KtStringList& l) { l.insertAtIndex(1, "x", p); },
         {{"a", 'o'}, {"x", 'p'}, {"b", 'p'}}},
        {"insert into an empty list", {}, [](KtStringList& l) { l.insertAtIndex(0, "x"); }, {{"x", '-'}}},
        {"replace without object resets the object",
         {{"a", '-'}, {"b", 'o'}},
         [](KtStringList& l) { l.replaceAtIndex(1, "y"); },
         {{"a", '-'}, {"y", '-'}}},
        {"replace with object",
         {{"a", 'o'}, {"b", '-'}},
         [&](KtStringList& l) { l.replaceAtIndex(0, "z", p); },
         {{"z", 'p'}, {"b", '-'}}},
        {"replace with the first object of a list",
         {{"a", '-'}, {"b", '-'}},
         [&](KtStringList& l) { l.replaceAtIndex(1, "y", o); },
         {{"a", '-'}, {"y", 'o'}}},
        {"setObject keeps the strings and the count",
         {{"a", '-'}, {"b", '-'}},
         [&](KtStringList& l) { l.setObject(o, 1); },
         {{"a", '-'}, {"b", 'o'}}},
        {"setObject with the null marker removes the association",
         {{"a", 'o'}},
         [](KtStringList& l) { l.setObject(KtStringList::nullMarker(), 0); },
         {{"a", '-'}}},
        {"delete at 0 moves the later rows up with their objects",
         {{"a", 'o'}, {"b", 'p'}},
         [](KtStringList& l) { l.deleteAtIndex(0); },
         {{"b", 'p'}}},
        {"delete the last row", {{"a", 'o'}, {"b", 'p'}}, [](KtStringList& l) { l.deleteAtIndex(1); }, {{"a", 'o'}}},
        {"addString without object", {{"a", 'o'}}, [](KtStringList& l) { l.addString("b"); }, {{"a", 'o'}, {"b", '-'}}},
        {"addString with object", {}, [&](KtStringList& l) { l.addString("a", p); }, {{"a", 'p'}}},
        {"addFromList appends the other rows with their objects",
         {{"a", '-'}},
         [&](KtStringList& l) {
             // The list from make() is a temporary that is gone before the rows are compared, so
             // the appended rows must not depend on it.
             l.addFromList(make({{"c", 'o'}, {"d", '-'}}));
         },
         {{"a", '-'}, {"c", 'o'}, {"d", '-'}}},
        {"addFromList of rows without objects into rows with objects",
         {{"a", 'o'}},
         [&](KtStringList& l) {
             l.addFromList(make({{"b", '-'}, {"c", '-'}}));
         },
         {{"a", 'o'}, {"b", '-'}, {"c", '-'}}},
        {"addFromList of an empty list",
         {{"a", 'o'}},
         [](KtStringList& l) { l.addFromList(KtStringList()); },
         {{"a", 'o'}}},
        {"addFromList into itself appends one copy",
         {{"a", 'o'}, {"b", '-'}, {"c", 'p'}},
         [](KtStringList& l) { l.addFromList(l); },
         {{"a", 'o'}, {"b", '-'}, {"c", 'p'}, {"a", 'o'}, {"b", '-'}, {"c", 'p'}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KtStringList list = make(c.before);
        c.edit(list);
        EXPECT_EQ(rowsOf(list), c.after);
    }
}

TEST_F(KtStringListEdit, AddFromListSharesTheObjectsAndLeavesTheOtherListAlone) {
    const KtStringList other = make({{"c", 'o'}, {"d", '-'}});
    KtStringList list = make({{"a", '-'}});
    list.addFromList(other);
    EXPECT_EQ(list.count(), 3u);
    // The list had one row, so row 0 of the other list lands at index 1, and it holds the same
    // object, not a copy of it.
    EXPECT_EQ(list.objectAtIndex(1).get(), o.get());
    EXPECT_EQ(o.use_count(), 3);  // the fixture, `other` and `list`
    EXPECT_EQ(rowsOf(other), (Rows{{"c", 'o'}, {"d", '-'}}));
}

TEST_F(KtStringListEdit, EveryRefusedEditLeavesBothColumnsUnchanged) {
    // EXPECT_THROW needs the exception type written out in the code, so the table holds this tag
    // and the loop picks the matching check. Neither of the two types derives from the other, so a
    // wrong kind of error fails the case.
    enum Error { range, argument };
    // An empty pointer is not the null marker: the marker is a real object that stands for "none"
    // and is accepted, while this one is refused as an argument.
    const Object empty;
    struct Case {
        const char* name;
        std::function<void(KtStringList&)> edit;
        Error error;
    };
    const Case cases[] = {
        {"setObject past the end", [&](KtStringList& l) { l.setObject(p, 2); }, range},
        {"setObject of no object", [&](KtStringList& l) { l.setObject(empty, 0); }, argument},
        {"deleteAtIndex at count", [](KtStringList& l) { l.deleteAtIndex(2); }, range},
        {"deleteAtIndex at the largest index", [](KtStringList& l) { l.deleteAtIndex(UINT32_MAX); }, range},
        {"insertAtIndex past count", [](KtStringList& l) { l.insertAtIndex(3, "x"); }, range},
        {"insertAtIndex with object past count", [&](KtStringList& l) { l.insertAtIndex(3, "x", p); }, range},
        {"insertAtIndex of no object", [&](KtStringList& l) { l.insertAtIndex(0, "x", empty); }, argument},
        {"replaceAtIndex at count", [](KtStringList& l) { l.replaceAtIndex(2, "x"); }, range},
        {"replaceAtIndex with object at count", [&](KtStringList& l) { l.replaceAtIndex(2, "x", p); }, range},
        {"replaceAtIndex of no object", [&](KtStringList& l) { l.replaceAtIndex(0, "x", empty); }, argument},
        {"addString of no object", [&](KtStringList& l) { l.addString("x", empty); }, argument},
    };
    // With two rows, index 2 is the first one refused for setObject, delete and replace. For
    // insert it is 3, because inserting at 2 would append.
    const Rows before{{"a", 'o'}, {"b", '-'}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KtStringList list = make(before);
        if (c.error == range) {
            EXPECT_THROW(c.edit(list), std::out_of_range);
        } else {
            EXPECT_THROW(c.edit(list), std::invalid_argument);
        }
        // Catches an edit that changes one column before it checks its arguments: an addString
        // that stored "x" and then refused the object would leave three rows here.
        EXPECT_EQ(rowsOf(list), before);
        EXPECT_EQ(o.use_count(), 2) << "only the fixture and the list hold o";
        EXPECT_EQ(p.use_count(), 1) << "a refused object is not kept";
    }
}

// ---------------------------------------------------------------------------
// Files

// A fresh directory for one test, removed with everything in it afterwards.
class KtStringListFile : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return dir_ / name; }
    void write(const std::string& name, const std::string& bytes) const { test::writeFile(path(name), bytes); }
    std::string read(const std::string& name) const { return test::readFile(path(name)); }

    // Its lifetime is that of the fixture, so each test starts with its own directory and may
    // reuse file names freely.
    test::TempDir dir_;
};

// Unlike setText, loading drops what the list held: "old" is gone, its object is released, and the
// count of o falls back to 1. The final LF in the file adds no third row.
TEST_F(KtStringListFile, LoadReplacesTheRowsByTheFileRows) {
    write("f.txt", "a\nb\n");
    const Object o = std::make_shared<int>(0);
    KtStringList list;
    list.addString("old", o);
    list.loadFromFile(path("f.txt"), KtTextEncoding::utf8);
    EXPECT_EQ(rowsOf(list), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(list.objectAtIndex(0), KtStringList::nullMarker());
    EXPECT_EQ(o.use_count(), 1);
}

TEST_F(KtStringListFile, LoadDropsAUtf8ByteOrderMark) {
    // The literal is split because a hex escape takes in every hex digit that follows it: with "a"
    // directly after \xBF the compiler would read \xBFa as one escape.
    write("bom.txt",
          "\xEF\xBB\xBF"
          "a\nb");
    KtStringList list;
    list.loadFromFile(path("bom.txt"), KtTextEncoding::utf8);
    EXPECT_EQ(rowsOf(list), (std::vector<std::string>{"a", "b"}));
}

TEST_F(KtStringListFile, AFileThatCannotBeReadLeavesTheListEmpty) {
    // The byte 0xFF never occurs in valid UTF-8. The good line "a" before it is not kept either: a
    // file that cannot be decoded as a whole gives no rows at all.
    write("bad.txt", "a\n\xff\n");
    std::filesystem::create_directory(path("dir"));
    for (const char* name : {"missing.txt", "bad.txt", "dir"}) {
        SCOPED_TRACE(name);
        // Built anew for each name, so there are old rows to lose each time. A failed load raises
        // no exception and does not keep the earlier contents.
        KtStringList list = listOf({"x", "y"});
        EXPECT_NO_THROW(list.loadFromFile(path(name), KtTextEncoding::utf8));
        EXPECT_EQ(list.count(), 0u);
    }
}

// CR and LF each end a row, so the file loads as "one", "", "two" and "", and joining these four
// rows takes three CRs. Loading and saving the result again would also drop the final CR, because
// the last empty row does not come back.
TEST_F(KtStringListFile, CrLfLinesComeBackWithAnEmptyLineBetweenAndCrOnly) {
    write("crlf.txt", "one\r\ntwo\r\n");
    KtStringList list;
    list.loadFromFile(path("crlf.txt"), KtTextEncoding::utf8);
    list.saveToFile(path("crlf.txt"), KtTextEncoding::utf8);
    EXPECT_EQ(read("crlf.txt"), "one\r\rtwo\r");
}

TEST_F(KtStringListFile, SaveWritesTheTextWithNoFinalLineEnding) {
    // The old file has 27 bytes and the new text only 7, so a save that did not truncate the file
    // would leave the tail of the old content behind.
    write("long.txt", "an older and longer content");
    listOf({"\xc3\xa9t\xc3\xa9", "b"}).saveToFile(path("long.txt"), KtTextEncoding::utf8);
    EXPECT_EQ(read("long.txt"), "\xc3\xa9t\xc3\xa9\rb");

    KtStringList().saveToFile(path("empty.txt"), KtTextEncoding::utf8);
    // An empty list still creates its file. This check tells a file of no bytes from no file at
    // all.
    EXPECT_TRUE(std::filesystem::exists(path("empty.txt")));
    EXPECT_EQ(read("empty.txt"), "");
}

TEST_F(KtStringListFile, AFileThatCannotBeWrittenIsPassedOver) {
    // The parent directory does not exist, and saving does not create it. The failure raises no
    // exception, so a caller that must know whether the text was stored has to check for itself.
    const std::string target = path("no-such-dir/f.txt");
    EXPECT_NO_THROW(listOf({"a"}).saveToFile(target, KtTextEncoding::utf8));
    EXPECT_FALSE(std::filesystem::exists(target));
}

}  // namespace
