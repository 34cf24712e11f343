#include "flash/flash_ops.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

void FLASH_Die(const char *pszFmt, ...)
{
    fflush(stdout);
    fputs("update: ", stderr);
    va_list ap;
    va_start(ap, pszFmt);
    vfprintf(stderr, pszFmt, ap);
    va_end(ap);
    fflush(stderr);
    exit(1);
}

void *FLASH_Malloc(size_t ulSize)
{
    void *p = malloc(ulSize);
    if (p == nullptr && ulSize != 0) {
        FLASH_Die("out-of-memory\n");
    }
    return p;
}

int FLASH_Open(const char *pszPath, int iFlags)
{
    int iFd = open(pszPath, iFlags | O_CLOEXEC, 0666);
    if (iFd < 0) {
        FLASH_Die("can't open '%s' (error %s)\n", pszPath, strerror(errno));
    }
    return iFd;
}

off_t FLASH_Seek(int iFd, off_t lOffset, int iWhence)
{
    off_t lRet = lseek(iFd, lOffset, iWhence);
    if (lRet == static_cast<off_t>(-1)) {
        if (iWhence == SEEK_SET) {
            FLASH_Die("lseek(%lu) (error %s)\n", static_cast<unsigned long>(lOffset), strerror(errno));
        }
        FLASH_Die("lseek (error %s)\n", strerror(errno));
    }
    return lRet;
}

void FLASH_Read(int iFd, void *pBuf, size_t ulLen)
{
    char *pc = static_cast<char *>(pBuf);
    while (ulLen > 0) {
        ssize_t lRet = read(iFd, pc, ulLen);
        if (lRet < 0 && errno == EINTR) {
            continue;
        }
        if (lRet <= 0) {
            FLASH_Die("short read\n");
        }
        pc += lRet;
        ulLen -= static_cast<size_t>(lRet);
    }
}

void FLASH_Ioctl(int iFd, unsigned long ulRequest, void *pArg)
{
    if (ioctl(iFd, ulRequest, pArg) < 0) {
        FLASH_Die("ioctl %#x failed (error %s)\n", static_cast<unsigned int>(ulRequest), strerror(errno));
    }
}

ssize_t FLASH_WriteAll(int iFd, const void *pBuf, size_t ulLen)
{
    const char *pc = static_cast<const char *>(pBuf);
    size_t ulDone = 0;
    while (ulDone < ulLen) {
        ssize_t lRet = write(iFd, pc + ulDone, ulLen - ulDone);
        if (lRet < 0 && errno == EINTR) {
            continue;
        }
        if (lRet <= 0) {
            return (ulDone > 0) ? static_cast<ssize_t>(ulDone) : lRet;
        }
        ulDone += static_cast<size_t>(lRet);
    }
    return static_cast<ssize_t>(ulDone);
}

void FLASH_Progress(int iMode, unsigned long ulCount, unsigned long ulTotal)
{
    static const char *const s_apszLabel[] = {"Erasing block", "Writing kb", "Verifying kb"};
    const char *pszLabel = (iMode >= 0 && iMode <= FLASH_PROGRESS_VERIFY) ? s_apszLabel[iMode] : "";
    unsigned long long ullPercent = static_cast<unsigned long long>(ulCount) * 100u;
    if (ulTotal != 0) {
        ullPercent /= ulTotal;
    }
    printf("\r%s: %lu/%lu (%u%%) ", pszLabel, ulCount, ulTotal, static_cast<unsigned int>(ullPercent));
    fflush(nullptr);
}
