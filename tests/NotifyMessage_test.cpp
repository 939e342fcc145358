// The notify protocol's datagrams read as assignments: what each says, what is
// ignored, and what is not text.
#include "NotifyMessage.h"
#include "SecondsText.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using namespace wendrel;
using std::chrono::microseconds;
using namespace std::string_literals;

// A message as one line: each thing it says, in a fixed order.
std::string described(const std::optional<NotifyMessage>& m) {
    // An empty optional means the datagram was not text at all, while a message with no field set
    // gives "nothing" below. The two texts differ so that a case can tell them apart.
    if (!m) return "not text";
    std::string s;
    if (m->ready) s += " ready";
    if (m->watchdogPing) s += " ping";
    if (m->watchdogTrigger) s += " trigger";
    if (m->watchdogTimeout) s += " timeout=" + std::to_string(m->watchdogTimeout->count());
    if (m->extendTimeout) s += " extend=" + std::to_string(m->extendTimeout->count());
    if (m->stopping) s += " stopping";
    if (m->status) s += " status=[" + *m->status + "]";
    if (m->barrier) s += " barrier";
    if (m->mainPid) s += " mainpid";
    // Each part brings its own leading space, so substr(1) cuts the first one off. The empty
    // string has to be caught first, because substr(1) on it throws std::out_of_range.
    return s.empty() ? "nothing" : s.substr(1);
}

TEST(NotifyMessage, EachAssignmentAndWhatIsIgnored) {
    struct Case {
        // A std::string rather than a char pointer, because a datagram can contain a NUL. The
        // cases with the s suffix keep theirs, where a plain literal would end at it.
        std::string bytes;
        std::string expected;
    };
    // A repeated STATUS keeps the last value, a value may itself contain "=", and the final
    // newline is optional. Durations are accepted up to and including 1000000000000000
    // microseconds, and one more is ignored. An ignored line leaves the others standing, but bytes
    // that are not text also discard a good READY=1 before them.
    const Case cases[] = {
        {"READY=1", "ready"},
        {"READY=1\nSTATUS=Processing requests: 3 = ok\nWATCHDOG=1\n",
         "ready ping status=[Processing requests: 3 = ok]"},
        {"WATCHDOG=trigger", "trigger"},
        {"WATCHDOG_USEC=2500000", "timeout=2500000"},
        {"EXTEND_TIMEOUT_USEC=5000000", "extend=5000000"},
        {"STOPPING=1", "stopping"},
        {"BARRIER=1", "barrier"},
        {"MAINPID=4242", "mainpid"},
        {"STATUS=", "status=[]"},
        {"STATUS=one\nSTATUS=two", "status=[two]"},
        {"STATUS=caf\xc3\xa9 \xe2\x9c\x93", "status=[caf\xc3\xa9 \xe2\x9c\x93]"},
        {"WATCHDOG_USEC=1000000000000000", "timeout=1000000000000000"},
        // Values a name does not take, unknown and misspelt names, lines without "=", empty lines.
        {"READY=0\nREADY=2\nready=1\nREADY\nWATCHDOG=0\nWATCHDOG=yes\nSTOPPING=0\nBARRIER=2", "nothing"},
        {"WATCHDOG_USEC=0\nWATCHDOG_USEC=\nWATCHDOG_USEC=-5\nWATCHDOG_USEC=1e6\nWATCHDOG_USEC= 5", "nothing"},
        {"WATCHDOG_USEC=1000000000000001\nEXTEND_TIMEOUT_USEC=99999999999999999999999", "nothing"},
        {"FDSTORE=1\nERRNO=2\nRELOADING=1\n READY=1\nREADY =1\n=1\n\n\n", "nothing"},
        {"", "nothing"},
        {"\n\nREADY=1\n\n", "ready"},
        // Not text: the whole datagram goes.
        {"READY=1\0"s, "not text"},
        {"STATUS=a\0b\nREADY=1"s, "not text"},
        {"READY=1\nSTATUS=\xff", "not text"},
        {"STATUS=\xc0\xaf", "not text"},
        {"STATUS=\xed\xa0\x80", "not text"},
        {"READY=1\nSTATUS=\xe2\x82", "not text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(described(parseNotifyMessage(c.bytes)), c.expected);
    }
}

TEST(NotifyMessage, DurationsToTheTenthOfASecond) {
    struct Case {
        long long us;
        const char* text;
    };
    // Halves round up at the second decimal: 1049999 gives "1.0 s" and 1050000 gives "1.1 s".
    // Negative durations are shown as zero.
    for (const Case& c :
         {Case{1000000, "1.0 s"}, Case{0, "0.0 s"}, Case{-5, "0.0 s"}, Case{250000, "0.3 s"}, Case{1049999, "1.0 s"},
          Case{1050000, "1.1 s"}, Case{120000000, "120.0 s"}, Case{99999, "0.1 s"}}) {
        EXPECT_EQ(tenthsOfSecondsText(microseconds(c.us)), c.text) << c.us;
    }
}

}  // namespace

// The decimal texts every duration and instant is written with, built without printf.
TEST(NotifyMessage, FixedPointTextsOfDurationsAndInstants) {
    using wendrel::fixedPointText;
    using wendrel::secondsText;
    using wendrel::SecondsForm;
    // The second argument is how many of the last digits stand after the point, so -1500 with 3
    // becomes "-1.500".
    EXPECT_EQ(fixedPointText(-1500, 3), "-1.500");
    EXPECT_EQ(fixedPointText(0, 3), "0.000");
    // A number with fewer digits than places is padded with zeros, and a zero goes before the
    // point.
    EXPECT_EQ(fixedPointText(5, 3), "0.005");
    EXPECT_EQ(fixedPointText(1765684800123, 3), "1765684800.123");
    // The smallest long long has no positive counterpart, so code that simply negated it to print
    // the digits would overflow.
    EXPECT_EQ(fixedPointText(std::numeric_limits<long long>::min(), 3), "-9223372036854775.808");
    EXPECT_EQ(fixedPointText(15, 1), "1.5");
    // With no decimal places the point is left out too.
    EXPECT_EQ(fixedPointText(7, 0), "7");
    // The short form drops trailing zeros, and the point as well when nothing follows it: 1500 ms
    // is "1.5 s" and 120000 ms is "120 s".
    EXPECT_EQ(secondsText(std::chrono::milliseconds(1500), SecondsForm::Short), "1.5 s");
    EXPECT_EQ(secondsText(std::chrono::milliseconds(50), SecondsForm::Short), "0.05 s");
    EXPECT_EQ(secondsText(std::chrono::milliseconds(120000), SecondsForm::Short), "120 s");
    // The fixed form keeps three decimals and shows negative durations as zero, whereas
    // fixedPointText keeps the sign.
    EXPECT_EQ(secondsText(std::chrono::milliseconds(-3), SecondsForm::Fixed), "0.000 s");
    EXPECT_EQ(secondsText(std::chrono::milliseconds(120000), SecondsForm::Fixed), "120.000 s");
}
