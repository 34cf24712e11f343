#include "common/func_io.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

/* lOffset < 0: use the file position. */
ssize_t ReadAll(int fd, void *pBuf, size_t uiLen, off_t lOffset)
{
    // uiDone drives the pointer, the remaining length and the offset together: if 60 of 100 bytes
    // arrive first, the next call asks for 40 at lOffset + 60.
    size_t uiDone = 0;
    while (uiDone < uiLen) {
        char *pcAt = static_cast<char *>(pBuf) + uiDone;
        ssize_t n = (lOffset < 0) ? read(fd, pcAt, uiLen - uiDone)
                                  : pread(fd, pcAt, uiLen - uiDone, lOffset + static_cast<off_t>(uiDone));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        // Zero means the end of the file, so the short count goes back as a success and the caller
        // has to compare it with uiLen.
        if (n == 0) {
            break;
        }
        uiDone += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(uiDone);
}

int WriteAll(int fd, const void *pBuf, size_t uiLen, off_t lOffset)
{
    size_t uiDone = 0;
    while (uiDone < uiLen) {
        const char *pcAt = static_cast<const char *>(pBuf) + uiDone;
        ssize_t n = (lOffset < 0) ? write(fd, pcAt, uiLen - uiDone)
                                  : pwrite(fd, pcAt, uiLen - uiDone, lOffset + static_cast<off_t>(uiDone));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        uiDone += static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace

ssize_t FUNC_ReadFull(int fd, void *pBuf, size_t uiLen)
{
    return ReadAll(fd, pBuf, uiLen, -1);
}

ssize_t FUNC_PreadFull(int fd, void *pBuf, size_t uiLen, off_t lOffset)
{
    // Refused here because the loop would take a negative offset as a request to use the file
    // position.
    return (lOffset < 0) ? -1 : ReadAll(fd, pBuf, uiLen, lOffset);
}

int FUNC_WriteFull(int fd, const void *pBuf, size_t uiLen)
{
    return WriteAll(fd, pBuf, uiLen, -1);
}

int FUNC_PwriteFull(int fd, const void *pBuf, size_t uiLen, off_t lOffset)
{
    return (lOffset < 0) ? -1 : WriteAll(fd, pBuf, uiLen, lOffset);
}

int FUNC_ReplaceFile(const char *pszPath, const void *pBuf, size_t uiLen, mode_t mode, int iFlags)
{
    /* A name of its own per call, so writers in several threads never share
     * one half-written file. */
    static std::atomic<unsigned long> s_ulSeq{0};
    char szTemp[512] = {0};
    int iLen = snprintf(szTemp, sizeof(szTemp), "%s.%ld.%lu.new", pszPath, static_cast<long>(getpid()),
                        s_ulSeq.fetch_add(1));
    if (iLen < 0 || static_cast<size_t>(iLen) >= sizeof(szTemp)) {
        return -1;
    }
    // O_EXCL makes a leftover file of the same name fail the open instead of being written over.
    FdGuard stFd(open(szTemp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | iFlags, mode));
    if (stFd.Get() < 0) {
        return -1;
    }
    // Release hands the descriptor over before close, so the guard cannot close it twice. The
    // result of close counts because some file systems report a failed write only there, and the
    // old file must survive that.
    if (FUNC_WriteFull(stFd.Get(), pBuf, uiLen) != 0 || close(stFd.Release()) != 0 ||
        rename(szTemp, pszPath) != 0) {
        unlink(szTemp);
        return -2;
    }
    return 0;
}

namespace {

/* Someone may put the name back between the removal and the creation. */
#define FRESH_ATTEMPTS 8
#define FRESH_DEPTH 32

int RemoveTreeAt(int iDirFd, const char *pszName, int iDepth);

/* Empties the directory open as iFd (closed here). */
int EmptyDir(int iFd, int iDepth)
{
    DIR *pDir = fdopendir(iFd);
    if (pDir == nullptr) {
        int iErr = errno;
        close(iFd);
        return -iErr;
    }
    int iRet = 0;
    for (struct dirent *pstEnt = readdir(pDir); pstEnt != nullptr; pstEnt = readdir(pDir)) {
        if (strcmp(pstEnt->d_name, ".") == 0 || strcmp(pstEnt->d_name, "..") == 0) {
            continue;
        }
        int iErr = RemoveTreeAt(dirfd(pDir), pstEnt->d_name, iDepth + 1);
        if (iErr != 0 && iRet == 0) {
            iRet = iErr;
        }
    }
    closedir(pDir);
    return iRet;
}

int RemoveTreeAt(int iDirFd, const char *pszName, int iDepth)
{
    if (unlinkat(iDirFd, pszName, 0) == 0 || errno == ENOENT) {
        return 0;
    }
    if (errno != EISDIR) {
        return -errno;
    }
    if (iDepth > FRESH_DEPTH) {
        return -ELOOP;
    }
    int iFd = openat(iDirFd, pszName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (iFd < 0) {
        return (errno == ENOENT) ? 0 : -errno;
    }
    int iRet = EmptyDir(iFd, iDepth);
    if (unlinkat(iDirFd, pszName, AT_REMOVEDIR) != 0 && errno != ENOENT && iRet == 0) {
        iRet = -errno;
    }
    return iRet;
}

}  // namespace

int FUNC_IsOwnFile(const struct stat *pstFile)
{
    return (S_ISREG(pstFile->st_mode) && pstFile->st_uid == geteuid() &&
            (pstFile->st_mode & (S_IWGRP | S_IWOTH)) == 0)
               ? 1
               : 0;
}

int FUNC_RemovePath(const char *pszPath)
{
    return RemoveTreeAt(AT_FDCWD, pszPath, 0);
}

int FUNC_CreateFresh(const char *pszPath, mode_t mode)
{
    int iErr = EEXIST;
    for (int i = 0; i < FRESH_ATTEMPTS && iErr == EEXIST; i++) {
        int iRemoved = FUNC_RemovePath(pszPath);
        if (iRemoved != 0) {
            return iRemoved;
        }
        int fd = open(pszPath, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777);
        if (fd >= 0) {
            /* The umask must not widen or narrow it: exactly the mode asked. */
            if (fchmod(fd, mode & 07777) != 0) {
                iErr = errno;
                close(fd);
                (void)unlink(pszPath);
                return -iErr;
            }
            return fd;
        }
        iErr = errno;
    }
    return -iErr;
}

bool FUNC_IsOwnProgram(const char *pszPath)
{
    struct stat st;
    return lstat(pszPath, &st) == 0 && FUNC_IsOwnFile(&st) == 1 && st.st_nlink == 1 &&
           access(pszPath, R_OK | X_OK) == 0;
}

int FUNC_PlaceFresh(const char *pszFrom, const char *pszTo)
{
    int iErr = EEXIST;
    for (int i = 0; i < FRESH_ATTEMPTS; i++) {
        int iRemoved = FUNC_RemovePath(pszTo);
        if (iRemoved != 0) {
            return iRemoved;
        }
        /* A file renamed over a name that came back as a directory fails
         * instead of landing inside it; a link or file there is replaced. */
        if (rename(pszFrom, pszTo) == 0) {
            return 0;
        }
        iErr = errno;
        if (iErr != EISDIR && iErr != ENOTEMPTY && iErr != EEXIST && iErr != ENOTDIR) {
            break;
        }
    }
    return -iErr;
}

int FUNC_FdPath(const char *pszFdDir, int fd, char *pszBuf, size_t uiSize)
{
    int iLen = snprintf(pszBuf, uiSize, "%s/%d", pszFdDir, fd);
    if (iLen < 0 || static_cast<size_t>(iLen) >= uiSize) {
        return -1;
    }
    int iFlags = fcntl(fd, F_GETFD);
    return (iFlags >= 0 && fcntl(fd, F_SETFD, iFlags & ~FD_CLOEXEC) == 0) ? 0 : -1;
}
