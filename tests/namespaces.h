// Wendrel run as a program of process 1 of a new PID namespace
// (tests/helpers/ns_init.c), where a test can have a process take a given id.
#pragma once

#include "installation.h"

#include <gtest/gtest.h>

namespace test {

inline const std::string kNsInit = std::string(HELPER_DIR) + "/ns_init";
inline const std::string kUnshare = "/usr/bin/unshare";

// Why this machine can not run a program as process 1 of a new PID namespace; "" when it can.
inline std::string namespaceRefusal() {
    if (!fs::exists(kUnshare)) return kUnshare + " is missing";
    TempDir dir;
    Process probe(kUnshare, {kUnshare, "--pid", "--fork", "--mount-proc", "/bin/true"}, {}, dir / "stderr");
    if (probe.exitCode() != 0) return "unshare --pid --fork --mount-proc: " + readFile(dir / "stderr");
    return "";
}

// Installed Wendrel, run under ns_init as process 1 of a new PID namespace, which reaps orphans every `reapMs`
// (never when 0) and is steered through the directory `control`.
inline std::unique_ptr<Process> startInNamespace(const Installation& in, const fs::path& control, const char* reapMs,
                                                 const std::string& plan) {
    fs::create_directories(control);
    return std::make_unique<Process>(
        kUnshare,
        std::vector<std::string>{kUnshare, "--pid", "--fork", "--mount-proc", kNsInit, control.string(), reapMs,
                                 in.wendrel()},
        std::vector<std::string>{"FIXTURE_DIR=" + in.records.path().string(), "FIXTURE_PLAN=" + plan},
        in.records / "stderr");
}

}  // namespace test

#define SKIP_WITHOUT_NAMESPACES()                                                               \
    if (const std::string refusal = test::namespaceRefusal(); !refusal.empty())                \
    GTEST_SKIP() << "PID namespaces are not allowed here (" << refusal << ")"
