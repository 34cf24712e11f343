#ifndef FLASH_WRITER_H
#define FLASH_WRITER_H

#include <cstdint>

/* Probes of the root and configuration file systems: 0 when the condition
 * holds, -1 when it does not or its source cannot be read. */
int UPDATE_IsRootYaffs2(void);
int UPDATE_IsRuntimeYaffs2(void);
int UPDATE_IsCmdlineJffs2(void);
int UPDATE_IsCmdlineSquashfs(void);
int UPDATE_IsCmdlineExt4(void);
int UPDATE_IsRuntimeUbi(void);

/* Writes ulFileLength bytes from ulFileOffset of the package to the partition
 * pszDev with the method of the flash type. 0 on success, -1 when the write
 * failed, or the erase command's status when a NAND erase failed. */
int UPDATE_WriteFlash(const char *pszDev, const char *pszPackage, uint64_t ulPartSize, uint64_t ulFlashType,
                      uint64_t ulFileOffset, uint64_t ulFileLength, uint64_t ulFlashOffset);

/* The same for a stand-alone image file (single-component mode). */
int UPDATE_WriteFlashFile(const char *pszDev, const char *pszFile, uint64_t ulPartSize, uint64_t ulFlashType,
                          uint64_t ulFileOffset, uint64_t ulFileLength, uint64_t ulFlashOffset);

#endif
