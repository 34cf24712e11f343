#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mbedtls/bignum.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/rsa.h>
#include <mbedtls/sha256.h>

#include "common/func_io.h"
#include "common/update_log.h"
#include "common/update_paths.h"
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


/* One pass over a stream that cannot be read at known offsets. */
int CountSequential(int fd, unsigned char *pucPartial)
{
    unsigned char *pucBuf = (unsigned char *)malloc(UPDATE_BLOCK_SIZE);
    if (pucBuf == NULL) {
        PrintOnly("malloc head memery failed!");
        return -1;
    }
    if (lseek(fd, 0, SEEK_SET) != 0) {
        PrintOnly("lseek packet file failed!");
        free(pucBuf);
        return -1;
    }
    uint64_t ulOffset = 0;
    for (;;) {
        size_t uiGot = 0;
        int iErr = 0;
        while (uiGot < UPDATE_BLOCK_SIZE) {
            ssize_t n = read(fd, pucBuf + uiGot, UPDATE_BLOCK_SIZE - uiGot);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                iErr = 1;
                break;
            }
            if (n == 0) {
                break;
            }
            uiGot += (size_t)n;
        }
        if (iErr) {
            PrintOnly("read head file failed!");
            free(pucBuf);
            return -1;
        }
        if (uiGot == 0) {
            break;
        }
        MaskSignature(pucBuf, ulOffset, uiGot);
        UPDATE_FoldSha256(pucBuf, uiGot, pucPartial);
        ulOffset += uiGot;
        if (uiGot < UPDATE_BLOCK_SIZE) {
            break;
        }
    }
    free(pucBuf);
    return 0;
}

/* Blocks are handed out one at a time; each worker folds into its own
 * partial digest, and the partials are combined with exclusive or, which
 * does not depend on the order of the blocks. */
struct DigestJob {
    int fd;
    uint64_t ulSize;
    uint64_t ulBlocks;
    std::atomic<uint64_t> ulNext;
    std::atomic<int> iFailed;
    pthread_mutex_t stLock;
    unsigned char aucPartial[UPDATE_DIGEST_LEN];
};

void *DigestWorker(void *pArg)
{
    DigestJob *pstJob = (DigestJob *)pArg;
    unsigned char *pucBuf = (unsigned char *)malloc(UPDATE_BLOCK_SIZE);
    if (pucBuf == NULL) {
        if (pstJob->iFailed.exchange(1) == 0) {
            PrintOnly("malloc head memery failed!");
        }
        return NULL;
    }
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
            if (pstJob->iFailed.exchange(1) == 0) {
                PrintOnly("read head file failed!");
            }
            break;
        }
        MaskSignature(pucBuf, ulOffset, (size_t)ulWant);
        UPDATE_FoldSha256(pucBuf, (size_t)ulWant, aucLocal);
    }
    free(pucBuf);
    pthread_mutex_lock(&pstJob->stLock);
    for (int i = 0; i < UPDATE_DIGEST_LEN; i++) {
        pstJob->aucPartial[i] ^= aucLocal[i];
    }
    pthread_mutex_unlock(&pstJob->stLock);
    return NULL;
}

int CountParallel(int fd, uint64_t ulSize, unsigned int uiThreads, unsigned char *pucPartial)
{
    DigestJob stJob;
    stJob.fd = fd;
    stJob.ulSize = ulSize;
    stJob.ulBlocks = (ulSize + UPDATE_BLOCK_SIZE - 1) / UPDATE_BLOCK_SIZE;
    stJob.ulNext.store(0);
    stJob.iFailed.store(0);
    pthread_mutex_init(&stJob.stLock, NULL);
    memset(stJob.aucPartial, 0, sizeof(stJob.aucPartial));
    if (uiThreads > stJob.ulBlocks) {
        uiThreads = (unsigned int)stJob.ulBlocks;
    }
    pthread_t astThreads[UPDATE_DIGEST_THREADS_MAX > 0 ? UPDATE_DIGEST_THREADS_MAX : 1];
    unsigned int uiStarted = 0;
    /* The calling thread is one of the workers; a thread that cannot be
     * started only makes the pass slower. */
    for (unsigned int i = 1; i < uiThreads; i++) {
        if (pthread_create(&astThreads[uiStarted], NULL, DigestWorker, &stJob) != 0) {
            break;
        }
        uiStarted++;
    }
    DigestWorker(&stJob);
    for (unsigned int i = 0; i < uiStarted; i++) {
        pthread_join(astThreads[i], NULL);
    }
    pthread_mutex_destroy(&stJob.stLock);
    if (stJob.iFailed.load() != 0) {
        return -1;
    }
    memcpy(pucPartial, stJob.aucPartial, UPDATE_DIGEST_LEN);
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

void UPDATE_FoldSha256(const unsigned char *block, size_t len, unsigned char *digest)
{
    unsigned char aucSha[UPDATE_DIGEST_LEN];
    mbedtls_sha256_ret(block, len, aucSha, 0);
    for (int i = 0; i < UPDATE_DIGEST_LEN; i++) {
        digest[i] ^= (unsigned char)(aucSha[i] + UPDATE_DIGEST_ADDEND);
    }
}

int UPDATE_CountSha256Threads(int fd, unsigned char *digest, unsigned int uiThreads)
{
    unsigned int uiMax = (UPDATE_DIGEST_THREADS_MAX > 0) ? UPDATE_DIGEST_THREADS_MAX : 1;
    if (uiThreads == 0) {
        uiThreads = UPDATE_DigestThreads();
    }
    if (uiThreads > uiMax) {
        uiThreads = uiMax;
    }
    unsigned char aucPartial[UPDATE_DIGEST_LEN] = {0};
    struct stat stInfo;
    int iRet;
    if (fstat(fd, &stInfo) == 0 && S_ISREG(stInfo.st_mode) && uiThreads > 1) {
        posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        iRet = CountParallel(fd, (uint64_t)stInfo.st_size, uiThreads, aucPartial);
    } else {
        iRet = CountSequential(fd, aucPartial);
    }
    if (iRet != 0) {
        return -1;
    }
    for (int i = 0; i < UPDATE_DIGEST_LEN; i++) {
        digest[i] = (unsigned char)(UPDATE_DIGEST_INIT_BYTE ^ aucPartial[i]);
    }
    return 0;
}

int UPDATE_CountSha256(int fd, unsigned char *digest)
{
    return UPDATE_CountSha256Threads(fd, digest, 0);
}

int UPDATE_CheckDigSig(const char *pszBinFile, const unsigned char *DigSigResult)
{
    /* Read-only on purpose: the signature block is masked in memory, so a
     * check never modifies the package and works on read-only media. */
    int fd = open(pszBinFile, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        UPDATE_LOG("open packet file failed!\n");
        return -3;
    }
    UPDATE_LOG("start check sha256!");
    unsigned char aucDigest[UPDATE_DIGEST_LEN] = {0};
    int iRet = UPDATE_CountSha256(fd, aucDigest);
    close(fd);
    if (iRet != 0) {
        UPDATE_LOG("Count 256 failed!\n");
        return -1;
    }
    if (memcmp(aucDigest, DigSigResult, UPDATE_DIGEST_LEN) != 0) {
        UPDATE_LOG("Head DigSig is not equal to DigSigResult!\n");
        return -1;
    }
    UPDATE_LOG("Head DigSig is equal to DigSigResult!");
    return 0;
}

int UPDATE_RsaDecryptKey(const char *pszPubKey, const unsigned char *aucDigSig, unsigned char *DigSigResult)
{
    static const char szPers[] = "update_rsa_decrypt";
    mbedtls_entropy_context stEntropy;
    mbedtls_ctr_drbg_context stDrbg;
    mbedtls_rsa_context stRsa;
    mbedtls_mpi stN;
    mbedtls_mpi stE;
    mbedtls_entropy_init(&stEntropy);
    mbedtls_ctr_drbg_init(&stDrbg);
    mbedtls_rsa_init(&stRsa, MBEDTLS_RSA_PKCS_V15, 0);
    mbedtls_mpi_init(&stN);
    mbedtls_mpi_init(&stE);
    FILE *pFile = NULL;
    int iResult = -1;
    int iRet = mbedtls_ctr_drbg_seed(&stDrbg, mbedtls_entropy_func, &stEntropy, (const unsigned char *)szPers,
                                     sizeof(szPers) - 1);
    if (iRet != 0) {
        printf("ctr_drbg_init failed, %d\n", iRet);
    } else if ((pFile = fopen(pszPubKey, "re")) == NULL) {
        printf("open %s failed!\n", "rsa_decrypt");
    } else if ((iRet = mbedtls_mpi_read_file(&stN, 16, pFile)) != 0 ||
               (iRet = mbedtls_mpi_read_file(&stE, 16, pFile)) != 0) {
        printf("mpi_read_file failed, %d\n!", iRet);
    } else {
        size_t uiLen = (mbedtls_mpi_bitlen(&stN) + 7) / 8;
        size_t uiOut = 0;
        if (uiLen > UPDATE_RSA_MAX_BYTES) {
            /* The block holds at most 512 bytes of signature. */
            iRet = MBEDTLS_ERR_RSA_BAD_INPUT_DATA;
        } else if ((iRet = mbedtls_rsa_import(&stRsa, &stN, NULL, NULL, NULL, &stE)) == 0 &&
                   (iRet = mbedtls_rsa_complete(&stRsa)) == 0) {
            iRet = mbedtls_rsa_pkcs1_decrypt(&stRsa, mbedtls_ctr_drbg_random, &stDrbg, MBEDTLS_RSA_PUBLIC, &uiOut,
                                             aucDigSig, DigSigResult, UPDATE_DIGEST_LEN);
        }
        if (iRet != 0) {
            printf("rsa_pkcs1_decrypt failed, %d\n", iRet);
        } else {
            iResult = 0;
        }
    }
    fflush(stdout);
    if (pFile != NULL) {
        fclose(pFile);
    }
    mbedtls_mpi_free(&stE);
    mbedtls_mpi_free(&stN);
    mbedtls_rsa_free(&stRsa);
    mbedtls_ctr_drbg_free(&stDrbg);
    mbedtls_entropy_free(&stEntropy);
    return iResult;
}

int rsa_decrypt(const unsigned char *aucDigSig, unsigned char *DigSigResult)
{
    return UPDATE_RsaDecryptKey(UPDATE_PATH_PUB_KEY, aucDigSig, DigSigResult);
}
