// The UTF-8 check: every variant this processor runs gives the same answers,
// and the one picked first is the fastest the processor offers; and the
// repair of text that is not valid.
#include "Utf8.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

TEST(Utf8, AcceptsExactlyWellFormedText) {
    struct Case {
        std::string bytes;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain ascii", true},
        {"\xC3\xA9", true},
        {"\xE2\x82\xAC", true},
        {"\xF0\x9F\x98\x80", true},
        {"\xF4\x8F\xBF\xBF", true},
        {std::string("a\0b", 3), true},
        {"\xC0\xAF", false},          // overlong "/"
        {"\xE0\x80\xAF", false},      // overlong
        {"\xF0\x80\x80\xAF", false},  // overlong
        {"\xED\xA0\x80", false},      // surrogate U+D800
        {"\xF4\x90\x80\x80", false},  // past U+10FFFF
        {"\xE2\x82", false},          // truncated
        {"\x80", false},
        {"\xFF", false},
        {"\xC3(", false},
    };
    for (const Case& c : cases) EXPECT_EQ(kt::isValidUtf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

// Each check this processor runs (vector and byte-at-a-time), with a good or
// a bad sequence at every position of ASCII text 16, 32 and 128 bytes long: a
// vector check must carry what it knows across its blocks of 16, 32 or 64
// bytes, skip only what is ASCII, and see a sequence cut short by the end.
TEST(Utf8, EveryCheckJudgesEachSequenceAtEveryPosition) {
    struct Case {
        const char* what;
        std::string bytes;
        bool valid;
    } cases[] = {
        {"two bytes", "\xC3\xA9", true},
        {"three bytes", "\xE2\x82\xAC", true},
        {"smallest after E0", "\xE0\xA0\x80", true},
        {"last before the surrogates", "\xED\x9F\xBF", true},
        {"first after the surrogates", "\xEE\x80\x80", true},
        {"four bytes", "\xF0\x9F\x98\x80", true},
        {"smallest after F0", "\xF0\x90\x80\x80", true},
        {"U+10FFFF", "\xF4\x8F\xBF\xBF", true},
        {"two characters in a row", "\xF4\x8F\xBF\xBF\xC3\xA9", true},
        {"stray continuation 80", "\x80", false},
        {"stray continuation BF", "\xBF", false},
        {"continuation after two bytes", "\xC3\xA9\xA9", false},
        {"continuation after three bytes", "\xE2\x82\xAC\x80", false},
        {"continuation after four bytes", "\xF0\x9F\x98\x80\x80", false},
        {"lead of two, cut", "\xC3", false},
        {"lead of three, cut", "\xE2", false},
        {"three bytes, cut after two", "\xE2\x82", false},
        {"lead of four, cut", "\xF0", false},
        {"four bytes, cut after two", "\xF0\x9F", false},
        {"four bytes, cut after three", "\xF0\x9F\x98", false},
        {"lead where a continuation belongs", "\xE2\xC3\xA9", false},
        {"overlong two bytes from C0", "\xC0\xAF", false},
        {"overlong two bytes from C1", "\xC1\xBF", false},
        {"C0 alone", "\xC0", false},
        {"C1 before ASCII",
         "\xC1"
         "A",
         false},
        {"overlong three bytes", "\xE0\x9F\xBF", false},
        {"overlong three bytes, smallest", "\xE0\x80\x80", false},
        {"overlong four bytes", "\xF0\x8F\xBF\xBF", false},
        {"surrogate U+D800", "\xED\xA0\x80", false},
        {"surrogate U+DFFF", "\xED\xBF\xBF", false},
        {"past U+10FFFF", "\xF4\x90\x80\x80", false},
        {"past U+10FFFF from F4 BF", "\xF4\xBF\xBF\xBF", false},
        {"F5 with continuations", "\xF5\x80\x80\x80", false},
        {"F7 with continuations", "\xF7\xBF\xBF\xBF", false},
        {"F8 with continuations", "\xF8\x88\x80\x80\x80", false},
        {"FC with continuations", "\xFC\x84\x80\x80\x80\x80", false},
        {"FE", "\xFE", false},
        {"FF", "\xFF", false},
    };
    for (const kt::Utf8Check& check : kt::utf8ChecksOnThisProcessor()) {
        EXPECT_TRUE(check.isValid("")) << check.name;
        for (const Case& c : cases) {
            for (std::size_t length : {16, 32, 128}) {
                for (std::size_t at = 0; at + c.bytes.size() <= length; ++at) {
                    std::string text(length, 'a');
                    text.replace(at, c.bytes.size(), c.bytes);
                    ASSERT_EQ(check.isValid(text), c.valid)
                        << check.name << ": " << c.what << " at " << at << " of " << length;
                }
            }
        }
    }
}

// The processor's features are read from CPUID and XGETBV; the kernel lists
// the same features, already cleared where it does not save their registers.
TEST(Utf8, PicksTheFastestCheckTheProcessorOffers) {
#if defined(__linux__) && defined(__x86_64__)
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line, flags;
    while (std::getline(cpuinfo, line))
        if (line.rfind("flags", 0) == 0) {
            flags = line.substr(line.find(':') + 1) + " ";
            break;
        }
    if (flags.empty()) GTEST_SKIP() << "/proc/cpuinfo lists no flags";
    const char* expected = flags.find(" avx2 ") != std::string::npos    ? "avx2"
                           : flags.find(" ssse3 ") != std::string::npos ? "ssse3"
                                                                       : "scalar";
    EXPECT_STREQ(kt::utf8ChecksOnThisProcessor().front().name, expected) << "flags:" << flags;
#elif defined(__aarch64__)
    EXPECT_STREQ(kt::utf8ChecksOnThisProcessor().front().name, "neon");
#else
    GTEST_SKIP() << "no feature list to compare with here";
#endif
    EXPECT_STREQ(kt::utf8ChecksOnThisProcessor().back().name, "scalar");
}

TEST(Utf8, RepairReplacesEachMaximalIllFormedPart) {
    const std::string r = "\xEF\xBF\xBD";
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain /opt/\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80", "plain /opt/\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80"},
        {"", ""},
        {"a\x80+", "a" + r + "+"},            // a lone continuation byte
        {"\xC0\x80", r + r},                  // an overlong form: two bytes that start nothing
        {"\xE0\x80\xAF", r + r + r},          // an overlong form the lead allows: its second byte is out of range
        {"\xE2\x82+", r + "+"},               // a truncated sequence is one part
        {"x\xF0\x9F\x98", "x" + r},           // ... also at the very end
        {"\xED\xA0\x80", r + r + r},          // a surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
        {"\xFF\xFE", r + r},
        {"\xE2\x28\xA1", r + "(" + r},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kt::repairedUtf8(c.in), c.out) << c.in;
        EXPECT_TRUE(kt::isValidUtf8(kt::repairedUtf8(c.in))) << c.in;
    }
}
