#ifndef FLASH_OPS_H
#define FLASH_OPS_H

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

/* Routines of the flash applets. The first five end the process with exit
 * status 1 after an "update: ..." message on standard error. */
void *FLASH_Malloc(size_t ulSize);
int FLASH_Open(const char *pszPath, int iFlags);
off_t FLASH_Seek(int iFd, off_t lOffset, int iWhence);
void FLASH_Read(int iFd, void *pBuf, size_t ulLen);
void FLASH_Ioctl(int iFd, unsigned long ulRequest, void *pArg);

/* Writes until ulLen bytes are out, retrying interrupted writes. Returns the
 * count written, or the failing write's result when nothing was written. */
ssize_t FLASH_WriteAll(int iFd, const void *pBuf, size_t ulLen);

#define FLASH_PROGRESS_ERASE 0
#define FLASH_PROGRESS_WRITE 1
#define FLASH_PROGRESS_VERIFY 2
/* "\r<label>: count/total (percent%) "; every stream is flushed when the
 * pass or its percentage changes. */
void FLASH_Progress(int iMode, unsigned long ulCount, unsigned long ulTotal);

/* The progress lines, put together without printf: one is printed per
 * 8 KiB chunk or erase block, and printf's format parsing took a third of a
 * copy's user time on the board. Each fills pszLine (zero-filled, cut to
 * ulSize - 1 characters) and returns its length; FLASH_LINE_MAX holds any.
 * "\r<label>: count/total (percent%) " as FLASH_Progress prints it: */
#define FLASH_LINE_MAX 128u
size_t FLASH_FormatProgress(char *pszLine, size_t ulSize, int iMode, unsigned long ulCount, unsigned long ulTotal,
                            unsigned int uiPercent);
/* "\rErasing %u Kibyte @ %x - %2u%% complete." (erase size in KiB, start,
 * percent): */
size_t FLASH_FormatEraseAll(char *pszLine, size_t ulSize, uint32_t uiEraseKib, uint32_t uiStart,
                            unsigned int uiPercent);

/* The smallest length the MTD device of ulRdev takes in one write: its
 * subpage size from <pszSysDevChar>/MAJOR:MINOR/subpagesize, else (no such
 * file, or a value of 0 or above the page) uiWriteSize. */
uint32_t FLASH_MinWriteUnit(const char *pszSysDevChar, dev_t ulRdev, uint32_t uiWriteSize);

/* What flash_eraseall does when MEMERASE of a block fails with iErrno:
 * on NAND an I/O error is a worn block, marked bad and skipped as bad
 * blocks are; anything else ends the run. */
#define FLASH_ERASE_FAIL_DIE 0
#define FLASH_ERASE_FAIL_MARK_BAD 1
int FLASH_EraseFailAction(bool bNand, int iErrno);

/* Prints "update: " and the message on standard error, exits with 1. */
[[noreturn]] void FLASH_Die(const char *pszFmt, ...) __attribute__((format(printf, 1, 2)));

#endif
