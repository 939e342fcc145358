// Replacing a whole file at a path atomically (AtomicFile.h), as the status
// file is written.
#include "AtomicFile.h"

#include "test_support.h"

#include <sys/stat.h>

namespace fs = std::filesystem;
using test::TempDir;

TEST(ReplaceFileAtPath, WritesMode0644WhateverTheUmaskAndLeavesNothingElse) {
    TempDir dir;
    const std::string path = dir / "wendrel.prom";
    // With this umask a mode applied just at the file's creation would come out as 0600 (0644 &
    // ~077), so the check for 0644 below fails unless the mode is set regardless of the umask. The
    // old umask is put back before the first assertion, as a failing ASSERT returns from the test
    // at once.
    const mode_t previous = ::umask(077);
    std::string failure;
    const bool first = kt::replaceFileAtPath(path, "one\n", 0644, failure);
    // The second call finds a file already at the path, so replacing is tested as well as
    // creating.
    const bool second = kt::replaceFileAtPath(path, "two\n", 0644, failure);
    ::umask(previous);
    ASSERT_TRUE(first && second) << failure;
    EXPECT_EQ(test::readFile(path), "two\n");
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // The exact listing also catches a temporary file left beside the result.
    EXPECT_EQ(test::filesIn(dir.path()), std::vector<std::string>{"wendrel.prom"});
}

TEST(ReplaceFileAtPath, ReplacesASymbolicLinkWithoutWritingThroughIt) {
    TempDir dir;
    const std::string target = dir / "target";
    test::writeFile(target, "kept");
    fs::create_symlink(target, dir / "wendrel.prom");
    std::string failure;
    ASSERT_TRUE(kt::replaceFileAtPath(dir / "wendrel.prom", "status\n", 0644, failure)) << failure;
    // Writing through the link would have changed this file; the link itself has to give way to a
    // regular file.
    EXPECT_EQ(test::readFile(target), "kept");
    EXPECT_FALSE(fs::is_symlink(dir / "wendrel.prom"));
    EXPECT_EQ(test::readFile(dir / "wendrel.prom"), "status\n");
}

TEST(ReplaceFileAtPath, FailsWithTheReasonAndLeavesNoTemporaryFile) {
    TempDir dir;
    fs::create_directory(dir / "taken.prom");
    const struct {
        std::string path, reason;
    } cases[] = {
        {dir / "missing/wendrel.prom", "No such file or directory"},
        {dir / "taken.prom", "Is a directory"},
        {dir / "trailing/", "not a file's path"},
    };
    for (const auto& c : cases) {
        std::string failure;
        EXPECT_FALSE(kt::replaceFileAtPath(c.path, "x", 0644, failure)) << c.path;
        EXPECT_EQ(failure, c.reason) << c.path;
    }
    // After all three failures the directory made above is still there, alone.
    EXPECT_EQ(test::filesIn(dir.path()), std::vector<std::string>{"taken.prom"});
}
