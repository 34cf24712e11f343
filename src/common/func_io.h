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

/* Closes the descriptor it holds on every way out of a scope. */
using FdGuard = FUNC_Guard<int, -1, &close>;

#endif
