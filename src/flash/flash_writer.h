#ifndef FLASH_WRITER_H
#define FLASH_WRITER_H

#include <cstdint>

#include "package/package_seal.h"

/* Probes of the root and configuration file systems, on the given mount
 * table or kernel command line file: 0 when the condition holds, -1 when it
 * does not or the file cannot be read. */
int UPDATE_IsRootYaffs2(const char *pszMounts);
int UPDATE_IsRuntimeYaffs2(const char *pszMounts);
int UPDATE_IsRuntimeUbi(const char *pszMounts);
int UPDATE_IsCmdlineJffs2(const char *pszCmdline);
int UPDATE_IsCmdlineSquashfs(const char *pszCmdline);
int UPDATE_IsCmdlineExt4(const char *pszCmdline);

/* What the writers read besides their arguments and the partition map. */
typedef struct {
    const char *pszMounts;     /* mount table of the probes */
    const char *pszCmdline;    /* kernel command line of the probes */
    const char *pszAppletHost; /* program carrying the flashcp and flash_eraseall applets */
    const char *pszNandwrite;      /* NAND write tool */
    const char *pszNandwriteMboot; /* NAND write tool of the boot loader on UBI-boot boards */
} UPDATE_FLASH_PATHS_S;

/* Bytes an image may take on the partition pszDev into *pulBytes: on NAND
 * its good blocks when the device can be asked (1 is returned: the count is
 * what the device holds, 0 included), else ulPartSize (0 is returned; a
 * size of 0 is then unknown). */
int UPDATE_PartitionCapacity(const char *pszDev, uint64_t ulPartSize, uint64_t ulFlashType, uint64_t *pulBytes);

/* How a partition is written; the caller, who knows what it holds, says. */
#define FLASH_METHOD_RAW 0        /* an image as it is */
#define FLASH_METHOD_LOADER 1     /* the boot loader: its own NAND tool on UBI-boot boards */
#define FLASH_METHOD_CLEAR 2      /* cleared, never written (the configuration) */
#define FLASH_METHOD_FILESYSTEM 3 /* a file system image: NAND "-o", eMMC "ext4" */

/* One write: ulFileLength bytes from ulFileOffset of pszPackage to the
 * partition pszDev, ulPartSize bytes, at ulFlashOffset on NOR and eMMC. */
typedef struct {
    const char *pszDev;
    const char *pszPackage; /* the package, or the image file of the single mode */
    uint64_t ulPartSize;
    uint64_t ulFlashType;
    uint64_t ulFileOffset;
    uint64_t ulFileLength;
    uint64_t ulFlashOffset;
    /* The image's digest as it was checked (package/package_seal.h): each
     * NOR or NAND write is read back and a difference counts as a failed
     * attempt (NAND is erased again before the next). NULL: no read-back. */
    const unsigned char *pucSha256;
    unsigned int uiMethod; /* FLASH_METHOD_* */
    /* The package as checked: with pucSha256, the read-back compares with
     * its bytes when no other user can change them. NULL: with the digest. */
    const UPDATE_VERIFIED_S *pstChecked;
} UPDATE_FLASH_REQUEST_S;

/* Writes the request with the method of the flash type. 0 on success, -1
 * when the write failed, or the erase command's status when a NAND erase
 * failed. An image range that is not all in the file, or that does not fit
 * the partition, or a NAND write tool that cannot be executed, is refused
 * with -1 before anything is erased. */
[[nodiscard]] int UPDATE_WriteFlash(const UPDATE_FLASH_PATHS_S *pstPaths, const UPDATE_FLASH_REQUEST_S *pstRequest);

/* The same for a stand-alone image file (single-component mode); the
 * probes are not read and nothing is read back. */
[[nodiscard]] int UPDATE_WriteFlashFile(const UPDATE_FLASH_PATHS_S *pstPaths, const UPDATE_FLASH_REQUEST_S *pstRequest);

#endif
