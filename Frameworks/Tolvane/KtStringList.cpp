// KtStringList: see the header for the behaviour of each operation.
#include "KtStringList.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>

#include "File.h"

namespace {

// The type of the null marker's object: nothing else is ever of this type.
struct NullMarkerObject {};

bool isRowTerminator(char c) {
    return c == '\n' || c == '\r' || c == '\0';
}

#if defined(__GNUC__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
// The row terminators are searched 16 bytes at a time with the compiler's
// portable vector types (SSE2 or NEON code, as the target has), 64 bytes per
// step while none is found: one pass at close to memchr's speed, where three
// memchr calls would pass over the text three times.
typedef unsigned char Bytes16 __attribute__((vector_size(16)));

Bytes16 load16(const char* p) {
    Bytes16 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// 0xFF in each lane that holds a terminator, 0 elsewhere.
Bytes16 terminatorLanes(Bytes16 v) {
    return reinterpret_cast<Bytes16>((v == 0x0A) | (v == 0x0D) | (v == 0x00));
}

bool anyLane(Bytes16 lanes) {
    std::uint64_t low;
    std::uint64_t high;
    std::memcpy(&low, &lanes, 8);
    std::memcpy(&high, reinterpret_cast<const char*>(&lanes) + 8, 8);
    return (low | high) != 0;
}

// The position of the first set lane; at least one is set. Lane 0 is the
// lowest byte of `low` on a little-endian target.
int firstLane(Bytes16 lanes) {
    std::uint64_t low;
    std::uint64_t high;
    std::memcpy(&low, &lanes, 8);
    std::memcpy(&high, reinterpret_cast<const char*>(&lanes) + 8, 8);
    return low ? __builtin_ctzll(low) / 8 : 8 + __builtin_ctzll(high) / 8;
}

// The first LF, CR or NUL in [p, end), or `end` if there is none.
const char* nextTerminator(const char* p, const char* end) {
    while (end - p >= 64) {
        const Bytes16 l0 = terminatorLanes(load16(p));
        const Bytes16 l1 = terminatorLanes(load16(p + 16));
        const Bytes16 l2 = terminatorLanes(load16(p + 32));
        const Bytes16 l3 = terminatorLanes(load16(p + 48));
        if (anyLane(l0 | l1 | l2 | l3)) {
            if (anyLane(l0)) return p + firstLane(l0);
            if (anyLane(l1)) return p + 16 + firstLane(l1);
            if (anyLane(l2)) return p + 32 + firstLane(l2);
            return p + 48 + firstLane(l3);
        }
        p += 64;
    }
    while (end - p >= 16) {
        const Bytes16 lanes = terminatorLanes(load16(p));
        if (anyLane(lanes)) return p + firstLane(lanes);
        p += 16;
    }
    while (p != end && !isRowTerminator(*p)) ++p;
    return p;
}
#else
// The first LF, CR or NUL in [p, end), or `end` if there is none.
const char* nextTerminator(const char* p, const char* end) {
    while (p != end && !isRowTerminator(*p)) ++p;
    return p;
}
#endif

// The number of rows setText makes from `text`: one per terminator, plus one
// for bytes after the last terminator.
std::size_t rowsInText(const std::string& text) {
    const char* const end = text.data() + text.size();
    std::size_t rows = 0;
    for (const char* p = nextTerminator(text.data(), end); p != end; p = nextTerminator(p + 1, end)) {
        ++rows;
    }
    if (!text.empty() && !isRowTerminator(text.back())) {
        ++rows;
    }
    return rows;
}

// The form in which `object` is kept in the objects column: the null marker
// is kept as an empty pointer (see KtStringList::objects_).
KtStringList::Object storedObject(const KtStringList::Object& object) {
    return object == KtStringList::nullMarker() ? KtStringList::Object() : object;
}

// Refuses an empty object pointer: a row never holds a missing object.
void checkObject(const char* operation, const KtStringList::Object& object) {
    if (!object) {
        throw std::invalid_argument(std::string("KtStringList::") + operation +
                                    ": a row's object may not be empty; use KtStringList::nullMarker()");
    }
}

// Makes room for `needed` entries in `column`, growing it at least twofold so
// that appending one row at a time stays linear. Throws std::bad_alloc,
// changing nothing.
template <typename Column>
void reserveRoom(Column& column, std::size_t needed) {
    if (needed > column.capacity()) {
        column.reserve(std::max(needed, 2 * column.capacity()));
    }
}

// Appends `c` to `out` in the quoted form description() uses.
void appendEscaped(std::string& out, unsigned char c) {
    static const char hex[] = "0123456789abcdef";
    switch (c) {
        case '"': out += "\\\""; return;
        case '\\': out += "\\\\"; return;
        case '\r': out += "\\r"; return;
        case '\n': out += "\\n"; return;
        case '\t': out += "\\t"; return;
        default: break;
    }
    if (c < 0x20 || c == 0x7f) {
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 0x0f];
    } else {
        out += static_cast<char>(c);
    }
}

}  // namespace

const KtStringList::Object& KtStringList::nullMarker() {
    // Never destroyed, so that it outlives every list, static ones included.
    static const Object* const marker = new Object(std::make_shared<NullMarkerObject>());
    return *marker;
}

KtStringList::Object KtStringList::objectAtIndex(std::uint32_t index) const {
    checkIndex("objectAtIndex", index);
    if (objects_.empty() || !objects_[index]) {
        return nullMarker();
    }
    return objects_[index];
}

std::int32_t KtStringList::indexOf(const std::string& string) const noexcept {
    const auto found = std::find(lines_.begin(), lines_.end(), string);
    return found == lines_.end() ? -1 : static_cast<std::int32_t>(found - lines_.begin());
}

std::string KtStringList::text() const {
    std::string result;
    if (lines_.empty()) {
        return result;
    }
    std::size_t size = lines_.size() - 1;  // the CRs between rows
    for (const std::string& line : lines_) {
        size += line.size();
    }
    result.reserve(size);
    result += lines_.front();
    for (auto line = lines_.begin() + 1; line != lines_.end(); ++line) {
        result += '\r';
        result += *line;
    }
    return result;
}

std::string KtStringList::description() const {
    std::string result = "[";
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        if (i > 0) {
            result += ", ";
        }
        result += '"';
        for (char c : lines_[i]) {
            appendEscaped(result, static_cast<unsigned char>(c));
        }
        result += '"';
    }
    result += ']';
    return result;
}

void KtStringList::clear() noexcept {
    lines_.clear();
    objects_.clear();
}

void KtStringList::setText(const std::string& text) {
    // A text that is one of this list's rows could move while rows are
    // appended: read from a copy instead.
    const std::less<const std::string*> before;
    if (!lines_.empty() && !before(&text, lines_.data()) && before(&text, lines_.data() + lines_.size())) {
        setText(std::string(text));
        return;
    }

    // Counting the rows costs a pass over the text, so it is done only when
    // the text is long enough that they might not fit.
    if (text.size() >= kMaxRows - lines_.size()) {
        checkRoom("setText", rowsInText(text));
    }

    const char* const end = text.data() + text.size();
    const char* rowStart = text.data();
    for (const char* rowEnd; (rowEnd = nextTerminator(rowStart, end)) != end; rowStart = rowEnd + 1) {
        appendTextRow(rowStart, static_cast<std::size_t>(rowEnd - rowStart));
    }
    if (rowStart != end) {
        appendTextRow(rowStart, static_cast<std::size_t>(end - rowStart));
    }
}

void KtStringList::loadFromFile(const std::string& path, KtTextEncoding encoding) {
    std::optional<std::string> contents;
    if (encoding == KtTextEncoding::utf8) {
        contents = kt::readTextFromFile(path);
    }
    clear();
    if (contents) {
        setText(*contents);
    }
}

void KtStringList::saveToFile(const std::string& path, KtTextEncoding encoding) const {
    if (encoding == KtTextEncoding::utf8) {
        (void)kt::writeTextToFile(path, text());
    }
}

void KtStringList::addFromList(const KtStringList& other) {
    // Taken before anything is appended, so that merging a list into itself
    // copies the rows it held once and never reads a row it is appending.
    const std::size_t n = other.lines_.size();
    checkRoom("addFromList", n);
    const std::size_t oldCount = lines_.size();
    const bool withObjects = !objects_.empty() || !other.objects_.empty();
    // With the room reserved, neither column reallocates below, so reading
    // `other` stays valid even when it is this list, and only copying the
    // strings can fail.
    reserveRoom(lines_, oldCount + n);
    if (withObjects) {
        reserveRoom(objects_, oldCount + n);
    }
    try {
        for (std::size_t i = 0; i < n; ++i) {
            lines_.push_back(other.lines_[i]);
        }
    } catch (...) {
        lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(oldCount), lines_.end());
        throw;
    }
    if (withObjects) {
        objects_.resize(oldCount);  // the entries of this list's own rows, if it had none
        for (std::size_t i = 0; i < n; ++i) {
            objects_.push_back(other.objects_.empty() ? Object() : other.objects_[i]);
        }
    }
}

void KtStringList::setObject(const Object& object, std::uint32_t atIndex) {
    checkObject("setObject", object);
    checkIndex("setObject", atIndex);
    Object stored = storedObject(object);
    if (objects_.empty()) {
        if (!stored) {
            return;  // every row already holds the null marker
        }
        objects_.resize(lines_.size());
    }
    objects_[atIndex] = std::move(stored);
}

void KtStringList::deleteAtIndex(std::uint32_t index) {
    checkIndex("deleteAtIndex", index);
    lines_.erase(lines_.begin() + index);
    if (!objects_.empty()) {
        objects_.erase(objects_.begin() + index);
    }
}

void KtStringList::insertAtIndex(std::uint32_t index, std::string string) {
    insertAtIndex(index, std::move(string), nullMarker());
}

void KtStringList::insertAtIndex(std::uint32_t index, std::string string, const Object& object) {
    insertRow("insertAtIndex", index, std::move(string), object);
}

void KtStringList::replaceAtIndex(std::uint32_t index, std::string string) {
    replaceAtIndex(index, std::move(string), nullMarker());
}

void KtStringList::replaceAtIndex(std::uint32_t index, std::string string, const Object& object) {
    checkObject("replaceAtIndex", object);
    checkIndex("replaceAtIndex", index);
    Object stored = storedObject(object);
    if (objects_.empty() && stored) {
        objects_.resize(lines_.size());  // the only step that can fail, before any change
    }
    lines_[index] = std::move(string);
    if (!objects_.empty()) {
        objects_[index] = std::move(stored);
    }
}

void KtStringList::addString(std::string string) {
    addString(std::move(string), nullMarker());
}

void KtStringList::addString(std::string string, const Object& object) {
    insertRow("addString", count(), std::move(string), object);
}

void KtStringList::insertRow(const char* operation, std::uint32_t index, std::string&& string, const Object& object) {
    checkObject(operation, object);
    checkIndex(operation, index, true);
    checkRoom(operation, 1);
    Object stored = storedObject(object);
    const bool withObjects = !objects_.empty() || stored;
    // Room for the new entry first, so that once the string is in, putting
    // the object in cannot fail.
    if (withObjects) {
        reserveRoom(objects_, lines_.size() + 1);
    }
    lines_.insert(lines_.begin() + index, std::move(string));
    if (!objects_.empty()) {
        objects_.insert(objects_.begin() + index, std::move(stored));
    } else if (withObjects) {
        objects_.resize(lines_.size());
        objects_[index] = std::move(stored);
    }
}

void KtStringList::appendTextRow(const char* bytes, std::size_t length) {
    lines_.emplace_back(bytes, length);
    if (!objects_.empty()) {
        try {
            objects_.emplace_back();
        } catch (...) {
            lines_.pop_back();
            throw;
        }
    }
}

void KtStringList::throwOutOfRange(const char* operation, std::uint32_t index, bool endAllowed) const {
    const std::size_t n = lines_.size();
    throw std::out_of_range(std::string("KtStringList::") + operation + ": index " + std::to_string(index) +
                            (endAllowed ? " is beyond count " : " is not below count ") + std::to_string(n));
}

void KtStringList::checkRoom(const char* operation, std::size_t added) const {
    if (added > kMaxRows - lines_.size()) {
        throw std::length_error(std::string("KtStringList::") + operation + ": more than " + std::to_string(kMaxRows) +
                                " rows");
    }
}
