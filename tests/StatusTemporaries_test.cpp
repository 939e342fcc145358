// The status file's temporaries that a Wendrel killed between its write and
// its rename leaves: a later Wendrel removes its own stale ones, and nothing
// else beside the status file.
#include "installation.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

namespace fs = test::fs;
using test::Installation;
using namespace std::chrono_literals;

TEST(StatusTemporaries, OnlyOwnStaleRegularTemporariesOfTheStatusFileAreRemoved) {
    Installation in("[CONFIG]\napp_path=bin/app\ncrash_directory=crashes\nstatus_file=state/wendrel.prom\n");
    const fs::path dir = in.dir.path() / "state";
    fs::create_directory(dir);
    fs::create_directory(in.dir / "elsewhere");
    const auto stale = fs::file_time_type::clock::now() - 2min;
    struct Case {
        const char* name;
        enum { File, Link, Directory, OthersFile } kind;
        bool fresh;
        bool removed;
    };
    const Case cases[] = {
        {".wendrel.prom.tmp.4242.0.5f3a9c", Case::File, false, true},
        {".wendrel.prom.tmp.1.17.0", Case::File, false, true},
        // Younger than a minute: a write that may be under way.
        {".wendrel.prom.tmp.4243.0.5f3a9c", Case::File, true, false},
        // Not of that exact pattern.
        {".wendrel.prom.tmp.4242.0.5f3a9c.bak", Case::File, false, false},
        {".wendrel.prom.tmp.4242.5f3a9c", Case::File, false, false},
        {".wendrel.prom.tmp.x.0.1", Case::File, false, false},
        {".wendrel.prom.tmp.", Case::File, false, false},
        {"wendrel.prom.tmp.4242.0.5f3a9c", Case::File, false, false},
        {".other.prom.tmp.4242.0.5f3a9c", Case::File, false, false},
        {".wendrel.prom.4242.0.5f3a9c", Case::File, false, false},
        // Not a regular file of ours: a link (neither it nor what it names), a directory, another user's file.
        {".wendrel.prom.tmp.4242.1.5f3a9c", Case::Link, false, false},
        {".wendrel.prom.tmp.4242.2.5f3a9c", Case::Directory, false, false},
        {".wendrel.prom.tmp.4242.3.5f3a9c", Case::OthersFile, false, false},
    };
    const bool root = ::geteuid() == 0;
    for (const Case& c : cases) {
        const fs::path path = dir / c.name;
        switch (c.kind) {
            case Case::File: test::writeFile(path, "wendrel_up 1\n"); break;
            case Case::OthersFile:
                test::writeFile(path, "wendrel_up 1\n");
                if (root) {
                    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
                }
                break;
            case Case::Directory: fs::create_directory(path); break;
            case Case::Link: {
                const fs::path target = in.dir.path() / "elsewhere" / c.name;
                test::writeFile(target, "kept\n");
                fs::last_write_time(target, stale);
                fs::create_symlink(target, path);
                break;
            }
        }
        if (c.kind != Case::Link && !c.fresh) fs::last_write_time(path, stale);
    }
    EXPECT_EQ(in.start("exit=0")->exitCode(), 0);
    EXPECT_TRUE(fs::exists(dir / "wendrel.prom"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.kind == Case::OthersFile && !root) continue;  // ours, without root to give it away
        EXPECT_EQ(!fs::exists(fs::symlink_status(dir / c.name)), c.removed);
        if (c.kind == Case::Link) {
            EXPECT_TRUE(fs::exists(in.dir.path() / "elsewhere" / c.name));
        }
    }
    if (!root) std::cout << "not root: the row of another user's file was not checked\n";
}

// A status name longer than its temporaries carry (their first 64 bytes): theirs are still found.
TEST(StatusTemporaries, ALongStatusNameFindsItsShortenedTemporaries) {
    const std::string name(80, 'w');
    Installation in("[CONFIG]\napp_path=bin/app\ncrash_directory=crashes\nstatus_file=" + name + "\n");
    const fs::path left = in.dir / ("." + name.substr(0, 64) + ".tmp.77.0.ab");
    test::writeFile(left, "wendrel_up 1\n");
    fs::last_write_time(left, fs::file_time_type::clock::now() - 2min);
    EXPECT_EQ(in.start("exit=0")->exitCode(), 0);
    EXPECT_FALSE(fs::exists(left));
}

}  // namespace
