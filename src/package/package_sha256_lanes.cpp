/*
 * Hashes up to four buffers at once with the x86 SHA instructions, or one after another where that
 * is not possible. UPDATE_Sha256Parallel runs the blocks that the buffers have in common through
 * CompressSome, then FinishOne completes each buffer alone with its remaining blocks and its
 * padding. The instruction path needs a processor check made at program start and is not taken
 * while the portable engine is selected; both paths give the same digests.
 */
#include <cstdint>
#include <cstring>

#include "package/package_sha256.h"

/* One SHA-NI stream waits on each round's result most of the time; four
 * independent streams in one thread keep the unit busy (on the Zen 5 build
 * host 1.8 times libcrypto's one-stream speed per core). */
#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>

namespace {

// Aligned to 16 bytes because Compress reads it with _mm_load_si128, which requires that.
alignas(16) const uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

const uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                           0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

/* N states, each advanced over uiBlocks 64-byte blocks of its own data.
 * The instructions keep a state as ABEF and CDGH. */
template <int N>
__attribute__((target("sha,sse4.1,ssse3"))) void Compress(uint32_t (*pauiState)[8], const unsigned char *const *ppucData,
                                                         size_t uiBlocks)
{
    const __m128i kSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i s0[N];
    __m128i s1[N];
#pragma GCC unroll 4
    // Reorders a to h as the round instruction expects them: from the high word down, s0 holds a,
    // b, e, f and s1 holds c, d, g, h. The closing loop undoes this, so zero blocks leave a state
    // unchanged.
    for (int n = 0; n < N; n++) {
        __m128i a = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(pauiState[n])), 0xB1);
        __m128i b = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(pauiState[n] + 4)), 0x1B);
        s0[n] = _mm_alignr_epi8(a, b, 8);
        s1[n] = _mm_blend_epi16(b, a, 0xF0);
    }
    for (size_t i = 0; i < uiBlocks; i++) {
        __m128i save0[N];
        __m128i save1[N];
        __m128i w[N][4];
#pragma GCC unroll 4
        for (int n = 0; n < N; n++) {
            save0[n] = s0[n];
            save1[n] = s1[n];
        }
#pragma GCC unroll 16
        for (int g = 0; g < 16; g++) {
            __m128i k = _mm_load_si128(reinterpret_cast<const __m128i *>(kRound + 4 * g));
#pragma GCC unroll 4
            // The lanes take turns within each group of four rounds: none depends on another, so
            // the others can proceed while one waits for its result.
            for (int n = 0; n < N; n++) {
                __m128i x;
                if (g < 4) {
                    x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(ppucData[n] + 64 * i + 16 * g));
                    x = _mm_shuffle_epi8(x, kSwap);
                } else {
                    // w[n] is a ring of the last 16 schedule words, the new four replacing the
                    // oldest. For g = 4, words 16 to 19 are built from w[0] and w[1] (words 0 to
                    // 7), words 9 to 12 cut out of w[2] and w[3], and the end of w[3].
                    x = _mm_sha256msg1_epu32(w[n][g & 3], w[n][(g + 1) & 3]);
                    x = _mm_add_epi32(x, _mm_alignr_epi8(w[n][(g + 3) & 3], w[n][(g + 2) & 3], 4));
                    x = _mm_sha256msg2_epu32(x, w[n][(g + 3) & 3]);
                }
                w[n][g & 3] = x;
                __m128i m = _mm_add_epi32(x, k);
                // Each instruction does two rounds with the low two words of m, hence the shuffle
                // that brings the upper two down. The registers swap roles in the first call and
                // are back in place after the second.
                s1[n] = _mm_sha256rnds2_epu32(s1[n], s0[n], m);
                s0[n] = _mm_sha256rnds2_epu32(s0[n], s1[n], _mm_shuffle_epi32(m, 0x0E));
            }
        }
#pragma GCC unroll 4
        for (int n = 0; n < N; n++) {
            s0[n] = _mm_add_epi32(s0[n], save0[n]);
            s1[n] = _mm_add_epi32(s1[n], save1[n]);
        }
    }
#pragma GCC unroll 4
    for (int n = 0; n < N; n++) {
        __m128i a = _mm_shuffle_epi32(s0[n], 0x1B);
        __m128i b = _mm_shuffle_epi32(s1[n], 0xB1);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(pauiState[n]), _mm_blend_epi16(a, b, 0xF0));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(pauiState[n] + 4), _mm_alignr_epi8(b, a, 8));
    }
}

void CompressSome(uint32_t (*pauiState)[8], const unsigned char *const *ppucData, unsigned int uiCount,
                  size_t uiBlocks)
{
    switch (uiCount) {
    case 4:
        Compress<4>(pauiState, ppucData, uiBlocks);
        break;
    case 3:
        Compress<3>(pauiState, ppucData, uiBlocks);
        break;
    case 2:
        Compress<2>(pauiState, ppucData, uiBlocks);
        break;
    default:
        Compress<1>(pauiState, ppucData, uiBlocks);
        break;
    }
}

/* The blocks past the shared ones, the padding and the big-endian result. */
void FinishOne(uint32_t (*pauiState)[8], const unsigned char *pucData, size_t uiLen, size_t uiDone,
               unsigned char *pucMd)
{
    const uint32_t *puiState = *pauiState;
    const unsigned char *pucAt = pucData + uiDone * 64;
    // uiDone must not exceed uiLen / 64, or this wraps; the caller's minimum ensures it. With
    // uiLen = 200 and uiDone = 1, two full blocks remain and 8 bytes go to the tail.
    size_t uiFull = uiLen / 64 - uiDone;
    Compress<1>(pauiState, &pucAt, uiFull);
    unsigned char aucTail[128] = {0};
    size_t uiRest = uiLen % 64;
    if (uiRest != 0) {
        memcpy(aucTail, pucAt + uiFull * 64, uiRest);
    }
    aucTail[uiRest] = 0x80;
    // The 0x80 byte and the 8-byte bit count must fit behind the rest: 55 + 1 + 8 = 64 still fills
    // one block, a rest of 56 needs a second.
    size_t uiTail = (uiRest < 56) ? 64 : 128;
    uint64_t ulBits = static_cast<uint64_t>(uiLen) * 8;
    for (int i = 0; i < 8; i++) {
        aucTail[uiTail - 1 - i] = static_cast<unsigned char>(ulBits >> (8 * i));
    }
    const unsigned char *pucTail = aucTail;
    Compress<1>(pauiState, &pucTail, uiTail / 64);
    for (int i = 0; i < 8; i++) {
        pucMd[4 * i] = static_cast<unsigned char>(puiState[i] >> 24);
        pucMd[4 * i + 1] = static_cast<unsigned char>(puiState[i] >> 16);
        pucMd[4 * i + 2] = static_cast<unsigned char>(puiState[i] >> 8);
        pucMd[4 * i + 3] = static_cast<unsigned char>(puiState[i]);
    }
}

// Must hold before Compress is called, since that function is compiled for these instructions
// whatever the rest of the build targets.
bool HasShaNi()
{
    unsigned int a = 0;
    unsigned int b = 0;
    unsigned int c = 0;
    unsigned int d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0 || (c & bit_SSSE3) == 0 || (c & bit_SSE4_1) == 0) {
        return false;
    }
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) != 0 && (b & bit_SHA) != 0;
}

const bool g_bShaNi = HasShaNi();

}  // namespace

unsigned int UPDATE_Sha256Lanes(void)
{
    return (g_bShaNi && UPDATE_Sha256Selected() != UPDATE_SHA256_PORTABLE)
               ? UPDATE_SHA256_LANES_MAX
               : 1;
}

#else

unsigned int UPDATE_Sha256Lanes(void)
{
    return 1;
}

#endif

void UPDATE_Sha256Parallel(const unsigned char *const *ppucData, const size_t *puiLen, unsigned int uiCount,
                           unsigned char (*paucMd)[UPDATE_SHA256_LEN])
{
#if defined(__x86_64__)
    if (uiCount > 1 && uiCount <= UPDATE_SHA256_LANES_MAX && UPDATE_Sha256Lanes() > 1) {
        uint32_t auiState[UPDATE_SHA256_LANES_MAX][8];
        // The shortest buffer sets the shared count: lengths 200, 130 and 1000 hold 3, 2 and 15
        // full blocks, so 2 are hashed side by side and FinishOne does 1, 0 and 13 more.
        size_t uiShared = puiLen[0] / 64;
        for (unsigned int n = 0; n < uiCount; n++) {
            memcpy(auiState[n], kInit, sizeof(kInit));
            uiShared = (puiLen[n] / 64 < uiShared) ? puiLen[n] / 64 : uiShared;
        }
        CompressSome(auiState, ppucData, uiCount, uiShared);
        for (unsigned int n = 0; n < uiCount; n++) {
            FinishOne(&auiState[n], ppucData[n], puiLen[n], uiShared, paucMd[n]);
        }
        return;
    }
#endif
    // Also takes a single buffer and counts above four, for which auiState has no rows.
    for (unsigned int n = 0; n < uiCount; n++) {
        UPDATE_Sha256(ppucData[n], puiLen[n], paucMd[n]);
    }
}
