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
        unsigned char lead = *p;
        int extra;
        unsigned char low = 0x80, high = 0xBF;  // allowed range of the first continuation byte
        if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2;
            if (lead == 0xE0) low = 0xA0;   // overlong
            if (lead == 0xED) high = 0x9F;  // surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3;
            if (lead == 0xF0) low = 0x90;   // overlong
            if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
        } else {
            return false;
        }
        if (end - p <= extra) return false;
        if (p[1] < low || p[1] > high) return false;
        for (int i = 2; i <= extra; ++i)
            if ((p[i] & 0xC0) != 0x80) return false;
        p += extra + 1;
    }
    return true;
}

// The fastest check this processor runs: AVX2, else SSSE3 on x86-64; NEON on arm64.
Utf8Check fastestUtf8Check() {
#if KT_UTF8_X86_64
    __builtin_cpu_init();  // in case the first check runs before the C library's constructors
    if (__builtin_cpu_supports("avx2")) return {"avx2", utf8::isValidUtf8Avx2};
    if (__builtin_cpu_supports("ssse3")) return {"ssse3", utf8::isValidUtf8Ssse3};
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

}  // namespace kt
