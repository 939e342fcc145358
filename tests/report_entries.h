// Report entries with fixed identities, for the report tests: a run's end and a failed start.
#pragma once

#include "ReportFormat.h"

#include <chrono>
#include <string>

namespace test {

// Fills report entries with constant pids, paths and times, so that only the arguments vary
// between calls and expected text can be written out literally. Both builders use the same
// supervisor pid and start, so their entries can stand together as one supervisor's.
inline wendrel::RunEnd runEnd(std::string errorOutput, std::string howItEnded = "exit status 3") {
    using namespace std::chrono_literals;
    wendrel::RunEnd end;
    end.errorOutput = std::move(errorOutput);
    end.howItEnded = std::move(howItEnded);
    end.appPath = "/opt/tools/bin/app";
    end.appPid = 4242;
    end.run = 2;
    end.started = "2030-06-13 13:59:58 +0200";
    end.lasted = 1234ms;
    end.supervisorPid = 4200;
    end.supervisorStarted = "2030-06-13 13:00:00 +0200";
    return end;
}

// `when` is kept as the text given, so its default is a plain word and not a timestamp.
inline wendrel::FailedStart failedStart(const std::string& reason, unsigned long long tries,
                                        const std::string& when = "then") {
    wendrel::FailedStart start;
    start.reason = reason;
    start.appPath = "/x/app";
    start.supervisorPid = 4200;
    start.supervisorStarted = "2030-06-13 13:00:00 +0200";
    start.triesInRow = tries;
    start.when = when;
    return start;
}

}  // namespace test
