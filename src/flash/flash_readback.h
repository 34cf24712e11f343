#ifndef FLASH_READBACK_H
#define FLASH_READBACK_H

#include <cstdint>

#define FLASH_SHA256_LEN 32

/* SHA-256 of ulLen bytes read back from pszDev as a writer placed them from
 * ulStart on: erase blocks the device reports bad are skipped, as the
 * board's writers skip them (a device that is not MTD is read straight).
 * 0, or -1 when the range cannot be read whole (reason logged). */
int FLASH_ReadBackSha256(const char *pszDev, uint64_t ulStart, uint64_t ulLen, unsigned char *pucSha);

/* 1 when the range on pszDev reads back with the digest pucSha, 0 when it
 * does not or cannot be read. */
int FLASH_ReadBackMatches(const char *pszDev, uint64_t ulStart, uint64_t ulLen, const unsigned char *pucSha);

#endif
