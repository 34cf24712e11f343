#include "env/env_crc_fast.h"

#if defined(__aarch64__)

#include <arm_acle.h>
#include <cstring>
#include <sys/auxv.h>

#ifndef HWCAP_CRC32
#define HWCAP_CRC32 (1 << 7)
#endif

int UPDATE_Crc32DetectArm(void)
{
    return (getauxval(AT_HWCAP) & HWCAP_CRC32) ? 1 : 0;
}

/* The instructions take the data little-endian, first byte lowest, which is
 * the order the reflected table consumes it in. */
__attribute__((target("+crc"))) uint32_t UPDATE_Crc32Arm(uint32_t uiCrc, const unsigned char *pucData, size_t uiLen)
{
    uint32_t uiReg = ~uiCrc;
    while (uiLen > 0 && (reinterpret_cast<uintptr_t>(pucData) & 7u) != 0) {
        uiReg = __crc32b(uiReg, *pucData++);
        uiLen--;
    }
    while (uiLen >= 8) {
        uint64_t ulWord;
        memcpy(&ulWord, pucData, sizeof(ulWord));
        uiReg = __crc32d(uiReg, ulWord);
        pucData += 8;
        uiLen -= 8;
    }
    while (uiLen > 0) {
        uiReg = __crc32b(uiReg, *pucData++);
        uiLen--;
    }
    return ~uiReg;
}

#endif
