#ifndef FUNC_IO_H
#define FUNC_IO_H

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <cstddef>

#include "common/func_guard.h"

/* Whole-buffer reads and writes that retry short transfers and EINTR.
 * Reads return the bytes read (less only at the end of the file) or -1;
 * writes return 0 or -1. */
ssize_t FUNC_ReadFull(int fd, void *pBuf, size_t uiLen);
ssize_t FUNC_PreadFull(int fd, void *pBuf, size_t uiLen, off_t lOffset);
[[nodiscard]] int FUNC_WriteFull(int fd, const void *pBuf, size_t uiLen);
int FUNC_PwriteFull(int fd, const void *pBuf, size_t uiLen, off_t lOffset);

/* Replaces the file at pszPath with one holding the buffer: the new file is
 * written beside it and renamed over it, so a reader that opens the path sees
 * the old contents or the new, never a part of either. The file is created
 * with `mode` (less the umask); iFlags are added to the open (O_SYNC).
 * 0; -1 when the new file cannot be created, -2 when it cannot be written or
 * put in place (nothing is left behind then). */
int FUNC_ReplaceFile(const char *pszPath, const void *pBuf, size_t uiLen, mode_t mode, int iFlags);

/* Work files under fixed names in a directory others may write (/tmp):
 * whatever stands at the name (a file, a link, a directory tree) is removed
 * first, then the file is created exclusively, never through a link, owned
 * by the caller and with exactly `mode`. In a sticky directory nobody else
 * can then remove or rename it. Descriptor (O_RDWR, close-on-exec), or a
 * negative errno. */
int FUNC_CreateFresh(const char *pszPath, mode_t mode);
/* 1 when st is a regular file of this process's user that no other user
 * may write: a work file this tool made, or one only it could have made. */
int FUNC_IsOwnFile(const struct stat *pstFile);
/* Removes whatever stands at the name, never following a link: 0 (also when
 * nothing was there) or a negative errno. */
int FUNC_RemovePath(const char *pszPath);
/* Renames pszFrom to pszTo after clearing whatever stands at pszTo, so the
 * file lands at the name itself, never inside a directory or through a link
 * someone put there. 0 or a negative errno. */
int FUNC_PlaceFresh(const char *pszFrom, const char *pszTo);

/* A file FUNC_IsOwnFile takes with one name (not a hard link to another's
 * file), readable and runnable. What the tool runs from a directory others
 * may write must pass it. */
bool FUNC_IsOwnProgram(const char *pszPath);

/* "<pszFdDir>/<fd>" (/proc/self/fd/N), the name a program started by the
 * tool opens the same file by; fd is made inheritable. 0, or -1 when it does
 * not fit. */
int FUNC_FdPath(const char *pszFdDir, int fd, char *pszBuf, size_t uiSize);

/* Closes the descriptor it holds on every way out of a scope. */
using FdGuard = FUNC_Guard<int, -1, &close>;

#endif
