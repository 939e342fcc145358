// A directory held open by descriptor, that a rule of the caller's trusts
// (OwnDirectory.h), as the crash reports use it.
#include "OwnDirectory.h"

#include "test_support.h"

#include <cstdio>
#include <functional>
#include <fcntl.h>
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

// A read can leave a file's first bytes where they stand, only in the version they were stamped in; a write then
// copies them from that very file, even when the name is replaced in between.
TEST(OwnDirectory, AReadLeavesAPrefixOfTheVersionWrittenAndAWriteCopiesIt) {
    TempDir dir;
    std::string failure;
    std::optional<kt::OwnDirectory> directory = kt::OwnDirectory::open(dir.path(), trustAnyone, failure);
    ASSERT_TRUE(directory) << failure;
    const std::string settled(40000, 's');  // more than one chunk of the copy
    kt::OwnDirectory::FileStamp stamp;
    ASSERT_TRUE(directory->replaceFile("report", {settled, "tail"}, failure, nullptr, &stamp)) << failure;
    const kt::OwnDirectory::Prefix prefix{stamp, settled.size()};

    std::string bytes;
    kt::OwnDirectory::LeftPrefix left;
    ASSERT_EQ(directory->readFile("report", 1 << 20, bytes, failure, &prefix, &left),
              kt::OwnDirectory::ReadOutcome::Read);
    EXPECT_EQ(bytes, "tail");
    EXPECT_EQ(left.bytes(), settled.size());
    // Another file under the name meanwhile: the prefix still comes from the file it was left in.
    test::writeFile(dir / "another", "another");
    fs::rename(dir / "another", dir / "report");
    ASSERT_TRUE(directory->replaceFile("report", {"new"}, failure, &left)) << failure;
    EXPECT_EQ(test::readFile(dir / "report"), settled + "new");
    // That file cut short in place: the write fails and leaves the name as it was.
    ASSERT_TRUE(directory->replaceFile("report", {settled, "tail"}, failure, nullptr, &stamp)) << failure;
    const kt::OwnDirectory::Prefix again{stamp, settled.size()};
    kt::OwnDirectory::LeftPrefix leftAgain;
    ASSERT_EQ(directory->readFile("report", 1 << 20, bytes, failure, &again, &leftAgain),
              kt::OwnDirectory::ReadOutcome::Read);
    test::writeFile(dir / "report", "short");
    EXPECT_FALSE(directory->replaceFile("report", {"new"}, failure, &leftAgain));
    EXPECT_EQ(failure, "Input/output error");
    EXPECT_EQ(test::readFile(dir / "report"), "short");
    EXPECT_EQ(test::filesIn(dir.path()), (std::vector<std::string>{"report"}));

    // Any other version is read whole and leaves nothing: another file, the same file grown in place, the same
    // file cut short. (A change in place that keeps the size within the file system's tick of time would
    // keep the stamp.)
    struct Case {
        const char* what;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"another file of the same bytes and time", [&] {
             test::writeFile(dir / "other", settled + "tail");
             const timespec times[2] = {{0, UTIME_OMIT},
                                        {static_cast<time_t>(stamp.modifiedSeconds),
                                         static_cast<long>(stamp.modifiedNanoseconds)}};
             ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "other").c_str(), times, 0), 0);
             fs::rename(dir / "other", dir / "report");
         }},
        {"written to in place", [&] {
             std::FILE* f = std::fopen((dir / "report").c_str(), "a");
             ASSERT_NE(f, nullptr);
             std::fputs("more", f);
             std::fclose(f);
         }},
        {"cut short in place", [&] { test::writeFile(dir / "report", "short"); }},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(directory->replaceFile("report", {settled, "tail"}, failure, nullptr, &stamp)) << failure;
        const kt::OwnDirectory::Prefix stamped{stamp, settled.size()};
        c.change();
        const std::string now = test::readFile(dir / "report");
        kt::OwnDirectory::LeftPrefix none;
        ASSERT_EQ(directory->readFile("report", 1 << 20, bytes, failure, &stamped, &none),
                  kt::OwnDirectory::ReadOutcome::Read)
            << c.what;
        EXPECT_EQ(bytes, now) << c.what;
        EXPECT_EQ(none.bytes(), 0u) << c.what;
    }
}
