#ifndef PACKAGE_SEAL_H
#define PACKAGE_SEAL_H

#include <cstdint>
#include <sys/stat.h>

#include "package/package.h"

/* The package's copy in memory: a memfd by this name, sealed against
 * writing, shrinking and growing, and open across exec so the writers the
 * tool starts, and a second stage it hands over to, read the same bytes. */
#define UPDATE_SEALED_NAME "update-package"
#define UPDATE_SEALED_PATH_LEN 64
/* Images whose digests the checking pass keeps. */
#define UPDATE_VERIFIED_MAX 16

/* An image's digest: the SHA-256 over the SHA-256s of its pieces, the
 * image cut at the package's 256 KiB block boundaries, so that the
 * checking pass and the read-back hash pieces on every CPU. */
#define UPDATE_IMAGE_PIECE UPDATE_BLOCK_SIZE
/* Pieces of the image at uiFileOffset, uiFileLength bytes long. */
uint32_t UPDATE_ImagePieces(uint32_t uiFileOffset, uint32_t uiFileLength);
/* Where piece uiPiece lies in the image (from its first byte). */
void UPDATE_ImagePiece(uint32_t uiFileOffset, uint32_t uiFileLength, uint32_t uiPiece, uint64_t *pulFrom,
                       uint64_t *pulLen);
/* The image's digest from its pieces' SHA-256s (uiPieces * 32 bytes). */
void UPDATE_ImageDigestFold(const unsigned char *pucPieces, uint32_t uiPieces, unsigned char *pucDigest);

/* One image's range and its digest as the checking pass read it. */
typedef struct {
    uint32_t FileOffset;
    uint32_t FileLength;
    unsigned char aucSha256[UPDATE_DIGEST_LEN];
} UPDATE_IMAGE_DIGEST_S;

/* The package as verified. iFd -1: no copy; szPath names the copy for
 * programs (pszFdDir/N). bMadeCopy: the run copied the package into the RAM
 * package's name, which it removes again when it is done. */
typedef struct {
    int iFd;
    char szPath[UPDATE_SEALED_PATH_LEN];
    int bMadeCopy;
    uint32_t uiDigests;
    UPDATE_IMAGE_DIGEST_S astDigest[UPDATE_VERIFIED_MAX];
} UPDATE_VERIFIED_S;

void UPDATE_VerifiedInit(UPDATE_VERIFIED_S *pstVerified);
/* Closes the copy; the digests are forgotten. */
void UPDATE_VerifiedRelease(UPDATE_VERIFIED_S *pstVerified);

/* Where a package's one copy in RAM lives. */
typedef struct {
    const char *pszRamPackage; /* the copy's name (/tmp/Program.bin) */
    const char *pszFdDir;      /* names a process's own descriptors (/proc/self/fd) */
    uint64_t ullMaxBytes;      /* the largest package the board can take; 0: any */
} UPDATE_TAKE_PATHS_S;

/* 1 when no other user can change what fd holds: a sealed memfd, or a file
 * FUNC_IsOwnFile takes. */
int UPDATE_IsOwnCopy(int fd);

/* Makes pszFile the package the run reads, checks and writes, without a
 * second copy in RAM: the file at pszRamPackage is taken as it is when it is
 * the tool's own (FUNC_IsOwnFile); any other package (a folder of -local,
 * a removable medium, a file another user made) is read once into a fresh
 * file by that name that only this user can reach. A package larger than
 * ullMaxBytes is refused by name before anything is read. Open across exec,
 * so the writers and a second stage read the same bytes by szPath.
 * 0, or -1 with the reason printed (nothing is left open). */
[[nodiscard]]
int UPDATE_TakePackage(const char *pszFile, const UPDATE_TAKE_PATHS_S *pstPaths, UPDATE_VERIFIED_S *pstVerified);
/* Removes the copy UPDATE_TakePackage made, if its name still holds it. */
void UPDATE_DropCopy(const UPDATE_VERIFIED_S *pstVerified, const char *pszRamPackage);

/* Takes up a sealed copy this process inherited (from a first stage that
 * handed its package over in memory). 0 when one was found, -1 when none. */
[[nodiscard]] int UPDATE_AdoptSealed(const char *pszFdDir, UPDATE_VERIFIED_S *pstVerified);
/* 1 when fd is a memfd that can no longer be written, shrunk or grown. */
int UPDATE_IsSealed(int fd);

/* The digest kept for that range among uiCount, or nullptr. */
const unsigned char *UPDATE_ImageDigestOf(const UPDATE_IMAGE_DIGEST_S *pstImages, uint32_t uiCount,
                                          uint32_t uiOffset, uint32_t uiLength);
const unsigned char *UPDATE_ImageDigest(const UPDATE_VERIFIED_S *pstVerified, uint32_t uiOffset,
                                        uint32_t uiLength);

/* UPDATE_ScanPackageStream that also takes each image's digest (its bytes
 * as they are, the signature block unmasked) into its aucSha256; uiImages
 * at most UPDATE_VERIFIED_MAX. */
int UPDATE_ScanPackageImages(int fd, const UPDATE_SCAN_S *pstScan, UPDATE_IMAGE_DIGEST_S *pstImages,
                             uint32_t uiImages, unsigned int uiThreads);
/* One CRC and signature pass over a package. */
typedef struct {
    const char *pszBinFile;
    const char *pszPubKey;
    int bRequireStream;                /* a package without a stream signature fails the signature check */
    const uint32_t *puiCrcNum;         /* the head's CRC; NULL: no CRC check */
    const unsigned char *DigSigResult; /* the signature's digest; NULL: no signature check */
    const UPDATE_FILE_S *pstTable;     /* images whose digests are kept; NULL: none */
    uint32_t uiTableCount;
} UPDATE_IMAGE_CHECK_S;

/* The CRC against *puiCrcNum, then the block digest (the signature block
 * read as zeros; the package is only read) against DigSigResult and, with
 * it, the stream signature when the package carries one, in one read. Each
 * result: 0 equal, -1 mismatch, UPDATE_ERR_OPEN package cannot be opened. Logs and
 * reports what the two checks would, run one after the other: after a
 * failed CRC check the digest goes unreported and *piSigRet stays 0. The
 * same pass keeps the digests of the table's images in pstVerified (none
 * when the pass fails; NULL table or pstVerified: none wanted). The pass's
 * own result: 0, or its failure code, also when no check was asked for. */
[[nodiscard]]
int UPDATE_CheckPackageImages(const UPDATE_IMAGE_CHECK_S *pstCheck, UPDATE_VERIFIED_S *pstVerified, int *piCrcRet,
                              int *piSigRet);

#endif
