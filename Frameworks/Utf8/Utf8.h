// UTF-8 validation, and the repair of text that is not valid.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kt {

// True if `bytes` is well-formed UTF-8: no overlong forms, no surrogates
// (U+D800..U+DFFF), nothing past U+10FFFF, no truncated sequence.
// Checks 16 or 32 bytes at a time with the processor's vector instructions
// where it has them (SSSE3 or AVX2 on x86-64, NEON on arm64).
bool isValidUtf8(std::string_view bytes);

// `bytes` as valid UTF-8: each maximal ill-formed part (the longest start of
// a valid sequence, or a byte that starts none) becomes U+FFFD; valid text is
// returned as it stands.
std::string repairedUtf8(std::string_view bytes);

// One way of making the check above; all give the same answers.
struct Utf8Check {
    const char* name;  // "avx2", "ssse3", "neon" or "scalar"
    bool (*isValid)(std::string_view bytes);
};

// For tests and benchmarks: every check this processor runs, the one
// isValidUtf8 uses first, the byte-at-a-time check last.
std::vector<Utf8Check> utf8ChecksOnThisProcessor();

}  // namespace kt
