// Path operations on plain strings, with the supervisor's own rules.
// Pure string work: no file system access.
#pragma once

#include <string>

namespace kt {

// The path without its last component. Trailing "/" are ignored:
// "/opt/tools/app" -> "/opt/tools", "/tmp/lock/" -> "/tmp", "/x" -> "/",
// "/" -> "/", and a bare name ("app") -> "" (the empty path).
std::string directoryOfPath(const std::string& path);

// `directory` and `component` joined by exactly one "/". A leading "/" of the
// component does not make it absolute: ("/opt/tools", "/bin/app") ->
// "/opt/tools/bin/app"; ("/", "x") -> "/x"; ("", "x") -> "x"; ("/a", "") -> "/a".
std::string joinPathWithComponent(const std::string& directory, const std::string& component);

}  // namespace kt
