// The UTF-8 check with NEON, 16 bytes at a time, for arm64, where NEON is
// always there; isValidUtf8 uses it on every arm64 processor.
#include "utf8.vector.h"

#if defined(__aarch64__) && defined(__ARM_NEON)

#include <arm_neon.h>

#include <cstddef>
#include <cstring>

namespace kt::utf8 {

namespace {

struct Tables {
    uint8x16_t previousHigh, previousLow, currentHigh;
};

// The error bits of the 16 bytes `in`, which follow the 16 bytes `previous`:
// zero where every byte fits the bytes before it.
inline uint8x16_t errors(uint8x16_t in, uint8x16_t previous, const Tables& t) {
    const uint8x16_t before1 = vextq_u8(previous, in, 15);
    const uint8x16_t before2 = vextq_u8(previous, in, 14);
    const uint8x16_t before3 = vextq_u8(previous, in, 13);
    const uint8x16_t classes = vandq_u8(vandq_u8(vqtbl1q_u8(t.previousHigh, vshrq_n_u8(before1, 4)),
                                                 vqtbl1q_u8(t.previousLow, vandq_u8(before1, vdupq_n_u8(0x0F)))),
                                        vqtbl1q_u8(t.currentHigh, vshrq_n_u8(in, 4)));
    const uint8x16_t mustContinue =
        vandq_u8(vorrq_u8(vqsubq_u8(before2, vdupq_n_u8(kBelowLeadOf3)), vqsubq_u8(before3, vdupq_n_u8(kBelowLeadOf4))),
                 vdupq_n_u8(0x80));
    return veorq_u8(classes, mustContinue);
}

}  // namespace

// 128 bytes at a time, skipping the classification where all of them are
// ASCII (as in utf8.x86_64.cpp); the last bytes are checked in a block filled
// up with zeros, which also ends, as an error, any sequence the input leaves
// open.
bool isValidUtf8Neon(std::string_view bytes) {
    constexpr std::size_t kChunk = 128;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t size = bytes.size();
    const Tables t = {vld1q_u8(kByPreviousHigh), vld1q_u8(kByPreviousLow), vld1q_u8(kByCurrentHigh)};
    // A block minus this has a byte left where it ends inside a sequence.
    static const std::uint8_t kEndsComplete[16] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,     0xFF,     0xFF,
                                                   0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0 - 1, 0xE0 - 1, 0xC0 - 1};
    const uint8x16_t endsComplete = vld1q_u8(kEndsComplete);
    uint8x16_t previous = vdupq_n_u8(0);
    uint8x16_t open = vdupq_n_u8(0);
    uint8x16_t error = vdupq_n_u8(0);
    std::size_t i = 0;
    for (; i + kChunk <= size; i += kChunk) {
        uint8x16_t any = vdupq_n_u8(0);
        for (std::size_t k = 0; k < kChunk; k += 16) any = vorrq_u8(any, vld1q_u8(p + i + k));
        if (vmaxvq_u8(any) < 0x80) {
            error = vorrq_u8(error, open);
            open = vdupq_n_u8(0);
            previous = vld1q_u8(p + i + kChunk - 16);
            continue;
        }
        for (std::size_t k = 0; k < kChunk; k += 16) {
            const uint8x16_t a = vld1q_u8(p + i + k);
            error = vorrq_u8(error, errors(a, previous, t));
            previous = a;
        }
        open = vqsubq_u8(previous, endsComplete);
    }
    for (; i + 16 <= size; i += 16) {
        const uint8x16_t a = vld1q_u8(p + i);
        error = vorrq_u8(error, errors(a, previous, t));
        previous = a;
    }
    std::uint8_t last[16] = {};
    if (size > i) std::memcpy(last, p + i, size - i);
    error = vorrq_u8(error, errors(vld1q_u8(last), previous, t));
    return vmaxvq_u8(error) == 0;
}

}  // namespace kt::utf8

#endif
