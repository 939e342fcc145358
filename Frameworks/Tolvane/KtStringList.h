// KtStringList: an ordered list of text rows in which every row also carries
// one associated object.
//
// The list keeps two parallel columns: the strings of the rows and their
// objects. They always hold the same number of entries, and every operation
// that adds, inserts, removes or clears rows does so in both, at the same
// index, strings first.
//
// Rows are std::string values holding UTF-8. A row is the list's own value:
// reading a row hands out a reference that stays valid until the list next
// changes. Positions inside a row count bytes.
//
// Objects are shared references (KtStringList::Object, a std::shared_ptr<void>;
// any std::shared_ptr<T> converts to it). The list holds one reference to each
// row's object and drops it when the row is removed or the list is destroyed.
// A row without an object holds the null marker: one shared sentinel object,
// KtStringList::nullMarker(), that callers compare against. The list never
// holds a missing object; an empty pointer passed in is refused.
//
// Limits and errors:
// - Indices and counts are uint32_t; searches return int32_t, -1 for not found.
//   So that every row index fits a search result, the list holds at most
//   kMaxRows (INT32_MAX) rows.
// - An index out of range throws std::out_of_range, an empty object pointer
//   throws std::invalid_argument, and growing past kMaxRows throws
//   std::length_error. Each is thrown before either column changes.
// - Files that cannot be read or written are passed over without a report.
// - std::bad_alloc passes through to the caller; both columns stay parallel.
//
// Threads: a list may be read by several threads at once, but changed only
// while no other thread uses it.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

// The text encoding of a file the list reads or writes. Only UTF-8 is
// supported; a value outside this enum (reachable only through a cast) is
// treated as a read or write that fails.
enum class KtTextEncoding : std::uint8_t {
    utf8,
};

class KtStringList {
public:
    // A shared reference to a row's associated object.
    using Object = std::shared_ptr<void>;

    // The most rows one list holds: the largest index a search can return, plus one.
    static constexpr std::uint32_t kMaxRows = std::numeric_limits<std::int32_t>::max();

    // The null marker: the one shared object that stands for "no object".
    // Every call returns the same non-empty pointer, alive for the whole
    // program. Storing it as a row's object is the same as giving the row no
    // object.
    static const Object& nullMarker();

    // An empty list: both columns empty.
    KtStringList() = default;

    // Lists copy and move as values. A copy has its own rows and shares the
    // objects with the original (one more reference to each).
    KtStringList(const KtStringList&) = default;
    KtStringList& operator=(const KtStringList&) = default;
    KtStringList(KtStringList&&) noexcept = default;
    KtStringList& operator=(KtStringList&&) noexcept = default;

    // Releases both columns: the rows and the references to their objects.
    ~KtStringList() = default;

    // --- Reading -----------------------------------------------------------

    // The number of rows.
    std::uint32_t count() const noexcept;

    // The string of row `index`, valid until the list next changes.
    // Throws std::out_of_range when `index` >= count().
    const std::string& stringAtIndex(std::uint32_t index) const;

    // The object of row `index`: the object stored there, or nullMarker() if
    // the row has none. Never an empty pointer. Throws std::out_of_range when
    // `index` >= count().
    Object objectAtIndex(std::uint32_t index) const;

    // The index of the first row whose string equals `string` byte for byte
    // (case-sensitive), searching from row 0. -1 if no row is equal.
    std::int32_t indexOf(const std::string& string) const noexcept;

    // The index of the first row, from row `from` on, for which
    // `accept(row)` returns true; -1 if there is none or `from` >= count().
    // `accept` is called as accept(const std::string&) -> bool, once for each
    // row in row order from `from` (never for a row before it), and not after
    // the first true. It must not change the list. Whatever it throws passes
    // through.
    template <typename Accept>
    std::int32_t indexWhere(std::uint32_t from, Accept accept) const;

    // All rows as one text: row 0 unchanged, then each later row preceded by
    // one CR (0x0D). No CR follows the last row; an empty list gives "". A
    // final empty row therefore leaves only a trailing CR, which setText reads
    // back as no row. The result is a new string.
    std::string text() const;

    // A readable rendering of the strings column for diagnostics, e.g.
    // ["a", "", "b\"c"]: each row quoted, with \" \\ \r \n \t and \xNN
    // escapes for quotes, backslashes and control bytes. Objects are not shown.
    std::string description() const;

    // --- Whole-list changes ------------------------------------------------

    // Removes every row from both columns, releasing their objects.
    void clear() noexcept;

    // Appends the rows found in `text`; the rows already in the list stay.
    // Each LF (0x0A), CR (0x0D) or NUL (0x00) ends a row, even an empty one,
    // so CR LF ends a row and then adds an empty row. Bytes after the last
    // terminator make a final row; a text that ends with a terminator adds
    // no empty row after it, and "" adds nothing. Every new row holds the
    // null marker. `text` may be one of this list's own rows. Throws
    // std::length_error, adding nothing, if the rows would exceed kMaxRows.
    // On std::bad_alloc the rows appended before it stay.
    void setText(const std::string& text);

    // Replaces the rows by those of the file at `path`: reads the whole file
    // as text in `encoding` (a leading UTF-8 byte-order mark is dropped),
    // clears the list, then setText's the text. A file that is missing,
    // unreadable or not valid in the encoding leaves the list empty, without
    // a report.
    void loadFromFile(const std::string& path, KtTextEncoding encoding);

    // Writes text() to the file at `path` in `encoding`, directly (the file is
    // created or truncated, then written; no temporary file). No line ending
    // is added at the end. A failure to write is not reported, and may leave
    // a partly written file.
    void saveToFile(const std::string& path, KtTextEncoding encoding) const;

    // Appends the rows of `other`, in their order, with their objects: each
    // appended row shares the object of the row it copies (or holds the null
    // marker if that row had none). Merging a list into itself appends one
    // copy of the rows it held before the call. On any failure (including
    // std::length_error past kMaxRows, or std::bad_alloc) nothing is appended.
    void addFromList(const KtStringList& other);

    // --- Single-row edits --------------------------------------------------
    //
    // Strings are stored as passed (moved in); objects are shared, not
    // copied: the list takes one reference. The forms without an object store
    // the null marker and do nothing else.

    // Gives row `atIndex` the object `object`; its string is unchanged, and
    // the row's old object is released. Throws std::invalid_argument for an
    // empty `object`, std::out_of_range when `atIndex` >= count().
    void setObject(const Object& object, std::uint32_t atIndex);

    // Removes row `index` from both columns, releasing its object; later rows
    // move up by one. Throws std::out_of_range when `index` >= count().
    void deleteAtIndex(std::uint32_t index);

    // Inserts a row with `string` and `object` (or the null marker) before
    // row `index`; an index equal to count() appends. Throws
    // std::invalid_argument for an empty `object`, std::out_of_range when
    // `index` > count(), std::length_error when the list holds kMaxRows rows.
    void insertAtIndex(std::uint32_t index, std::string string);
    void insertAtIndex(std::uint32_t index, std::string string, const Object& object);

    // Gives row `index` the string `string` and the object `object` (or the
    // null marker: replacing a string never keeps the old object). Throws
    // std::invalid_argument for an empty `object`, std::out_of_range when
    // `index` >= count().
    void replaceAtIndex(std::uint32_t index, std::string string);
    void replaceAtIndex(std::uint32_t index, std::string string, const Object& object);

    // Appends a row with `string` and `object` (or the null marker). Throws
    // std::invalid_argument for an empty `object`, std::length_error when the
    // list holds kMaxRows rows.
    void addString(std::string string);
    void addString(std::string string, const Object& object);

private:
    // Appends one row made from `length` bytes at `bytes`, with no object.
    void appendTextRow(const char* bytes, std::size_t length);

    // Inserts a row before row `index` (count() appends): the common part of
    // insertAtIndex and addString, with their checks, naming `operation`.
    void insertRow(const char* operation, std::uint32_t index, std::string&& string, const Object& object);

    // Throws std::out_of_range naming `operation` unless `index` < count()
    // (or <= count() when `endAllowed`).
    void checkIndex(const char* operation, std::uint32_t index, bool endAllowed = false) const {
        if (index < lines_.size() || (endAllowed && index == lines_.size())) return;
        throwOutOfRange(operation, index, endAllowed);
    }
    [[noreturn]] void throwOutOfRange(const char* operation, std::uint32_t index, bool endAllowed) const;

    // Throws std::length_error naming `operation` unless `added` more rows fit.
    void checkRoom(const char* operation, std::size_t added) const;

    // The strings column.
    std::vector<std::string> lines_;

    // The objects column. It is either empty, while no row has an object (as
    // in every list made from text), or parallel to lines_, with an empty
    // pointer for each row that has none. Rows made from text thus cost
    // nothing here, not even a reference count; every read turns a missing
    // entry into nullMarker().
    std::vector<Object> objects_;
};

// The reads of every lookup are defined here, so that a scan over the rows
// costs no call per row.
inline std::uint32_t KtStringList::count() const noexcept {
    return static_cast<std::uint32_t>(lines_.size());
}

inline const std::string& KtStringList::stringAtIndex(std::uint32_t index) const {
    checkIndex("stringAtIndex", index);
    return lines_[index];
}

// The rows as they stand, and their count taken once: no index to check at
// each row, which a loop of stringAtIndex calls pays (about twice a plain
// scan's time in a lookup over many rows).
template <typename Accept>
std::int32_t KtStringList::indexWhere(std::uint32_t from, Accept accept) const {
    const std::string* const rows = lines_.data();
    const std::size_t rowCount = lines_.size();
    for (std::size_t i = from; i < rowCount; ++i) {
        if (accept(rows[i])) return static_cast<std::int32_t>(i);
    }
    return -1;
}
