// Keys turned against the installation, and a start without standard
// streams: each on the real program, as an operator or bad luck would meet it.
#include "installation.h"

#include <gtest/gtest.h>

namespace {

namespace fs = test::fs;
using test::Installation;
using namespace std::chrono_literals;

// Every row names a file of the installation as status_file; Wendrel must
// refuse with 78 before writing anything, and leave the file as it was.
TEST(StatusFileGuard, RefusesAStatusFileThatIsPartOfTheInstallation) {
    struct Case {
        const char* statusFile;
        const char* appPath;
        const char* named;      // what the line says it names
        const char* untouched;  // the file that must keep its bytes ("" when none is there)
    };
    const Case cases[] = {
        {"Wendrel.cfg", "bin/app", "the configuration file", "Wendrel.cfg"},
        {"./bin/../Wendrel.cfg", "bin/app", "the configuration file", "Wendrel.cfg"},
        {"bin/app", "bin/app", "the app (app_path)", "bin/app"},
        {"on-crash", "bin/app", "the on_crash program", "on-crash"},
        {"Wendrel", "bin/app", "Wendrel itself", "Wendrel"},
        // By name before it exists: the app is not there yet, and would be a page of metrics once it is.
        {"bin/missing", "bin/missing", "the app (app_path)", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.statusFile);
        Installation in(std::string("[CONFIG]\napp_path=") + c.appPath +
                        "\ncrash_directory=crashes\non_crash=on-crash\nstatus_file=" + c.statusFile + "\n");
        test::writeFile(in.dir / "on-crash", "#!/bin/sh\nexit 0\n");
        fs::permissions(in.dir / "on-crash", fs::perms::owner_all);
        const std::string before = *c.untouched ? test::readFile(in.dir / c.untouched) : "";

        EXPECT_EQ(in.start("exit=0")->exitCode(), 78);
        const std::string errors = in.errors();
        EXPECT_NE(errors.find(std::string(" names ") + c.named + ", which its writes would replace"),
                  std::string::npos)
            << errors;
        if (*c.untouched) {
            EXPECT_EQ(test::readFile(in.dir / c.untouched), before);
        }
        EXPECT_FALSE(fs::exists(in.dir / "bin/missing"));
        EXPECT_FALSE(fs::exists(in.records / "runs"));
    }
}

TEST(StatusFileGuard, AStatusFileBesideTheInstallationIsWritten) {
    Installation in("[CONFIG]\napp_path=bin/app\ncrash_directory=crashes\nstatus_file=wendrel.prom\n");
    EXPECT_EQ(in.start("exit=0")->exitCode(), 0);
    EXPECT_NE(test::readFile(in.dir / "wendrel.prom").find("wendrel_up"), std::string::npos);
}

TEST(OnCrashGuard, RefusesOnCrashNamingWendrel) {
    Installation in("[CONFIG]\napp_path=bin/app\ncrash_directory=crashes\non_crash=Wendrel\n");
    EXPECT_EQ(in.start("exit=0")->exitCode(), 78);
    EXPECT_NE(in.errors().find(": on_crash=Wendrel names Wendrel itself"), std::string::npos) << in.errors();
    EXPECT_FALSE(fs::exists(in.records / "runs"));
}

// An on_crash script that starts the same installation again: without the
// guard, every crash would add a Wendrel (each with its own app and calls).
TEST(OnCrashGuard, AWendrelStartedByItsOwnOnCrashCallRefusesToSupervise) {
    Installation in("[CONFIG]\napp_path=bin/app\ncrash_directory=crashes\non_crash=on-crash\n");
    test::writeFile(in.dir / "on-crash",
                    "#!/bin/sh\ncd /\n\"$(dirname \"$0\")/Wendrel\"\necho \"$?\" >> \"$(dirname \"$0\")/nested\"\n");
    fs::permissions(in.dir / "on-crash", fs::perms::owner_all);

    EXPECT_EQ(in.start("exit=3+sleep=400,exit=3+sleep=400,exit=0")->exitCode(), 0);
    EXPECT_EQ(in.runs(), 3);  // the nested Wendrels started no app
    const std::string errors = in.errors();
    EXPECT_NE(errors.find("refusing to supervise: started by an on_crash call of " + in.wendrel() + ".cfg"),
              std::string::npos)
        << errors;
    const std::string nested = test::readFile(in.dir / "nested");
    EXPECT_FALSE(nested.empty());
    for (char c : nested) EXPECT_TRUE(c == '7' || c == '8' || c == '\n') << nested;
}

// Started with standard input, output and error closed: the crashes are
// still reported and told to on_crash, and the app gets /dev/null in their place.
TEST(ClosedStreams, ReportsAndCallsWorkWithoutStandardStreams) {
    Installation in("[CONFIG]\napp_path=bin/app\ncrash_directory=crashes\non_crash=on-crash\n");
    test::writeFile(in.dir / "on-crash", "#!/bin/sh\necho called >> \"$(dirname \"$0\")/calls\"\n");
    fs::permissions(in.dir / "on-crash", fs::perms::owner_all);

    test::Process wendrel("/bin/sh", {"sh", "-c", "exec \"$0\" 0<&- 1>&- 2>&-", in.wendrel()},
                          {"FIXTURE_DIR=" + in.records.path().string(), "FIXTURE_PLAN=exit=3+sleep=300,fds+exit=0"},
                          in.records / "stderr");
    EXPECT_EQ(wendrel.exitCode(), 0);
    EXPECT_EQ(in.runs(), 2);
    EXPECT_FALSE(test::filesIn(in.ownCrashes()).empty());
    EXPECT_NE(test::readFile(in.dir / "calls").find("called"), std::string::npos);
    // The app's descriptors 0, 1 and 2 are open (on /dev/null), and nothing of Wendrel's stands in their place.
    const std::string fds = test::readFile(in.records / "fds.2");
    EXPECT_EQ(fds.rfind("0\n1\n2\n", 0), 0u) << fds;
}

}  // namespace
