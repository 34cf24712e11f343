/* Times the package check passes on one file: the CRC and the digest each
 * alone and together in one pass as the update job runs them, plus the plain
 * reference forms (byte table CRC, one digest thread, one after the other)
 * for comparison, and the full check with the stream digest. Prints
 * seconds, best of N. */
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "package/package.h"
#include "package/package_sha256.h"

namespace {

int CrcPlain(int fd, uint32_t *puCrc)
{
    static unsigned char aucBuf[UPDATE_BLOCK_SIZE];
    if (lseek(fd, UPDATE_DATA_OFFSET, SEEK_SET) != UPDATE_DATA_OFFSET) {
        return -1;
    }
    uint32_t uiCrc = 0xFFFFFFFFu;
    ssize_t n;
    while ((n = read(fd, aucBuf, sizeof(aucBuf))) > 0) {
        uiCrc = UPDATE_CrcCalcBytewise(aucBuf, (size_t)n, uiCrc);
    }
    *puCrc = uiCrc;
    return (n < 0) ? -1 : 0;
}

int RunOnce(const char *pszMode, int fd, uint32_t *puCrc, unsigned char *pucDigest)
{
    if (strcmp(pszMode, "crc") == 0) {
        return UPDATE_CountCrc(fd, puCrc);
    }
    if (strcmp(pszMode, "digest") == 0) {
        return UPDATE_CountSha256(fd, pucDigest);
    }
    if (strcmp(pszMode, "full") == 0) {
        return UPDATE_ScanPackage(fd, puCrc, pucDigest, 0);
    }
    if (strcmp(pszMode, "stream") == 0) {
        /* The full check of a package that carries a stream signature. */
        unsigned char aucStream[UPDATE_DIGEST_LEN];
        UPDATE_SCAN_S stScan = {puCrc, pucDigest, aucStream, UPDATE_STREAM_FORMAT_BLOCKS, UPDATE_STREAM_RECORD_OFFSET - 256, 256};
        return UPDATE_ScanPackageStream(fd, &stScan, 0);
    }
    if (strcmp(pszMode, "portable-stream") == 0) {
        /* The same with mbed TLS's SHA-256, the twin used without libcrypto. */
        UPDATE_Sha256Select(UPDATE_SHA256_PORTABLE);
        int iRet = RunOnce("stream", fd, puCrc, pucDigest);
        UPDATE_Sha256Select(UPDATE_SHA256_AUTO);
        return iRet;
    }
    if (strcmp(pszMode, "plain-crc") == 0) {
        return CrcPlain(fd, puCrc);
    }
    if (strcmp(pszMode, "plain-digest") == 0) {
        return UPDATE_ScanPackage(fd, nullptr, pucDigest, 1);
    }
    if (strcmp(pszMode, "plain-full") == 0) {
        int iRet = CrcPlain(fd, puCrc);
        return (iRet != 0) ? iRet : UPDATE_ScanPackage(fd, nullptr, pucDigest, 1);
    }
    return -100;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s FILE crc|digest|full|stream|portable-stream|plain-crc|plain-digest|plain-full [REPEAT]\n", argv[0]);
        return 2;
    }
    int iRepeat = (argc > 3) ? atoi(argv[3]) : 3;
    if (iRepeat < 1) {
        iRepeat = 1;
    }
    int fd = open(argv[1], O_RDONLY);
    if (fd < 0) {
        perror(argv[1]);
        return 1;
    }
    double dBest = 1e30;
    uint32_t uiCrc = 0;
    unsigned char aucDigest[UPDATE_DIGEST_LEN] = {0};
    for (int i = 0; i < iRepeat; i++) {
        auto tStart = std::chrono::steady_clock::now();
        int iRet = RunOnce(argv[2], fd, &uiCrc, aucDigest);
        auto tEnd = std::chrono::steady_clock::now();
        if (iRet != 0) {
            fprintf(stderr, "%s pass failed (%d)\n", argv[2], iRet);
            close(fd);
            return 1;
        }
        double d = std::chrono::duration<double>(tEnd - tStart).count();
        dBest = (d < dBest) ? d : dBest;
    }
    close(fd);
    printf("%.6f\n", dBest);
    fprintf(stderr, "mode %s: crc %u, digest byte0 %02x, threads %u, clmul %d, sha256 engine %d\n", argv[2], uiCrc,
            aucDigest[0], UPDATE_DigestThreads(), UPDATE_CrcHasClmul(), UPDATE_Sha256Engine());
    return 0;
}
