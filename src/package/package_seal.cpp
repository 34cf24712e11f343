/*
 * Gets hold of one readable copy of an update package and works out how its images are cut into
 * pieces for hashing. UPDATE_TakePackage keeps the opened file when it already is the RAM package
 * and copies it there otherwise, while UPDATE_AdoptSealed looks through the process's own
 * descriptors for an inherited memfd. Both fill an UPDATE_VERIFIED_S that must have been through
 * UPDATE_VerifiedInit, because they release its old content first. UPDATE_DropCopy compares
 * against the open descriptor, so it has to run before UPDATE_VerifiedRelease.
 */
#include "package/package_seal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <sys/mman.h>
#include <unistd.h>

#include "common/func_io.h"
#include "common/update_escape.h"
#include "common/update_log.h"
#include "package/package_sha256.h"

#define SEAL_ALL (F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW)
// The link of a memfd reads "/memfd:NAME (deleted)". The space at the end closes the name, so
// "update-package2" does not match.
#define SEAL_LINK_PREFIX "/memfd:" UPDATE_SEALED_NAME " "

void UPDATE_VerifiedInit(UPDATE_VERIFIED_S *pstVerified)
{
    memset(pstVerified, 0, sizeof(*pstVerified));
    // Zero is a valid descriptor, so after the memset alone a release would close descriptor 0.
    pstVerified->iFd = -1;
}

void UPDATE_VerifiedRelease(UPDATE_VERIFIED_S *pstVerified)
{
    if (pstVerified->iFd >= 0) {
        close(pstVerified->iFd);
    }
    UPDATE_VerifiedInit(pstVerified);
}

int UPDATE_IsSealed(int fd)
{
    int iSeals = fcntl(fd, F_GET_SEALS);
    // fcntl gives -1 for a file that cannot be sealed, and -1 has every bit set, so the mask test
    // alone would accept it.
    return (iSeals >= 0 && (iSeals & SEAL_ALL) == SEAL_ALL) ? 1 : 0;
}

namespace {

int NameCopy(const char *pszFdDir, int fd, UPDATE_VERIFIED_S *pstVerified)
{
    int iLen = snprintf(pstVerified->szPath, sizeof(pstVerified->szPath), "%s/%d", pszFdDir, fd);
    return (iLen > 0 && static_cast<size_t>(iLen) < sizeof(pstVerified->szPath)) ? 0 : -1;
}

bool SameFile(const struct stat &stA, const struct stat &stB)
{
    // Inode numbers repeat across file systems, so the device has to match too.
    return stA.st_dev == stB.st_dev && stA.st_ino == stB.st_ino;
}

/* The refusal of a package the board cannot hold, before it is read. */
int RefuseSize(const char *pszFile, unsigned long long ullSize, uint64_t ullMax)
{
    UPDATE_ESCAPED_S stName;
    UPDATE_LOG_PRINT("package %s is %llu bytes, more than a package for this board can have (%llu): nothing done.\n",
                     UPDATE_Escape(pszFile, &stName), ullSize, static_cast<unsigned long long>(ullMax));
    return -1;
}

/* Reads iIn to its end into iOut, stopping as soon as it passes ullMax. */
int CopyBounded(int iIn, int iOut, const char *pszFile, uint64_t ullMax, unsigned long long *pullSize)
{
    UPDATE_ESCAPED_S stName;
    std::unique_ptr<unsigned char, decltype(&free)> pucBuf(static_cast<unsigned char *>(malloc(UPDATE_BLOCK_SIZE)),
                                                           &free);
    if (pucBuf == nullptr) {
        UPDATE_LOG_PRINT("cannot copy the package: out of memory\n");
        return -1;
    }
    unsigned long long ullSize = 0;
    for (;;) {
        ssize_t n = FUNC_ReadFull(iIn, pucBuf.get(), UPDATE_BLOCK_SIZE);
        if (n < 0) {
            UPDATE_LOG_PRINT("cannot read package %s: %s\n", UPDATE_Escape(pszFile, &stName), strerror(errno));
            return -1;
        }
        if (n == 0) {
            break;
        }
        ullSize += static_cast<unsigned long long>(n);
        // Tested before the write, so the block that passes the limit never reaches the copy. With
        // a limit of 300000, the first 262144 bytes are written and a second full block makes
        // 524288, which is refused; the size printed is what was read so far.
        if (ullMax != 0 && ullSize > ullMax) {
            return RefuseSize(pszFile, ullSize, ullMax);
        }
        if (FUNC_WriteFull(iOut, pucBuf.get(), static_cast<size_t>(n)) != 0) {
            UPDATE_LOG_PRINT("cannot copy package %s into RAM: %s\n", UPDATE_Escape(pszFile, &stName),
                             strerror(errno));
            return -1;
        }
    }
    *pullSize = ullSize;
    return 0;
}

/* A read-only descriptor of the file iFd names, open across exec. */
int ReopenReadOnly(const char *pszFdDir, int iFd)
{
    char szPath[UPDATE_SEALED_PATH_LEN] = {0};
    snprintf(szPath, sizeof(szPath), "%s/%d", pszFdDir, iFd);
    // Opening by name gives a new file description with its own offset at 0 and no write access;
    // dup would share the writer's offset, which stands at the end.
    return open(szPath, O_RDONLY);
}

/* pszFile read once into a fresh pszRamPackage; its read-only descriptor or -1. */
int CopyToRam(int iIn, const char *pszFile, const UPDATE_TAKE_PATHS_S *pstPaths, unsigned long long *pullSize)
{
    UPDATE_ESCAPED_S stName;
    UPDATE_LOG_PRINT("update relocate %s -> %s\n", UPDATE_Escape(pszFile, &stName), pstPaths->pszRamPackage);
    int iFresh = FUNC_CreateFresh(pstPaths->pszRamPackage, 0600);
    if (iFresh < 0) {
        UPDATE_LOG_PRINT("cannot create %s: %s\n", pstPaths->pszRamPackage, strerror(-iFresh));
        return -1;
    }
    FdGuard stOut(iFresh);
    int iRead = -1;
    if (CopyBounded(iIn, stOut.Get(), pszFile, pstPaths->ullMaxBytes, pullSize) == 0) {
        iRead = ReopenReadOnly(pstPaths->pszFdDir, stOut.Get());
    }
    // Reached after a failed copy as well as a failed reopen, so no partial package stays under
    // the RAM name.
    if (iRead < 0) {
        (void)unlink(pstPaths->pszRamPackage);
    }
    return iRead;
}

}  // namespace

int UPDATE_IsOwnCopy(int fd)
{
    struct stat st;
    return (UPDATE_IsSealed(fd) == 1 || (fstat(fd, &st) == 0 && FUNC_IsOwnFile(&st) == 1)) ? 1 : 0;
}

int UPDATE_TakePackage(const char *pszFile, const UPDATE_TAKE_PATHS_S *pstPaths, UPDATE_VERIFIED_S *pstVerified)
{
    UPDATE_ESCAPED_S stName;
    UPDATE_VerifiedRelease(pstVerified);
    /* Not close-on-exec: the writers and the second stage open it by name. */
    FdGuard stIn(open(pszFile, O_RDONLY));
    struct stat stFile;
    if (stIn.Get() < 0 || fstat(stIn.Get(), &stFile) != 0) {
        UPDATE_LOG_PRINT("cannot open package %s: %s\n", UPDATE_Escape(pszFile, &stName), strerror(errno));
        return -1;
    }
    /* A file that names no size (a pipe, a device) is bounded while it is read. */
    if (S_ISREG(stFile.st_mode) && pstPaths->ullMaxBytes != 0 &&
        static_cast<uint64_t>(stFile.st_size) > pstPaths->ullMaxBytes) {
        return RefuseSize(pszFile, static_cast<unsigned long long>(stFile.st_size), pstPaths->ullMaxBytes);
    }
    struct stat stRam;
    // lstat does not follow links, so a symbolic link at the RAM name that leads to this very file
    // does not count as in place and the package is copied.
    bool bInPlace = lstat(pstPaths->pszRamPackage, &stRam) == 0 && SameFile(stRam, stFile) &&
                    FUNC_IsOwnFile(&stFile) == 1;
    unsigned long long ullSize = static_cast<unsigned long long>(stFile.st_size);
    // In place, the descriptor leaves its guard and belongs to pstVerified from here on. Otherwise
    // CopyToRam replaces ullSize with the bytes really read, which st_size does not tell for a
    // pipe.
    int iFd = bInPlace ? stIn.Release() : CopyToRam(stIn.Get(), pszFile, pstPaths, &ullSize);
    if (iFd < 0) {
        return -1;
    }
    pstVerified->iFd = iFd;
    pstVerified->bMadeCopy = bInPlace ? 0 : 1;
    if (NameCopy(pstPaths->pszFdDir, iFd, pstVerified) != 0) {
        UPDATE_LOG_PRINT("cannot name the package's descriptor in %s\n", pstPaths->pszFdDir);
        // Must come before the release, which resets the iFd and bMadeCopy this call depends on.
        UPDATE_DropCopy(pstVerified, pstPaths->pszRamPackage);
        UPDATE_VerifiedRelease(pstVerified);
        return -1;
    }
    UPDATE_LOG("package %s read as %s (%llu bytes, %s)\n", UPDATE_Escape(pszFile, &stName), pstVerified->szPath,
               ullSize, bInPlace ? "in place" : "copied");
    return 0;
}

void UPDATE_DropCopy(const UPDATE_VERIFIED_S *pstVerified, const char *pszRamPackage)
{
    struct stat stCopy;
    struct stat stName;
    // The name may by now hold another file, which is left alone. An adopted copy has bMadeCopy 0,
    // so nothing is removed for it.
    if (pstVerified->bMadeCopy == 1 && pstVerified->iFd >= 0 && fstat(pstVerified->iFd, &stCopy) == 0 &&
        lstat(pszRamPackage, &stName) == 0 && SameFile(stCopy, stName)) {
        (void)unlink(pszRamPackage);
    }
}

int UPDATE_AdoptSealed(const char *pszFdDir, UPDATE_VERIFIED_S *pstVerified)
{
    UPDATE_VerifiedRelease(pstVerified);
    std::unique_ptr<DIR, int (*)(DIR *)> pDir(opendir(pszFdDir), closedir);
    if (pDir == nullptr) {
        return -1;
    }
    int iDirFd = dirfd(pDir.get());
    for (struct dirent *pstEnt = readdir(pDir.get()); pstEnt != nullptr; pstEnt = readdir(pDir.get())) {
        char *pszEnd = nullptr;
        long lFd = strtol(pstEnt->d_name, &pszEnd, 10);
        // Skips "." and "..", which have no digits, and the descriptor opendir itself uses, which
        // is closed on return. The upper bound also keeps the casts to int in range.
        if (pszEnd == pstEnt->d_name || *pszEnd != '\0' || lFd < 0 || lFd == iDirFd || lFd > 65535) {
            continue;
        }
        char szLink[UPDATE_SEALED_PATH_LEN + 64] = {0};
        char szTarget[128] = {0};
        snprintf(szLink, sizeof(szLink), "%s/%ld", pszFdDir, lFd);
        ssize_t iLen = readlink(szLink, szTarget, sizeof(szTarget) - 1);
        // The seals are queried on the number itself, so pszFdDir has to list this process's
        // descriptors. iFd is set only once all tests pass and stays -1 otherwise.
        if (iLen <= 0 || strncmp(szTarget, SEAL_LINK_PREFIX, strlen(SEAL_LINK_PREFIX)) != 0 ||
            UPDATE_IsSealed(static_cast<int>(lFd)) != 1 || NameCopy(pszFdDir, static_cast<int>(lFd), pstVerified) != 0) {
            continue;
        }
        pstVerified->iFd = static_cast<int>(lFd);
        UPDATE_LOG("package taken from the sealed copy %s handed over\n", pstVerified->szPath);
        return 0;
    }
    return -1;
}

const unsigned char *UPDATE_ImageDigestOf(const UPDATE_IMAGE_DIGEST_S *pstImages, uint32_t uiCount,
                                          uint32_t uiOffset, uint32_t uiLength)
{
    for (uint32_t i = 0; i < uiCount; i++) {
        // Only the exact range matches; a part of a listed image finds nothing.
        if (pstImages[i].FileOffset == uiOffset && pstImages[i].FileLength == uiLength) {
            return pstImages[i].aucSha256;
        }
    }
    return nullptr;
}

const unsigned char *UPDATE_ImageDigest(const UPDATE_VERIFIED_S *pstVerified, uint32_t uiOffset, uint32_t uiLength)
{
    if (pstVerified == nullptr) {
        return nullptr;
    }
    return UPDATE_ImageDigestOf(pstVerified->astDigest, pstVerified->uiDigests, uiOffset, uiLength);
}

uint32_t UPDATE_ImagePieces(uint32_t uiFileOffset, uint32_t uiFileLength)
{
    if (uiFileLength == 0) {
        return 0;
    }
    uint64_t ulFirst = uiFileOffset / UPDATE_IMAGE_PIECE;
    // The last byte decides, so an image that ends on a boundary gets no empty extra piece: offset
    // 0, length 262144 is 1 piece, offset 262100, length 100 is 2. The sum is 64-bit because
    // offset plus length can pass 32 bits.
    uint64_t ulLast = (static_cast<uint64_t>(uiFileOffset) + uiFileLength - 1) / UPDATE_IMAGE_PIECE;
    return static_cast<uint32_t>(ulLast - ulFirst + 1);
}

void UPDATE_ImagePiece(uint32_t uiFileOffset, uint32_t uiFileLength, uint32_t uiPiece, uint64_t *pulFrom,
                       uint64_t *pulLen)
{
    uint64_t ulStart = uiFileOffset;
    uint64_t ulEnd = ulStart + uiFileLength;
    // Start of the package block the piece lies in, then clipped to the image. For offset 262100,
    // length 100, piece 0 gives from 0, length 44 and piece 1 gives from 44, length 56; a piece
    // past the end gets length 0.
    uint64_t ulBlock = (ulStart / UPDATE_IMAGE_PIECE + uiPiece) * UPDATE_IMAGE_PIECE;
    uint64_t ulFrom = (ulBlock > ulStart) ? ulBlock : ulStart;
    uint64_t ulTo = (ulBlock + UPDATE_IMAGE_PIECE < ulEnd) ? ulBlock + UPDATE_IMAGE_PIECE : ulEnd;
    *pulFrom = ulFrom - ulStart;
    *pulLen = (ulTo > ulFrom) ? ulTo - ulFrom : 0;
}

void UPDATE_ImageDigestFold(const unsigned char *pucPieces, uint32_t uiPieces, unsigned char *pucDigest)
{
    // The order of the pieces counts, and a single piece is hashed again too, so the result
    // differs from the image's plain SHA-256.
    UPDATE_Sha256(pucPieces, static_cast<size_t>(uiPieces) * UPDATE_DIGEST_LEN, pucDigest);
}
