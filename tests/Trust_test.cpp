// Whom Wendrel trusts: the configuration's rule and the crash directory's,
// side by side where they differ on purpose.
#include "Trust.h"

#include <gtest/gtest.h>

namespace {

using Kind = kt::Ownership::Kind;

kt::Ownership owned(Kind kind, unsigned owner, unsigned mode, unsigned names = 1, unsigned directoryMode = 0755) {
    kt::Ownership o;
    o.names = names;
    o.directoryMode = directoryMode;
    o.kind = kind;
    o.owner = owner;
    o.self = 1000;
    o.mode = mode;
    return o;
}

}  // namespace

TEST(Trust, TheConfigurationAndTheCrashDirectoryEachHaveTheirRule) {
    const std::string notOurs = "owned by uid 2000, neither this user (uid 1000) nor root";
    const struct {
        const char* what;
        kt::Ownership ownership;
        std::string configuration, crashDirectory;  // each rule's refusal, "" for none
    } cases[] = {
        {"ours, 0755", owned(Kind::Directory, 1000, 0755), "", ""},
        {"root's", owned(Kind::Directory, 0, 0755), "", "owned by another user"},
        {"another user's", owned(Kind::Directory, 2000, 0755), notOurs, "owned by another user"},
        {"group-writable", owned(Kind::Directory, 1000, 0775), "", "writable by group or others (mode 0775)"},
        {"writable by others", owned(Kind::Directory, 1000, 0777), "writable by others and not sticky (mode 0777)",
         "writable by group or others (mode 0777)"},
        {"writable by others, sticky", owned(Kind::Directory, 1000, 01777), "",
         "writable by group or others (mode 1777)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wendrel::configurationTrustProblem(c.ownership), c.configuration) << c.what;
        EXPECT_EQ(wendrel::crashDirectoryTrustProblem(c.ownership), c.crashDirectory) << c.what;
    }
}

TEST(Trust, TheConfigurationFileAndALinkInItsPlace) {
    const struct {
        kt::Ownership ownership;
        std::string refusal;
    } cases[] = {
        {owned(Kind::File, 1000, 0664), ""},
        {owned(Kind::File, 0, 0644), ""},
        {owned(Kind::File, 1000, 01666), "writable by others (mode 1666)"},  // sticky saves no file
        {owned(Kind::File, 2000, 0644), "owned by uid 2000, neither this user (uid 1000) nor root"},
        // A second name where others may add names: could be anyone's hard link; elsewhere it is the owner's.
        {owned(Kind::File, 0, 0644, 2, 01777),
         "a file of 2 names (hard links) in a directory others can write (mode 1777): another user may have made "
         "this name"},
        {owned(Kind::File, 0, 0644, 2, 01775), ""},
        {owned(Kind::File, 0, 0644, 1, 01777), ""},
        {owned(Kind::SymbolicLink, 1000, 0777), ""},  // a link's own mode means nothing
        {owned(Kind::SymbolicLink, 2000, 0777), "owned by uid 2000, neither this user (uid 1000) nor root"},
    };
    for (const auto& c : cases) EXPECT_EQ(wendrel::configurationTrustProblem(c.ownership), c.refusal) << c.refusal;
}
