// The UTF-8 check with SSSE3 (16 bytes at a time) and with AVX2 (32), for
// x86-64; isValidUtf8 picks one at run time. Each function carries its own
// target attribute, so the file builds with the compiler's default target and
// nothing here runs on a processor without the instructions.
#include "utf8.vector.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))

#include <immintrin.h>

#include <cstddef>
#include <cstring>

#define KT_SSSE3 __attribute__((target("ssse3")))
#define KT_AVX2 __attribute__((target("avx2")))

namespace kt::utf8 {

namespace {

// --- SSSE3 ------------------------------------------------------------------

struct Tables128 {
    __m128i previousHigh, previousLow, currentHigh;
};

KT_SSSE3 inline __m128i load128(const unsigned char* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

KT_SSSE3 inline Tables128 tables128() {
    return {load128(kByPreviousHigh), load128(kByPreviousLow), load128(kByCurrentHigh)};
}

// The error bits of the 16 bytes `in`, which follow the 16 bytes `previous`:
// zero where every byte fits the bytes before it.
KT_SSSE3 inline __m128i errors128(__m128i in, __m128i previous, const Tables128& t) {
    const __m128i lowNibble = _mm_set1_epi8(0x0F);
    const __m128i before1 = _mm_alignr_epi8(in, previous, 15);
    const __m128i before2 = _mm_alignr_epi8(in, previous, 14);
    const __m128i before3 = _mm_alignr_epi8(in, previous, 13);
    const __m128i classes = _mm_and_si128(
        _mm_and_si128(_mm_shuffle_epi8(t.previousHigh, _mm_and_si128(_mm_srli_epi16(before1, 4), lowNibble)),
                      _mm_shuffle_epi8(t.previousLow, _mm_and_si128(before1, lowNibble))),
        _mm_shuffle_epi8(t.currentHigh, _mm_and_si128(_mm_srli_epi16(in, 4), lowNibble)));
    const __m128i mustContinue =
        _mm_and_si128(_mm_or_si128(_mm_subs_epu8(before2, _mm_set1_epi8(static_cast<char>(kBelowLeadOf3))),
                                   _mm_subs_epu8(before3, _mm_set1_epi8(static_cast<char>(kBelowLeadOf4)))),
                      _mm_set1_epi8(static_cast<char>(0x80)));
    return _mm_xor_si128(classes, mustContinue);
}

// --- AVX2 -------------------------------------------------------------------

struct Tables256 {
    __m256i previousHigh, previousLow, currentHigh;
};

KT_AVX2 inline __m256i load256(const unsigned char* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// A table in both 128-bit lanes: the byte shuffle looks up within each lane.
KT_AVX2 inline __m256i table256(const std::uint8_t (&table)[16]) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table)));
}

KT_AVX2 inline Tables256 tables256() {
    return {table256(kByPreviousHigh), table256(kByPreviousLow), table256(kByCurrentHigh)};
}

// As errors128, for 32 bytes. The bytes before each lane come from the lane
// before it: the previous vector's high lane for the low lane.
KT_AVX2 inline __m256i errors256(__m256i in, __m256i previous, const Tables256& t) {
    const __m256i lowNibble = _mm256_set1_epi8(0x0F);
    const __m256i carried = _mm256_permute2x128_si256(previous, in, 0x21);
    const __m256i before1 = _mm256_alignr_epi8(in, carried, 15);
    const __m256i before2 = _mm256_alignr_epi8(in, carried, 14);
    const __m256i before3 = _mm256_alignr_epi8(in, carried, 13);
    const __m256i classes = _mm256_and_si256(
        _mm256_and_si256(
            _mm256_shuffle_epi8(t.previousHigh, _mm256_and_si256(_mm256_srli_epi16(before1, 4), lowNibble)),
            _mm256_shuffle_epi8(t.previousLow, _mm256_and_si256(before1, lowNibble))),
        _mm256_shuffle_epi8(t.currentHigh, _mm256_and_si256(_mm256_srli_epi16(in, 4), lowNibble)));
    const __m256i mustContinue =
        _mm256_and_si256(_mm256_or_si256(_mm256_subs_epu8(before2, _mm256_set1_epi8(static_cast<char>(kBelowLeadOf3))),
                                         _mm256_subs_epu8(before3, _mm256_set1_epi8(static_cast<char>(kBelowLeadOf4)))),
                         _mm256_set1_epi8(static_cast<char>(0x80)));
    return _mm256_xor_si256(classes, mustContinue);
}

}  // namespace

// Both checks go 128 bytes at a time and skip the classification where all
// of them are ASCII; they then only need to know whether the bytes before left
// a sequence open. In text with a few characters past ASCII, 128 bytes nearly
// always hold one, so the branch stays predictable (64 bytes made it a coin
// toss and cost a third of the speed). The last bytes are checked in a block
// filled up with zeros, which also ends, as an error, any sequence the input
// leaves open.
constexpr std::size_t kChunk = 128;

KT_SSSE3 bool isValidUtf8Ssse3(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t size = bytes.size();
    const Tables128 t = tables128();
    // A block minus this has a byte left where it ends inside a sequence.
    const __m128i endsComplete =
        _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, static_cast<char>(0xF0 - 1),
                      static_cast<char>(0xE0 - 1), static_cast<char>(0xC0 - 1));
    __m128i previous = _mm_setzero_si128();
    __m128i open = _mm_setzero_si128();
    __m128i error = _mm_setzero_si128();
    std::size_t i = 0;
    for (; i + kChunk <= size; i += kChunk) {
        __m128i any = _mm_setzero_si128();
        for (std::size_t k = 0; k < kChunk; k += 16) any = _mm_or_si128(any, load128(p + i + k));
        if (_mm_movemask_epi8(any) == 0) {
            error = _mm_or_si128(error, open);
            open = _mm_setzero_si128();
            previous = load128(p + i + kChunk - 16);
            continue;
        }
        for (std::size_t k = 0; k < kChunk; k += 16) {
            const __m128i a = load128(p + i + k);
            error = _mm_or_si128(error, errors128(a, previous, t));
            previous = a;
        }
        open = _mm_subs_epu8(previous, endsComplete);
    }
    for (; i + 16 <= size; i += 16) {
        const __m128i a = load128(p + i);
        error = _mm_or_si128(error, errors128(a, previous, t));
        previous = a;
    }
    alignas(16) unsigned char last[16] = {};
    if (size > i) std::memcpy(last, p + i, size - i);
    error = _mm_or_si128(error, errors128(load128(last), previous, t));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(error, _mm_setzero_si128())) == 0xFFFF;
}

KT_AVX2 bool isValidUtf8Avx2(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t size = bytes.size();
    const Tables256 t = tables256();
    const char x = -1;
    const __m256i endsComplete =
        _mm256_setr_epi8(x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x,
                         static_cast<char>(0xF0 - 1), static_cast<char>(0xE0 - 1), static_cast<char>(0xC0 - 1));
    __m256i previous = _mm256_setzero_si256();
    __m256i open = _mm256_setzero_si256();
    __m256i error = _mm256_setzero_si256();
    std::size_t i = 0;
    for (; i + kChunk <= size; i += kChunk) {
        __m256i any = _mm256_setzero_si256();
        for (std::size_t k = 0; k < kChunk; k += 32) any = _mm256_or_si256(any, load256(p + i + k));
        if (_mm256_movemask_epi8(any) == 0) {
            error = _mm256_or_si256(error, open);
            open = _mm256_setzero_si256();
            previous = load256(p + i + kChunk - 32);
            continue;
        }
        for (std::size_t k = 0; k < kChunk; k += 32) {
            const __m256i a = load256(p + i + k);
            error = _mm256_or_si256(error, errors256(a, previous, t));
            previous = a;
        }
        open = _mm256_subs_epu8(previous, endsComplete);
    }
    for (; i + 32 <= size; i += 32) {
        const __m256i a = load256(p + i);
        error = _mm256_or_si256(error, errors256(a, previous, t));
        previous = a;
    }
    alignas(32) unsigned char last[32] = {};
    if (size > i) std::memcpy(last, p + i, size - i);
    error = _mm256_or_si256(error, errors256(load256(last), previous, t));
    return _mm256_testz_si256(error, error) != 0;
}

}  // namespace kt::utf8

#endif
