// Fuzz target: text to rows and back. Any bytes, cut in two, are given to
// setText one part after the other; the rows, their count, their objects and
// text() must agree with the reference model, no row may hold CR, LF or NUL,
// and the text read back gives the same rows (less a final empty one, which
// leaves only a trailing CR). Also setText of one of the list's own rows.
#include "KtStringList.h"
#include "reference.h"

#include <fuzzer/FuzzedDataProvider.h>

namespace {

std::vector<std::string> rowsIn(const KtStringList& list) {
    std::vector<std::string> rows;
    for (std::uint32_t i = 0; i < list.count(); ++i) rows.push_back(list.stringAtIndex(i));
    return rows;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const auto cut = input.ConsumeIntegralInRange<std::size_t>(0, input.remaining_bytes());
    const auto pick = input.ConsumeIntegral<std::uint16_t>();
    const std::string first = input.ConsumeBytesAsString(cut);
    const std::string second = input.ConsumeRemainingBytesAsString();

    // setText appends: the rows of both parts, in order.
    KtStringList list;
    list.setText(first);
    list.setText(second);
    std::vector<std::string> expected = reference::rowsOf(first);
    for (const std::string& row : reference::rowsOf(second)) expected.push_back(row);
    const std::vector<std::string> rows = rowsIn(list);
    FUZZ_CHECK(rows == expected);
    FUZZ_CHECK(list.count() == expected.size());
    for (std::uint32_t i = 0; i < list.count(); ++i) {
        FUZZ_CHECK(list.stringAtIndex(i).find_first_of(std::string("\r\n\0", 3)) == std::string::npos);
        FUZZ_CHECK(list.objectAtIndex(i) == KtStringList::nullMarker());
    }

    // Rows to text, and back.
    const std::string text = list.text();
    FUZZ_CHECK(text == reference::textOf(rows));
    KtStringList again;
    again.setText(text);
    std::vector<std::string> survivors = rows;
    if (!survivors.empty() && survivors.back().empty()) survivors.pop_back();
    FUZZ_CHECK(rowsIn(again) == survivors);

    // A row finds itself first where it first occurs; a row set as text
    // adds itself (an empty one adds nothing), read from the list itself.
    if (!rows.empty()) {
        const std::uint32_t index = pick % list.count();
        const std::string& row = rows[index];
        std::int32_t firstEqual = -1;
        for (std::size_t i = 0; i < rows.size() && firstEqual < 0; ++i)
            if (rows[i] == row) firstEqual = static_cast<std::int32_t>(i);
        FUZZ_CHECK(list.indexOf(row) == firstEqual);
        list.setText(list.stringAtIndex(index));
        std::vector<std::string> grown = rows;
        if (!row.empty()) grown.push_back(row);
        FUZZ_CHECK(rowsIn(list) == grown);
    }

    list.clear();
    FUZZ_CHECK(list.count() == 0 && list.text().empty());
    return 0;
}
