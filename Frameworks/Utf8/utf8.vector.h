// The UTF-8 check for whole vectors of bytes, shared by the x86-64 and arm64
// files. Internal: nothing outside Frameworks/Utf8 includes this.
//
// Every byte is judged with the byte before it. Three tables, indexed by the
// high and the low nibble of the byte before and by the high nibble of the
// byte itself, each give a set of error classes that nibble allows; the byte
// pair has an error where all three agree. Each class is one bit, and each is
// a product of three nibble conditions, so no pair of two classes' conditions
// makes a false error:
//
//   kShort            a lead byte (C0..FF) followed by anything but a continuation
//   kOverlong2        C0 or C1 followed by a continuation
//   kOverlong3        E0 followed by 80..9F
//   kSurrogate        ED followed by A0..BF (U+D800..U+DFFF)
//   kOverlong4OrF5    F0 followed by 80..8F, or F5..FF followed by 80..8F
//   kTooLarge         F4..FF followed by 90..BF (past U+10FFFF)
//   kContinuation     a continuation after a byte that is no lead (ASCII or a
//                     continuation): wrong after ASCII, right as the third or
//                     fourth byte of a sequence
//
// kContinuation is not an error by itself: it must be set exactly where the
// byte two before is a lead of three or four bytes (E0..FF) or the byte three
// before is a lead of four (F0..FF). The check XORs it with that condition,
// so that a missing or a stray continuation both leave a bit set. A sequence
// cut short by the end of the input shows as kShort or as a missing
// continuation once the input is followed by zero bytes.
#pragma once

#include <cstdint>
#include <string_view>

namespace kt::utf8 {

enum : std::uint8_t {
    kShort = 0x01,
    kOverlong2 = 0x02,
    kOverlong3 = 0x04,
    kSurrogate = 0x08,
    kOverlong4OrF5 = 0x10,
    kTooLarge = 0x20,
    kContinuation = 0x80,
};

// clang-format off
// By the high nibble of the byte before.
constexpr std::uint8_t kByPreviousHigh[16] = {
    // 0..7: ASCII
    kContinuation, kContinuation, kContinuation, kContinuation,
    kContinuation, kContinuation, kContinuation, kContinuation,
    // 8..B: continuations
    kContinuation, kContinuation, kContinuation, kContinuation,
    kShort | kOverlong2,                  // C
    kShort,                               // D
    kShort | kOverlong3 | kSurrogate,     // E
    kShort | kOverlong4OrF5 | kTooLarge,  // F
};

// By the low nibble of the byte before.
constexpr std::uint8_t kByPreviousLow[16] = {
    kShort | kContinuation | kOverlong2 | kOverlong3 | kOverlong4OrF5,  // 0: C0, E0, F0
    kShort | kContinuation | kOverlong2,                                // 1: C1
    kShort | kContinuation,                                             // 2
    kShort | kContinuation,                                             // 3
    kShort | kContinuation | kTooLarge,                                 // 4: F4
    kShort | kContinuation | kTooLarge | kOverlong4OrF5,                // 5..C: F5..FC
    kShort | kContinuation | kTooLarge | kOverlong4OrF5,
    kShort | kContinuation | kTooLarge | kOverlong4OrF5,
    kShort | kContinuation | kTooLarge | kOverlong4OrF5,
    kShort | kContinuation | kTooLarge | kOverlong4OrF5,
    kShort | kContinuation | kTooLarge | kOverlong4OrF5,
    kShort | kContinuation | kTooLarge | kOverlong4OrF5,
    kShort | kContinuation | kTooLarge | kOverlong4OrF5,
    kShort | kContinuation | kTooLarge | kOverlong4OrF5 | kSurrogate,   // D: ED, FD
    kShort | kContinuation | kTooLarge | kOverlong4OrF5,                // E, F: FE, FF
    kShort | kContinuation | kTooLarge | kOverlong4OrF5,
};

// By the high nibble of the byte itself.
constexpr std::uint8_t kByCurrentHigh[16] = {
    // 0..7: ASCII
    kShort, kShort, kShort, kShort, kShort, kShort, kShort, kShort,
    kContinuation | kOverlong2 | kOverlong3 | kOverlong4OrF5,  // 8
    kContinuation | kOverlong2 | kOverlong3 | kTooLarge,       // 9
    kContinuation | kOverlong2 | kSurrogate | kTooLarge,       // A
    kContinuation | kOverlong2 | kSurrogate | kTooLarge,       // B
    // C..F: leads
    kShort, kShort, kShort, kShort,
};
// clang-format on

// A byte minus these (saturating at 0) has its high bit set exactly when it is
// a lead of three or four bytes (E0..FF), or of four (F0..FF).
constexpr std::uint8_t kBelowLeadOf3 = 0xE0 - 0x80;
constexpr std::uint8_t kBelowLeadOf4 = 0xF0 - 0x80;

// The vector checks; each is defined only where its processor family is the
// target, and each gives the answer of the scalar check.
bool isValidUtf8Ssse3(std::string_view bytes);
bool isValidUtf8Avx2(std::string_view bytes);
bool isValidUtf8Neon(std::string_view bytes);

}  // namespace kt::utf8
