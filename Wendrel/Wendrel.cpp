#include "Wendrel.h"

#include "DeathWatch.h"
#include "ExitStatus.h"
#include "File.h"
#include "FileIdentity.h"
#include "InstanceLock.h"
#include "Log.h"
#include "Path.h"
#include "Process.h"
#include "Settings.h"
#include "Supervisor.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <vector>

namespace wendrel {

namespace {

// How long the end of the process waits for standard error to take what is left of the log.
constexpr int kFinalLogPatienceMs = 1000;

// How long an app left running by a Wendrel that ended gets after SIGTERM when stop_timeout is 0.
constexpr int kDeathGraceMs = 2000;

// The line after "cannot read configuration file ...: No such file or directory".
const char kNoConfigurationHint[] =
    "Wendrel runs the app that the Wendrel.cfg beside it names, and starts it again whenever it fails; it takes no "
    "options, and every argument goes to the app (see man Wendrel)";

// True when this process descends from an on_crash call of the configuration at `configPath`: the call's
// environment names its configuration, and a Wendrel it starts for the same one would call it again on the next
// crash, and so on without end.
bool startedByOwnOnCrashCall(const std::string& configPath) {
    const char* caller = std::getenv(kOnCrashConfigVariable);
    return caller && *caller && kt::namesSameFile(caller, configPath);
}

// With instance=one: takes the configuration's lock for as long as this
// process lives, or says why not. Returns 0 when supervision may go on, else
// the exit status; a second Wendrel for the same file logs one line and
// touches nothing else.
int takeInstanceLock(const Settings& settings) {
    if (!settings.oneInstance) return 0;
    const kt::InstanceLock lock = kt::lockForOneInstance(settings.configPath);
    switch (lock.outcome) {
    case kt::InstanceLock::Outcome::Held:
        return 0;
    case kt::InstanceLock::Outcome::HeldByOther:
        kt::logLine("already running as process " + std::to_string(lock.holder) + " for " + settings.configPath +
                    " (instance=one); not started again");
        return kExitTemporaryFailure;
    case kt::InstanceLock::Outcome::Failed:
        break;
    }
    kt::logLine("instance=one: " + lock.error);
    return kExitSystemError;
}

// With supervisor_death=stop, the death watch that ends the app if this
// process ends without stopping it; as process 1 none is needed, since the
// system ends every process of the namespace with it. False when the system
// refuses it (logged).
bool watchOwnDeath(const Settings& settings) {
    if (settings.keepAppOnOwnDeath || settings.reapOrphans) return true;
    const std::chrono::milliseconds grace =
        settings.stopTimeout.count() > 0 ? settings.stopTimeout : std::chrono::milliseconds(kDeathGraceMs);
    std::string error;
    if (kt::startDeathWatch(grace, settings.processGroup, error)) return true;
    kt::logLine(error);
    return false;
}

}  // namespace

std::string getTempFileName() {
    // The system's temporary directory joined with a name unique to this
    // process and moment; only its directory is used, and nothing is created.
    static std::atomic<unsigned long> counter{0};
    auto ticks = std::chrono::system_clock::now().time_since_epoch().count();
    return kt::joinPathWithComponent(kt::systemTemporaryDirectory(),
                                     "wendrel." + std::to_string(ticks) + "." + std::to_string(counter++));
}

bool dirExists(const std::string& path) {
    // Asked of the path alone, without changing into it and back, so that
    // the answer holds where the working directory may not be read (a
    // supervisor started by another user from a private directory).
    return kt::canChangeWorkingDirectoryTo(path);
}

bool forceDirectories(const std::string& path) {
    std::string prefix;
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = path.find('/', start);
        prefix.append(path, start, slash == std::string::npos ? std::string::npos : slash - start);
        if (!prefix.empty() && !dirExists(prefix) && !kt::makeDirectory(prefix, 0755)) return false;
        if (slash == std::string::npos) return true;
        prefix += '/';
        start = slash + 1;
    }
}

int wendrelMain(int argc, char** argv) {
    kt::setProgramName("Wendrel");  // each of our own lines begins "Wendrel[<pid>]: "
    int status = kExitSystemError;
    try {
        // 1. The supervisor's directory: where it was invoked from.
        std::string self = argc > 0 && argv[0] ? argv[0] : "";
        kt::rememberInvocation(self.c_str());
        std::string configPath = kt::joinPathWithComponent(kt::directoryOfPath(self), "Wendrel.cfg");

        // 2. Every setting from the configuration beside the supervisor; the
        // app's path and the crash directory are relative to it.
        SettingsReading reading = readSettings(configPath);
        // A second Wendrel refused by instance=one says nothing but that.
        const int refused = reading.settings ? takeInstanceLock(*reading.settings) : 0;
        if (!refused)
            for (const std::string& warning : reading.warnings) kt::logLine(warning);
        if (refused) {
            status = refused;
        } else if (!reading.settings && reading.systemFailure) {
            // Not the configuration's fault: trying again may well work.
            kt::logLine("fatal: " + reading.error);
            status = kExitSystemError;
        } else if (!reading.settings) {
            kt::logLine(reading.error);
            // Whoever tried `Wendrel --help` learns what it is.
            if (reading.fileMissing) kt::logLine(kNoConfigurationHint);
            status = kExitConfigError;
        } else if (startedByOwnOnCrashCall(configPath)) {
            kt::logLine("refusing to supervise: started by an on_crash call of " + configPath +
                        " (WENDREL_CONFIG), which would start Wendrel without end");
            status = kExitConfigError;
        } else {
            Settings& settings = *reading.settings;
            settings.reapOrphans = kt::isProcessOne();

            // 3. The one log line.
            kt::logLine(settings.appPath);

            // 4. Every argument after our own path goes to the app, byte for byte.
            for (int i = 1; i < argc; ++i) settings.arguments.emplace_back(argv[i]);

            // 5. Supervise until the app ends cleanly or we are told to stop.
            if (watchOwnDeath(settings)) {
                status = superviseApp(settings);
                kt::standDownDeathWatch();
            } else {
                status = kExitSystemError;
            }
        }
    } catch (const std::exception& failure) {
        kt::logLine(std::string("fatal: ") + failure.what());
        status = kExitSystemError;
    }
    // What standard error could not take yet gets a moment more; it is never waited for long.
    kt::flushStandardError(kFinalLogPatienceMs);
    return status;
}

}  // namespace wendrel
