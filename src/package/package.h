#ifndef PACKAGE_H
#define PACKAGE_H

#include <cstddef>
#include <cstdint>

#include "common/update_option.h"
#include "fetch/acquire.h"

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the package structures are read in place and need a little-endian target"
#endif

#define UPDATE_HEAD_TEXT_LEN 256
#define UPDATE_COMPAT_LIST_LEN 1280
#define UPDATE_DIGSIG_LEN 512
#define UPDATE_DIGSIG_OFFSET 1536
#define UPDATE_COUNT_OFFSET 2048
#define UPDATE_TABLE_OFFSET 2052
#define UPDATE_DATA_OFFSET 4096
#define UPDATE_FILE_NAME_LEN 128
#define UPDATE_BLOCK_SIZE 262144
#define UPDATE_DIGEST_LEN 32
#define UPDATE_RSA_MAX_BYTES 512

/* Head text field limits. */
#define UPDATE_HEAD_INNER_LEN 128
#define UPDATE_HEAD_TAG_LEN 32
#define UPDATE_HEAD_PUB_LEN 128
#define UPDATE_HEAD_CRC_LEN 10

/* The stream signature: an RSA PKCS#1 v1.5 signature (SHA-256) that binds
 * every byte to its place, which the block digest cannot. Its form
 * UPDATE_STREAM_FORMAT_BLOCKS signs the SHA-256 of the ordered list of the
 * 256 KiB blocks' SHA-256s, the block digest's own; the older form
 * UPDATE_STREAM_FORMAT_FILE the SHA-256 of the whole file as one stream.
 * Both read the signature block and the signature's own bytes as zeros.
 * Older readers never look at the record: it lies past the table and before
 * the data region, where nothing is read, and its signature bytes lie there
 * too or in the unused tail of the signature block. The record itself is
 * covered by the block signature, so it cannot be removed from a signed
 * package unnoticed. */
#define UPDATE_STREAM_RECORD_OFFSET 4080
#define UPDATE_STREAM_MAGIC "STREAMSG"
#define UPDATE_STREAM_MAGIC_LEN 8
#define UPDATE_STREAM_FORMAT_FILE 1
#define UPDATE_STREAM_FORMAT_BLOCKS 2
/* The most table entries that leave the record's place free. */
#define UPDATE_STREAM_TABLE_MAX ((UPDATE_STREAM_RECORD_OFFSET - UPDATE_TABLE_OFFSET) / sizeof(UPDATE_FILE_S))

typedef struct {
    char acMagic[UPDATE_STREAM_MAGIC_LEN];
    uint16_t usFormat;
    uint16_t usSigLen;
    uint32_t uiSigOffset;
} UPDATE_STREAM_SIG_S;

/* Table indexes of the components in every built-in partition map. */
#define UPDATE_INDEX_UBOOT 0
#define UPDATE_INDEX_CONFIG 2
#define UPDATE_INDEX_KERNEL 3
#define UPDATE_INDEX_PROGRAM 4
#define UPDATE_INDEX_WEB 5
#define UPDATE_INDEX_TOOL 8
#define UPDATE_INDEX_CUSTOM 10

typedef struct {
    char szHead[UPDATE_HEAD_TEXT_LEN];
    char szCompatList[UPDATE_COMPAT_LIST_LEN];
    unsigned char aucDigSig[UPDATE_DIGSIG_LEN];
    uint32_t uiSubImageCount;
} UPDATE_IMAGE_HEAD_S;

typedef struct {
    char FileName[UPDATE_FILE_NAME_LEN];
    uint32_t FileLength;
    uint32_t FileOffset;
    uint32_t FlashOffset;
    uint32_t Reserved;
} UPDATE_FILE_S;

static_assert(sizeof(UPDATE_IMAGE_HEAD_S) == 2052, "head area layout");
static_assert(sizeof(UPDATE_FILE_S) == 144, "table entry layout");
static_assert(sizeof(UPDATE_STREAM_SIG_S) == UPDATE_DATA_OFFSET - UPDATE_STREAM_RECORD_OFFSET, "stream record layout");
static_assert(offsetof(UPDATE_IMAGE_HEAD_S, szCompatList) == 256, "head area layout");
static_assert(offsetof(UPDATE_IMAGE_HEAD_S, aucDigSig) == UPDATE_DIGSIG_OFFSET, "head area layout");
static_assert(offsetof(UPDATE_IMAGE_HEAD_S, uiSubImageCount) == UPDATE_COUNT_OFFSET, "head area layout");
static_assert(offsetof(UPDATE_FILE_S, FileLength) == 128 && offsetof(UPDATE_FILE_S, FileOffset) == 132 &&
                  offsetof(UPDATE_FILE_S, FlashOffset) == 136 && offsetof(UPDATE_FILE_S, Reserved) == 140,
              "table entry layout");

/* Reads the head of pszBinFile: szHead 256 bytes, szCompatList 1280,
 * DigSigResult 32 (zero-filled by the caller; set only when the public key
 * file pszPubKey exists). 0, -1, or UPDATE_ERR_NO_MEMORY, _OPEN, _READ. */
[[nodiscard]]
int UPDATE_ReadImageHead(const char *pszBinFile, const char *pszPubKey, char *szHead, char *szCompatList,
                         unsigned char *DigSigResult);

/* Loads the sub-image table (heap array, the caller frees it with free()).
 * NULL on failure. *puiCount (when not NULL) gets the number of entries
 * loaded, which UPDATE_FileEntry needs: the count the package gives, but no
 * more than the file holds and no more than UPDATE_TABLE_MAX_ENTRIES (no map
 * consults an index near it; entries beyond read as empty). */
#define UPDATE_TABLE_MAX_ENTRIES 256u
UPDATE_FILE_S *UPDATE_GetFileStruct(const char *pszBinFile, uint32_t *puiCount);

/* The only way to index a loaded table: an index at or past uiCount (or a
 * NULL table) yields an all-zero entry. */
const UPDATE_FILE_S *UPDATE_FileEntry(const UPDATE_FILE_S *pstFileStruct, uint32_t uiCount, uint32_t uiIndex);

/* Copies FileLength bytes from FileOffset of the package into a new file,
 * made fresh (FUNC_CreateFresh) with mode 0600 whatever stood at the name. */
[[nodiscard]]
int UPDATE_UnpackFile(const char *pszBinFile, uint32_t FileOffset, uint32_t FileLength,
                      const char *pszUnpackFileName);

/* CRC-32/MPEG-2 of the data region (offset 4096 to the end). */
int UPDATE_CountCrc(int fd, uint32_t *puCrcNum);
/* Advances a CRC register over one buffer (fastest path for this CPU). */
uint32_t UPDATE_CrcCalc(const unsigned char *data, size_t len, uint32_t crc);
/* The plain byte-table form and the portable sliced form; same results. */
uint32_t UPDATE_CrcCalcBytewise(const unsigned char *data, size_t len, uint32_t crc);
uint32_t UPDATE_CrcCalcSliced(const unsigned char *data, size_t len, uint32_t crc);
/* 1 when UPDATE_CrcCalc uses the carry-less multiply path on this CPU. */
int UPDATE_CrcHasClmul(void);
/* A register moved past len zero bytes: with it, the CRC of two pieces taken
 * apart (the second from a zero register) combines into that of the whole. */
uint32_t UPDATE_CrcShift(uint32_t crc, uint64_t len);

/* Block digest of an open package (signature block read as zeros). 0 or -1. */
int UPDATE_CountSha256(int fd, unsigned char *digest);
/* One read of an open package yielding the CRC of its data region and/or its
 * block digest (NULL skips either). uiThreads 0: UPDATE_DigestThreads().
 * 0, or UPDATE_ERR_NO_MEMORY, _SEEK, _READ (each printed). */
int UPDATE_ScanPackage(int fd, uint32_t *puiCrc, unsigned char *pucDigest, unsigned int uiThreads);
/* What one read of a package yields; a NULL output is not computed.
 * pucStream gets the digest the stream signature of form usStreamForm
 * signs, with the signature block and the uiHoleLen bytes at uiHoleOffset
 * read as zeros; the whole-file form is hashed on one thread. */
typedef struct {
    uint32_t *puiCrc;
    unsigned char *pucDigest;
    unsigned char *pucStream;
    uint16_t usStreamForm;
    uint32_t uiHoleOffset;
    uint32_t uiHoleLen;
} UPDATE_SCAN_S;
/* UPDATE_ScanPackage that can also take the stream digest; -1 for an
 * unknown form. */
int UPDATE_ScanPackageStream(int fd, const UPDATE_SCAN_S *pstScan, unsigned int uiThreads);
/* The stream record of a package from its first bytes (pucHead, uiLen of
 * them; fewer than 4096 means the file is that short). 1 present and well
 * formed, 0 absent, -1 present but malformed. */
int UPDATE_FindStreamSig(const unsigned char *pucHead, size_t uiLen, UPDATE_STREAM_SIG_S *pstRecord);
/* Folds a block, by its SHA-256, into the digest. */
void UPDATE_FoldBlockSha(const unsigned char *pucSha, unsigned char *digest);
/* Threads the digest uses on this machine. */
unsigned int UPDATE_DigestThreads(void);

/* The digest carried by a signature block, with the public key in pszPubKey. */
[[nodiscard]]
int UPDATE_RsaDecryptKey(const char *pszPubKey, const unsigned char *aucDigSig, unsigned char *DigSigResult);
/* A signature block that holds nothing: all zero or all erased bytes. */
bool UPDATE_IsBlockEmpty(const unsigned char *pucBlock, size_t uiLen);
/* 0 when pucSig (uiSigLen bytes, the key's length) is the key's PKCS#1 v1.5
 * signature of the SHA-256 pucStream; -1 otherwise. */
[[nodiscard]]
int UPDATE_VerifyStreamSig(const char *pszPubKey, const unsigned char *pucStream, const unsigned char *pucSig,
                           size_t uiSigLen);

#endif
