#include "Wendrel.h"

#include "File.h"
#include "KtIniFile.h"
#include "Log.h"
#include "Path.h"
#include "Process.h"
#include "Supervisor.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <vector>

namespace wendrel {

std::string getTempFileName() {
    // The name is built here rather than by the C library's tmpnam: only its
    // directory is used, and no file is created under it.
    static std::atomic<unsigned long> counter{0};
    auto ticks = std::chrono::system_clock::now().time_since_epoch().count();
    return kt::joinPathWithComponent(kt::systemTemporaryDirectory(),
                                     "wendrel." + std::to_string(ticks) + "." + std::to_string(counter++));
}

bool dirExists(const std::string& path) {
    // Asked of the path alone: changing into it and back would need the
    // working directory open, which fails where it may not be read (a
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

namespace {

// Reads the app's path from the configuration. On failure, logs why (naming the
// configuration file) and returns no value.
std::optional<std::string> readAppPath(const std::string& configPath) {
    std::string failure;
    std::optional<std::string> text = kt::readTextFromFile(configPath, &failure);
    if (!text) {
        kt::logLine("cannot read configuration file " + configPath + ": " + failure);
        return std::nullopt;
    }
    KtIniFile configuration(*text, KtIniFile::FromText);
    std::optional<std::string> value = configuration.readStringFromSection("CONFIG", "app_path");
    if (!value) {
        kt::logLine("configuration file " + configPath +
                    (configuration.sectionExists("CONFIG") ? ": no key app_path in section [CONFIG]"
                                                           : ": no section [CONFIG]"));
        return std::nullopt;
    }
    if (value->empty()) {
        kt::logLine("configuration file " + configPath + ": app_path in section [CONFIG] is empty");
        return std::nullopt;
    }
    return value;
}

}  // namespace

int wendrelMain(int argc, char** argv) {
    try {
        // 1. The supervisor's directory: where it was invoked from.
        std::string self = argc > 0 && argv[0] ? argv[0] : "";
        std::string supervisorDirectory = kt::directoryOfPath(self);

        // 2. The crash directory, made before anything else; if it cannot be
        // made, reports are skipped and supervision goes on.
        std::string crashDirectory = kt::joinPathWithComponent(kt::directoryOfPath(getTempFileName()), "Wendrel");
        forceDirectories(crashDirectory);

        // 3-5. The configuration beside the supervisor names the app, relative to it.
        std::string configPath = kt::joinPathWithComponent(supervisorDirectory, "Wendrel.cfg");
        std::optional<std::string> appPath = readAppPath(configPath);
        if (!appPath) return kExitConfigError;

        SupervisorSettings settings;
        settings.appPath = kt::joinPathWithComponent(supervisorDirectory, *appPath);
        settings.crashDirectory = crashDirectory;
        settings.reapOrphans = kt::isProcessOne();

        // 6. The one log line.
        kt::logLine(settings.appPath);

        // 7. Every argument after our own path goes to the app, byte for byte.
        for (int i = 1; i < argc; ++i) settings.arguments.emplace_back(argv[i]);

        // 8-10. Supervise until the app ends cleanly or we are told to stop.
        return superviseApp(settings);
    } catch (const std::exception& failure) {
        kt::logLine(std::string("fatal: ") + failure.what());
        return kExitSystemError;
    }
}

}  // namespace wendrel
