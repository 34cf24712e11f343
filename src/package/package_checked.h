#ifndef PACKAGE_CHECKED_H
#define PACKAGE_CHECKED_H

#include <cstdint>

#include "common/update_option.h"
#include "fetch/acquire.h"
#include "fetch/file_name.h"
#include "package/package.h"
#include "package/package_seal.h"

/* What getting a checked package touches; the board's or a test's. */
typedef struct {
    const char *pszPubKey;                /* its presence switches the signature check on */
    const UPDATE_FETCH_PATHS_S *pstFetch; /* its pszLocalFile is the package's one copy in RAM */
    const char *pszFdDir;                 /* names the process's own descriptors */
    int bRequireStream;                   /* a signed package must carry the stream signature */
} UPDATE_PACKAGE_PATHS_S;

/* One package as a stage reads it: its names, the head read once from the
 * copy (the signature decrypted once), the table, the copy itself. */
typedef struct {
    char szSrcFile[UPDATE_FILE_NAME_BUF];
    char szLocalFile[UPDATE_FILE_NAME_BUF]; /* the copy's name once it is taken */
    char szHead[UPDATE_HEAD_TEXT_LEN];
    char szCompatList[UPDATE_COMPAT_LIST_LEN];
    unsigned char aucDigSig[UPDATE_DIGEST_LEN + 1];
    uint32_t uiCrc; /* the head's CRC value */
    UPDATE_FILE_S *pstTable;
    uint32_t uiCount;
    UPDATE_VERIFIED_S stVerified;
} UPDATE_PACKAGE_S;

void UPDATE_PackageInit(UPDATE_PACKAGE_S *pstPackage);
/* Frees the table, closes the copy and removes a copy the run made. */
void UPDATE_PackageRelease(UPDATE_PACKAGE_S *pstPackage, const UPDATE_PACKAGE_PATHS_S *pstPaths);
void UPDATE_PackageFreeTable(UPDATE_PACKAGE_S *pstPackage);

/* Fetches the package pstOption names, takes its one copy (a second stage
 * first takes up a sealed copy it inherited), reads the head and the table
 * from that copy. 0, the fetch's code, or a negative code, each reported. */
[[nodiscard]]
int UPDATE_OpenPackage(const UPDATE_OPTION_S *pstOption, const UPDATE_PACKAGE_PATHS_S *pstPaths,
                       UPDATE_PACKAGE_S *pstPackage);

/* The CRC is checked unless an installation is forced; a check-only run
 * always checks it. */
bool UPDATE_CrcWanted(const UPDATE_OPTION_S *pstOption);

/* CRC (when bCheckCrc) and, when the key file exists, the signature in one
 * read of the copy, which keeps each image's digest for the read-back.
 * 0, UPDATE_ERR_CRC, UPDATE_ERR_SIGNATURE, -1 the copy could not be read; each reported. */
[[nodiscard]]
int UPDATE_VerifyPackage(UPDATE_PACKAGE_S *pstPackage, const UPDATE_PACKAGE_PATHS_S *pstPaths, bool bCheckCrc);

#endif
