// System calls made without the C library, for code that runs in a process
// sharing our memory (KT_HAVE_CLONE_VM): it runs on our thread's state, so it
// must neither set errno (ours) nor enter the C library. Each call gives its
// result, or -errno on failure. Internal.
#pragma once

#include "posix/system.h"

#ifdef KT_HAVE_CLONE_VM

#include <cstdint>
#include <sys/syscall.h>

namespace kt::posix::direct_call {

inline long sys(long number, long a = 0, long b = 0, long c = 0, long d = 0) noexcept {
#if defined(__x86_64__)
    long result;
    register long r10 __asm__("r10") = d;
    __asm__ volatile("syscall" : "=a"(result) : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10) : "rcx", "r11", "memory");
    return result;
#elif defined(__aarch64__)
    register long x8 __asm__("x8") = number;
    register long x0 __asm__("x0") = a;
    register long x1 __asm__("x1") = b;
    register long x2 __asm__("x2") = c;
    register long x3 __asm__("x3") = d;
    __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory", "cc");
    return x0;
#else
#error "KT_HAVE_CLONE_VM names a processor without its system call here"
#endif
}

template <typename T>
inline long arg(T* pointer) noexcept {
    return static_cast<long>(reinterpret_cast<std::uintptr_t>(pointer));
}

// The kernel's signal action, as rt_sigaction takes it; zero is the default disposition.
struct KernelAction {
    unsigned long handler = 0;
    unsigned long flags = 0;
    unsigned long restorer = 0;
    std::uint64_t mask = 0;
};

// A signal set as the kernel counts it: bit n-1 for signal n (1 to 64).
using KernelMask = std::uint64_t;
constexpr KernelMask maskBit(int signal) noexcept {
    return KernelMask{1} << (signal - 1);
}

}  // namespace kt::posix::direct_call

#endif
