#ifndef PACKAGE_PACKAGE_CRC_FAST_H
#define PACKAGE_PACKAGE_CRC_FAST_H

#include <cstddef>
#include <cstdint>

#if defined(__aarch64__)
/* 1 when this processor has the 64-bit polynomial multiply (PMULL). */
int UPDATE_CrcDetectPmull(void);
/* The CRC register advanced over len bytes (at least 64) by folding with
 * PMULL; same results as UPDATE_CrcCalcBytewise. Only where it was detected. */
uint32_t UPDATE_CrcCalcPmull(const unsigned char *data, size_t len, uint32_t crc);
#endif

#endif
