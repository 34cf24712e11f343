#ifndef FLASH_READBACK_H
#define FLASH_READBACK_H

#include <cstdint>

#include "package/package_seal.h"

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

/* The checked package's copy that a read-back may compare with: its
 * descriptor when pstChecked holds one no other user can change, else -1
 * (a file someone else could still change is never compared with). */
int FLASH_CheckedCopy(const UPDATE_VERIFIED_S *pstChecked);

/* 1 when the range on pszDev, read as FLASH_ReadBackDigest reads it, holds
 * the uiLen bytes at uiFileOffset of the copy iCopyFd (from
 * FLASH_CheckedCopy), compared byte for byte: cheaper than hashing them
 * again. 0 when it does not or cannot be read. */
int FLASH_ReadBackEquals(const char *pszDev, uint64_t ulStart, int iCopyFd, uint32_t uiFileOffset, uint32_t uiLen);

#endif
