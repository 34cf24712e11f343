#ifndef FLASH_READBACK_H
#define FLASH_READBACK_H

#include <cstdint>

#define FLASH_SHA256_LEN 32

/* The image digest (package/package_seal.h: SHA-256 over its pieces'
 * SHA-256s) of ulLen bytes read back from pszDev as a writer placed them
 * from ulStart on, the image having lain at uiFileOffset in its package.
 * Erase blocks the device reports bad are skipped, as the board's writers
 * skip them (a device that is not MTD is read straight); the pieces are
 * read and hashed on every CPU. 0, or -1 when the range cannot be read
 * whole (reason logged). */
int FLASH_ReadBackDigest(const char *pszDev, uint64_t ulStart, uint32_t uiFileOffset, uint32_t uiLen,
                         unsigned char *pucDigest);

/* 1 when the range on pszDev reads back with the image digest pucDigest, 0
 * when it does not or cannot be read. */
int FLASH_ReadBackMatches(const char *pszDev, uint64_t ulStart, uint32_t uiFileOffset, uint32_t uiLen,
                          const unsigned char *pucDigest);

#endif
