/*
 * Reads a package once and computes from that pass its CRC, its folded SHA-256 digest, an optional
 * stream digest and a digest for each image. UPDATE_ScanPackageImages prepares a ScanOut, then
 * picks ScanParallel for a regular file with several threads or ScanSequential otherwise; both
 * push their blocks through HashBlock and must give identical results. Workers share a ScanJob,
 * taking blocks from an atomic counter and merging their partials under a lock.
 * UPDATE_CheckPackageImages sits on top: it looks for the stream signature record, runs the pass
 * and turns the values into separate CRC and signature verdicts.
 */
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/func_io.h"
#include "common/update_result.h"
#include "common/update_log.h"
#include "common/update_paths.h"
#include "package/digest_convention.h"
#include "package/package.h"
#include "package/package_seal.h"
#include "package/package_sha256.h"
#include "update_config.h"

namespace {

void PrintOnly(const char *pszMsg)
{
    // The message goes in as an argument, so a percent sign in it is not taken as a format.
    UPDATE_PRINT("%s", pszMsg);
}

/* Zeros the part of [ulStart, ulStart + ulLen) of the file that falls in a
 * block read from ulBlockOffset. */
void MaskRange(unsigned char *pucBlock, uint64_t ulBlockOffset, size_t uiLen, uint64_t ulStart, uint64_t ulLen)
{
    // The overlap is clipped at both ends. A block of 50 bytes read from offset 100 and a range of
    // 10 bytes at 120 clear pucBlock[20] to pucBlock[29]. Without an overlap ulFrom is not below
    // ulTo and nothing is written.
    uint64_t ulEnd = ulStart + ulLen;
    uint64_t ulFrom = (ulBlockOffset > ulStart) ? ulBlockOffset : ulStart;
    uint64_t ulTo = ulBlockOffset + uiLen;
    if (ulTo > ulEnd) {
        ulTo = ulEnd;
    }
    if (ulFrom < ulTo) {
        memset(pucBlock + (ulFrom - ulBlockOffset), 0, static_cast<size_t>(ulTo - ulFrom));
    }
}

/* The part of a block that lies in the CRC's data region; false if none. */
bool CrcRange(uint64_t ulOffset, size_t uiLen, size_t *puiSkip, size_t *puiLen)
{
    // The region runs from UPDATE_DATA_OFFSET to the end of the file. A 300-byte block that starts
    // 100 bytes before it gives a skip of 100 and a length of 200. On false the two outputs stay
    // untouched.
    uint64_t ulEnd = ulOffset + uiLen;
    if (ulEnd <= UPDATE_DATA_OFFSET) {
        return false;
    }
    uint64_t ulFrom = (ulOffset > UPDATE_DATA_OFFSET) ? ulOffset : UPDATE_DATA_OFFSET;
    *puiSkip = static_cast<size_t>(ulFrom - ulOffset);
    *puiLen = static_cast<size_t>(ulEnd - ulFrom);
    return true;
}

/* What a pass computes besides reading: the CRC register, the block
 * digest's partial fold, the stream digest (each optional). */
struct ScanOut {
    bool bCrc;
    // Null when no package digest is wanted; otherwise it starts as zeros and takes one fold per
    // block.
    unsigned char *pucPartial;
    // Read by the sequential pass only, to tell the block list from the whole file.
    uint16_t usForm;
    UPDATE_SHA256_S *pstStream;   /* the running stream hash, in file order */
    unsigned char *pucList;       /* the stream digest's block list, parallel pass */
    // The bytes of the stream signature itself, which count as zeros in the stream digest; a
    // length of 0 means there are none.
    uint64_t ulHoleOffset;
    uint64_t ulHoleLen;
    const UPDATE_IMAGE_DIGEST_S *pstImages;
    uint32_t uiImages;
    // One pointer per image in pstImages order, each to room for all the pieces of that image.
    unsigned char *const *ppucPieces; /* per image, its pieces' SHA-256s */
};

/* The pieces of the images that lie in a block read from ulOffset (a block
 * boundary), hashed as they are: any order, any thread. pucBlockSha, when
 * known, is the whole block's SHA-256, which a piece that is the whole
 * block takes as it is. */
void ImageBlock(const ScanOut *pstOut, const unsigned char *pucBuf, uint64_t ulOffset, size_t uiLen,
                const unsigned char *pucBlockSha)
{
    for (uint32_t i = 0; i < pstOut->uiImages; i++) {
        uint64_t ulStart = pstOut->pstImages[i].FileOffset;
        uint64_t ulEnd = ulStart + pstOut->pstImages[i].FileLength;
        uint64_t ulFrom = (ulOffset > ulStart) ? ulOffset : ulStart;
        uint64_t ulTo = (ulOffset + uiLen < ulEnd) ? ulOffset + uiLen : ulEnd;
        if (ulFrom < ulTo) {
            // The slot counts from the piece in which the image starts. With pieces of size P and
            // a start at 2P + 100, the block at 2P fills slot 0 and the block at 3P slot 1. Each
            // block writes one slot per image, so this relies on blocks and pieces having the same
            // size.
            uint64_t ulPiece = ulOffset / UPDATE_IMAGE_PIECE - ulStart / UPDATE_IMAGE_PIECE;
            unsigned char *pucPiece = pstOut->ppucPieces[i] + ulPiece * UPDATE_DIGEST_LEN;
            if (pucBlockSha != nullptr && ulFrom == ulOffset && ulTo == ulOffset + uiLen) {
                memcpy(pucPiece, pucBlockSha, UPDATE_DIGEST_LEN);
            } else {
                UPDATE_Sha256(pucBuf + (ulFrom - ulOffset), static_cast<size_t>(ulTo - ulFrom), pucPiece);
            }
        }
    }
}

bool Overlaps(uint64_t ulOffset, size_t uiLen, uint64_t ulStart, uint64_t ulLen)
{
    // Both ranges exclude their end, so ranges that merely touch do not overlap: 10 bytes at 0 and
    // 10 bytes at 10 give false. An empty range strictly inside the other would give true, so
    // callers rule out a zero length first.
    return ulStart < ulOffset + uiLen && ulOffset < ulStart + ulLen;
}

/* The stream signature's bytes that the signature block's mask leaves. */
bool HoleOutsideBlock(const ScanOut *pstOut, uint64_t ulOffset, size_t uiLen)
{
    // A hole wholly inside the signature block has already been zeroed with that block, so it
    // needs neither a second mask nor a second hash.
    bool bInBlock = pstOut->ulHoleOffset >= UPDATE_DIGSIG_OFFSET &&
                    pstOut->ulHoleOffset + pstOut->ulHoleLen <= UPDATE_DIGSIG_OFFSET + UPDATE_DIGSIG_LEN;
    return pstOut->ulHoleLen != 0 && !bInBlock && Overlaps(ulOffset, uiLen, pstOut->ulHoleOffset, pstOut->ulHoleLen);
}

bool HoldsSignature(uint64_t ulOffset, size_t uiLen)
{
    return Overlaps(ulOffset, uiLen, UPDATE_DIGSIG_OFFSET, UPDATE_DIGSIG_LEN);
}

/* Everything a block read from ulOffset yields but the CRC: image pieces,
 * the fold and, into pucEntry, its entry in the block list. One SHA-256 of
 * the block serves all three (pucKnown, when the caller hashed the block
 * already); only the block that holds the stream signature itself outside
 * the signature block is hashed twice. The buffer is masked on the way. */
void HashBlock(const ScanOut *pstOut, unsigned char *pucBuf, uint64_t ulOffset, size_t uiLen,
               unsigned char *pucPartial, unsigned char *pucEntry, const unsigned char *pucKnown)
{
    bool bSha = (pucPartial != nullptr || pucEntry != nullptr);
    bool bSigned = HoldsSignature(ulOffset, uiLen);
    unsigned char aucSha[UPDATE_DIGEST_LEN];
    if (bSha && !bSigned) {
        if (pucKnown != nullptr) {
            memcpy(aucSha, pucKnown, UPDATE_DIGEST_LEN);
        } else {
            UPDATE_Sha256(pucBuf, uiLen, aucSha);
        }
    }
    // Has to run before any masking, because image digests cover the bytes as they stand in the
    // file. A block with the signature passes no hash along: its shared hash will be of masked
    // bytes.
    ImageBlock(pstOut, pucBuf, ulOffset, uiLen, (bSha && !bSigned) ? aucSha : nullptr);
    // The mask is needed even when no block hash is wanted, since the whole-file stream digest
    // takes the buffer itself after this function returns.
    if (bSigned && (bSha || pstOut->pstStream != nullptr)) {
        MaskRange(pucBuf, ulOffset, uiLen, UPDATE_DIGSIG_OFFSET, UPDATE_DIGSIG_LEN);
        if (bSha) {
            UPDATE_Sha256(pucBuf, uiLen, aucSha);
        }
    }
    // Folded before the hole is cleared: the package digest covers the stream signature's bytes,
    // while the stream digest sees zeros in their place.
    if (pucPartial != nullptr) {
        UPDATE_FoldBlockSha(aucSha, pucPartial);
    }
    bool bHole = (pucEntry != nullptr || pstOut->pstStream != nullptr) && HoleOutsideBlock(pstOut, ulOffset, uiLen);
    if (bHole) {
        MaskRange(pucBuf, ulOffset, uiLen, pstOut->ulHoleOffset, pstOut->ulHoleLen);
    }
    if (pucEntry != nullptr) {
        // Only a cleared hole makes the list entry differ from the hash used for the fold;
        // otherwise that hash is reused.
        if (bHole) {
            UPDATE_Sha256(pucBuf, uiLen, pucEntry);
        } else {
            memcpy(pucEntry, aucSha, UPDATE_DIGEST_LEN);
        }
    }
}

/* One pass over a stream that cannot be read at known offsets, or for the
 * whole-file stream digest: blocks in order, the CRC register carried from
 * one to the next. */
int ScanSequential(int fd, const ScanOut *pstOut, uint32_t *puiCrc)
{
    std::unique_ptr<unsigned char[]> pucBuf(new (std::nothrow) unsigned char[UPDATE_BLOCK_SIZE]);
    if (pucBuf == nullptr) {
        PrintOnly("malloc head memery failed!");
        return UPDATE_ERR_NO_MEMORY;
    }
    // The caller may have moved the file position, and this pass reads from the current one.
    if (lseek(fd, 0, SEEK_SET) != 0) {
        PrintOnly("lseek packet file failed!");
        return UPDATE_ERR_SEEK;
    }
    bool bList = (pstOut->pstStream != nullptr && pstOut->usForm == UPDATE_STREAM_FORMAT_BLOCKS);
    // The register starts at all ones and is handed back without a final inversion. ScanParallel
    // has to arrive at the same value.
    uint32_t uiCrc = 0xFFFFFFFFu;
    uint64_t ulOffset = 0;
    for (;;) {
        ssize_t n = FUNC_ReadFull(fd, pucBuf.get(), UPDATE_BLOCK_SIZE);
        if (n < 0) {
            PrintOnly("read head file failed!");
            return UPDATE_ERR_READ;
        }
        size_t uiGot = static_cast<size_t>(n);
        if (uiGot == 0) {
            break;
        }
        size_t uiSkip = 0;
        size_t uiLen = 0;
        // The CRC is taken before HashBlock, which may zero parts of the buffer.
        if (pstOut->bCrc && CrcRange(ulOffset, uiGot, &uiSkip, &uiLen)) {
            uiCrc = UPDATE_CrcCalc(pucBuf.get() + uiSkip, uiLen, uiCrc);
        }
        unsigned char aucEntry[UPDATE_DIGEST_LEN];
        HashBlock(pstOut, pucBuf.get(), ulOffset, uiGot, pstOut->pucPartial, bList ? aucEntry : nullptr, nullptr);
        if (bList) {
            // The block list form hashes the 32-byte style of input, one digest per block, while
            // the other form hashes the block as HashBlock left it, with the signature bytes
            // zeroed.
            UPDATE_Sha256Update(pstOut->pstStream, aucEntry, sizeof(aucEntry));
        } else if (pstOut->pstStream != nullptr) {
            UPDATE_Sha256Update(pstOut->pstStream, pucBuf.get(), uiGot);
        }
        ulOffset += uiGot;
        // A short block means the end of the file. It also means that each block before it was
        // full, which keeps ulOffset on block boundaries as ImageBlock needs.
        if (uiGot < UPDATE_BLOCK_SIZE) {
            break;
        }
    }
    *puiCrc = uiCrc;
    return 0;
}

/* Blocks are handed out a run of uiLanes at a time (one read, hashed side by
 * side where the SHA-256 engine has lanes) and read at their offsets. Each worker
 * keeps its own partial digest and partial CRC: a block's CRC is taken from a
 * zero register and moved past the bytes that follow it, so the partials
 * combine with exclusive or in any order, like the digest's. A block's
 * entry of the stream digest's list goes to its place in the list. */
struct ScanJob {
    // Shared by all workers. They read at explicit offsets, so none depends on the file position.
    int fd;
    uint64_t ulSize;
    uint64_t ulBlocks;
    // Blocks per run; it must not exceed UPDATE_SHA256_LANES_MAX, the size of the arrays in
    // ScanWorker.
    unsigned int uiLanes;
    const ScanOut *pstOut;
    // The first block not yet handed out. It may run past ulBlocks once the work is gone.
    std::atomic<uint64_t> ulNext;
    // 0 while all goes well, then the code of the first failure.
    std::atomic<int> iFailed;
    // Guards the two partials below, which each worker touches once, at its end.
    pthread_mutex_t stLock;
    uint32_t uiCrcPartial;
    unsigned char aucPartial[UPDATE_DIGEST_LEN];
};

void Fail(ScanJob *pstJob, int iCode, const char *pszMsg)
{
    int iNone = 0;
    // The exchange succeeds only while iFailed is 0, so the first failure keeps its code and is
    // the only one printed, however many workers fail.
    if (pstJob->iFailed.compare_exchange_strong(iNone, iCode)) {
        PrintOnly(pszMsg);
    }
}

void *ScanWorker(void *pArg)
{
    ScanJob *pstJob = static_cast<ScanJob *>(pArg);
    const ScanOut *pstOut = pstJob->pstOut;
    const unsigned int uiLanes = pstJob->uiLanes;
    std::unique_ptr<unsigned char[]> pucBuf(new (std::nothrow) unsigned char[UPDATE_BLOCK_SIZE * uiLanes]);
    if (pucBuf == nullptr) {
        Fail(pstJob, UPDATE_ERR_NO_MEMORY, "malloc head memery failed!");
        return nullptr;
    }
    bool bSha = (pstOut->pucPartial != nullptr || pstOut->pucList != nullptr);
    uint32_t uiCrc = 0;
    unsigned char aucLocal[UPDATE_DIGEST_LEN] = {0};
    // A relaxed load is enough, as this only stops a worker early; the value that counts is read
    // after the threads are joined.
    while (pstJob->iFailed.load(std::memory_order_relaxed) == 0) {
        // The atomic add gives each run to exactly one worker. With 10 blocks and 4 lanes the
        // counter hands out 0, 4 and 8, and the run at 8 holds two blocks; whoever gets 12 stops.
        uint64_t ulFirst = pstJob->ulNext.fetch_add(uiLanes);
        if (ulFirst >= pstJob->ulBlocks) {
            break;
        }
        uint64_t ulStart = ulFirst * UPDATE_BLOCK_SIZE;
        uint64_t ulLeft = pstJob->ulSize - ulStart;
        uint64_t ulRun = static_cast<uint64_t>(UPDATE_BLOCK_SIZE) * uiLanes;
        size_t uiWant = static_cast<size_t>((ulLeft > ulRun) ? ulRun : ulLeft);
        ssize_t n = FUNC_PreadFull(pstJob->fd, pucBuf.get(), uiWant, static_cast<off_t>(ulStart));
        // The size was fixed before the pass, so a short read means the file no longer matches it
        // and the whole pass fails.
        if (n != static_cast<ssize_t>(uiWant)) {
            Fail(pstJob, UPDATE_ERR_READ, "read head file failed!");
            break;
        }
        unsigned int uiCount = static_cast<unsigned int>((uiWant + UPDATE_BLOCK_SIZE - 1) / UPDATE_BLOCK_SIZE);
        const unsigned char *apucData[UPDATE_SHA256_LANES_MAX];
        size_t auiLen[UPDATE_SHA256_LANES_MAX];
        unsigned char aucSha[UPDATE_SHA256_LANES_MAX][UPDATE_SHA256_LEN];
        // An entry left null tells HashBlock to hash that block itself.
        const unsigned char *apucKnown[UPDATE_SHA256_LANES_MAX] = {nullptr};
        unsigned int uiPlain = 0;
        for (unsigned int j = 0; j < uiCount; j++) {
            uint64_t ulOffset = ulStart + static_cast<uint64_t>(j) * UPDATE_BLOCK_SIZE;
            // Only the last block of a run can be short, and only at the end of the file.
            size_t uiLen = (j + 1 < uiCount) ? UPDATE_BLOCK_SIZE : uiWant - static_cast<size_t>(j) * UPDATE_BLOCK_SIZE;
            size_t uiSkip = 0;
            size_t uiCrcLen = 0;
            if (pstOut->bCrc && CrcRange(ulOffset, uiLen, &uiSkip, &uiCrcLen)) {
                uint32_t uiPart = UPDATE_CrcCalc(pucBuf.get() + static_cast<size_t>(j) * UPDATE_BLOCK_SIZE + uiSkip,
                                                 uiCrcLen, 0);
                // The part is moved past everything that follows the block: in a file of 1000
                // bytes, a block covering 400 to 599 is moved past 400 bytes. The block's own CRC
                // started at zero, so the shifted parts simply add up by exclusive or.
                uiCrc ^= UPDATE_CrcShift(uiPart, pstJob->ulSize - (ulOffset + uiLen));
            }
            /* The block under the signature is hashed masked, by itself. */
            if (bSha && uiLanes > 1 && !HoldsSignature(ulOffset, uiLen)) {
                apucData[uiPlain] = pucBuf.get() + static_cast<size_t>(j) * UPDATE_BLOCK_SIZE;
                auiLen[uiPlain] = uiLen;
                // Points at a slot that is still empty; UPDATE_Sha256Parallel fills it before the
                // second loop reads it. The slot follows uiPlain, not j, because a skipped block
                // leaves no gap in the lanes.
                apucKnown[j] = aucSha[uiPlain];
                uiPlain++;
            }
        }
        // Nothing is collected when there is a single lane, when no block hash is wanted, or when
        // the run is just the signature's block.
        if (uiPlain != 0) {
            UPDATE_Sha256Parallel(apucData, auiLen, uiPlain, aucSha);
        }
        // A separate loop, because HashBlock may mask the buffer and the side-by-side hashing
        // needs it unchanged.
        for (unsigned int j = 0; j < uiCount; j++) {
            uint64_t ulBlock = ulFirst + j;
            uint64_t ulOffset = ulBlock * UPDATE_BLOCK_SIZE;
            size_t uiLen = (j + 1 < uiCount) ? UPDATE_BLOCK_SIZE : uiWant - static_cast<size_t>(j) * UPDATE_BLOCK_SIZE;
            // The place depends on the block number alone, so workers write to different entries
            // and need no lock.
            unsigned char *pucEntry = (pstOut->pucList != nullptr)
                                          ? pstOut->pucList + static_cast<size_t>(ulBlock) * UPDATE_DIGEST_LEN
                                          : nullptr;
            HashBlock(pstOut, pucBuf.get() + static_cast<size_t>(j) * UPDATE_BLOCK_SIZE, ulOffset, uiLen,
                      (pstOut->pucPartial != nullptr) ? aucLocal : nullptr, pucEntry, apucKnown[j]);
        }
    }
    // A worker that stopped on a failure merges its partials too; ScanParallel then discards them.
    pthread_mutex_lock(&pstJob->stLock);
    pstJob->uiCrcPartial ^= uiCrc;
    for (int i = 0; i < UPDATE_DIGEST_LEN; i++) {
        pstJob->aucPartial[i] ^= aucLocal[i];
    }
    pthread_mutex_unlock(&pstJob->stLock);
    return nullptr;
}

// Runs ScanWorker on several threads and joins their partials into the values a sequential pass
// would give. The caller must keep uiThreads within UPDATE_DIGEST_THREADS_MAX, or within 1 where
// that is not positive, for astThreads to suffice. On failure neither output is written.
int ScanParallel(int fd, uint64_t ulSize, unsigned int uiThreads, const ScanOut *pstOut, uint32_t *puiCrc)
{
    ScanJob stJob;
    stJob.fd = fd;
    stJob.ulSize = ulSize;
    stJob.ulBlocks = (ulSize + UPDATE_BLOCK_SIZE - 1) / UPDATE_BLOCK_SIZE;
    stJob.uiLanes = UPDATE_Sha256Lanes();
    stJob.pstOut = pstOut;
    stJob.ulNext.store(0);
    stJob.iFailed.store(0);
    pthread_mutex_init(&stJob.stLock, nullptr);
    stJob.uiCrcPartial = 0;
    memset(stJob.aucPartial, 0, sizeof(stJob.aucPartial));
    // More threads than runs would find no work: 10 blocks in lanes of 4 make 3 runs, so at most 3
    // threads. An empty file makes none, and the calling thread alone goes through the worker and
    // returns at once.
    uint64_t ulRuns = (stJob.ulBlocks + stJob.uiLanes - 1) / stJob.uiLanes;
    if (uiThreads > ulRuns) {
        uiThreads = static_cast<unsigned int>(ulRuns);
    }
    pthread_t astThreads[UPDATE_DIGEST_THREADS_MAX > 0 ? UPDATE_DIGEST_THREADS_MAX : 1];
    unsigned int uiStarted = 0;
    /* The calling thread is one of the workers; a worker that cannot be
     * started only makes the pass slower. */
    while (uiStarted + 1 < uiThreads && pthread_create(&astThreads[uiStarted], nullptr, ScanWorker, &stJob) == 0) {
        uiStarted++;
    }
    ScanWorker(&stJob);
    // All threads must be joined before the partials are read and before stJob, which lives on
    // this stack, goes away.
    for (unsigned int i = 0; i < uiStarted; i++) {
        pthread_join(astThreads[i], nullptr);
    }
    pthread_mutex_destroy(&stJob.stLock);
    int iFailed = stJob.iFailed.load();
    if (iFailed != 0) {
        return iFailed;
    }
    /* The register's starting value, moved past the whole data region. */
    uint64_t ulData = (ulSize > UPDATE_DATA_OFFSET) ? ulSize - UPDATE_DATA_OFFSET : 0;
    *puiCrc = UPDATE_CrcShift(0xFFFFFFFFu, ulData) ^ stJob.uiCrcPartial;
    // A plain copy is enough, because the job's partial started from zeros and holds the folds of
    // all blocks.
    if (pstOut->pucPartial != nullptr) {
        memcpy(pstOut->pucPartial, stJob.aucPartial, UPDATE_DIGEST_LEN);
    }
    return 0;
}

}  // namespace

unsigned int UPDATE_DigestThreads(void)
{
    long lCpus = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf gives -1 on failure, which counts as one CPU.
    unsigned int uiThreads = (lCpus > 0) ? static_cast<unsigned int>(lCpus) : 1;
    /* A process held to fewer CPUs gains nothing from more threads. */
    cpu_set_t stSet;
    CPU_ZERO(&stSet);
    if (sched_getaffinity(0, sizeof(stSet), &stSet) == 0) {
        unsigned int uiAllowed = static_cast<unsigned int>(CPU_COUNT(&stSet));
        // The affinity mask can only lower the number. With 8 CPUs online and 2 allowed the result
        // is 2, before the configured limit is applied.
        if (uiAllowed > 0 && uiAllowed < uiThreads) {
            uiThreads = uiAllowed;
        }
    }
    // A configured maximum that is not positive still means one thread.
    unsigned int uiMax = (UPDATE_DIGEST_THREADS_MAX > 0) ? UPDATE_DIGEST_THREADS_MAX : 1;
    return (uiThreads > uiMax) ? uiMax : uiThreads;
}

int UPDATE_ScanPackageImages(int fd, const UPDATE_SCAN_S *pstScan, UPDATE_IMAGE_DIGEST_S *pstImages,
                             uint32_t uiImages, unsigned int uiThreads)
{
    unsigned int uiMax = (UPDATE_DIGEST_THREADS_MAX > 0) ? UPDATE_DIGEST_THREADS_MAX : 1;
    // 0 asks for the number to be chosen here; any other number is only capped.
    if (uiThreads == 0) {
        uiThreads = UPDATE_DigestThreads();
    }
    if (uiThreads > uiMax) {
        uiThreads = uiMax;
    }
    bool bStream = (pstScan->pucStream != nullptr);
    // An unknown form is refused before anything is read, as neither pass would know what to hash
    // for it.
    if (bStream && pstScan->usStreamForm != UPDATE_STREAM_FORMAT_BLOCKS &&
        pstScan->usStreamForm != UPDATE_STREAM_FORMAT_FILE) {
        return -1;
    }
    unsigned char aucPartial[UPDATE_DIGEST_LEN] = {0};
    UPDATE_SHA256_S stStream;
    ScanOut stOut;
    stOut.bCrc = (pstScan->puiCrc != nullptr);
    stOut.pucPartial = (pstScan->pucDigest != nullptr) ? aucPartial : nullptr;
    stOut.usForm = pstScan->usStreamForm;
    stOut.pstStream = nullptr;
    stOut.pucList = nullptr;
    stOut.ulHoleOffset = bStream ? pstScan->uiHoleOffset : 0;
    stOut.ulHoleLen = bStream ? pstScan->uiHoleLen : 0;
    // apucPieces has room for this many images; those beyond it get no digest.
    if (uiImages > UPDATE_VERIFIED_MAX) {
        uiImages = UPDATE_VERIFIED_MAX;
    }
    /* One block holds every image's piece digests. */
    size_t uiAllPieces = 0;
    for (uint32_t i = 0; i < uiImages; i++) {
        uiAllPieces += UPDATE_ImagePieces(pstImages[i].FileOffset, pstImages[i].FileLength);
    }
    // The extra entry keeps the request above zero bytes. Without images calloc could otherwise
    // return null, which would be reported as a lack of memory.
    std::unique_ptr<unsigned char, decltype(&free)> pucPieces(
        static_cast<unsigned char *>(calloc(uiAllPieces + 1, UPDATE_DIGEST_LEN)), &free);
    if (pucPieces == nullptr) {
        PrintOnly("malloc head memery failed!");
        return UPDATE_ERR_NO_MEMORY;
    }
    unsigned char *apucPieces[UPDATE_VERIFIED_MAX] = {nullptr};
    // Images follow one another without gaps: with 3, 1 and 2 pieces they start at entries 0, 3
    // and 4.
    for (uint32_t i = 0, uiAt = 0; i < uiImages; i++) {
        apucPieces[i] = pucPieces.get() + static_cast<size_t>(uiAt) * UPDATE_DIGEST_LEN;
        uiAt += UPDATE_ImagePieces(pstImages[i].FileOffset, pstImages[i].FileLength);
    }
    stOut.pstImages = pstImages;
    stOut.uiImages = uiImages;
    stOut.ppucPieces = apucPieces;
    uint32_t uiCrc = 0;
    struct stat stInfo;
    int iRet;
    /* The whole-file form hashes the file in order: one thread. */
    bool bParallel = fstat(fd, &stInfo) == 0 && S_ISREG(stInfo.st_mode) && uiThreads > 1 &&
                     !(bStream && pstScan->usStreamForm == UPDATE_STREAM_FORMAT_FILE);
    std::unique_ptr<unsigned char, decltype(&free)> pucList(nullptr, &free);
    // Reading at offsets needs a known size, so a pipe, or a descriptor that fstat rejects, takes
    // the sequential path.
    if (bParallel) {
        uint64_t ulSize = static_cast<uint64_t>(stInfo.st_size);
        if (bStream) {
            size_t uiBlocks = static_cast<size_t>((ulSize + UPDATE_BLOCK_SIZE - 1) / UPDATE_BLOCK_SIZE);
            // One entry per block, filled in any order, plus a spare one so that an empty file
            // does not ask for zero bytes.
            pucList.reset(static_cast<unsigned char *>(calloc(uiBlocks + 1, UPDATE_DIGEST_LEN)));
            if (pucList == nullptr) {
                PrintOnly("malloc head memery failed!");
                return UPDATE_ERR_NO_MEMORY;
            }
            stOut.pucList = pucList.get();
        }
        // Only a hint to the kernel about the whole file, so its result is ignored.
        posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        iRet = ScanParallel(fd, ulSize, uiThreads, &stOut, &uiCrc);
        if (iRet == 0 && bStream) {
            // Hashes exactly one entry per block and leaves out the spare one. These are the same
            // bytes, in the same order, that ScanSequential feeds to its running hash, so both
            // passes give one digest.
            UPDATE_Sha256(pucList.get(), static_cast<size_t>((ulSize + UPDATE_BLOCK_SIZE - 1) / UPDATE_BLOCK_SIZE) *
                                             UPDATE_DIGEST_LEN,
                          pstScan->pucStream);
        }
    } else {
        if (bStream) {
            UPDATE_Sha256Start(&stStream);
            stOut.pstStream = &stStream;
        }
        iRet = ScanSequential(fd, &stOut, &uiCrc);
        if (iRet == 0 && bStream) {
            UPDATE_Sha256Finish(&stStream, pstScan->pucStream);
        }
    }
    // Leaves before any output is written, so after a failure the caller's CRC, digests and image
    // hashes are not results.
    if (iRet != 0) {
        return iRet;
    }
    for (uint32_t k = 0; k < uiImages; k++) {
        // Joins the piece hashes, now complete and in file order, into the one digest kept for the
        // image.
        UPDATE_ImageDigestFold(apucPieces[k], UPDATE_ImagePieces(pstImages[k].FileOffset, pstImages[k].FileLength),
                               pstImages[k].aucSha256);
    }
    if (pstScan->puiCrc != nullptr) {
        *pstScan->puiCrc = uiCrc;
    }
    if (pstScan->pucDigest != nullptr) {
        for (int i = 0; i < UPDATE_DIGEST_LEN; i++) {
            // The initial byte enters once, here, and not in the partials; with several workers it
            // would otherwise be folded in several times and could cancel out.
            pstScan->pucDigest[i] = static_cast<unsigned char>(UPDATE_DIGEST_INIT_BYTE ^ aucPartial[i]);
        }
    }
    return 0;
}

int UPDATE_ScanPackageStream(int fd, const UPDATE_SCAN_S *pstScan, unsigned int uiThreads)
{
    return UPDATE_ScanPackageImages(fd, pstScan, nullptr, 0, uiThreads);
}

int UPDATE_ScanPackage(int fd, uint32_t *puiCrc, unsigned char *pucDigest, unsigned int uiThreads)
{
    UPDATE_SCAN_S stScan = {puiCrc, pucDigest, nullptr, 0, 0, 0};
    return UPDATE_ScanPackageStream(fd, &stScan, uiThreads);
}

// Returns 1 for a usable record, 0 when the head carries none and -1 when a record is there but
// cannot be accepted. Callers must keep 0 and -1 apart, since only the first means a package
// without a stream signature.
int UPDATE_FindStreamSig(const unsigned char *pucHead, size_t uiLen, UPDATE_STREAM_SIG_S *pstRecord)
{
    memset(pstRecord, 0, sizeof(*pstRecord));
    if (uiLen < UPDATE_DATA_OFFSET) {
        return 0;
    }
    uint32_t uiCount = 0;
    memcpy(&uiCount, pucHead + UPDATE_COUNT_OFFSET, sizeof(uiCount));
    /* A longer table owns these bytes. */
    if (uiCount > UPDATE_STREAM_TABLE_MAX) {
        return 0;
    }
    // The record is copied before it is judged, so its fields count only when the result is 1.
    memcpy(pstRecord, pucHead + UPDATE_STREAM_RECORD_OFFSET, sizeof(*pstRecord));
    if (memcmp(pstRecord->acMagic, UPDATE_STREAM_MAGIC, UPDATE_STREAM_MAGIC_LEN) != 0) {
        return 0;
    }
    // The end is computed in 64 bits, so an offset near the top of 32 bits cannot wrap round to a
    // small end and pass the range tests.
    uint64_t ulStart = pstRecord->uiSigOffset;
    uint64_t ulEnd = ulStart + pstRecord->usSigLen;
    uint64_t ulTableEnd = UPDATE_TABLE_OFFSET + static_cast<uint64_t>(uiCount) * sizeof(UPDATE_FILE_S);
    // The signature must lie wholly in the signature block or wholly between the table's end and
    // the record. Either way it cannot cover table entries or the record that describes it.
    bool bInBlock = (ulStart >= UPDATE_DIGSIG_OFFSET && ulEnd <= UPDATE_DIGSIG_OFFSET + UPDATE_DIGSIG_LEN);
    bool bInGap = (ulStart >= ulTableEnd && ulEnd <= UPDATE_STREAM_RECORD_OFFSET);
    bool bForm =
        (pstRecord->usFormat == UPDATE_STREAM_FORMAT_BLOCKS || pstRecord->usFormat == UPDATE_STREAM_FORMAT_FILE);
    if (!bForm || pstRecord->usSigLen == 0 ||
        pstRecord->usSigLen > UPDATE_RSA_MAX_BYTES || !(bInBlock || bInGap)) {
        return -1;
    }
    return 1;
}

int UPDATE_CountCrc(int fd, uint32_t *puCrcNum)
{
    return UPDATE_ScanPackage(fd, puCrcNum, nullptr, 0);
}

int UPDATE_CountSha256(int fd, unsigned char *digest)
{
    // Any failure code of the scan becomes -1 here, unlike UPDATE_CountCrc, which passes it on.
    return (UPDATE_ScanPackage(fd, nullptr, digest, 0) == 0) ? 0 : -1;
}

namespace {

/* The table's images, each range once, as the pass will hash them. */
uint32_t ImageRanges(const UPDATE_FILE_S *pstTable, uint32_t uiCount, UPDATE_IMAGE_DIGEST_S *pstImages)
{
    uint32_t uiImages = 0;
    for (uint32_t i = 0; i < uiCount && uiImages < UPDATE_VERIFIED_MAX; i++) {
        // Empty entries and ranges already listed are skipped. Entries (100, 50), (100, 50) and
        // (200, 10) give two images, so the shared range is hashed once.
        if (pstTable[i].FileLength == 0 ||
            UPDATE_ImageDigestOf(pstImages, uiImages, pstTable[i].FileOffset, pstTable[i].FileLength) != nullptr) {
            continue;
        }
        memset(&pstImages[uiImages], 0, sizeof(pstImages[uiImages]));
        pstImages[uiImages].FileOffset = pstTable[i].FileOffset;
        pstImages[uiImages].FileLength = pstTable[i].FileLength;
        uiImages++;
    }
    return uiImages;
}

}  // namespace

// The return value tells whether the pass itself ran, and the verdicts are in *piCrcRet and
// *piSigRet. A package whose CRC differs gives 0 with *piCrcRet at -1, so a caller has to look at
// all three.
int UPDATE_CheckPackageImages(const UPDATE_IMAGE_CHECK_S *pstCheck, UPDATE_VERIFIED_S *pstVerified, int *piCrcRet,
                              int *piSigRet)
{
    const char *pszBinFile = pstCheck->pszBinFile;
    const char *pszPubKey = pstCheck->pszPubKey;
    const int bRequireStream = pstCheck->bRequireStream;
    const uint32_t *puiCrcNum = pstCheck->puiCrcNum;
    const unsigned char *DigSigResult = pstCheck->DigSigResult;
    const UPDATE_FILE_S *pstTable = pstCheck->pstTable;
    const uint32_t uiTableCount = pstCheck->uiTableCount;
    *piCrcRet = 0;
    *piSigRet = 0;
    UPDATE_IMAGE_DIGEST_S *pstImages = nullptr;
    uint32_t uiImages = 0;
    if (pstVerified != nullptr) {
        // Cleared first and set again only after a complete pass, so digests of an earlier package
        // are never taken for this one's.
        pstVerified->uiDigests = 0;
        pstImages = pstVerified->astDigest;
        uiImages = (pstTable != nullptr) ? ImageRanges(pstTable, uiTableCount, pstImages) : 0;
    }
    if (puiCrcNum == nullptr && DigSigResult == nullptr && uiImages == 0) {
        return 0;
    }
    /* Read-only on purpose: the signature block is masked in memory, so a
     * check never modifies the package and works on read-only media. */
    FdGuard stFd(open(pszBinFile, O_RDONLY | O_CLOEXEC));
    if (stFd.Get() < 0) {
        // The failure is charged to the CRC if that was wanted and otherwise to the signature,
        // even when only image digests were asked for.
        if (puiCrcNum != nullptr) {
            UPDATE_LOG("open file %s failed!\n", pszBinFile);
            *piCrcRet = UPDATE_ERR_OPEN;
        } else {
            UPDATE_LOG("open packet file failed!\n");
            *piSigRet = UPDATE_ERR_OPEN;
        }
        return UPDATE_ERR_OPEN;
    }
    /* The stream record and its signature lie before the data region. */
    unsigned char aucHead[UPDATE_DATA_OFFSET] = {0};
    UPDATE_STREAM_SIG_S stRecord;
    memset(&stRecord, 0, sizeof(stRecord));
    int iStream = 0;
    if (DigSigResult != nullptr) {
        ssize_t n = FUNC_PreadFull(stFd.Get(), aucHead, sizeof(aucHead), 0);
        // A failed read counts as a length of 0 and a short one as its real length. Both give 0,
        // no record, and the pass below meets the file's state by itself.
        iStream = UPDATE_FindStreamSig(aucHead, (n > 0) ? static_cast<size_t>(n) : 0, &stRecord);
    }
    uint32_t uiCount = 0;
    unsigned char aucDigest[UPDATE_DIGEST_LEN] = {0};
    unsigned char aucStream[UPDATE_DIGEST_LEN] = {0};
    // A null pointer switches its part of the pass off. Without an accepted record the stream
    // pointer is null and the three record fields are not used.
    UPDATE_SCAN_S stScan = {(puiCrcNum != nullptr) ? &uiCount : nullptr,
                            (DigSigResult != nullptr) ? aucDigest : nullptr, (iStream == 1) ? aucStream : nullptr,
                            stRecord.usFormat, stRecord.uiSigOffset, stRecord.usSigLen};
    int iRet = UPDATE_ScanPackageImages(stFd.Get(), &stScan, pstImages, uiImages, 0);
    // Set before the verdicts are known: the digests tell what was read, not that the CRC or the
    // signature matched.
    if (iRet == 0 && pstVerified != nullptr) {
        pstVerified->uiDigests = uiImages;
    }
    if (puiCrcNum != nullptr) {
        if (iRet != 0) {
            UPDATE_LOG("Count crc failed!\n");
            *piCrcRet = -1;
            return iRet;
        }
        UPDATE_LOG("Read head crc: %u, count file crc: %u.\n", *puiCrcNum, uiCount);
        // A CRC mismatch ends the check here, so *piSigRet stays 0 without the signature having
        // been judged.
        if (uiCount != *puiCrcNum) {
            *piCrcRet = -1;
            return iRet;
        }
    }
    if (DigSigResult == nullptr) {
        return iRet;
    }
    UPDATE_LOG("start check sha256!");
    if (iRet != 0) {
        UPDATE_LOG("Count 256 failed!\n");
        *piSigRet = -1;
        return iRet;
    }
    // Compares the digest of this pass with the one the caller recovered from the signature block.
    if (memcmp(aucDigest, DigSigResult, UPDATE_DIGEST_LEN) != 0) {
        UPDATE_LOG("Head DigSig is not equal to DigSigResult!\n");
        *piSigRet = -1;
        return iRet;
    }
    UPDATE_LOG("Head DigSig is equal to DigSigResult!");
    // The stream signature comes on top of the matching digest. A malformed record fails in any
    // case, a missing one only under bRequireStream.
    if (iStream < 0) {
        UPDATE_LOG("stream signature record is malformed\n");
        *piSigRet = -1;
    } else if (iStream == 0) {
        if (bRequireStream) {
            UPDATE_LOG("package carries no stream signature, which this build requires\n");
            *piSigRet = -1;
        }
    } else {
        const char *pszForm = (stRecord.usFormat == UPDATE_STREAM_FORMAT_FILE) ? "whole file" : "block list";
        // The signature is taken from aucHead, which still holds the file's bytes; the pass zeroed
        // them only in its own buffers.
        if (UPDATE_VerifyStreamSig(pszPubKey, aucStream, aucHead + stRecord.uiSigOffset, stRecord.usSigLen) != 0) {
            UPDATE_LOG("stream signature does not match the package (%s)\n", pszForm);
            *piSigRet = -1;
        } else {
            UPDATE_LOG("stream signature matches (%s)\n", pszForm);
        }
    }
    return iRet;
}
