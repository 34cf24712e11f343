#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/func_io.h"
#include "common/update_log.h"
#include "package/digest_convention.h"
#include "package/package.h"
#include "update_config.h"

namespace {

void PrintOnly(const char *pszMsg)
{
    fputs(pszMsg, stdout);
    fflush(stdout);
}

/* The signature block takes no part in its own digest. */
void MaskSignature(unsigned char *pucBlock, uint64_t ulBlockOffset, size_t uiLen)
{
    uint64_t ulStart = UPDATE_DIGSIG_OFFSET;
    uint64_t ulEnd = UPDATE_DIGSIG_OFFSET + UPDATE_DIGSIG_LEN;
    uint64_t ulFrom = (ulBlockOffset > ulStart) ? ulBlockOffset : ulStart;
    uint64_t ulTo = ulBlockOffset + uiLen;
    if (ulTo > ulEnd) {
        ulTo = ulEnd;
    }
    if (ulFrom < ulTo) {
        memset(pucBlock + (ulFrom - ulBlockOffset), 0, (size_t)(ulTo - ulFrom));
    }
}

/* The part of a block that lies in the CRC's data region; false if none. */
bool CrcRange(uint64_t ulOffset, size_t uiLen, size_t *puiSkip, size_t *puiLen)
{
    uint64_t ulEnd = ulOffset + uiLen;
    if (ulEnd <= UPDATE_DATA_OFFSET) {
        return false;
    }
    uint64_t ulFrom = (ulOffset > UPDATE_DATA_OFFSET) ? ulOffset : UPDATE_DATA_OFFSET;
    *puiSkip = (size_t)(ulFrom - ulOffset);
    *puiLen = (size_t)(ulEnd - ulFrom);
    return true;
}

/* One pass over a stream that cannot be read at known offsets: blocks in
 * order, the CRC register carried from one to the next. */
int ScanSequential(int fd, uint32_t *puiCrc, unsigned char *pucPartial)
{
    unsigned char *pucBuf = (unsigned char *)malloc(UPDATE_BLOCK_SIZE);
    if (pucBuf == NULL) {
        PrintOnly("malloc head memery failed!");
        return -2;
    }
    if (lseek(fd, 0, SEEK_SET) != 0) {
        PrintOnly("lseek packet file failed!");
        free(pucBuf);
        return -4;
    }
    uint32_t uiCrc = 0xFFFFFFFFu;
    uint64_t ulOffset = 0;
    for (;;) {
        ssize_t n = FUNC_ReadFull(fd, pucBuf, UPDATE_BLOCK_SIZE);
        if (n < 0) {
            PrintOnly("read head file failed!");
            free(pucBuf);
            return -5;
        }
        size_t uiGot = (size_t)n;
        if (uiGot == 0) {
            break;
        }
        size_t uiSkip = 0;
        size_t uiLen = 0;
        if (puiCrc != NULL && CrcRange(ulOffset, uiGot, &uiSkip, &uiLen)) {
            uiCrc = UPDATE_CrcCalc(pucBuf + uiSkip, uiLen, uiCrc);
        }
        if (pucPartial != NULL) {
            MaskSignature(pucBuf, ulOffset, uiGot);
            UPDATE_FoldSha256(pucBuf, uiGot, pucPartial);
        }
        ulOffset += uiGot;
        if (uiGot < UPDATE_BLOCK_SIZE) {
            break;
        }
    }
    free(pucBuf);
    if (puiCrc != NULL) {
        *puiCrc = uiCrc;
    }
    return 0;
}

/* Blocks are handed out one at a time and read at their offsets. Each worker
 * keeps its own partial digest and partial CRC: a block's CRC is taken from a
 * zero register and moved past the bytes that follow it, so the partials
 * combine with exclusive or in any order, like the digest's. */
struct ScanJob {
    int fd;
    uint64_t ulSize;
    uint64_t ulBlocks;
    bool bCrc;
    bool bDigest;
    std::atomic<uint64_t> ulNext;
    std::atomic<int> iFailed;
    pthread_mutex_t stLock;
    uint32_t uiCrcPartial;
    unsigned char aucPartial[UPDATE_DIGEST_LEN];
};

void Fail(ScanJob *pstJob, int iCode, const char *pszMsg)
{
    int iNone = 0;
    if (pstJob->iFailed.compare_exchange_strong(iNone, iCode)) {
        PrintOnly(pszMsg);
    }
}

void *ScanWorker(void *pArg)
{
    ScanJob *pstJob = (ScanJob *)pArg;
    unsigned char *pucBuf = (unsigned char *)malloc(UPDATE_BLOCK_SIZE);
    if (pucBuf == NULL) {
        Fail(pstJob, -2, "malloc head memery failed!");
        return NULL;
    }
    uint32_t uiCrc = 0;
    unsigned char aucLocal[UPDATE_DIGEST_LEN] = {0};
    while (pstJob->iFailed.load(std::memory_order_relaxed) == 0) {
        uint64_t ulBlock = pstJob->ulNext.fetch_add(1);
        if (ulBlock >= pstJob->ulBlocks) {
            break;
        }
        uint64_t ulOffset = ulBlock * UPDATE_BLOCK_SIZE;
        uint64_t ulWant = pstJob->ulSize - ulOffset;
        if (ulWant > UPDATE_BLOCK_SIZE) {
            ulWant = UPDATE_BLOCK_SIZE;
        }
        ssize_t n = FUNC_PreadFull(pstJob->fd, pucBuf, (size_t)ulWant, (off_t)ulOffset);
        if (n != (ssize_t)ulWant) {
            Fail(pstJob, -5, "read head file failed!");
            break;
        }
        size_t uiSkip = 0;
        size_t uiLen = 0;
        if (pstJob->bCrc && CrcRange(ulOffset, (size_t)ulWant, &uiSkip, &uiLen)) {
            uint32_t uiPart = UPDATE_CrcCalc(pucBuf + uiSkip, uiLen, 0);
            uiCrc ^= UPDATE_CrcShift(uiPart, pstJob->ulSize - (ulOffset + ulWant));
        }
        if (pstJob->bDigest) {
            MaskSignature(pucBuf, ulOffset, (size_t)ulWant);
            UPDATE_FoldSha256(pucBuf, (size_t)ulWant, aucLocal);
        }
    }
    free(pucBuf);
    pthread_mutex_lock(&pstJob->stLock);
    pstJob->uiCrcPartial ^= uiCrc;
    for (int i = 0; i < UPDATE_DIGEST_LEN; i++) {
        pstJob->aucPartial[i] ^= aucLocal[i];
    }
    pthread_mutex_unlock(&pstJob->stLock);
    return NULL;
}

int ScanParallel(int fd, uint64_t ulSize, unsigned int uiThreads, uint32_t *puiCrc, unsigned char *pucPartial)
{
    ScanJob stJob;
    stJob.fd = fd;
    stJob.ulSize = ulSize;
    stJob.ulBlocks = (ulSize + UPDATE_BLOCK_SIZE - 1) / UPDATE_BLOCK_SIZE;
    stJob.bCrc = (puiCrc != NULL);
    stJob.bDigest = (pucPartial != NULL);
    stJob.ulNext.store(0);
    stJob.iFailed.store(0);
    pthread_mutex_init(&stJob.stLock, NULL);
    stJob.uiCrcPartial = 0;
    memset(stJob.aucPartial, 0, sizeof(stJob.aucPartial));
    if (uiThreads > stJob.ulBlocks) {
        uiThreads = (unsigned int)stJob.ulBlocks;
    }
    pthread_t astThreads[UPDATE_DIGEST_THREADS_MAX > 0 ? UPDATE_DIGEST_THREADS_MAX : 1];
    unsigned int uiStarted = 0;
    /* The calling thread is one of the workers; a thread that cannot be
     * started only makes the pass slower. */
    for (unsigned int i = 1; i < uiThreads; i++) {
        if (pthread_create(&astThreads[uiStarted], NULL, ScanWorker, &stJob) != 0) {
            break;
        }
        uiStarted++;
    }
    ScanWorker(&stJob);
    for (unsigned int i = 0; i < uiStarted; i++) {
        pthread_join(astThreads[i], NULL);
    }
    pthread_mutex_destroy(&stJob.stLock);
    int iFailed = stJob.iFailed.load();
    if (iFailed != 0) {
        return iFailed;
    }
    if (puiCrc != NULL) {
        /* The register's starting value, moved past the whole data region. */
        uint64_t ulData = (ulSize > UPDATE_DATA_OFFSET) ? ulSize - UPDATE_DATA_OFFSET : 0;
        *puiCrc = UPDATE_CrcShift(0xFFFFFFFFu, ulData) ^ stJob.uiCrcPartial;
    }
    if (pucPartial != NULL) {
        memcpy(pucPartial, stJob.aucPartial, UPDATE_DIGEST_LEN);
    }
    return 0;
}

}  // namespace

unsigned int UPDATE_DigestThreads(void)
{
    long lCpus = sysconf(_SC_NPROCESSORS_ONLN);
    unsigned int uiThreads = (lCpus > 0) ? (unsigned int)lCpus : 1;
    /* A process held to fewer CPUs gains nothing from more threads. */
    cpu_set_t stSet;
    CPU_ZERO(&stSet);
    if (sched_getaffinity(0, sizeof(stSet), &stSet) == 0) {
        unsigned int uiAllowed = (unsigned int)CPU_COUNT(&stSet);
        if (uiAllowed > 0 && uiAllowed < uiThreads) {
            uiThreads = uiAllowed;
        }
    }
    unsigned int uiMax = (UPDATE_DIGEST_THREADS_MAX > 0) ? UPDATE_DIGEST_THREADS_MAX : 1;
    return (uiThreads > uiMax) ? uiMax : uiThreads;
}

int UPDATE_ScanPackage(int fd, uint32_t *puiCrc, unsigned char *pucDigest, unsigned int uiThreads)
{
    unsigned int uiMax = (UPDATE_DIGEST_THREADS_MAX > 0) ? UPDATE_DIGEST_THREADS_MAX : 1;
    if (uiThreads == 0) {
        uiThreads = UPDATE_DigestThreads();
    }
    if (uiThreads > uiMax) {
        uiThreads = uiMax;
    }
    unsigned char aucPartial[UPDATE_DIGEST_LEN] = {0};
    unsigned char *pucPartial = (pucDigest != NULL) ? aucPartial : NULL;
    struct stat stInfo;
    int iRet;
    if (fstat(fd, &stInfo) == 0 && S_ISREG(stInfo.st_mode) && uiThreads > 1) {
        posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        iRet = ScanParallel(fd, (uint64_t)stInfo.st_size, uiThreads, puiCrc, pucPartial);
    } else {
        iRet = ScanSequential(fd, puiCrc, pucPartial);
    }
    if (iRet != 0) {
        return iRet;
    }
    if (pucDigest != NULL) {
        for (int i = 0; i < UPDATE_DIGEST_LEN; i++) {
            pucDigest[i] = (unsigned char)(UPDATE_DIGEST_INIT_BYTE ^ aucPartial[i]);
        }
    }
    return 0;
}

int UPDATE_CountCrc(int fd, uint32_t *puCrcNum)
{
    return UPDATE_ScanPackage(fd, puCrcNum, NULL, 0);
}

int UPDATE_CountSha256Threads(int fd, unsigned char *digest, unsigned int uiThreads)
{
    return (UPDATE_ScanPackage(fd, NULL, digest, uiThreads) == 0) ? 0 : -1;
}

int UPDATE_CountSha256(int fd, unsigned char *digest)
{
    return UPDATE_CountSha256Threads(fd, digest, 0);
}

void UPDATE_CheckPackage(const char *pszBinFile, const uint32_t *puiCrcNum, const unsigned char *DigSigResult,
                         int *piCrcRet, int *piSigRet)
{
    *piCrcRet = 0;
    *piSigRet = 0;
    if (puiCrcNum == NULL && DigSigResult == NULL) {
        return;
    }
    /* Read-only on purpose: the signature block is masked in memory, so a
     * check never modifies the package and works on read-only media. */
    int fd = open(pszBinFile, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (puiCrcNum != NULL) {
            UPDATE_LOG("open file %s failed!\n", pszBinFile);
            *piCrcRet = -3;
        } else {
            UPDATE_LOG("open packet file failed!\n");
            *piSigRet = -3;
        }
        return;
    }
    uint32_t uiCount = 0;
    unsigned char aucDigest[UPDATE_DIGEST_LEN] = {0};
    int iRet = UPDATE_ScanPackage(fd, (puiCrcNum != NULL) ? &uiCount : NULL,
                                  (DigSigResult != NULL) ? aucDigest : NULL, 0);
    close(fd);
    if (puiCrcNum != NULL) {
        if (iRet != 0) {
            UPDATE_LOG("Count crc failed!\n");
            *piCrcRet = -1;
            return;
        }
        UPDATE_LOG("Read head crc: %u, count file crc: %u.\n", *puiCrcNum, uiCount);
        if (uiCount != *puiCrcNum) {
            *piCrcRet = -1;
            return;
        }
    }
    if (DigSigResult != NULL) {
        UPDATE_LOG("start check sha256!");
        if (iRet != 0) {
            UPDATE_LOG("Count 256 failed!\n");
            *piSigRet = -1;
            return;
        }
        if (memcmp(aucDigest, DigSigResult, UPDATE_DIGEST_LEN) != 0) {
            UPDATE_LOG("Head DigSig is not equal to DigSigResult!\n");
            *piSigRet = -1;
            return;
        }
        UPDATE_LOG("Head DigSig is equal to DigSigResult!");
    }
}

int UPDATE_CheckCrc(uint32_t uiCrcNum, const char *pszBinFile)
{
    int iCrcRet = 0;
    int iSigRet = 0;
    UPDATE_CheckPackage(pszBinFile, &uiCrcNum, NULL, &iCrcRet, &iSigRet);
    return iCrcRet;
}

int UPDATE_CheckDigSig(const char *pszBinFile, const unsigned char *DigSigResult)
{
    int iCrcRet = 0;
    int iSigRet = 0;
    UPDATE_CheckPackage(pszBinFile, NULL, DigSigResult, &iCrcRet, &iSigRet);
    return iSigRet;
}
