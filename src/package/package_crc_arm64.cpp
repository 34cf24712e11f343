/*
 * Advances the package CRC register over 64 bytes or more with arm64 polynomial multiplies. The
 * dispatcher stores the answer of UPDATE_CrcDetectPmull at startup and calls UPDATE_CrcCalcPmull
 * only if it was 1. The loads turn message bytes into 128-bit polynomials, four accumulators fold
 * side by side, and the merged remainder is finished by the table code.
 */
#include "package/package_crc_fast.h"

#if defined(__aarch64__)

#include <arm_neon.h>
#include <sys/auxv.h>

#include "package/package.h"

#ifndef HWCAP_PMULL
#define HWCAP_PMULL (1 << 4)
#endif

namespace {

using pkgcrc::kPoly;

using pkgcrc::kFold128Hi;
using pkgcrc::kFold128Lo;
using pkgcrc::kFold512Hi;
using pkgcrc::kFold512Lo;

/* Sixteen message bytes as one polynomial, the first byte highest. */
__attribute__((target("+crypto"))) inline uint64x2_t LoadBe128(const unsigned char *p)
{
    // This step reverses the bytes inside each half and the next swaps the halves, which puts p[0]
    // in the top byte of lane 1.
    uint8x16_t v = vrev64q_u8(vld1q_u8(p));
    return vreinterpretq_u64_u8(vextq_u8(v, v, 8));
}

__attribute__((target("+crypto"))) inline void StoreBe128(unsigned char *p, uint64x2_t a)
{
    // Each of the two steps undoes itself, so the same pair restores message order.
    uint8x16_t v = vrev64q_u8(vreinterpretq_u8_u64(a));
    vst1q_u8(p, vextq_u8(v, v, 8));
}

/* a * x^d mod-folded: each half times its constant, two 64x33 products. */
__attribute__((target("+crypto"))) inline uint64x2_t Fold(uint64x2_t a, uint64_t kHi, uint64_t kLo)
{
    poly128_t hi = vmull_p64((poly64_t)vgetq_lane_u64(a, 1), (poly64_t)kHi);
    poly128_t lo = vmull_p64((poly64_t)vgetq_lane_u64(a, 0), (poly64_t)kLo);
    return veorq_u64(vreinterpretq_u64_p128(hi), vreinterpretq_u64_p128(lo));
}

}  // namespace

int UPDATE_CrcDetectPmull(void)
{
    return (getauxval(AT_HWCAP) & HWCAP_PMULL) ? 1 : 0;
}

/* Four accumulators fold 64 bytes at a time, then into one; the final
 * 128-bit remainder and the tail go through the table form. */
__attribute__((target("+crypto"))) uint32_t UPDATE_CrcCalcPmull(const unsigned char *p, size_t len, uint32_t crc)
{
    uint64x2_t a0 = LoadBe128(p + 0);
    uint64x2_t a1 = LoadBe128(p + 16);
    uint64x2_t a2 = LoadBe128(p + 32);
    uint64x2_t a3 = LoadBe128(p + 48);
    // vcombine_u64 takes the low half first, so crc lands in bits 96 to 127, over the first four
    // message bytes.
    a0 = veorq_u64(a0, vcombine_u64(vcreate_u64(0), vcreate_u64((uint64_t)crc << 32)));
    p += 64;
    len -= 64;
    while (len >= 64) {
        a0 = veorq_u64(Fold(a0, kFold512Hi, kFold512Lo), LoadBe128(p + 0));
        a1 = veorq_u64(Fold(a1, kFold512Hi, kFold512Lo), LoadBe128(p + 16));
        a2 = veorq_u64(Fold(a2, kFold512Hi, kFold512Lo), LoadBe128(p + 32));
        a3 = veorq_u64(Fold(a3, kFold512Hi, kFold512Lo), LoadBe128(p + 48));
        p += 64;
        len -= 64;
    }
    // a0 holds the earliest bytes and each fold moves 16 bytes forward, so the merge must run from
    // a0 to a3.
    uint64x2_t a = veorq_u64(Fold(a0, kFold128Hi, kFold128Lo), a1);
    a = veorq_u64(Fold(a, kFold128Hi, kFold128Lo), a2);
    a = veorq_u64(Fold(a, kFold128Hi, kFold128Lo), a3);
    while (len >= 16) {
        a = veorq_u64(Fold(a, kFold128Hi, kFold128Lo), LoadBe128(p));
        p += 16;
        len -= 16;
    }
    unsigned char aucRem[16];
    StoreBe128(aucRem, a);
    // crc is already part of a, so the table code starts from zero.
    uint32_t r = UPDATE_CrcCalcSliced(aucRem, sizeof(aucRem), 0);
    return UPDATE_CrcCalcSliced(p, len, r);
}

#endif
