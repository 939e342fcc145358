/*
 * Splits and joins paths as text only: the file system is not asked, and ".", ".." and links stay
 * as they are.
 */
#include "Path.h"

namespace kt {

namespace {

// Length of `path` without its trailing "/" characters, keeping a lone root "/".
std::size_t lengthWithoutTrailingSlashes(const std::string& path, std::size_t length) {
    while (length > 1 && path[length - 1] == '/') --length;
    return length;
}

}  // namespace

std::string directoryOfPath(const std::string& path) {
    std::size_t length = lengthWithoutTrailingSlashes(path, path.size());
    if (length == 1 && path[0] == '/') return "/";
    // Searches from the last character kept, so trailing slashes are not taken for the separator:
    // "a/b/" gives "a".
    std::size_t slash = path.rfind('/', length == 0 ? 0 : length - 1);
    if (slash == std::string::npos) return "";
    // Drops a doubled separator too: "/a//b" gives "/a".
    std::size_t head = lengthWithoutTrailingSlashes(path, slash);
    if (head == 0 || (head == 1 && path[0] == '/')) return "/";
    return path.substr(0, head);
}

std::string joinPathWithComponent(const std::string& directory, const std::string& component) {
    std::size_t start = component.find_first_not_of('/');
    std::string rest = start == std::string::npos ? std::string() : component.substr(start);
    // Leading slashes of the component are gone by now, so "" with "/x" gives the relative "x".
    if (directory.empty()) return rest;
    std::size_t length = lengthWithoutTrailingSlashes(directory, directory.size());
    if (rest.empty()) return directory.substr(0, length);
    std::string joined = directory.substr(0, length);
    if (joined != "/") joined += '/';
    return joined + rest;
}

}  // namespace kt
