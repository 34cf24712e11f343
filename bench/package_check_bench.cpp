/* Times the package check passes on one file: the CRC and the digest each
 * alone and together in one pass, the device's whole check of a signed
 * package (CRC, block digest, stream digest, both signatures, as the update
 * job runs it, with the public key file given), the pass a package of the
 * older whole-file stream form needs, and the plain reference forms (byte
 * table CRC, one digest thread, one after the other) for comparison. Prints
 * seconds, best of N. */
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "package/package.h"
#include "package/package_seal.h"
#include "package/package_sha256.h"

namespace {

/* The device's public key file, for the modes that check signatures. */
const char *g_pszPubKey = nullptr;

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

int RunOnce(const char *pszMode, const char *pszFile, int fd, uint32_t *puCrc, unsigned char *pucDigest)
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
    if (strcmp(pszMode, "check") == 0) {
        char szHead[UPDATE_HEAD_TEXT_LEN] = {0};
        char szCompat[UPDATE_COMPAT_LIST_LEN] = {0};
        unsigned char aucCarried[UPDATE_DIGEST_LEN] = {0};
        if (g_pszPubKey == nullptr || UPDATE_ReadImageHead(pszFile, g_pszPubKey, szHead, szCompat, aucCarried) != 0) {
            return -1;
        }
        const char *pszCrc = strrchr(szHead, '$');
        uint32_t uiCrc = (pszCrc != nullptr) ? static_cast<uint32_t>(strtoul(pszCrc + 1, nullptr, 10)) : 0;
        int iCrcRet = -1;
        int iSigRet = -1;
        const UPDATE_IMAGE_CHECK_S stCheck = {pszFile, g_pszPubKey, 1, &uiCrc, aucCarried, nullptr, 0};
        if (UPDATE_CheckPackageImages(&stCheck, nullptr, &iCrcRet, &iSigRet) != 0) {
            return -1;
        }
        *puCrc = uiCrc;
        return (iCrcRet == 0 && iSigRet == 0) ? 0 : -1;
    }
    if (strcmp(pszMode, "portable-check") == 0) {
        /* The same with mbed TLS's SHA-256, the twin used without libcrypto. */
        UPDATE_Sha256Select(UPDATE_SHA256_PORTABLE);
        int iRet = RunOnce("check", pszFile, fd, puCrc, pucDigest);
        UPDATE_Sha256Select(UPDATE_SHA256_AUTO);
        return iRet;
    }
    if (strcmp(pszMode, "file-stream") == 0) {
        /* The pass of a package whose stream signature has the older
         * whole-file form, over the same bytes. */
        unsigned char aucHead[UPDATE_DATA_OFFSET] = {0};
        UPDATE_STREAM_SIG_S stRecord;
        if (pread(fd, aucHead, sizeof(aucHead), 0) != static_cast<ssize_t>(sizeof(aucHead)) ||
            UPDATE_FindStreamSig(aucHead, sizeof(aucHead), &stRecord) != 1) {
            return -1;
        }
        unsigned char aucStream[UPDATE_DIGEST_LEN];
        UPDATE_SCAN_S stScan = {puCrc, pucDigest, aucStream, UPDATE_STREAM_FORMAT_FILE, stRecord.uiSigOffset,
                                stRecord.usSigLen};
        return UPDATE_ScanPackageStream(fd, &stScan, 0);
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
        fprintf(stderr,
                "usage: %s FILE crc|digest|full|check|portable-check|file-stream|plain-crc|plain-digest|plain-full "
                "[REPEAT [PUBKEY]]\n",
                argv[0]);
        return 2;
    }
    int iRepeat = (argc > 3) ? atoi(argv[3]) : 3;
    g_pszPubKey = (argc > 4) ? argv[4] : nullptr;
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
        int iRet = RunOnce(argv[2], argv[1], fd, &uiCrc, aucDigest);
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
