#include "common/func_io.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

/* lOffset < 0: use the file position. */
ssize_t ReadAll(int fd, void *pBuf, size_t uiLen, off_t lOffset)
{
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
    FdGuard stFd(open(szTemp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | iFlags, mode));
    if (stFd.Get() < 0) {
        return -1;
    }
    if (FUNC_WriteFull(stFd.Get(), pBuf, uiLen) != 0 || close(stFd.Release()) != 0 ||
        rename(szTemp, pszPath) != 0) {
        unlink(szTemp);
        return -2;
    }
    return 0;
}

int FUNC_CreateFresh(const char *pszPath, mode_t mode)
{
    if (unlink(pszPath) != 0 && errno != ENOENT) {
        return -1;
    }
    int fd = open(pszPath, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        return -1;
    }
    /* The umask may have taken bits away; nothing may be added to them. */
    if (fchmod(fd, mode) != 0) {
        int iErr = errno;
        close(fd);
        (void)unlink(pszPath);
        errno = iErr;
        return -1;
    }
    return fd;
}
