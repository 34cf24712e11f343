#ifndef ENV_CRC_H
#define ENV_CRC_H

#include <cstdint>

/* CRC-32 of IEEE 802.3 (reflected 0xEDB88320) in continuation form: start
 * with 0, pass the previous result to go on, so
 * Crc32(Crc32(0, a, n), b, m) is the CRC of a followed by b.
 * A negative or zero length leaves the value unchanged. */
uint32_t Crc32(uint32_t uiCrc, const unsigned char *pucData, int iLen);

#endif
