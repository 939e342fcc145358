#include "Utf8.h"

#include "utf8.vector.h"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KT_UTF8_X86_64 1
#elif defined(__aarch64__) && defined(__ARM_NEON)
#define KT_UTF8_NEON 1
#endif

namespace kt {

namespace {

// The length of the UTF-8 sequence that `lead` starts, and the range its
// second byte must fall in (each later byte: 0x80..0xBF); length 0 for a byte
// that starts none.
struct Lead {
    int length;
    unsigned char low, high;
};
inline Lead leadOf(unsigned char lead) {
    if (lead < 0x80) return {1, 0, 0};
    if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
    if (lead == 0xE0) return {3, 0xA0, 0xBF};  // no overlong forms
    if (lead == 0xED) return {3, 0x80, 0x9F};  // no surrogates
    if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
    if (lead == 0xF0) return {4, 0x90, 0xBF};  // no overlong forms
    if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
    if (lead == 0xF4) return {4, 0x80, 0x8F};  // nothing past U+10FFFF
    return {0, 0, 0};
}

// The check a byte at a time, for processors without a vector check here.
bool isValidUtf8Scalar(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
        // Text is mostly ASCII: pass over it eight bytes at a time, and
        // straight to the first byte that is not ASCII.
        while (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, sizeof word);
            std::uint64_t high = word & 0x8080808080808080ull;
            if (high) {
#if defined(__GNUC__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
                p += __builtin_ctzll(high) / 8;
#endif
                break;
            }
            p += 8;
        }
        if (p == end) break;
        if (*p < 0x80) {
            ++p;
            continue;
        }
        const Lead lead = leadOf(*p);
        if (lead.length == 0) return false;
        const int extra = lead.length - 1;
        const unsigned char low = lead.low, high = lead.high;  // allowed range of the first continuation byte
        if (end - p <= extra) return false;
        if (p[1] < low || p[1] > high) return false;
        for (int i = 2; i <= extra; ++i)
            if ((p[i] & 0xC0) != 0x80) return false;
        p += extra + 1;
    }
    return true;
}

#if KT_UTF8_X86_64
// The processor's own answer to CPUID `leaf`.`subleaf`: eax, ebx, ecx, edx.
// Asked directly rather than through the compiler's feature helpers, whose
// state lives in the compiler's runtime library, which not every toolchain
// links (macOS ones among them).
struct CpuidRegisters {
    std::uint32_t eax, ebx, ecx, edx;
};

CpuidRegisters cpuid(std::uint32_t leaf, std::uint32_t subleaf) {
    CpuidRegisters r;
    __asm__ volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(subleaf));
    return r;
}

// Which vector registers the operating system saves across task switches
// (XCR0). Only valid where CPUID says OSXSAVE.
std::uint64_t enabledRegisterState() {
    std::uint32_t low, high;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return (std::uint64_t{high} << 32) | low;
}

struct X86VectorSupport {
    bool ssse3 = false, avx2 = false;
};

// SSSE3 needs only the processor; AVX2 needs the processor and an operating
// system that saves the 256-bit registers (XMM and YMM state in XCR0).
X86VectorSupport x86VectorSupport() {
    constexpr std::uint32_t kSsse3 = 1u << 9, kOsxsave = 1u << 27, kAvx = 1u << 28;  // leaf 1, ecx
    constexpr std::uint32_t kAvx2 = 1u << 5;                                       // leaf 7, ebx
    constexpr std::uint64_t kXmmYmmState = 0x6;
    X86VectorSupport support;
    const std::uint32_t highestLeaf = cpuid(0, 0).eax;
    if (highestLeaf < 1) return support;
    const CpuidRegisters leaf1 = cpuid(1, 0);
    support.ssse3 = (leaf1.ecx & kSsse3) != 0;
    if (highestLeaf < 7 || (leaf1.ecx & (kOsxsave | kAvx)) != (kOsxsave | kAvx)) return support;
    if ((enabledRegisterState() & kXmmYmmState) != kXmmYmmState) return support;
    support.avx2 = (cpuid(7, 0).ebx & kAvx2) != 0;
    return support;
}
#endif

// The fastest check this processor runs: AVX2, else SSSE3 on x86-64; NEON on arm64.
Utf8Check fastestUtf8Check() {
#if KT_UTF8_X86_64
    const X86VectorSupport support = x86VectorSupport();
    if (support.avx2) return {"avx2", utf8::isValidUtf8Avx2};
    if (support.ssse3) return {"ssse3", utf8::isValidUtf8Ssse3};
#elif KT_UTF8_NEON
    return {"neon", utf8::isValidUtf8Neon};
#endif
    return {"scalar", isValidUtf8Scalar};
}

}  // namespace

bool isValidUtf8(std::string_view bytes) {
    static const Utf8Check fastest = fastestUtf8Check();
    return fastest.isValid(bytes);
}

std::vector<Utf8Check> utf8ChecksOnThisProcessor() {
    std::vector<Utf8Check> checks = {fastestUtf8Check()};
#if KT_UTF8_X86_64
    if (checks.front().isValid == utf8::isValidUtf8Avx2) checks.push_back({"ssse3", utf8::isValidUtf8Ssse3});
#endif
    if (checks.front().isValid != isValidUtf8Scalar) checks.push_back({"scalar", isValidUtf8Scalar});
    return checks;
}

std::string repairedUtf8(std::string_view bytes) {
    if (isValidUtf8(bytes)) return std::string(bytes);
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD
    std::string out;
    out.reserve(bytes.size() + 16);
    std::size_t i = 0;
    while (i < bytes.size()) {
        const Lead lead = leadOf(static_cast<unsigned char>(bytes[i]));
        if (lead.length == 1) {
            out += bytes[i++];
            continue;
        }
        // The longest start of a valid sequence is one ill-formed part; a byte that starts none is one by itself.
        std::size_t end = i + 1;
        bool whole = lead.length > 0;
        for (int k = 1; whole && k < lead.length; ++k) {
            const unsigned char low = k == 1 ? lead.low : 0x80, high = k == 1 ? lead.high : 0xBF;
            const unsigned char c = end < bytes.size() ? static_cast<unsigned char>(bytes[end]) : 0;
            whole = c >= low && c <= high;  // 0 (the end of the bytes) is never in range
            if (whole) ++end;
        }
        if (whole)
            out.append(bytes, i, end - i);
        else
            out += kReplacement;
        i = end;
    }
    return out;
}

}  // namespace kt
