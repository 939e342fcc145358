// Wendrel inside an application bundle: the program in Contents/MacOS beside
// the app's own executable, and its configuration kept in Contents/Resources
// with a symbolic link to it in Contents/MacOS.
#include "test_support.h"

using test::TempDir;
namespace fs = std::filesystem;

TEST(AppBundle, ReadsTheConfigurationThroughALinkAndJoinsPathsWhereItWasInvoked) {
    TempDir dir, records;
    const fs::path contents = dir / "Worker.app/Contents";
    fs::create_directories(contents / "MacOS");
    fs::create_directories(contents / "Resources");
    fs::copy_file(WENDREL_BINARY, contents / "MacOS/Wendrel");
    fs::copy_file(std::string(HELPER_DIR) + "/fixture_app", contents / "MacOS/worker");
    test::writeFile(contents / "Resources/Wendrel.cfg", "[CONFIG]\napp_path=worker\ncrash_directory=crashes\n");
    fs::create_symlink("../Resources/Wendrel.cfg", contents / "MacOS/Wendrel.cfg");

    // Started from elsewhere, as launchd or the Finder would.
    const std::string wendrel = contents / "MacOS/Wendrel";
    test::Process process(wendrel, {wendrel},
                          {"FIXTURE_DIR=" + records.path().string(), "FIXTURE_PLAN=err=bundled+exit=3,exit=0"},
                          records / "stderr", "/");
    EXPECT_EQ(process.exitCode(), 0);
    const std::string errors = test::readFile(records / "stderr");
    EXPECT_NE(errors.find("]: " + (contents / "MacOS/worker").string() + "\n"), std::string::npos) << errors;
    EXPECT_EQ(test::readFile(records / "runs"), "2\n");
    // The crash directory is joined under the link's directory too, not the
    // one it points into.
    EXPECT_FALSE(fs::exists(contents / "Resources/crashes"));
    ASSERT_TRUE(fs::is_directory(contents / "MacOS/crashes"));
    EXPECT_EQ(std::distance(fs::directory_iterator(contents / "MacOS/crashes"), fs::directory_iterator()), 1);
}
