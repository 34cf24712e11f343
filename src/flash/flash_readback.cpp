#define UPDATE_LOG_MODULE "update_comm"
#include "flash/flash_readback.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mtd/mtd-user.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "common/func_io.h"
#include "common/update_log.h"
#include "package/package.h"
#include "package/package_seal.h"
#include "package/package_sha256.h"

namespace {

#define READBACK_THREADS_MAX 16

using BufGuard = std::unique_ptr<unsigned char, decltype(&free)>;

/* One read-back: where the image's bytes lie on the device, and each
 * piece's SHA-256 as the threads find it, or the checked copy each piece
 * is compared with. */
struct ReadBackJob {
    int fd;
    uint64_t ulStart;
    uint64_t ulBlock;     /* erase size when bad blocks are skipped, 0 when read straight */
    const uint64_t *pulGood; /* good blocks from the one holding ulStart, in order */
    uint32_t uiFileOffset;
    uint32_t uiLen;
    uint32_t uiPieces;
    unsigned char *pucDigests;
    int iCopyFd; /* -1: hashed */
    const char *pszDev;
    // This counter and iFailed are the fields that change while threads run; the others are set
    // before the first thread starts. The digest slots need no lock because each piece index is
    // handed out once.
    std::atomic<uint32_t> uiNext;
    std::atomic<int> iFailed;
};

/* Bytes ulFrom.. of the image, as the writer placed them. */
bool ReadImage(ReadBackJob *pstJob, uint64_t ulFrom, uint64_t ulLen, unsigned char *pucBuf)
{
    while (ulLen > 0) {
        uint64_t ulPhys = pstJob->ulStart + ulFrom;
        uint64_t ulWant = ulLen;
        if (pstJob->ulBlock != 0) {
            // Positions count from the start of the first listed block. With 0x20000 byte blocks,
            // ulStart 0x30000 and ulFrom 0x18000, ulPos is 0x28000: block index 1, 0x8000 into it.
            // If the block at 0x40000 is bad, pulGood[1] is 0x60000 and the read goes to 0x68000.
            uint64_t ulPos = pstJob->ulStart % pstJob->ulBlock + ulFrom;
            uint64_t ulIn = ulPos % pstJob->ulBlock;
            ulPhys = pstJob->pulGood[ulPos / pstJob->ulBlock] + ulIn;
            // A read stops at the block's end, since the next good block need not be the next one
            // on the device.
            ulWant = (pstJob->ulBlock - ulIn < ulLen) ? pstJob->ulBlock - ulIn : ulLen;
        }
        ssize_t n = FUNC_PreadFull(pstJob->fd, pucBuf, static_cast<size_t>(ulWant), static_cast<off_t>(ulPhys));
        if (n != static_cast<ssize_t>(ulWant)) {
            /* An uncorrectable page reads as EBADMSG. */
            int iNone = 0;
            // The exchange succeeds for the first thread to fail, so one failure is logged and the
            // rest stop quietly.
            if (pstJob->iFailed.compare_exchange_strong(iNone, 1)) {
                UPDATE_LOG("read back %s at 0x%llx: %s\n", pstJob->pszDev, static_cast<unsigned long long>(ulPhys),
                           (n < 0) ? strerror(errno) : "short read");
            }
            return false;
        }
        pucBuf += ulWant;
        ulFrom += ulWant;
        ulLen -= ulWant;
    }
    return true;
}

/* A piece against the checked copy's bytes; false (and the job failed)
 * when they differ or the copy cannot be read. */
bool SameAsCopy(ReadBackJob *pstJob, uint64_t ulFrom, uint64_t ulLen, const unsigned char *pucRead,
                unsigned char *pucCopy)
{
    ssize_t n = FUNC_PreadFull(pstJob->iCopyFd, pucCopy, static_cast<size_t>(ulLen),
                               static_cast<off_t>(pstJob->uiFileOffset + ulFrom));
    if (n == static_cast<ssize_t>(ulLen) && memcmp(pucRead, pucCopy, static_cast<size_t>(ulLen)) == 0) {
        return true;
    }
    int iNone = 0;
    if (pstJob->iFailed.compare_exchange_strong(iNone, 1) && n != static_cast<ssize_t>(ulLen)) {
        UPDATE_LOG("read back %s: the checked copy cannot be read\n", pstJob->pszDev);
    }
    return false;
}

void *ReadBackWorker(void *pArg)
{
    ReadBackJob *pstJob = static_cast<ReadBackJob *>(pArg);
    bool bCompare = (pstJob->iCopyFd >= 0);
    BufGuard pucBuf(static_cast<unsigned char *>(malloc(UPDATE_IMAGE_PIECE)), &free);
    BufGuard pucCopy(static_cast<unsigned char *>(bCompare ? malloc(UPDATE_IMAGE_PIECE) : nullptr), &free);
    if (pucBuf == nullptr || (bCompare && pucCopy == nullptr)) {
        pstJob->iFailed.store(1);
        return nullptr;
    }
    while (pstJob->iFailed.load() == 0) {
        uint32_t uiPiece = pstJob->uiNext.fetch_add(1);
        if (uiPiece >= pstJob->uiPieces) {
            break;
        }
        uint64_t ulFrom = 0;
        uint64_t ulLen = 0;
        UPDATE_ImagePiece(pstJob->uiFileOffset, pstJob->uiLen, uiPiece, &ulFrom, &ulLen);
        if (!ReadImage(pstJob, ulFrom, ulLen, pucBuf.get())) {
            break;
        }
        if (bCompare) {
            if (!SameAsCopy(pstJob, ulFrom, ulLen, pucBuf.get(), pucCopy.get())) {
                break;
            }
            continue;
        }
        UPDATE_Sha256(pucBuf.get(), static_cast<size_t>(ulLen),
                      pstJob->pucDigests + static_cast<size_t>(uiPiece) * FLASH_SHA256_LEN);
    }
    return nullptr;
}

/* The first ulNeed good blocks from the one holding ulStart; false when the
 * device ends first. */
bool GoodBlocks(int fd, const struct mtd_info_user *pstInfo, uint64_t ulStart, uint64_t *pulGood, uint64_t ulNeed)
{
    uint64_t ulCount = 0;
    // Rounds down to the block that holds ulStart: 0x30000 with 0x20000 byte blocks begins at
    // 0x20000.
    for (uint64_t ulOff = ulStart - ulStart % pstInfo->erasesize; ulCount < ulNeed; ulOff += pstInfo->erasesize) {
        if (ulOff >= pstInfo->size) {
            return false;
        }
        loff_t llOff = static_cast<loff_t>(ulOff);
        // Only a positive answer skips the block; 0 and a failed query both list it.
        if (ioctl(fd, MEMGETBADBLOCK, &llOff) <= 0) {
            pulGood[ulCount++] = ulOff;
        }
    }
    return true;
}

/* Reads the range back on every CPU, its pieces hashed into the image
 * digest pucDigest or, with iCopyFd, compared with the copy. 0, or -1. */
int ReadBack(const char *pszDev, uint64_t ulStart, uint32_t uiFileOffset, uint32_t uiLen, int iCopyFd,
             unsigned char *pucDigest)
{
    FdGuard stDev(open(pszDev, O_RDONLY | O_CLOEXEC));
    if (stDev.Get() < 0) {
        UPDATE_LOG("read back %s: %s\n", pszDev, strerror(errno));
        return -1;
    }
    struct mtd_info_user stInfo;
    memset(&stInfo, 0, sizeof(stInfo));
    bool bMtd = ioctl(stDev.Get(), MEMGETINFO, &stInfo) == 0 && stInfo.erasesize != 0;
    uint64_t ulNeed = bMtd ? (ulStart % stInfo.erasesize + uiLen + stInfo.erasesize - 1) / stInfo.erasesize : 0;
    uint32_t uiPieces = UPDATE_ImagePieces(uiFileOffset, uiLen);
    BufGuard pucGood(static_cast<unsigned char *>(calloc(ulNeed + 1, sizeof(uint64_t))), &free);
    BufGuard pucDigests(static_cast<unsigned char *>(calloc((iCopyFd >= 0) ? 1 : uiPieces + 1, FLASH_SHA256_LEN)),
                        &free);
    if (pucGood == nullptr || pucDigests == nullptr) {
        UPDATE_LOG("read back %s: out of memory\n", pszDev);
        return -1;
    }
    uint64_t *pulGood = reinterpret_cast<uint64_t *>(pucGood.get());
    if (bMtd && !GoodBlocks(stDev.Get(), &stInfo, ulStart, pulGood, ulNeed)) {
        UPDATE_LOG("read back %s: %u bytes do not fit the device's good blocks\n", pszDev, uiLen);
        return -1;
    }

    ReadBackJob stJob;
    stJob.fd = stDev.Get();
    stJob.ulStart = ulStart;
    stJob.ulBlock = bMtd ? stInfo.erasesize : 0;
    stJob.pulGood = pulGood;
    stJob.uiFileOffset = uiFileOffset;
    stJob.uiLen = uiLen;
    stJob.uiPieces = uiPieces;
    stJob.pucDigests = pucDigests.get();
    stJob.iCopyFd = iCopyFd;
    stJob.pszDev = pszDev;
    stJob.uiNext.store(0);
    stJob.iFailed.store(0);
    unsigned int uiThreads = UPDATE_DigestThreads();
    uiThreads = (uiThreads > READBACK_THREADS_MAX) ? READBACK_THREADS_MAX : uiThreads;
    uiThreads = (uiThreads > uiPieces) ? uiPieces : uiThreads;
    pthread_t astThreads[READBACK_THREADS_MAX];
    unsigned int uiStarted = 0;
    /* A thread that cannot be started only makes the read-back slower. */
    while (uiStarted + 1 < uiThreads && pthread_create(&astThreads[uiStarted], nullptr, ReadBackWorker, &stJob) == 0) {
        uiStarted++;
    }
    ReadBackWorker(&stJob);
    for (unsigned int i = 0; i < uiStarted; i++) {
        pthread_join(astThreads[i], nullptr);
    }
    if (stJob.iFailed.load() != 0) {
        return -1;
    }
    if (iCopyFd < 0) {
        UPDATE_ImageDigestFold(pucDigests.get(), uiPieces, pucDigest);
    }
    return 0;
}

}  // namespace

int FLASH_ReadBackDigest(const char *pszDev, uint64_t ulStart, uint32_t uiFileOffset, uint32_t uiLen,
                         unsigned char *pucDigest)
{
    return ReadBack(pszDev, ulStart, uiFileOffset, uiLen, -1, pucDigest);
}

int FLASH_CheckedCopy(const UPDATE_VERIFIED_S *pstChecked)
{
    return (pstChecked != nullptr && pstChecked->iFd >= 0 && UPDATE_IsOwnCopy(pstChecked->iFd) == 1)
               ? pstChecked->iFd
               : -1;
}

int FLASH_ReadBackEquals(const char *pszDev, uint64_t ulStart, int iCopyFd, uint32_t uiFileOffset, uint32_t uiLen)
{
    return (iCopyFd >= 0 && ReadBack(pszDev, ulStart, uiFileOffset, uiLen, iCopyFd, nullptr) == 0) ? 1 : 0;
}

int FLASH_ReadBackMatches(const char *pszDev, uint64_t ulStart, uint32_t uiFileOffset, uint32_t uiLen,
                          const unsigned char *pucDigest)
{
    unsigned char aucRead[FLASH_SHA256_LEN] = {0};
    return (FLASH_ReadBackDigest(pszDev, ulStart, uiFileOffset, uiLen, aucRead) == 0 &&
            memcmp(aucRead, pucDigest, FLASH_SHA256_LEN) == 0)
               ? 1
               : 0;
}
