#ifndef ENV_CRC_FAST_H
#define ENV_CRC_FAST_H

#include <cstddef>
#include <cstdint>

/* Crc32 by the table, on every processor; the reference of the fast form. */
uint32_t Crc32Portable(uint32_t uiCrc, const unsigned char *pucData, int iLen);

#if defined(__aarch64__)
/* 1 when this processor has the CRC32 instructions. */
int UPDATE_Crc32DetectArm(void);
/* Crc32 with the CRC32 instructions (their polynomial is this CRC's);
 * only where they were detected. */
uint32_t UPDATE_Crc32Arm(uint32_t uiCrc, const unsigned char *pucData, size_t uiLen);
#endif

#endif
