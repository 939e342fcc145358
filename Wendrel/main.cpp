#include "Log.h"
#include "Wendrel.h"

#include <cstdlib>
#include <exception>
#include <string>

namespace {

// For an exception nothing caught: one log line with its message, then abort.
// The C++ runtime's own handler also names the exception's type, with a name
// demangler that is a third of the supervisor's code.
[[noreturn]] void terminateWithMessage() noexcept {
    const std::exception_ptr exception = std::current_exception();  // keeps what() alive
    const char* what = nullptr;
    try {
        if (exception) std::rethrow_exception(exception);
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
        what = "an exception of unknown type";
    }
    try {
        std::string message = "terminated";
        if (what) message.append(": ").append(what);
        kt::logLine(message);
    } catch (...) {  // no memory left for the line
    }
    kt::flushStandardError(100);
    std::abort();
}

}  // namespace

#ifdef __GLIBCXX__
// The GNU C++ runtime starts with its own handler in this variable. Defining it
// here, and not calling std::set_terminate (which can reinstall that handler),
// keeps the handler and the demangler out of the static link. A build with the
// shared runtime (the sanitizer builds) keeps the runtime's handler, which
// prints the message too.
namespace __cxxabiv1 {
// The name is the runtime's, reserved for it.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
std::terminate_handler __terminate_handler = terminateWithMessage;
}  // namespace __cxxabiv1
#endif

int main(int argc, char** argv) {
#ifndef __GLIBCXX__
    std::set_terminate(terminateWithMessage);
#endif
    return wendrel::wendrelMain(argc, argv);
}
