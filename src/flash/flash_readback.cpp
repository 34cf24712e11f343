#define UPDATE_LOG_MODULE "update_comm"
#include "flash/flash_readback.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <mbedtls/sha256.h>

#include "common/func_io.h"
#include "common/update_log.h"

#define READBACK_CHUNK (256u * 1024u)

int FLASH_ReadBackSha256(const char *pszDev, uint64_t ulStart, uint64_t ulLen, unsigned char *pucSha)
{
    FdGuard stDev(open(pszDev, O_RDONLY | O_CLOEXEC));
    std::unique_ptr<unsigned char, decltype(&free)> pucBuf(static_cast<unsigned char *>(malloc(READBACK_CHUNK)),
                                                           &free);
    if (stDev.Get() < 0 || pucBuf == nullptr) {
        UPDATE_LOG("read back %s: %s\n", pszDev, strerror(errno));
        return -1;
    }
    struct mtd_info_user stInfo;
    memset(&stInfo, 0, sizeof(stInfo));
    bool bMtd = ioctl(stDev.Get(), MEMGETINFO, &stInfo) == 0 && stInfo.erasesize != 0;
    uint64_t ulBlock = bMtd ? stInfo.erasesize : READBACK_CHUNK;

    mbedtls_sha256_context stSha;
    mbedtls_sha256_init(&stSha);
    mbedtls_sha256_starts_ret(&stSha, 0);
    uint64_t ulPos = ulStart;
    uint64_t ulLeft = ulLen;
    int iRet = 0;
    while (ulLeft > 0) {
        if (bMtd && ulPos >= stInfo.size) {
            UPDATE_LOG("read back %s: %llu bytes left past the end of the device\n", pszDev,
                       static_cast<unsigned long long>(ulLeft));
            iRet = -1;
            break;
        }
        uint64_t ulInBlock = ulPos % ulBlock;
        if (bMtd && ulInBlock == 0) {
            loff_t llOff = static_cast<loff_t>(ulPos);
            int iBad = ioctl(stDev.Get(), MEMGETBADBLOCK, &llOff);
            if (iBad > 0) {
                ulPos += ulBlock;
                continue;
            }
        }
        uint64_t ulWant = ulBlock - ulInBlock;
        ulWant = (ulWant < ulLeft) ? ulWant : ulLeft;
        ulWant = (ulWant < READBACK_CHUNK) ? ulWant : READBACK_CHUNK;
        ssize_t n = FUNC_PreadFull(stDev.Get(), pucBuf.get(), static_cast<size_t>(ulWant), static_cast<off_t>(ulPos));
        if (n != static_cast<ssize_t>(ulWant)) {
            /* An uncorrectable page reads as EBADMSG. */
            UPDATE_LOG("read back %s at 0x%llx: %s\n", pszDev, static_cast<unsigned long long>(ulPos),
                       (n < 0) ? strerror(errno) : "short read");
            iRet = -1;
            break;
        }
        mbedtls_sha256_update_ret(&stSha, pucBuf.get(), static_cast<size_t>(ulWant));
        ulPos += ulWant;
        ulLeft -= ulWant;
    }
    if (iRet == 0) {
        mbedtls_sha256_finish_ret(&stSha, pucSha);
    }
    mbedtls_sha256_free(&stSha);
    return iRet;
}

int FLASH_ReadBackMatches(const char *pszDev, uint64_t ulStart, uint64_t ulLen, const unsigned char *pucSha)
{
    unsigned char aucRead[FLASH_SHA256_LEN] = {0};
    return (FLASH_ReadBackSha256(pszDev, ulStart, ulLen, aucRead) == 0 &&
            memcmp(aucRead, pucSha, FLASH_SHA256_LEN) == 0)
               ? 1
               : 0;
}
