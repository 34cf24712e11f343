/*
 * Puts a package into a sealed memfd, or finds one the process already holds, and leaves its
 * descriptor and path in the caller's UPDATE_VERIFIED_S. Both ways first release what that struct
 * held, so it must have been through UPDATE_VerifiedInit before its first use. The remaining
 * functions serve the image digests: lookup by exact range, cutting an image into pieces, and
 * folding the piece hashes into one digest.
 */
#include "package/package_seal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/mman.h>
#include <unistd.h>

#include "common/func_io.h"
#include "common/update_escape.h"
#include "common/update_log.h"
#include "package/package_sha256.h"

#define SEAL_ALL (F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW)
// The trailing space ends the name: the kernel shows such a link as "/memfd:update-package
// (deleted)", so a memfd with a longer name that merely begins the same does not match.
#define SEAL_LINK_PREFIX "/memfd:" UPDATE_SEALED_NAME " "

void UPDATE_VerifiedInit(UPDATE_VERIFIED_S *pstVerified)
{
    memset(pstVerified, 0, sizeof(*pstVerified));
    // Zero is a valid descriptor, so the cleared struct needs -1 to mean that it owns nothing.
    pstVerified->iFd = -1;
}

// Ends in the initial state, so a second call closes nothing. On a struct that was never
// initialised it would close whatever number iFd happens to hold.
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
    // The sign test has to come first: fcntl gives -1 for a descriptor without seal support, and
    // -1 has every bit set, so the mask alone would accept it.
    return (iSeals >= 0 && (iSeals & SEAL_ALL) == SEAL_ALL) ? 1 : 0;
}

namespace {

int NameCopy(const char *pszFdDir, int fd, UPDATE_VERIFIED_S *pstVerified)
{
    // snprintf returns the length it needed, so a path that would be cut short is refused.
    // "/proc/self/fd" with descriptor 7 gives "/proc/self/fd/7", 15 characters.
    int iLen = snprintf(pstVerified->szPath, sizeof(pstVerified->szPath), "%s/%d", pszFdDir, fd);
    return (iLen > 0 && static_cast<size_t>(iLen) < sizeof(pstVerified->szPath)) ? 0 : -1;
}

}  // namespace

int UPDATE_SealPackage(const char *pszFile, const char *pszFdDir, UPDATE_VERIFIED_S *pstVerified)
{
    UPDATE_ESCAPED_S stName;
    UPDATE_VerifiedRelease(pstVerified);
    FdGuard stIn(open(pszFile, O_RDONLY | O_CLOEXEC));
    if (stIn.Get() < 0) {
        UPDATE_LOG_PRINT("cannot open package %s for its sealed copy: %s\n", UPDATE_Escape(pszFile, &stName),
                         strerror(errno));
        return -1;
    }
    /* Not close-on-exec: the writers and the second stage open it by name. */
    FdGuard stCopy(memfd_create(UPDATE_SEALED_NAME, MFD_ALLOW_SEALING));
    std::unique_ptr<unsigned char, decltype(&free)> pucBuf(static_cast<unsigned char *>(malloc(UPDATE_BLOCK_SIZE)),
                                                           &free);
    if (stCopy.Get() < 0 || pucBuf == nullptr) {
        UPDATE_LOG_PRINT("cannot make a sealed copy of the package: %s\n", strerror(errno));
        return -1;
    }
    unsigned long long ullSize = 0;
    for (;;) {
        ssize_t n = FUNC_ReadFull(stIn.Get(), pucBuf.get(), UPDATE_BLOCK_SIZE);
        if (n < 0) {
            UPDATE_LOG_PRINT("cannot read package %s for its sealed copy: %s\n", UPDATE_Escape(pszFile, &stName),
                             strerror(errno));
            return -1;
        }
        if (n == 0) {
            break;
        }
        if (FUNC_WriteFull(stCopy.Get(), pucBuf.get(), static_cast<size_t>(n)) != 0) {
            UPDATE_LOG_PRINT("cannot make a sealed copy of the package: %s\n", strerror(errno));
            return -1;
        }
        ullSize += static_cast<unsigned long long>(n);
    }
    // Seals go on after the last write, since F_SEAL_WRITE makes later writes fail. F_SEAL_SEAL
    // then fixes the set of seals itself.
    if (fcntl(stCopy.Get(), F_ADD_SEALS, SEAL_ALL | F_SEAL_SEAL) != 0 || NameCopy(pszFdDir, stCopy.Get(), pstVerified) != 0) {
        UPDATE_LOG_PRINT("cannot seal the package's copy: %s\n", strerror(errno));
        return -1;
    }
    // From here the struct owns the descriptor, and szPath is usable only while it stays open. On
    // the earlier error returns iFd is still -1.
    pstVerified->iFd = stCopy.Release();
    UPDATE_LOG("package %s sealed in memory as %s (%llu bytes)\n", UPDATE_Escape(pszFile, &stName),
               pstVerified->szPath, ullSize);
    return 0;
}

// Walks the numeric names in pszFdDir and takes the first that has both the expected link target
// and the seals. The digests stay empty, as only the descriptor and path are filled in.
int UPDATE_AdoptSealed(const char *pszFdDir, UPDATE_VERIFIED_S *pstVerified)
{
    UPDATE_VerifiedRelease(pstVerified);
    std::unique_ptr<DIR, int (*)(DIR *)> pDir(opendir(pszFdDir), closedir);
    if (pDir == nullptr) {
        return -1;
    }
    // The listing also contains the descriptor opendir itself opened, which is closed on return
    // and must be skipped.
    int iDirFd = dirfd(pDir.get());
    for (struct dirent *pstEnt = readdir(pDir.get()); pstEnt != nullptr; pstEnt = readdir(pDir.get())) {
        char *pszEnd = nullptr;
        long lFd = strtol(pstEnt->d_name, &pszEnd, 10);
        // Only names that are a number to their last character pass; "." and ".." yield no digits
        // and drop out here.
        if (pszEnd == pstEnt->d_name || *pszEnd != '\0' || lFd < 0 || lFd == iDirFd || lFd > 65535) {
            continue;
        }
        char szLink[UPDATE_SEALED_PATH_LEN + 64] = {0};
        char szTarget[128] = {0};
        snprintf(szLink, sizeof(szLink), "%s/%ld", pszFdDir, lFd);
        // readlink does not terminate its result; the zeroed buffer with one byte held back does.
        ssize_t iLen = readlink(szLink, szTarget, sizeof(szTarget) - 1);
        // The name alone does not show that the contents are fixed, hence the seal check. It uses
        // the number in this process's own descriptor table, so pszFdDir must list this process's
        // descriptors.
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

// Offset and length must both match; a range lying inside a listed one is not found. The result
// points into pstImages and lives only as long as that array.
const unsigned char *UPDATE_ImageDigestOf(const UPDATE_IMAGE_DIGEST_S *pstImages, uint32_t uiCount,
                                          uint32_t uiOffset, uint32_t uiLength)
{
    for (uint32_t i = 0; i < uiCount; i++) {
        if (pstImages[i].FileOffset == uiOffset && pstImages[i].FileLength == uiLength) {
            return pstImages[i].aucSha256;
        }
    }
    return nullptr;
}

// The pointer refers to storage inside pstVerified, which UPDATE_VerifiedRelease overwrites with
// zeros.
const unsigned char *UPDATE_ImageDigest(const UPDATE_VERIFIED_S *pstVerified, uint32_t uiOffset, uint32_t uiLength)
{
    if (pstVerified == nullptr) {
        return nullptr;
    }
    return UPDATE_ImageDigestOf(pstVerified->astDigest, pstVerified->uiDigests, uiOffset, uiLength);
}

// Pieces follow the block grid of the package, not of the image, so a short image can still span
// two. Offset 200000 with length 100000 ends at byte 299999, in block 1, and gives 2 pieces with
// 262144-byte blocks.
uint32_t UPDATE_ImagePieces(uint32_t uiFileOffset, uint32_t uiFileLength)
{
    // Without this, the "- 1" below would step before the image's start, and at offset 0 it would
    // wrap around.
    if (uiFileLength == 0) {
        return 0;
    }
    uint64_t ulFirst = uiFileOffset / UPDATE_IMAGE_PIECE;
    // Widened before adding, because offset plus length can exceed 32 bits.
    uint64_t ulLast = (static_cast<uint64_t>(uiFileOffset) + uiFileLength - 1) / UPDATE_IMAGE_PIECE;
    return static_cast<uint32_t>(ulLast - ulFirst + 1);
}

// Clips one grid block to the image and reports it relative to the image's start. For offset
// 200000 and length 100000, piece 0 is from 0, length 62144, and piece 1 is from 62144, length
// 37856. A uiPiece past the last one gets length 0.
void UPDATE_ImagePiece(uint32_t uiFileOffset, uint32_t uiFileLength, uint32_t uiPiece, uint64_t *pulFrom,
                       uint64_t *pulLen)
{
    uint64_t ulStart = uiFileOffset;
    uint64_t ulEnd = ulStart + uiFileLength;
    uint64_t ulBlock = (ulStart / UPDATE_IMAGE_PIECE + uiPiece) * UPDATE_IMAGE_PIECE;
    uint64_t ulFrom = (ulBlock > ulStart) ? ulBlock : ulStart;
    uint64_t ulTo = (ulBlock + UPDATE_IMAGE_PIECE < ulEnd) ? ulBlock + UPDATE_IMAGE_PIECE : ulEnd;
    *pulFrom = ulFrom - ulStart;
    *pulLen = (ulTo > ulFrom) ? ulTo - ulFrom : 0;
}

// The hashes must lie back to back in piece order, since the order changes the result. Even a
// single piece is hashed again, so the digest differs from a plain SHA-256 of the image.
void UPDATE_ImageDigestFold(const unsigned char *pucPieces, uint32_t uiPieces, unsigned char *pucDigest)
{
    UPDATE_Sha256(pucPieces, static_cast<size_t>(uiPieces) * UPDATE_DIGEST_LEN, pucDigest);
}
