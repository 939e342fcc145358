// The supervisor program. Wendrel/ holds its policy, over the operating
// system layer in Frameworks/Platform/: this header's start-up (wendrelMain,
// called by main.cpp) and path helpers; the settings read from Wendrel.cfg
// (Settings.h); the relaunch loop (Supervisor.h) with its pure pieces
// (LoopParts.h, and what follows an end: AfterEnd.h) and its side concerns:
// the held report batch (ReportBatch.h) over the crash reports
// (CrashReports.h), the status file (StatusFile.h) and the on_crash program
// (CrashNotifier.h). The exit statuses Wendrel gives of its own are named in
// ExitStatus.h, its fixed waits in Timeouts.h.
#pragma once

#include "ExitStatus.h"

#include <string>

namespace wendrel {

// The variable in an on_crash call's environment that names the configuration file of the Wendrel that called
// it (an absolute path). A Wendrel started with it naming its own configuration refuses to supervise.
constexpr const char* kOnCrashConfigVariable = "WENDREL_CONFIG";

// A fresh name for a temporary file, in the system's temporary directory. No
// file is created; only its directory part is meant to be used.
std::string getTempFileName();

// True if the process can change its working directory into `path`: it is a
// directory that may be searched. The working directory is not changed, and
// need not be readable.
bool dirExists(const std::string& path);

// Makes every directory along `path` that is missing, with permission bits
// 0755 (less the umask). True if all of them exist at the end; false as soon
// as one cannot be made.
bool forceDirectories(const std::string& path);

// The whole program: reads the configuration beside `argv[0]`, logs the app's
// path, and supervises it with the other arguments. Returns the exit status.
int wendrelMain(int argc, char** argv);

}  // namespace wendrel
