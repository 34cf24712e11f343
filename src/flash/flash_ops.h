#ifndef FLASH_OPS_H
#define FLASH_OPS_H

#include <cstddef>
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
/* "\r<label>: count/total (percent%) ", then every stream flushed. */
void FLASH_Progress(int iMode, unsigned long ulCount, unsigned long ulTotal);

/* Prints "update: " and the message on standard error, exits with 1. */
[[noreturn]] void FLASH_Die(const char *pszFmt, ...) __attribute__((format(printf, 1, 2)));

#endif
