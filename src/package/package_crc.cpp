/*
 * Advances a 32-bit CRC register over a buffer, most significant bit first, by one of several
 * equivalent methods. UPDATE_CrcCalc sends 64 bytes or more to carry-less folding where the
 * processor has it, and otherwise uses the sixteen-byte table loop, which leaves its last bytes to
 * the bytewise one. The caller supplies the starting register and gets it back without a final
 * inversion, so data can be split anywhere. UPDATE_CrcShift lets parts computed separately be
 * joined by exclusive or.
 */
#include "package/package.h"
#include "package/package_crc_fast.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

using pkgcrc::kPoly;

/* T[0] is the classic MSB-first table; T[k][i] is the register after byte i
 * followed by k zero bytes, so sixteen bytes cost sixteen lookups. */
struct CrcTables {
    uint32_t T[16][256];
    constexpr CrcTables() : T()
    {
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i << 24;
            for (int b = 0; b < 8; b++) {
                // A set top bit becomes the x^32 term, which kPoly replaces. For i = 1 the bit
                // reaches the top after seven shifts, and the eighth gives T[0][1] = kPoly.
                c = (c & 0x80000000u) ? ((c << 1) ^ kPoly) : (c << 1);
            }
            T[0][i] = c;
        }
        for (int k = 1; k < 16; k++) {
            for (uint32_t i = 0; i < 256; i++) {
                uint32_t c = T[k - 1][i];
                T[k][i] = (c << 8) ^ T[0][c >> 24];
            }
        }
    }
};

constexpr CrcTables g_stTables;

/* a * b mod P, both polynomials of degree below 32. */
constexpr uint32_t MulMod(uint32_t a, uint32_t b)
{
    uint32_t r = 0;
    // Horner's rule from b's highest bit: multiply r by x, reduce, then add a where b has a bit.
    // With b = 2, r becomes a at i = 1 and a * x at i = 0.
    for (int i = 31; i >= 0; i--) {
        r = (r & 0x80000000u) ? ((r << 1) ^ kPoly) : (r << 1);
        if ((b >> i) & 1u) {
            r ^= a;
        }
    }
    return r;
}

/* X8[k] = x^(8 * 2^k) mod P: moving a register past n zero bytes multiplies
 * it by the entries of n's set bits. */
struct ShiftTable {
    uint32_t X8[64];
    constexpr ShiftTable() : X8()
    {
        X8[0] = 0x100u;
        // Squaring doubles the exponent: x^8, x^16, x^32. Sixty-four entries cover every bit of a
        // 64-bit length.
        for (int k = 1; k < 64; k++) {
            X8[k] = MulMod(X8[k - 1], X8[k - 1]);
        }
    }
};

constexpr ShiftTable g_stShift;

inline uint32_t LoadBe32(const unsigned char *p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) | (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

#if defined(__x86_64__)
using pkgcrc::kFold128Hi;
using pkgcrc::kFold128Lo;
using pkgcrc::kFold512Hi;
using pkgcrc::kFold512Lo;

__attribute__((target("pclmul,ssse3"))) inline __m128i Fold(__m128i a, __m128i k)
{
    // 0x11 multiplies the two high halves and 0x00 the two low ones, so k's high half must hold
    // the constant for 64 more bits of distance.
    return _mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x11), _mm_clmulepi64_si128(a, k, 0x00));
}

/* Non-reflected folding: a 16-byte chunk loaded big-endian is the message
 * polynomial itself, so acc * x^d folds forward with two 64x32 products. The
 * register enters as the first four message bytes; the final 128-bit
 * remainder and the tail go through the table. len must be at least 64. */
__attribute__((target("pclmul,ssse3"))) uint32_t CrcClmul(const unsigned char *p, size_t len, uint32_t crc)
{
    const __m128i kSwap = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m128i k512 = _mm_set_epi64x(static_cast<long long>(kFold512Hi), static_cast<long long>(kFold512Lo));
    const __m128i k128 = _mm_set_epi64x(static_cast<long long>(kFold128Hi), static_cast<long long>(kFold128Lo));
    __m128i a0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 0)), kSwap);
    __m128i a1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16)), kSwap);
    __m128i a2 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 32)), kSwap);
    __m128i a3 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 48)), kSwap);
    a0 = _mm_xor_si128(a0, _mm_set_epi32(static_cast<int>(crc), 0, 0, 0));
    p += 64;
    len -= 64;
    // Each accumulator jumps 64 bytes to its own next chunk. With 150 bytes, 86 are left here, 22
    // after one round, and 6 for the table after one 16-byte step.
    while (len >= 64) {
        a0 = _mm_xor_si128(Fold(a0, k512), _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 0)), kSwap));
        a1 = _mm_xor_si128(Fold(a1, k512), _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16)), kSwap));
        a2 = _mm_xor_si128(Fold(a2, k512), _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 32)), kSwap));
        a3 = _mm_xor_si128(Fold(a3, k512), _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 48)), kSwap));
        p += 64;
        len -= 64;
    }
    __m128i a = _mm_xor_si128(Fold(a0, k128), a1);
    a = _mm_xor_si128(Fold(a, k128), a2);
    a = _mm_xor_si128(Fold(a, k128), a3);
    while (len >= 16) {
        a = _mm_xor_si128(Fold(a, k128), _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), kSwap));
        p += 16;
        len -= 16;
    }
    unsigned char aucRem[16];
    _mm_storeu_si128(reinterpret_cast<__m128i *>(aucRem), _mm_shuffle_epi8(a, kSwap));
    // Starts from zero because crc already went in with the first chunk; passing it again would
    // count it twice.
    uint32_t r = UPDATE_CrcCalcSliced(aucRem, sizeof(aucRem), 0);
    return UPDATE_CrcCalcSliced(p, len, r);
}

int DetectClmul()
{
    __builtin_cpu_init();
    return (__builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3")) ? 1 : 0;
}

// Set during static initialisation; until then it reads zero and UPDATE_CrcCalc takes the tables,
// with the same result.
const int g_iHasClmul = DetectClmul();
#endif

}  // namespace

uint32_t UPDATE_CrcCalcBytewise(const unsigned char *data, size_t len, uint32_t crc)
{
    for (size_t i = 0; i < len; i++) {
        crc = (crc << 8) ^ g_stTables.T[0][(crc >> 24) ^ data[i]];
    }
    return crc;
}

uint32_t UPDATE_CrcCalcSliced(const unsigned char *data, size_t len, uint32_t crc)
{
    const uint32_t(*T)[256] = g_stTables.T;
    while (len >= 16) {
        // The register lines up with the next four bytes. Byte 0 has fifteen bytes after it in the
        // slice, hence T[15]; byte 15 has none, hence T[0].
        uint32_t w = crc ^ LoadBe32(data);
        crc = T[15][w >> 24] ^ T[14][(w >> 16) & 0xFF] ^ T[13][(w >> 8) & 0xFF] ^ T[12][w & 0xFF] ^
              T[11][data[4]] ^ T[10][data[5]] ^ T[9][data[6]] ^ T[8][data[7]] ^ T[7][data[8]] ^
              T[6][data[9]] ^ T[5][data[10]] ^ T[4][data[11]] ^ T[3][data[12]] ^ T[2][data[13]] ^
              T[1][data[14]] ^ T[0][data[15]];
        data += 16;
        len -= 16;
    }
    return UPDATE_CrcCalcBytewise(data, len, crc);
}

#if defined(__aarch64__)
namespace {
const int g_iHasPmull = UPDATE_CrcDetectPmull();
}
#endif

int UPDATE_CrcHasClmul(void)
{
#if defined(__x86_64__)
    return g_iHasClmul;
#elif defined(__aarch64__)
    return g_iHasPmull;
#else
    return 0;
#endif
}

uint32_t UPDATE_CrcCalc(const unsigned char *data, size_t len, uint32_t crc)
{
#if defined(__x86_64__)
    // CrcClmul loads 64 bytes before its first length test, and a shorter len would wrap when 64
    // is subtracted.
    if (len >= 64 && g_iHasClmul) {
        return CrcClmul(data, len, crc);
    }
#elif defined(__aarch64__)
    if (len >= 64 && g_iHasPmull) {
        return UPDATE_CrcCalcPmull(data, len, crc);
    }
#endif
    return UPDATE_CrcCalcSliced(data, len, crc);
}


uint32_t UPDATE_CrcShift(uint32_t crc, uint64_t len)
{
    // One multiplication per set bit of len: 5 is binary 101, so X8[0] and X8[2] apply, x^8 * x^32
    // = x^40, five zero bytes. A zero len returns crc unchanged.
    for (int k = 0; len != 0; k++, len >>= 1) {
        if (len & 1u) {
            crc = MulMod(crc, g_stShift.X8[k]);
        }
    }
    return crc;
}
