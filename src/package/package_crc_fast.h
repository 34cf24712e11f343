#ifndef PACKAGE_PACKAGE_CRC_FAST_H
#define PACKAGE_PACKAGE_CRC_FAST_H

#include <cstddef>
#include <cstdint>

/* The package CRC's polynomial (non-reflected) and the folding constants that
 * both carry-less paths use: x^d mod P. */
namespace pkgcrc {
constexpr uint32_t kPoly = 0x04C11DB7u;

constexpr uint64_t XPowMod(unsigned int d)
{
    uint64_t r = 1;
    for (unsigned int i = 0; i < d; i++) {
        r <<= 1;
        if (r & 0x100000000ull) {
            r ^= 0x100000000ull | kPoly;
        }
    }
    return r;
}

constexpr uint64_t kFold512Hi = XPowMod(512 + 64);
constexpr uint64_t kFold512Lo = XPowMod(512);
constexpr uint64_t kFold128Hi = XPowMod(128 + 64);
constexpr uint64_t kFold128Lo = XPowMod(128);
}  // namespace pkgcrc

#if defined(__aarch64__)
/* 1 when this processor has the 64-bit polynomial multiply (PMULL). */
int UPDATE_CrcDetectPmull(void);
/* The CRC register advanced over len bytes (at least 64) by folding with
 * PMULL; same results as UPDATE_CrcCalcBytewise. Only where it was detected. */
uint32_t UPDATE_CrcCalcPmull(const unsigned char *data, size_t len, uint32_t crc);
#endif

#endif
