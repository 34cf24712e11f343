#ifndef FUNC_IO_H
#define FUNC_IO_H

#include <sys/types.h>
#include <unistd.h>
#include <cstddef>

#include "common/func_guard.h"

/* Whole-buffer reads and writes that retry short transfers and EINTR.
 * Reads return the bytes read (less only at the end of the file) or -1;
 * writes return 0 or -1. */
ssize_t FUNC_ReadFull(int fd, void *pBuf, size_t uiLen);
ssize_t FUNC_PreadFull(int fd, void *pBuf, size_t uiLen, off_t lOffset);
int FUNC_WriteFull(int fd, const void *pBuf, size_t uiLen);
int FUNC_PwriteFull(int fd, const void *pBuf, size_t uiLen, off_t lOffset);

/* Replaces the file at pszPath with one holding the buffer: the new file is
 * written beside it and renamed over it, so a reader that opens the path sees
 * the old contents or the new, never a part of either. The file is created
 * with `mode` (less the umask); iFlags are added to the open (O_SYNC).
 * 0; -1 when the new file cannot be created, -2 when it cannot be written or
 * put in place (nothing is left behind then). */
int FUNC_ReplaceFile(const char *pszPath, const void *pBuf, size_t uiLen, mode_t mode, int iFlags);

/* A work file nobody else can reach: whatever stands at pszPath is removed
 * (a link itself, never its target), then the file is created exclusively,
 * without following links, with exactly `mode`. The descriptor (read-write,
 * close-on-exec), or -1 with errno set. */
int FUNC_CreateFresh(const char *pszPath, mode_t mode);

/* Closes the descriptor it holds on every way out of a scope. */
using FdGuard = FUNC_Guard<int, -1, &close>;

#endif
