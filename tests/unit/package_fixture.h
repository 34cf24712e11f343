/*
 * Helpers shared by the package tests: they build packages and random data, move them to and from
 * files, run the checks and format digests. A typical test makes a package with MakePackage,
 * stores it with WriteFile and passes the path to CheckCrc, CheckDigSig or Digest. The check
 * helpers narrow down to CheckPackageKey, which makes the one call into the combined check.
 * ImageDigestRef computes an image digest independently, as a reference for the tool's own.
 */
#ifndef PACKAGE_FIXTURE_H
#define PACKAGE_FIXTURE_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <mbedtls/sha256.h>

#include "common/update_paths.h"
#include "package/package.h"
#include "package/package_seal.h"
#include "update_config.h"
#include "test_files.h"

namespace pkgtest {

/* The tool's one CRC and signature pass without the image digests. */
inline void CheckPackageKey(const char *pszBinFile, const char *pszPubKey, int bRequireStream,
                            const uint32_t *puiCrcNum, const unsigned char *DigSigResult, int *piCrcRet,
                            int *piSigRet)
{
    // Filled by position, so the values must follow the field order of UPDATE_IMAGE_CHECK_S. The
    // outcome is passed on through the two result pointers, and the call's own return value is
    // dropped.
    const UPDATE_IMAGE_CHECK_S stCheck = {pszBinFile, pszPubKey, bRequireStream, puiCrcNum, DigSigResult, nullptr, 0};
    (void)UPDATE_CheckPackageImages(&stCheck, nullptr, piCrcRet, piSigRet);
}

/* The same with the board's key file and the build's stream rule. */
inline void CheckPackage(const char *pszBinFile, const uint32_t *puiCrcNum, const unsigned char *DigSigResult,
                         int *piCrcRet, int *piSigRet)
{
    CheckPackageKey(pszBinFile, UPDATE_PATH_PUB_KEY, UPDATE_REQUIRE_STREAM_SIGNATURE, puiCrcNum, DigSigResult,
                    piCrcRet, piSigRet);
}

/* The tool's one CRC and signature pass, asked for one of the two. */
inline int CheckCrc(uint32_t uiCrc, const char *pszPath)
{
    // The null digest leaves the signature check out, so iSigRet serves only to satisfy the call.
    int iCrcRet = 0;
    int iSigRet = 0;
    CheckPackage(pszPath, &uiCrc, nullptr, &iCrcRet, &iSigRet);
    return iCrcRet;
}

// The counterpart of CheckCrc: a null CRC pointer leaves that check out and the signature result
// is returned. The tests expect 0 for a match, -1 for a mismatch and -3 for a file that is absent.
inline int CheckDigSig(const char *pszPath, const unsigned char *pucDigest)
{
    int iCrcRet = 0;
    int iSigRet = 0;
    CheckPackage(pszPath, nullptr, pucDigest, &iCrcRet, &iSigRet);
    return iSigRet;
}

typedef std::vector<unsigned char> Bytes;

using Scratch = ScratchDir;

// Replaces whatever the path held, so a test can rewrite one file case after case. Empty data
// still creates the file. If the path cannot be opened nothing is reported here, and the failure
// shows in the step that reads it.
inline void WriteFile(const std::string &strPath, const Bytes &data)
{
    FILE *p = fopen(strPath.c_str(), "wb");
    if (p != NULL) {
        if (!data.empty()) {
            fwrite(data.data(), 1, data.size(), p);
        }
        fclose(p);
    }
}

inline void WriteText(const std::string &strPath, const std::string &strText)
{
    WriteFile(strPath, Bytes(strText.begin(), strText.end()));
}

// Reads in pieces until fread returns 0. A file that cannot be opened gives the same empty result
// as an empty file.
inline Bytes ReadFile(const std::string &strPath)
{
    Bytes data;
    FILE *p = fopen(strPath.c_str(), "rb");
    if (p == NULL) {
        return data;
    }
    unsigned char auc[65536];
    size_t n;
    while ((n = fread(auc, 1, sizeof(auc), p)) > 0) {
        data.insert(data.end(), auc, auc + n);
    }
    fclose(p);
    return data;
}

// The C++ standard fixes the output of mt19937, so a seed gives the same bytes on every platform.
// One draw is used per byte, so a shorter request with the same seed is a prefix of a longer one.
inline Bytes RandomBytes(size_t n, uint32_t uiSeed)
{
    std::mt19937 gen(uiSeed);
    Bytes data(n);
    for (size_t i = 0; i < n; i++) {
        data[i] = (unsigned char)(gen() & 0xFF);
    }
    return data;
}

// Grows the data with zeros when the four bytes would not fit. The value is copied in the host's
// byte order, which is little-endian on x86 and on ordinary ARM Linux.
inline void PutLe32(Bytes &data, size_t uiOffset, uint32_t v)
{
    if (data.size() < uiOffset + 4) {
        data.resize(uiOffset + 4, 0);
    }
    memcpy(&data[uiOffset], &v, 4);
}

/* A package laid out by hand: head texts, a table and data. */
struct Image {
    // Chooses the table slot and the flash offset; the order of the data in the package follows
    // the vector instead.
    uint32_t uiIndex;
    Bytes data;
};

// uiCount sizes the table and goes into the head, apart from the number of images given, so a test
// can leave slots empty. Each uiIndex must be below uiCount, because the slot is written without a
// check.
inline Bytes MakePackage(const std::string &strHead, const std::string &strCompat, const std::vector<Image> &images,
                         uint32_t uiCount)
{
    size_t uiTableEnd = UPDATE_TABLE_OFFSET + (size_t)uiCount * sizeof(UPDATE_FILE_S);
    // The data starts at its usual offset unless a long table reaches past it.
    size_t uiPos = (uiTableEnd > UPDATE_DATA_OFFSET) ? uiTableEnd : UPDATE_DATA_OFFSET;
    Bytes pkg(uiPos, 0);
    // Longer texts are cut and shorter ones leave zeros. The 256 and 1280 bytes together end at
    // 1536, where the signature block starts.
    memcpy(&pkg[0], strHead.data(), strHead.size() < 256 ? strHead.size() : 256);
    memcpy(&pkg[256], strCompat.data(), strCompat.size() < 1280 ? strCompat.size() : 1280);
    PutLe32(pkg, UPDATE_COUNT_OFFSET, uiCount);
    for (const Image &img : images) {
        UPDATE_FILE_S entry;
        memset(&entry, 0, sizeof(entry));
        snprintf(entry.FileName, sizeof(entry.FileName), "image%u", img.uiIndex);
        entry.FileLength = (uint32_t)img.data.size();
        // The package size before the image is appended is the image's position in the file, so
        // this must come before the insert.
        entry.FileOffset = (uint32_t)pkg.size();
        // Spaces the images 1 MiB apart: index 2 gives 0x200000.
        entry.FlashOffset = 0x100000u * img.uiIndex;
        memcpy(&pkg[UPDATE_TABLE_OFFSET + img.uiIndex * sizeof(UPDATE_FILE_S)], &entry, sizeof(entry));
        pkg.insert(pkg.end(), img.data.begin(), img.data.end());
    }
    return pkg;
}

/* Runs a command line through the shell; its exit status, -1 if killed. */
inline int Run(const std::string &strCmd)
{
    int iStatus = system(strCmd.c_str());
    // -1 means system() itself failed and is no wait status, so it is tested before the macros
    // look at the value.
    if (iStatus == -1 || !WIFEXITED(iStatus)) {
        return -1;
    }
    return WEXITSTATUS(iStatus);
}

/* mkpackage run in dir, its output in dir/out.txt and dir/err.txt. */
inline int Mkpackage(const ScratchDir &dir, const std::string &strArgs)
{
    /* A cross-built mkpackage starts through the build's emulator. */
    static const std::string kEmulator = UNIT_EMULATOR;
    static const std::string kPath = std::string(UNIT_BUILD_DIR) + "/mkpackage";
    // The cd makes the two output files land in dir. The quotes keep paths with spaces whole,
    // while strArgs is left bare for the shell to split into arguments.
    return Run("cd '" + dir.Dir() + "' && " + (kEmulator.empty() ? "" : kEmulator + " ") + "'" + kPath + "' " +
               strArgs + " >out.txt 2>err.txt");
}

// A shell that cannot find the program exits with 127, so a missing openssl also gives false.
inline bool HaveOpenssl()
{
    return Run("openssl version >/dev/null 2>&1") == 0;
}

// Two lower-case digits per byte, high half first, so 0xA5 gives "a5"; a failed comparison then
// prints readable digests.
inline std::string Hex(const unsigned char *p, size_t n)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += kDigits[p[i] >> 4];
        s += kDigits[p[i] & 15];
    }
    return s;
}

// Any failure, from opening the file to an unsuccessful scan with a given thread count, comes back
// as nonzero, so tests only compare with 0.
inline int Digest(const std::string &strPath, unsigned char *pucOut, unsigned int uiThreads = 0)
{
    int fd = open(strPath.c_str(), O_RDONLY);
    if (fd < 0) {
        return -1;
    }
    /* The product's call unless a thread count is asked for. */
    int iRet = (uiThreads == 0) ? UPDATE_CountSha256(fd, pucOut)
                                : (UPDATE_ScanPackage(fd, nullptr, pucOut, uiThreads) == 0 ? 0 : -1);
    close(fd);
    return iRet;
}

/* An image's digest the plain way: the SHA-256 of each piece (the image cut
 * at the package's 256 KiB block boundaries), then the SHA-256 of those. */
inline Bytes ImageDigestRef(const unsigned char *pImage, size_t uiLen, uint64_t ulFileOffset)
{
    Bytes concat;
    for (size_t uiPos = 0; uiPos < uiLen;) {
        // Bytes left up to the next block boundary of the file, not of the image. An image of
        // 300000 bytes at offset 4096 is cut into 258048 and 41952 bytes, and the final hash then
        // runs over two digests, 64 bytes.
        size_t uiLeft = UPDATE_BLOCK_SIZE - (ulFileOffset + uiPos) % UPDATE_BLOCK_SIZE;
        size_t n = (uiLen - uiPos < uiLeft) ? uiLen - uiPos : uiLeft;
        unsigned char auc[32];
        mbedtls_sha256_ret(pImage + uiPos, n, auc, 0);
        concat.insert(concat.end(), auc, auc + 32);
        uiPos += n;
    }
    Bytes out(32);
    mbedtls_sha256_ret(concat.data(), concat.size(), out.data(), 0);
    return out;
}

}  // namespace pkgtest

#endif
