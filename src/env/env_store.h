#ifndef ENV_STORE_H
#define ENV_STORE_H

#include <cstddef>
#include <cstdint>

/* Boot environment block sizes of the two boot loader generations. */
#define ENV_BLOCK_SMALL 0x20000u
#define ENV_BLOCK_LARGE 0x80000u

/* The erase request of MEMERASE (the kernel's erase_info_user). */
typedef struct {
    uint32_t start;
    uint32_t length;
} FLASH_ERASE_INFO_S;

/* UpdateEnvCrc's result when neither copy held a valid environment and
 * both were left as they are: not a failure, and not a re-seal either. */
#define ENV_RESEAL_NONE_VALID 1

/* Re-seals the primary and backup boot environment copies on the devices
 * pszPrimary and pszBackup for the block size of the package's public
 * version. 0 on success, ENV_RESEAL_NONE_VALID, otherwise a non-zero code.
 * One copy is erased, written and read back before the other is touched:
 * the primary first, unless only the primary is valid, then the backup is
 * rebuilt from it first, so the last valid copy is never the one erased. A
 * copy whose erase, write or read-back failed gets its own old bytes written
 * back before the failure is returned. */
int UpdateEnvCrc(const char *pszPrimary, const char *pszBackup, const char *pszImagePubVersion);

/* Block size for a public version: ENV_BLOCK_SMALL from 22.15 on (characters
 * 3-4 and 6-7), ENV_BLOCK_LARGE before. */
uint32_t UPDATE_EnvBlockSize(const char *pszImagePubVersion);

/* Byte-wise comparison of the two characters of pszText at uiPos (fewer when
 * the text ends there, which compares smaller) with the two of pszPair:
 * <0, 0 or >0. A NULL text reads as empty. */
int UPDATE_CompareVersionPair(const char *pszText, size_t uiPos, const char *pszPair);

/* The seal of a block of ulSize bytes: Crc32 of bytes 4 .. ulSize-1, stored
 * little-endian in bytes 0..3. */
uint32_t UPDATE_EnvSealOf(const unsigned char *pucBlock, uint32_t ulSize);
void UPDATE_EnvSeal(unsigned char *pucBlock, uint32_t ulSize);

#endif
