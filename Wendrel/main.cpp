#include "File.h"
#include "Process.h"
#include "Wendrel.h"

#include <cstdlib>
#include <exception>

namespace {

// The last resort for an exception nothing caught. It may run with no memory
// left, so it allocates nothing: one line with the exception's message through
// write(2), the app stopped as a stop signal would, then exit 71.
[[noreturn]] void terminateWithoutAllocating() noexcept {
    const char* what = "an exception nothing caught";
    // Only with an exception in flight: a bare rethrow without one would terminate again.
    if (std::current_exception()) {
        try {
            // A rethrow allocates nothing, where std::rethrow_exception may. There is one: see above.
            // cppcheck-suppress rethrowNoCurrentException
            throw;
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
    }
    kt::exitFatally(what, wendrel::kExitSystemError);
}

}  // namespace

#ifdef __GLIBCXX__
// The GNU C++ runtime's default handler for an exception nothing caught is
// this function, declared in <exception>. Defined here, it takes the place of
// the runtime's own in the link, which names the exception's type with a name
// demangler that would be a third of the supervisor's code; std::set_terminate
// alone would not keep that out, since the runtime's default still names it.
namespace __gnu_cxx {
// The name is the runtime's, reserved for it.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
void __verbose_terminate_handler() {
    terminateWithoutAllocating();
}
}  // namespace __gnu_cxx
#endif

#if defined(__GLIBC__) && defined(__GLIBCXX__)
namespace {
// The GNU C++ runtime allocates a 72 KiB emergency pool for exceptions before
// main, at the heap's start, and touches only its first page; every block of
// ours would then lie past it, on pages of their own. A hole freed before the
// pool is allocated, kept apart from the heap's top by a small block, takes
// our blocks instead: they all stand in the heap's first two pages, and an
// idle supervisor's heap is three pages where it was four (bench/README.md,
// Notes). Elsewhere it is only a block allocated and freed.
// (Volatile: the compiler would otherwise drop an allocation it sees freed or unread.)
constexpr std::size_t kBlocksBeforeThePool = std::size_t{7} * 1024;
void* volatile holeKeeper = nullptr;
__attribute__((constructor(101))) void leaveRoomBeforeTheRuntimesPool() {
    void* volatile hole = std::malloc(kBlocksBeforeThePool);
    holeKeeper = std::malloc(1);
    std::free(hole);
}
}  // namespace
#endif

int main(int argc, char** argv) {
    // Before anything is opened: descriptors 0, 1 and 2 that we were not given are /dev/null, so that no file of
    // ours takes their numbers, and the app inherits what we were given.
    kt::openMissingStandardDescriptors();
    kt::prepareSpawning();
    // The documented way, for every runtime (a shared one too, as in the sanitizer builds).
    std::set_terminate(terminateWithoutAllocating);
    return wendrel::wendrelMain(argc, argv);
}
