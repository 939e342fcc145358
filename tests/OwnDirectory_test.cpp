// A directory held open by descriptor, that a rule of the caller's trusts
// (OwnDirectory.h), as the crash reports use it.
#include "OwnDirectory.h"

#include "test_support.h"

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using test::TempDir;

namespace {

// What the rule below was last asked about.
kt::Ownership asked;

std::string trustAnyone(const kt::Ownership& o) {
    asked = o;
    return "";
}

std::string trustNobody(const kt::Ownership& o) {
    asked = o;
    return "not trusted";
}

}  // namespace

// The rule is told the directory's owner, this user and the mode, and decides.
TEST(OwnDirectory, OpenAsksTheRuleAboutTheDirectory) {
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0750), 0);
    std::string failure;
    EXPECT_TRUE(kt::OwnDirectory::open(dir.path(), trustAnyone, failure).has_value()) << failure;
    EXPECT_EQ(asked.kind, kt::Ownership::Kind::Directory);
    EXPECT_EQ(asked.owner, static_cast<unsigned>(::geteuid()));
    EXPECT_EQ(asked.self, static_cast<unsigned>(::geteuid()));
    EXPECT_EQ(asked.mode, 0750u);
    EXPECT_FALSE(kt::OwnDirectory::open(dir.path(), trustNobody, failure).has_value());
    EXPECT_EQ(failure, "not trusted");
}

// Only the last level of a missing directory is made; what is not a directory is refused before the rule is asked.
TEST(OwnDirectory, OpenMakesOnlyTheLastLevelAndRefusesWhatIsNotADirectory) {
    TempDir dir;
    test::writeFile(dir / "file", "x");
    fs::create_symlink(dir / "made", dir / "link");
    const struct {
        std::string path;
        bool opens;
        std::string failure;
    } cases[] = {
        {dir / "made", true, ""},
        {dir / "missing/below", false, "can not be made: No such file or directory"},
        {dir / "file", false, "not a directory"},
        {dir / "link", false, "a symbolic link"},
    };
    for (const auto& c : cases) {
        std::string failure;
        EXPECT_EQ(kt::OwnDirectory::open(c.path, trustAnyone, failure).has_value(), c.opens) << c.path;
        EXPECT_EQ(failure, c.failure) << c.path;
    }
    EXPECT_TRUE(fs::is_directory(dir / "made"));
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

// The parts are written one after the other as one new file, mode 0600; a
// failed replacement gives the reason and leaves no temporary file.
TEST(OwnDirectory, ReplaceFileWritesThePartsWholeOrLeavesNothing) {
    TempDir dir;
    std::string failure;
    std::optional<kt::OwnDirectory> directory = kt::OwnDirectory::open(dir.path(), trustAnyone, failure);
    ASSERT_TRUE(directory) << failure;
    test::writeFile(dir / "report", "old");
    const std::string large(100000, 'x');
    ASSERT_TRUE(directory->replaceFile("report", {"one ", large, "", " two"}, failure)) << failure;
    EXPECT_EQ(test::readFile(dir / "report"), "one " + large + " two");
    struct stat st;
    ASSERT_EQ(::stat((dir / "report").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    fs::create_directory(dir / "taken");
    EXPECT_FALSE(directory->replaceFile("taken", {"x"}, failure));
    EXPECT_EQ(failure, "Is a directory");
    EXPECT_EQ(test::filesIn(dir.path()), (std::vector<std::string>{"report", "taken"}));
}
